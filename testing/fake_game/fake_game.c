/* A stand-in for the game executable. It records how it was started into
 * "fake-game-record.txt" in its working directory, writes one line to standard output and one
 * to standard error, then does what "fake-game-plan" in its working directory says, one
 * instruction a line, in this order whatever the order of the lines:
 *   "wait NAME"      waits (up to a minute) until the file NAME exists in the working directory;
 *   "settings NAME"  copies the file NAME over the settings file named after "--settings", as
 *                    the game does when it saves its console settings on the way out;
 *   "exit N"         ends with exit code N (the default is exit 0);
 *   "signal N"       ends killed by signal N. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void record_env(FILE* out, const char* key, const char* name) {
    const char* v = getenv(name);
    if (v) fprintf(out, "%s=%s\n", key, v);
    else fprintf(out, "%s_unset\n", key);
}

static const char* stdin_state(void) {
    struct pollfd p = {.fd = 0, .events = POLLIN};
    if (poll(&p, 1, 200) <= 0) return "not-ready";
    char c;
    ssize_t n = read(0, &c, 1);
    return n == 0 ? "eof" : n > 0 ? "data" : "error";
}

int main(int argc, char** argv) {
    /* Written through a sibling, so a test that sees the record sees all of it. */
    FILE* out = fopen("fake-game-record.txt.tmp", "we");
    if (!out) return 90;
    fprintf(out, "argv0=%s\n", argv[0]);
    for (int i = 1; i < argc; ++i) fprintf(out, "arg=%s\n", argv[i]);
    char cwd[4096];
    fprintf(out, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    record_env(out, "session", "ZELV_SESSION");
    record_env(out, "zlv_log", "ZLV_LOG");
    fprintf(out, "stdin=%s\n", stdin_state());

    /* Open descriptors, without the record file and the directory being listed. */
    fprintf(out, "fds=");
    DIR* d = opendir("/proc/self/fd");
    int first = 1;
    for (struct dirent* e; d && (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd == dirfd(d) || fd == fileno(out)) continue;
        fprintf(out, first ? "%d" : ",%d", fd);
        first = 0;
    }
    if (d) closedir(d);
    fprintf(out, "\n");

    struct sigaction sa;
    sigaction(SIGPIPE, NULL, &sa);
    fprintf(out, "sigpipe=%s\n", sa.sa_handler == SIG_DFL ? "default" : sa.sa_handler == SIG_IGN ? "ignore" : "handler");
    sigset_t mask;
    sigprocmask(SIG_BLOCK, NULL, &mask);
    fprintf(out, "sigmask=%s\n", sigisemptyset(&mask) ? "empty" : "blocked");
    fclose(out);
    if (rename("fake-game-record.txt.tmp", "fake-game-record.txt") != 0) return 91;

    printf("fake game: standard output\n");
    fflush(stdout);
    fprintf(stderr, "fake game: standard error\n");

    int code = 0, sig = 0;
    char wait_for[256] = "", settings_from[256] = "";
    FILE* plan = fopen("fake-game-plan", "re");
    if (plan) {
        char line[512], word[32], arg[256];
        while (fgets(line, sizeof line, plan)) {
            if (sscanf(line, "%31s %255s", word, arg) != 2) continue;
            if (strcmp(word, "signal") == 0) sig = atoi(arg);
            else if (strcmp(word, "exit") == 0) code = atoi(arg);
            else if (strcmp(word, "wait") == 0) snprintf(wait_for, sizeof wait_for, "%s", arg);
            else if (strcmp(word, "settings") == 0) snprintf(settings_from, sizeof settings_from, "%s", arg);
        }
        fclose(plan);
    }
    if (wait_for[0]) {
        for (int i = 0; i < 6000 && access(wait_for, F_OK) != 0; ++i) {
            struct timespec ts = {0, 10 * 1000 * 1000};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
        }
    }
    if (settings_from[0]) {
        const char* target = NULL;
        for (int i = 1; i + 1 < argc; ++i)
            if (strcmp(argv[i], "--settings") == 0) target = argv[i + 1];
        FILE* in = fopen(settings_from, "re");
        FILE* cfg = target ? fopen(target, "we") : NULL;
        if (!in || !cfg) return 92;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) fwrite(buf, 1, n, cfg);
        fclose(in);
        if (fclose(cfg) != 0) return 93;
    }
    if (sig) {
        signal(sig, SIG_DFL);
        kill(getpid(), sig);
        pause();
    }
    return code;
}
