/* A stand-in for the game executable. It records how it was started into
 * "fake-game-record.txt" in its working directory, writes one line to standard output and one
 * to standard error, then does what "fake-game-plan" in its working directory says:
 * "exit N" (the default is exit 0) or "signal N". */
#define _GNU_SOURCE
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    FILE* out = fopen("fake-game-record.txt", "we");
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

    printf("fake game: standard output\n");
    fflush(stdout);
    fprintf(stderr, "fake game: standard error\n");

    int code = 0, sig = 0;
    FILE* plan = fopen("fake-game-plan", "re");
    if (plan) {
        char word[32];
        int n;
        if (fscanf(plan, "%31s %d", word, &n) == 2) {
            if (strcmp(word, "signal") == 0) sig = n;
            else code = n;
        }
        fclose(plan);
    }
    if (sig) {
        signal(sig, SIG_DFL);
        kill(getpid(), sig);
        pause();
    }
    return code;
}
