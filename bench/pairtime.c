/*
 * pairtime: times two commands in interleaved pairs (A B A B ...) and
 * reports the median of the per-pair ratios A/B.
 *
 * Interleaving matters more than the count: a machine that slows down for
 * a while (frequency scaling, a neighbour's build) slows both members of a
 * pair, so the ratio of one pair stays honest where two medians measured
 * minutes apart would not.
 *
 * Usage:
 *   pairtime [-n PAIRS] [-w WARMUP] [-m] [-v]
 *            [--a-stdin FILE] [--b-stdin FILE]
 *            [--a-setup SHELL-CMD] [--b-setup SHELL-CMD]
 *            [--a-env NAME=VALUE] [--b-env NAME=VALUE]
 *            -- A-COMMAND [ARG...] -- B-COMMAND [ARG...]
 *
 *   -n PAIRS      measured pairs (default 200)
 *   -w WARMUP     discarded pairs run first (default 10)
 *   -m            memory mode: the reported ratio is the peak RSS of A
 *                 minus the peak RSS of B, in KiB (max over iterations)
 *   -v            let the children write to our stdout and stderr
 *   --X-stdin     bytes of FILE fed to the child's stdin through a pipe
 *                 that we write, so `cat` and friends cannot splice a
 *                 regular file inside the kernel; the child's stdin is
 *                 /dev/null otherwise
 *   --X-setup     run by /bin/sh -c before every iteration of side X,
 *                 untimed, so every run starts from the same state
 *   --X-env       sets NAME to VALUE in side X's environment only (may be
 *                 repeated), so two sides can differ in nothing but that
 *
 * A's command ends at the second "--"; B's takes the rest of the line.
 *
 * Output: one line of key=value fields on stdout, times in microseconds
 * and memory in KiB:
 *   mode=time pairs=N ratio=R a_median_us=T b_median_us=T
 *   a_peak_kib=K b_peak_kib=K floor_kib=K
 * floor_kib is our own high-water RSS. Linux carries the parent's
 * high-water RSS into a spawned child's ru_maxrss, so no child can report
 * less; we stream stdin through a fixed buffer to keep that floor low.
 *
 * A child that exits non-zero, or dies by a signal, aborts the run with
 * exit status 2 and its captured stderr: timing a failing command
 * measures nothing. Usage errors exit with 64.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct side {
    char name;
    char **argv;
    const char *stdin_path;
    const char *setup;
    char **envp; /* NULL: our own environment */
    double *times;
    long peak_kib;
};

static int devnull = -1;
static int errlog = -1;
static int verbose;

static void die(const char *what)
{
    fprintf(stderr, "pairtime: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void usage(const char *why)
{
    fprintf(stderr, "pairtime: %s\n"
            "usage: pairtime [-n PAIRS] [-w WARMUP] [-m] [-v]"
            " [--a-stdin FILE] [--b-stdin FILE]\n"
            "                [--a-setup CMD] [--b-setup CMD]"
            " [--a-env NAME=VALUE] [--b-env NAME=VALUE]\n"
            "                -- A-COMMAND... -- B-COMMAND...\n", why);
    exit(64);
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void show_command(char **argv)
{
    for (; *argv; argv++)
        fprintf(stderr, " '%s'", *argv);
    fputc('\n', stderr);
}

static void show_errlog(void)
{
    char buf[4096];
    ssize_t n;
    if (verbose || lseek(errlog, 0, SEEK_SET) < 0)
        return;
    n = read(errlog, buf, sizeof buf);
    if (n <= 0) {
        fputs("pairtime: its standard error was empty\n", stderr);
        return;
    }
    fputs("pairtime: its standard error:\n", stderr);
    do
        fwrite(buf, 1, (size_t)n, stderr);
    while ((n = read(errlog, buf, sizeof buf)) > 0);
}

static void reset_errlog(void)
{
    if (ftruncate(errlog, 0) < 0 || lseek(errlog, 0, SEEK_SET) < 0)
        die("clearing the stderr log");
}

/* Stdin from stdin_fd; stdout and stderr to /dev/null and the log. */
static pid_t spawn(char **argv, char **envp, int stdin_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    sigset_t defaults;
    pid_t pid;
    int rc;

    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    if (!verbose) {
        posix_spawn_file_actions_adddup2(&fa, devnull, 1);
        posix_spawn_file_actions_adddup2(&fa, errlog, 2);
    }
    /* We ignore SIGPIPE for ourselves; the child gets the default back. */
    posix_spawnattr_init(&attr);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv, envp ? envp : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        fprintf(stderr, "pairtime: cannot start:");
        show_command(argv);
        die("posix_spawnp");
    }
    return pid;
}

/* Returns once everything is written or the child closed its stdin. */
static void feed(int pipe_fd, int file_fd)
{
    static char buf[65536];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(file_fd, buf, sizeof buf, off);
        if (n < 0)
            die("reading a stdin file");
        if (n == 0)
            return;
        off += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(pipe_fd, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno == EPIPE)
                return;
            if (w < 0)
                die("writing a child's stdin");
            done += w;
        }
    }
}

static void check_status(char name, char **argv, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    if (WIFEXITED(status))
        fprintf(stderr, "pairtime: %c exited with status %d:", name,
                WEXITSTATUS(status));
    else
        fprintf(stderr, "pairtime: %c died by signal %d:", name,
                WTERMSIG(status));
    show_command(argv);
    show_errlog();
    exit(2);
}

static void run_setup(const struct side *s)
{
    char *argv[] = { "/bin/sh", "-c", (char *)s->setup, NULL };
    int status;
    pid_t pid;
    if (!s->setup)
        return;
    reset_errlog();
    pid = spawn(argv, NULL, devnull);
    if (waitpid(pid, &status, 0) < 0)
        die("waitpid");
    check_status(s->name, argv, status);
}

/* One timed run of a side; returns seconds and folds its RSS into peak. */
static double run_once(struct side *s)
{
    int file_fd = -1, pipe_fd[2] = { -1, -1 }, status;
    struct rusage ru;
    double start, end;
    pid_t pid;

    run_setup(s);
    reset_errlog();
    if (s->stdin_path) {
        file_fd = open(s->stdin_path, O_RDONLY | O_CLOEXEC);
        if (file_fd < 0)
            die(s->stdin_path);
        if (pipe2(pipe_fd, O_CLOEXEC) < 0)
            die("pipe2");
    }
    start = now();
    pid = spawn(s->argv, s->envp, s->stdin_path ? pipe_fd[0] : devnull);
    if (s->stdin_path) {
        close(pipe_fd[0]);
        feed(pipe_fd[1], file_fd);
        close(pipe_fd[1]);
    }
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR)
            die("wait4");
    end = now();
    if (file_fd >= 0)
        close(file_fd);
    check_status(s->name, s->argv, status);
    if (ru.ru_maxrss > s->peak_kib)
        s->peak_kib = ru.ru_maxrss;
    return end - start;
}

static int compare_doubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Sorts values in place. */
static double median(double *values, long n)
{
    qsort(values, (size_t)n, sizeof *values, compare_doubles);
    if (n % 2)
        return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

static long parse_count(const char *text, long min)
{
    char *end;
    long v;
    errno = 0;
    v = strtol(text, &end, 10);
    if (errno || *text == '\0' || *end != '\0' || v < min)
        usage("bad count");
    return v;
}

/* Our environment with NAME=VALUE set, for one side only. */
static void add_env(struct side *s, const char *assignment)
{
    const char *equals = strchr(assignment, '=');
    size_t count = 0, name_length, i;
    if (equals == NULL || equals == assignment)
        usage("an environment setting is NAME=VALUE");
    name_length = (size_t)(equals - assignment) + 1;
    if (s->envp == NULL) {
        while (environ[count] != NULL)
            count++;
        s->envp = calloc(count + 1, sizeof *s->envp);
        if (s->envp == NULL)
            die("calloc");
        memcpy(s->envp, environ, count * sizeof *s->envp);
    }
    for (count = 0; s->envp[count] != NULL; count++)
        ;
    for (i = 0; i < count; i++) {
        if (strncmp(s->envp[i], assignment, name_length) == 0) {
            s->envp[i] = (char *)assignment;
            return;
        }
    }
    s->envp = realloc(s->envp, (count + 2) * sizeof *s->envp);
    if (s->envp == NULL)
        die("realloc");
    s->envp[count] = (char *)assignment;
    s->envp[count + 1] = NULL;
}

/* Splits "A... -- B..." at the first "--"; argv[argc] is NULL. */
static void split_commands(char **argv, int argc, struct side *a, struct side *b)
{
    int i = 0;
    while (i < argc && strcmp(argv[i], "--") != 0)
        i++;
    if (i == 0 || i >= argc - 1)
        usage("need two commands: -- A... -- B...");
    argv[i] = NULL;
    a->argv = argv;
    b->argv = argv + i + 1;
}

static void parse(int argc, char **argv, struct side *a, struct side *b,
                  long *pairs, long *warmup, int *memory)
{
    static const struct option longs[] = {
        { "a-stdin", required_argument, NULL, 'A' },
        { "b-stdin", required_argument, NULL, 'B' },
        { "a-setup", required_argument, NULL, 'S' },
        { "b-setup", required_argument, NULL, 'T' },
        { "a-env", required_argument, NULL, 'E' },
        { "b-env", required_argument, NULL, 'F' },
        { NULL, 0, NULL, 0 },
    };
    int c;
    while ((c = getopt_long(argc, argv, "+n:w:mv", longs, NULL)) != -1) {
        switch (c) {
        case 'n': *pairs = parse_count(optarg, 1); break;
        case 'w': *warmup = parse_count(optarg, 0); break;
        case 'm': *memory = 1; break;
        case 'v': verbose = 1; break;
        case 'A': a->stdin_path = optarg; break;
        case 'B': b->stdin_path = optarg; break;
        case 'S': a->setup = optarg; break;
        case 'T': b->setup = optarg; break;
        case 'E': add_env(a, optarg); break;
        case 'F': add_env(b, optarg); break;
        default: usage("unknown option");
        }
    }
    if (optind < 1 || strcmp(argv[optind - 1], "--") != 0)
        usage("commands must follow \"--\"");
    split_commands(argv + optind, argc - optind, a, b);
}

static void open_sinks(void)
{
    devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0)
        die("/dev/null");
    errlog = memfd_create("pairtime-stderr", MFD_CLOEXEC);
    if (errlog < 0)
        die("memfd_create");
}

/* Our address space's high-water RSS: what a spawned child inherits. Not
 * getrusage, which also counts whatever ran in this process before exec. */
static long own_hwm_kib(void)
{
    char line[256];
    long kib = -1;
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

static void report(int memory, long pairs, double *ratios, struct side *a,
                   struct side *b)
{
    double ra = median(ratios, pairs);
    double ma = median(a->times, pairs) * 1e6;
    double mb = median(b->times, pairs) * 1e6;
    if (memory)
        printf("mode=memory pairs=%ld ratio=%ld", pairs, a->peak_kib - b->peak_kib);
    else
        printf("mode=time pairs=%ld ratio=%.4f", pairs, ra);
    printf(" a_median_us=%.1f b_median_us=%.1f a_peak_kib=%ld b_peak_kib=%ld"
           " floor_kib=%ld\n", ma, mb, a->peak_kib, b->peak_kib, own_hwm_kib());
}

int main(int argc, char **argv)
{
    struct side a = { .name = 'A' }, b = { .name = 'B' };
    long pairs = 200, warmup = 10, i;
    int memory = 0;
    double *ratios;

    parse(argc, argv, &a, &b, &pairs, &warmup, &memory);
    signal(SIGPIPE, SIG_IGN);
    open_sinks();
    a.times = calloc((size_t)pairs, sizeof(double));
    b.times = calloc((size_t)pairs, sizeof(double));
    ratios = calloc((size_t)pairs, sizeof(double));
    if (!a.times || !b.times || !ratios)
        die("calloc");
    for (i = 0; i < warmup; i++) {
        run_once(&a);
        run_once(&b);
    }
    a.peak_kib = b.peak_kib = 0;
    for (i = 0; i < pairs; i++) {
        a.times[i] = run_once(&a);
        b.times[i] = run_once(&b);
        ratios[i] = a.times[i] / b.times[i];
    }
    report(memory, pairs, ratios, &a, &b);
    return 0;
}
