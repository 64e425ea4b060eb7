/*
 * A stand-in for foldergate or savegate in the client library's tests: it
 * does what the script in its environment variable QEL_PROBE says, so a
 * test can make a "program" that breaks the protocol in one exact way, or
 * report how the library started it.
 *
 * Steps are separated by the byte 0x1f; each is one letter and its text:
 *   o TEXT   write TEXT to standard output      e TEXT  to standard error
 *   z N      write N bytes 'x' to standard output
 *   E N      write N bytes 'e' to standard error
 *   r N      read N bytes of standard input ("*": to its end)
 *   R PATH   report argv, environment, open descriptors, blocked and
 *            ignored signals and working directory into the file PATH
 *   x N      exit with status N                 k N     raise signal N
 *   t        ignore SIGTERM                     h       SIGTERM exits 143
 *   p        wait for signals forever           s N     sleep N milliseconds
 * After the last step it exits 0.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static void put(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
            _exit(120);
        data += n;
        size -= (size_t)n;
    }
}

static void take(const char *count)
{
    char buffer[65536];
    long long left = strcmp(count, "*") == 0 ? -1 : atoll(count);
    while (left != 0) {
        size_t want = left < 0 || left > (long long)sizeof buffer ? sizeof buffer : (size_t)left;
        ssize_t n = read(0, buffer, want);
        if (n <= 0)
            return;
        if (left > 0)
            left -= n;
    }
}

static void bytes(int fd, char byte, const char *count)
{
    static char buffer[65536];
    memset(buffer, byte, sizeof buffer);
    for (long long left = atoll(count); left > 0;) {
        size_t n = left > (long long)sizeof buffer ? sizeof buffer : (size_t)left;
        put(fd, buffer, n);
        left -= (long long)n;
    }
}

/* The "SigBlk:" and "SigIgn:" lines of /proc/self/status. */
static void signal_lines(FILE *report)
{
    char line[256];
    FILE *status = fopen("/proc/self/status", "re");
    if (!status)
        return;
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0)
            fputs(line, report);
    fclose(status);
}

static void report_to(const char *path, char **argv)
{
    FILE *report = fopen(path, "we");
    if (!report)
        _exit(121);
    for (char **arg = argv; *arg; arg++)
        fprintf(report, "arg %s\n", *arg);
    for (char **variable = environ; *variable; variable++)
        fprintf(report, "env %s\n", *variable);
    /* The report file and the directory stream are ours, not inherited. */
    DIR *fds = opendir("/proc/self/fd");
    struct dirent *entry;
    while (fds && (entry = readdir(fds)))
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(fds) &&
            atoi(entry->d_name) != fileno(report))
            fprintf(report, "fd %s\n", entry->d_name);
    if (fds)
        closedir(fds);
    signal_lines(report);
    char cwd[4096];
    fprintf(report, "cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    fclose(report);
}

/* The whole time, even across a handled signal. */
static void pause_for(long milliseconds)
{
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

static void terminated(int signal_number)
{
    (void)signal_number;
    _exit(143);
}

int main(int argc, char **argv)
{
    (void)argc;
    const char *script = getenv("QEL_PROBE");
    char *steps = strdup(script ? script : "");
    for (char *saved = NULL, *step = strtok_r(steps, "\x1f", &saved); step;
         step = strtok_r(NULL, "\x1f", &saved)) {
        const char *text = step + 1;
        switch (step[0]) {
        case 'o': put(1, text, strlen(text)); break;
        case 'e': put(2, text, strlen(text)); break;
        case 'z': bytes(1, 'x', text); break;
        case 'E': bytes(2, 'e', text); break;
        case 'r': take(text); break;
        case 'R': report_to(text, argv); break;
        case 'x': _exit(atoi(text));
        case 'k': signal(atoi(text), SIG_DFL); raise(atoi(text)); break;
        case 't': signal(SIGTERM, SIG_IGN); break;
        case 'h': signal(SIGTERM, terminated); break;
        case 'p': for (;;) pause();
        case 's': pause_for(atol(text)); break;
        default: _exit(122);
        }
    }
    free(steps);
    return 0;
}
