/*
 * Runs programs as supervised children over three pipes and supplies the drivers around them with
 * clocks, random numbers, files of exact owner and mode, and counters shared between processes. A
 * driver calls suite_start, which copies both programs into a new base directory, then suite_run,
 * which forks the workers and removes that directory once they have ended. A worker takes a child
 * through child_start, child_send and child_pump, then child_finish or child_kill, and last
 * child_release; struct child carries pipe ends, unsent input and collected output between these
 * calls. A failed setup step ends its process through die, which suite_run counts as a failed
 * worker.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* As root, fixtures belong to runner_id and children drop to it; otherwise everything keeps the
   caller's own ids. */
bool running_as_root(void) { return geteuid() == 0; }
uid_t runner_uid(void) { return running_as_root() ? runner_id : geteuid(); }
gid_t runner_gid(void) { return running_as_root() ? runner_id : getegid(); }

/* Leaves by _exit, so a forked worker neither flushes output buffers copied from its parent nor
   runs the parent's exit handlers. */
void die(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "harness: ");
    vfprintf(stderr, format, args);
    if (errno != 0)
        fprintf(stderr, " (%s)", strerror(errno));
    fputc('\n', stderr);
    va_end(args);
    _exit(2);
}

/* The monotonic clock is the same for all processes and ignores changes of the wall clock, so a
   deadline computed before a fork holds in the workers. */
uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Sleeps to 100 microseconds before the moment and spins through the rest, since a wakeup may come
   late. A moment 1 ms away means about 900 microseconds asleep; one 150 microseconds away is spun
   through entirely. */
void sleep_until_ns(uint64_t when)
{
    uint64_t now = now_ns();
    if (when > now + 200000) {
        uint64_t coarse = when - 100000;
        struct timespec t = {(time_t)(coarse / 1000000000u), (long)(coarse % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL);
    }
    while (now_ns() < when)
        ;
}

/* Each forked worker inherits a copy of this state, so workers that do not seed it differently
   draw the same sequence. */
static uint64_t random_state = 0x9e3779b97f4a7c15u;

void seed_random(uint64_t seed) { random_state = seed ^ 0x9e3779b97f4a7c15u; }

/* splitmix64: plenty for choosing moments and sizes. */
uint64_t random_u64(void)
{
    uint64_t z = (random_state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

char *make_base(const char *prefix)
{
    char *path;
    if (asprintf(&path, "/tmp/%sXXXXXX", prefix) < 0)
        die("asprintf");
    /* mkdtemp makes the directory with mode 0700; 0755 lets the runner's id reach the programs and
       folders inside. */
    if (mkdtemp(path) == NULL || chmod(path, 0755) != 0)
        die("mkdtemp %s", path);
    return path;
}

char *install_program(const char *built, const char *dir, const char *name)
{
    size_t length;
    char *bytes = read_whole(built, &length);
    if (bytes == NULL)
        die("cannot read %s", built);
    char *copy;
    if (asprintf(&copy, "%s/%s", dir, name) < 0)
        die("asprintf");
    int fd = open(copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0)
        die("create %s", copy);
    for (size_t done = 0; done < length;) {
        ssize_t n = write(fd, bytes + done, length - done);
        /* A short write just continues the loop; a result of zero counts as failure, or the loop
           might never end. */
        if (n <= 0)
            die("write %s", copy);
        done += (size_t)n;
    }
    /* As the programs are installed: the runner can run them, not read
       them, so they are undumpable from execve on. A sanitizer build's
       runtime reads its options through /proc/self/environ, which the user
       of such a process cannot open: its copies stay readable. */
#ifdef __SANITIZE_ADDRESS__
    const mode_t mode = 0755;
#else
    const mode_t mode = 0711;
#endif
    /* fchmod sets the exact mode whatever the umask. The copy must be closed before a child starts
       it, because Linux refuses to execute a file that is open for writing (ETXTBSY). */
    if (fchmod(fd, mode) != 0 || close(fd) != 0)
        die("finish %s", copy);
    free(bytes);
    return copy;
}

/* The path must not exist yet. The final mode is set by chmod, since the umask would cut the one
   given to mkdir. */
void put_dir(const char *path, mode_t mode, uid_t uid, gid_t gid)
{
    if (mkdir(path, 0700) != 0 || lchown(path, uid, gid) != 0 || chmod(path, mode) != 0)
        die("mkdir %s", path);
}

void put_file(const char *path, const void *content, size_t length, mode_t mode, uid_t uid,
              gid_t gid)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        die("create %s", path);
    const char *bytes = content;
    for (size_t done = 0; done < length;) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n <= 0)
            die("write %s", path);
        done += (size_t)n;
    }
    /* The mode comes after the owner: changing the owner can clear the set-user-ID and
       set-group-ID bits of a file. */
    if (fchown(fd, uid, gid) != 0 || fchmod(fd, mode) != 0 || close(fd) != 0)
        die("finish %s", path);
}

void put_symlink(const char *target, const char *path, uid_t uid, gid_t gid)
{
    if (symlink(target, path) != 0 || lchown(path, uid, gid) != 0)
        die("symlink %s", path);
}

/* Removes an entry and all below it without following links, each level relative to its parent's
   descriptor. It is best effort: a missing name is no error and failed removals are not reported. */
void remove_tree_at(int at, const char *name)
{
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(at, name, 0);
        return;
    }
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        fchmod(fd, 0700); /* a run may have left it closed */
        DIR *stream = fdopendir(fd);
        if (stream != NULL) {
            struct dirent *entry;
            while ((entry = readdir(stream)) != NULL)
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    remove_tree_at(dirfd(stream), entry->d_name);
            /* closedir also closes fd, which the stream took over; the close below is only for a
               failed fdopendir. */
            closedir(stream);
        } else {
            close(fd);
        }
    }
    unlinkat(at, name, AT_REMOVEDIR);
}

void remove_tree(const char *path) { remove_tree_at(AT_FDCWD, path); }

/* Returns the content in a buffer the caller frees, or NULL if opening or reading fails, with
   *length then left unset. A NUL follows the last byte and is not counted. O_NONBLOCK keeps the
   open from waiting on a FIFO that has no writer. */
char *read_whole(const char *path, size_t *length)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    size_t capacity = 4096, size = 0;
    char *bytes = malloc(capacity + 1);
    for (;;) {
        /* A full buffer must grow before the next read: a read of zero bytes returns 0 and would
           pass for the end of the file. */
        if (size == capacity) {
            capacity *= 2;
            bytes = realloc(bytes, capacity + 1);
        }
        ssize_t n = read(fd, bytes + size, capacity - size);
        if (n < 0) {
            free(bytes);
            close(fd);
            return NULL;
        }
        if (n == 0)
            break;
        size += (size_t)n;
    }
    close(fd);
    bytes[size] = '\0';
    *length = size;
    return bytes;
}

/* Writes both numbers in decimal, the form drivers pass on the programs' command lines. A symbolic
   link is identified itself, not its target. */
bool identity_of(const char *path, char dev[32], char ino[32])
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    snprintf(dev, 32, "%llu", (unsigned long long)st.st_dev);
    snprintf(ino, 32, "%llu", (unsigned long long)st.st_ino);
    return true;
}

/* Each pass writes two digits and a NUL that the next pass overwrites; the last NUL lands in
   out[64]. */
void sha256_hex(const void *data, size_t length, char out[65])
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data, length, digest);
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

/* Both settings are read in the forked child, so they must be set before child_start. A negative
   processor means no pinning. */
int child_processor = -1;
bool child_without_landlock = false;

/* landlock_create_ruleset, _add_rule and _restrict_self (444 to 446 on
 * x86-64) fail with ENOSYS; everything else is allowed. */
static void refuse_landlock(void)
{
    /* Jump offsets count the instructions to skip. Call 445 passes both comparisons without a skip
       and reaches the ENOSYS return; 443 skips two and 447 skips one, both landing on the final
       allow. Another architecture is allowed at once, as its call numbers mean something else. */
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 444, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 446, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    /* Without no_new_privs an unprivileged process may not install a filter. Both the flag and the
       filter last through execve. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(126);
}

/* While this is NULL, children get an empty environment, never the driver's own. */
char *const *child_environment;

/* Runs in the forked child and never returns. Status 126 means that a setup step failed, 127 that
   execve did. */
static void child_setup_and_exec(const char *program, char *const argv[], bool drop, int in,
                                 int out, int err)
{
    /* Its own process group: a kill reaches whatever it started. */
    setpgid(0, 0);
    /* The pipes are close-on-exec, but the copies dup2 makes are not, so just these three reach
       the program. */
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    for (int fd = 3; fd < 1024; fd++)
        close(fd);
    /* The driver ignores SIGPIPE; an ignored signal would survive execve. */
    signal(SIGPIPE, SIG_DFL);
    /* A blocked signal would stay blocked across execve, so the mask is emptied. */
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    umask(022);
    if (child_processor >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(child_processor, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            _exit(126);
    }
    if (chdir("/") != 0)
        _exit(126);
    /* Groups go first and the user id last: once root is given up, the process may no longer
       change its groups. */
    if (drop && (setgroups(0, NULL) != 0 || setresgid(runner_id, runner_id, runner_id) != 0 ||
                 setresuid(runner_id, runner_id, runner_id) != 0))
        _exit(126);
    if (child_without_landlock)
        refuse_landlock();
    char *const empty[] = {NULL};
    execve(program, argv, child_environment != NULL ? child_environment : empty);
    _exit(127);
}

/* Fills c from scratch and allocates its output buffer, which child_release frees. as_root matters
   only when the driver runs as root; otherwise there is nothing to drop. */
void child_start(struct child *c, const char *program, char *const argv[], bool as_root)
{
    memset(c, 0, sizeof *c);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        die("pipe");
    c->pid = fork();
    if (c->pid < 0)
        die("fork");
    if (c->pid == 0)
        child_setup_and_exec(program, argv, running_as_root() && !as_root, in[0], out[1], err[1]);
    setpgid(c->pid, c->pid); /* either side may come first */
    /* The driver must give up its copies of the child's ends: with a write end still open here,
       out and err would never report their end to child_pump. */
    close(in[0]);
    close(out[1]);
    close(err[1]);
    c->in = in[1];
    c->out = out[0];
    c->err = err[0];
    /* A program that stops reading must not block the driver in write, which also has to keep
       draining the program's output. */
    fcntl(c->in, F_SETFL, O_NONBLOCK);
    c->out_capacity = 4096;
    c->out_text = malloc(c->out_capacity + 1);
    c->out_text[0] = '\0';
}

/* Only records the input; child_pump writes it. The data is not copied, so it must stay valid
   until sent, and a new call replaces whatever was still unsent. */
void child_send(struct child *c, const char *data, size_t length, bool close_after)
{
    c->input = data;
    c->input_length = length;
    c->input_done = 0;
    c->close_after_input = close_after;
    /* child_pump never touches the input pipe when no bytes are waiting, so an empty final input
       is closed here. */
    if (length == 0 && close_after && c->in >= 0) {
        close(c->in);
        c->in = -1;
    }
}

/* Examines each complete line once and returns the offset of the first match, or -1. After
   "STAGING 1 2\nREA", a search for "READY" moves out_scanned to 12 and waits; when "DY\n" arrives
   it returns 12. The next search starts behind the match. */
static long find_line(struct child *c, const char *prefix)
{
    size_t prefix_length = strlen(prefix);
    while (c->out_scanned < c->out_length) {
        char *start = c->out_text + c->out_scanned;
        char *end = memchr(start, '\n', c->out_length - c->out_scanned);
        if (end == NULL)
            return -1;
        c->out_scanned = (size_t)(end - c->out_text) + 1;
        if ((size_t)(end - start) >= prefix_length && memcmp(start, prefix, prefix_length) == 0)
            return start - c->out_text;
    }
    return -1;
}

static void read_into_out(struct child *c)
{
    /* Growing may move the buffer, so pointers into out_text do not outlast a pump; offsets do. */
    if (c->out_length == c->out_capacity) {
        c->out_capacity *= 2;
        c->out_text = realloc(c->out_text, c->out_capacity + 1);
    }
    ssize_t n = read(c->out, c->out_text + c->out_length, c->out_capacity - c->out_length);
    /* End of file and error both retire the pipe; child_pump stops once out and err are both -1. */
    if (n <= 0) {
        close(c->out);
        c->out = -1;
        return;
    }
    c->out_length += (size_t)n;
    c->out_text[c->out_length] = '\0';
}

static void read_into_err(struct child *c)
{
    char scratch[256];
    ssize_t n = read(c->err, scratch, sizeof scratch);
    if (n <= 0) {
        close(c->err);
        c->err = -1;
        return;
    }
    /* What does not fit in err_text is still read and then dropped, so a talkative program cannot
       block on a full pipe. */
    size_t room = sizeof c->err_text - 1 - c->err_length;
    size_t take = (size_t)n < room ? (size_t)n : room;
    memcpy(c->err_text + c->err_length, scratch, take);
    c->err_length += take;
    c->err_text[c->err_length] = '\0';
}

static void write_input(struct child *c)
{
    ssize_t n = write(c->in, c->input + c->input_done, c->input_length - c->input_done);
    if (n < 0 && errno == EAGAIN)
        return;
    if (n < 0) { /* the program has gone or closed its input */
        close(c->in);
        c->in = -1;
        return;
    }
    c->input_done += (size_t)n;
    /* Without close_after_input the pipe stays open for a later child_send, such as a commit byte
       after the content. */
    if (c->input_done == c->input_length && c->close_after_input) {
        close(c->in);
        c->in = -1;
    }
}

/* Moves input and output until a line starts with prefix, and returns its offset in out_text; -1
   means that both outputs closed or the deadline passed. A NULL prefix waits for the outputs to
   close, and a deadline of 0 sets no limit. */
long child_pump(struct child *c, const char *prefix, uint64_t deadline)
{
    for (;;) {
        if (prefix != NULL) {
            /* Searched before the other tests, so a line already collected is found even when the
               pipes are closed or the time is up. */
            long found = find_line(c, prefix);
            if (found >= 0)
                return found;
        }
        if (c->out < 0 && c->err < 0)
            return -1;
        struct pollfd fds[3];
        int count = 0;
        int out_slot = -1, err_slot = -1, in_slot = -1;
        if (c->out >= 0) {
            out_slot = count;
            fds[count++] = (struct pollfd){c->out, POLLIN, 0};
        }
        if (c->err >= 0) {
            err_slot = count;
            fds[count++] = (struct pollfd){c->err, POLLIN, 0};
        }
        /* Polled only while bytes are unsent: an idle pipe with room is always writable and would
           turn the wait into a busy loop. */
        if (c->in >= 0 && c->input_done < c->input_length) {
            in_slot = count;
            fds[count++] = (struct pollfd){c->in, POLLOUT, 0};
        }
        struct timespec wait, *timeout = NULL;
        if (deadline != 0) {
            uint64_t now = now_ns();
            if (now >= deadline)
                return -1;
            uint64_t left = deadline - now;
            wait = (struct timespec){(time_t)(left / 1000000000u), (long)(left % 1000000000u)};
            timeout = &wait;
        }
        int ready = ppoll(fds, (nfds_t)count, timeout, NULL);
        if (ready < 0 && errno != EINTR)
            die("ppoll");
        /* After a timeout or a signal the loop starts over and works out the remaining time
           afresh. */
        if (ready <= 0)
            continue;
        if (in_slot >= 0 && fds[in_slot].revents != 0)
            write_input(c);
        /* Any event counts, not just POLLIN: a pipe closed without data reports only POLLHUP, and
           the read is what notices its end. */
        if (out_slot >= 0 && fds[out_slot].revents != 0)
            read_into_out(c);
        if (err_slot >= 0 && fds[err_slot].revents != 0)
            read_into_err(c);
    }
}

/* Our ends of the pipes, so that nothing the program left behind can
 * hold the driver. */
static void close_pipes(struct child *c)
{
    int *ends[] = {&c->in, &c->out, &c->err};
    for (int i = 0; i < 3; i++)
        if (*ends[i] >= 0) {
            close(*ends[i]);
            *ends[i] = -1;
        }
}

/* SIGKILL to the program's whole group; what it wrote before is still
 * read. */
static void kill_group(struct child *c)
{
    kill(-c->pid, SIGKILL);
    if (c->in >= 0) {
        close(c->in);
        c->in = -1;
    }
    /* Limited to five seconds, because a process that left the group could still hold a pipe open. */
    child_pump(c, NULL, now_ns() + 5000000000ull);
}

/* Waits for both outputs to close, then reaps the child. If the deadline passes first, the group
   is killed and the run is marked as timed out. */
void child_finish(struct child *c, uint64_t deadline)
{
    child_pump(c, NULL, deadline);
    if (c->out >= 0 || c->err >= 0) {
        c->timed_out = true;
        kill_group(c);
    }
    close_pipes(c);
    while (!c->reaped) {
        if (waitpid(c->pid, &c->wait_status, 0) == c->pid)
            c->reaped = true;
        else if (errno != EINTR)
            die("waitpid");
    }
}

void child_kill(struct child *c)
{
    kill_group(c);
    close_pipes(c);
    /* With the pipes already closed the pump returns at once, so timed_out stays false and a
       deliberate kill does not count as a hang. */
    child_finish(c, 0);
}

void child_release(struct child *c)
{
    free(c->out_text);
    c->out_text = NULL;
}

bool exited_ok(const struct child *c)
{
    /* reaped has to be tested: wait_status starts as zero, which would read as a normal exit with
       status 0. */
    return c->reaped && !c->timed_out && WIFEXITED(c->wait_status) &&
           WEXITSTATUS(c->wait_status) == 0;
}

/* Turns the end of a run into one word, which is either a constant or lies in buffer and lives
   only as long as that does. */
const char *outcome_of(const struct child *c, char buffer[48])
{
    if (c->timed_out)
        return "hang";
    if (WIFSIGNALED(c->wait_status)) {
        snprintf(buffer, 48, "signal-%d", WTERMSIG(c->wait_status));
        return buffer;
    }
    int status = WEXITSTATUS(c->wait_status);
    if (status == 0)
        return "ok";
    if (status != 1) {
        snprintf(buffer, 48, "status-%d", status);
        return buffer;
    }
    size_t length = strcspn(c->err_text, "\n");
    /* With status 1 the error output must be exactly one line of 1 to 39 characters: "busy\n"
       gives "busy", while "a\nb\n" is rejected because text follows the first newline. */
    if (length == 0 || length >= 40 || c->err_text[length] != '\n' ||
        c->err_text[length + 1] != '\0')
        return "bad-error-output";
    memcpy(buffer, c->err_text, length);
    buffer[length] = '\0';
    return buffer;
}

void suite_start(struct suite *s, int argc, char **argv, const char *prefix,
                 uint64_t default_seconds, bool takes_only)
{
    s->seconds = default_seconds;
    s->workers = sysconf(_SC_NPROCESSORS_ONLN) / 2;
    s->only = NULL;
#ifdef QEL_FOLDERGATE
    const char *built_foldergate = QEL_FOLDERGATE;
#else
    const char *built_foldergate = NULL;
#endif
#ifdef QEL_SAVEGATE
    const char *built_savegate = QEL_SAVEGATE;
#else
    const char *built_savegate = NULL;
#endif
    for (int i = 1; i < argc; i++) {
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        /* Every option takes a value, so this test comes before the name is looked at. */
        if (value == NULL)
            die("%s needs a value", argv[i]);
        if (strcmp(argv[i], "--seconds") == 0)
            s->seconds = strtoull(value, NULL, 10);
        else if (strcmp(argv[i], "--workers") == 0)
            s->workers = strtol(value, NULL, 10);
        else if (takes_only && strcmp(argv[i], "--only") == 0)
            s->only = value;
        else if (strcmp(argv[i], "--foldergate") == 0)
            built_foldergate = value;
        else if (strcmp(argv[i], "--savegate") == 0)
            built_savegate = value;
        else
            die("unknown option %s", argv[i]);
        i++;
    }
    /* Half of a single processor rounds down to 0, which would start no worker at all. */
    if (s->workers < 1)
        s->workers = 1;
    if (built_foldergate == NULL || built_savegate == NULL)
        die("give --foldergate and --savegate");
    /* Writing to a child that has gone must fail with an error that write_input can handle, not
       kill the driver. Forked workers inherit this. */
    signal(SIGPIPE, SIG_IGN);
    errno = 0;

    s->base = make_base(prefix);
    s->foldergate = install_program(built_foldergate, s->base, "foldergate");
    s->savegate = install_program(built_savegate, s->base, "savegate");
}

int suite_run(const struct suite *s,
              void (*worker)(int index, uint64_t deadline, const void *context),
              const void *context)
{
    uint64_t deadline = now_ns() + s->seconds * 1000000000ull;
    for (long i = 0; i < s->workers; i++) {
        pid_t pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            worker((int)i, deadline, context);
            /* The worker must not return into the caller, which would go on to print the summary a
               second time. */
            _exit(0);
        }
    }
    int failed_workers = 0, status;
    while (wait(&status) > 0)
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed_workers++;
    /* Only now, with no child left to wait for, is nobody using the programs and folders in there. */
    remove_tree(s->base);
    return failed_workers;
}

/* The memory starts zeroed and is shared with processes forked afterwards, so it has to be mapped
   before suite_run. */
void *shared_memory(size_t size)
{
    void *memory = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        die("mmap");
    return memory;
}

/* Counts a word under a spin lock that works between processes, so the table must lie in
   shared_memory. */
void outcome_add(struct outcome_table *table, const char *word)
{
    while (__atomic_exchange_n(&table->lock, 1, __ATOMIC_ACQUIRE) != 0)
        ;
    int slot = 0;
    /* Stops at the word, at the first free slot or at the last slot; once all are taken, further
       new words are counted in the last one. */
    while (slot < outcome_slots - 1 && table->word[slot][0] != '\0' &&
           strcmp(table->word[slot], word) != 0)
        slot++;
    if (table->word[slot][0] == '\0')
        snprintf(table->word[slot], sizeof table->word[slot], "%s", word);
    table->count[slot]++;
    __atomic_store_n(&table->lock, 0, __ATOMIC_RELEASE);
}
