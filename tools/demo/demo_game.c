/* The demo world's game. It prints how it was started (its arguments, whether a session token
 * came with it, never the token itself) and the settings file it was given, plays for a while,
 * then, as a real game does, writes its settings file back with one more finished session
 * counted ("set demo_sessions N"), and exits.
 *
 * How long it plays and how it ends come from its settings file: "set demo_seconds N" (default
 * 5) and "set demo_exit_code N" (default 0). SIGTERM or SIGINT end it early, as closing its
 * window would. It needs nothing but the C library. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t closed = 0;
static void on_close(int sig) { (void)sig; closed = 1; }

#define MAX_LINES 4096
static char* lines[MAX_LINES];
static int line_count = 0;

static void read_settings(const char* path) {
    FILE* in = fopen(path, "re");
    if (!in) {
        printf("settings: %s cannot be read (%s); playing with shipped values\n", path, strerror(errno));
        return;
    }
    char* line = NULL;
    size_t cap = 0;
    ssize_t n;
    printf("settings: %s\n", path);
    while ((n = getline(&line, &cap, in)) >= 0 && line_count < MAX_LINES) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        printf("  | %s\n", line);
        lines[line_count++] = strdup(line);
    }
    free(line);
    fclose(in);
}

/* The value of "set <name> <value>" (the last such line), or NULL. */
static const char* setting(const char* name) {
    const char* found = NULL;
    size_t len = strlen(name);
    for (int i = 0; i < line_count; ++i) {
        const char* l = lines[i];
        while (*l == ' ' || *l == '\t') ++l;
        if (strncmp(l, "set ", 4) != 0) continue;
        l += 4;
        if (strncmp(l, name, len) != 0 || (l[len] != ' ' && l[len] != '\t')) continue;
        l += len;
        while (*l == ' ' || *l == '\t') ++l;
        found = l;
    }
    return found;
}

static long number_setting(const char* name, long fallback, long lo, long hi) {
    const char* v = setting(name);
    if (!v) return fallback;
    char* end = NULL;
    long n = strtol(v, &end, 10);
    if (end == v || n < lo || n > hi) return fallback;
    return n;
}

/* Rewrites the settings file with "set demo_sessions N" counting this session, through a
 * sibling and a rename so that nobody reads half a file. */
static void write_settings_back(const char* path) {
    if (!path) return;
    long sessions = number_setting("demo_sessions", 0, 0, 1000000000L) + 1;
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.game-tmp", path) >= (int)sizeof tmp) return;
    FILE* out = fopen(tmp, "we");
    if (!out) return;
    int written = 0;
    for (int i = 0; i < line_count; ++i) {
        const char* l = lines[i];
        while (*l == ' ' || *l == '\t') ++l;
        if (strncmp(l, "set demo_sessions ", 18) == 0 || strncmp(l, "set demo_sessions\t", 18) == 0) {
            if (!written) fprintf(out, "set demo_sessions %ld\n", sessions);
            written = 1;
            continue;
        }
        fprintf(out, "%s\n", lines[i]);
    }
    if (!written) fprintf(out, "set demo_sessions %ld\n", sessions);
    if (fclose(out) != 0 || rename(tmp, path) != 0) {
        unlink(tmp);
        return;
    }
    printf("settings: wrote %s back (demo_sessions %ld)\n", path, sessions);
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("Orvik demo game: started as %s\n", argv[0]);
    const char* settings = NULL;
    for (int i = 1; i < argc; ++i) {
        printf("  argument %d: %s\n", i, argv[i]);
        if (strcmp(argv[i], "--settings") == 0 && i + 1 < argc) settings = argv[i + 1];
    }
    const char* session = getenv("ZELV_SESSION");
    if (session) printf("session token: given (%zu characters)\n", strlen(session));
    else printf("session token: none\n");

    if (settings) read_settings(settings);
    else printf("settings: none given\n");

    long seconds = number_setting("demo_seconds", 5, 0, 86400);
    int code = (int)number_setting("demo_exit_code", 0, 0, 255);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_close;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    printf("playing for %ld s\n", seconds);
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    while (!closed) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) break;
        struct timespec step = {0, 50 * 1000 * 1000};
        nanosleep(&step, NULL);
    }
    if (closed) printf("closed by a signal\n");
    write_settings_back(settings);
    printf("exiting with code %d\n", code);
    return code;
}
