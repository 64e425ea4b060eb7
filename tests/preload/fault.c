/*
 * Fault injection for the test suites, loaded with LD_PRELOAD into an
 * unmodified foldergate or savegate. Only this library reads the
 * environment, once, in its constructor:
 *
 *   QEL_FAULT_LOG=<file>      one line "<name> <k>" per intercepted call,
 *                             k counting calls of that name from 1
 *   QEL_FAULT_DETAIL=1        each log line also says what the call acts
 *                             on: "<name> <k> <detail>" (below)
 *   QEL_FAULT_RECORD=<file>   every call made that changes the file system
 *                             or makes something durable, with the
 *                             identities of what it acts on (record.h)
 *   QEL_FAULT=<name>:<k>:<what>[,...]
 *                             the k-th (or every, k = *) call of <name> is
 *                             not made and fails with errno <what>; with
 *                             <what> = short, a transfer moves fewer bytes;
 *                             with <what> = raise=<signal> (SIGTERM, 15,
 *                             ...) the call is made and, right after it
 *                             returns, the process sends itself the signal;
 *                             with <what> = remove=<absolute path> the call
 *                             is made and, right after it returns, the
 *                             library removes that path as the process (a
 *                             directory when it ends in "/"): what the
 *                             kernel lets the run remove at that moment
 *   QEL_REDIRECT=<path>=<absolute path>
 *                             an open of exactly <path> opens the other
 *   QEL_SWAP_STAGING=<uid>:<gid>:<octal mode>:<fill>
 *                             a staging directory the program has just
 *                             made is moved aside to "<name>.mine" and
 *                             replaced by one of that owner and mode,
 *                             holding a file "planted" when <fill> is 1
 *
 * The detail names the objects as the kernel reports them: a descriptor as
 * "<n>:<path>" (its /proc/self/fd link, or "?" when there is none), a name
 * as "<n>:<path>/<name>" for the descriptor it is relative to (or the name
 * alone when absolute, a /proc/self/fd/<n> name followed by "=" and that
 * descriptor), two names joined by " -> ", an attribute call with the
 * attribute's name after a space, fcntl and prctl with "cmd=<n>",
 * sigprocmask with "how=<n>", close_range with "from=<n>", a stream
 * call with the stream's descriptor and up to 32 bytes of its text or
 * format, landlock_create_ruleset with "flags=<n>", landlock_add_rule with
 * "type=<n>" and the rule's descriptor, landlock_restrict_self with its
 * ruleset's descriptor. It tells call sites apart without the program's
 * co-operation.
 *
 * An exported alias (open64, fstatat64, fcntl64, ...) counts under its own
 * name, so a name read from the log always designates the same calls.
 * Besides the names the tests fail, putc (what putchar becomes in optimised
 * C++), stat and lstat are counted, so that a log shows every call of a
 * run that could fail. Calls the library makes for itself go straight to
 * the next definition or to raw system calls and are never counted.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "record.h"

#ifndef SYS_landlock_create_ruleset
/* Fallback for kernel headers that predate Landlock; these system call numbers are the same on
   x86_64 and aarch64. */
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

/* Each value indexes both call_names and counts, so a new entry must go at the same position in
   the enum and in call_names. C_count stays last because it sizes both arrays. */
enum call {
    C_open, C_open64, C_openat, C_openat64, C_read, C_write, C_lseek,
    C_fsync, C_fdatasync, C_flock, C_close, C_mkdirat, C_unlinkat, C_renameat,
    C_renameat2, C_linkat, C_fchown, C_fchmod, C_fstat, C_fstat64,
    C_fstatat, C_fstatat64, C_statx, C_faccessat, C_readlink, C_readlinkat, C_fdopendir,
    C_readdir, C_readdir64, C_getdents64, C_fcntl, C_fcntl64, C_fgetxattr,
    C_getxattr, C_fsetxattr, C_setxattr, C_fremovexattr, C_removexattr,
    C_flistxattr, C_listxattr, C_fwrite, C_fflush, C_fputs, C_puts,
    C_printf, C_fprintf, C_printf_chk, C_fprintf_chk, C_putchar, C_fputc,
    C_putc, C_stat, C_lstat, C_prctl, C_close_range, C_sigprocmask,
    C_landlock_create_ruleset,
    C_landlock_add_rule, C_landlock_restrict_self,
    C_pwrite, C_pwrite64, C_ftruncate, C_ftruncate64, C_syncfs, C_count
};

/* Positional, in the order of enum call. A value without a name here would leave a null pointer at
   the end, which parse_call would pass to strlen. These spellings are what the log prints and what
   a QEL_FAULT rule must use, so a fortified printf is matched as "__printf_chk". */
static const char *const call_names[C_count] = {
    "open", "open64", "openat", "openat64", "read", "write", "lseek",
    "fsync", "fdatasync", "flock", "close", "mkdirat", "unlinkat", "renameat",
    "renameat2", "linkat", "fchown", "fchmod", "fstat", "fstat64",
    "fstatat", "fstatat64", "statx", "faccessat", "readlink", "readlinkat", "fdopendir",
    "readdir", "readdir64", "getdents64", "fcntl", "fcntl64", "fgetxattr",
    "getxattr", "fsetxattr", "setxattr", "fremovexattr", "removexattr",
    "flistxattr", "listxattr", "fwrite", "fflush", "fputs", "puts",
    "printf", "fprintf", "__printf_chk", "__fprintf_chk", "putchar",
    "fputc", "putc", "stat", "lstat", "prctl", "close_range", "sigprocmask",
    "landlock_create_ruleset",
    "landlock_add_rule", "landlock_restrict_self",
    "pwrite", "pwrite64", "ftruncate", "ftruncate64", "syncfs",
};

/* path_size counts the terminating zero, so the longest path kept is 4095 bytes. */
enum { max_rules = 64, path_size = 4096 };
/* Negative, so it cannot collide with an errno value, which is positive. */
#define SHORT_FAULT (-1)
/* Ordinals count from 1, which leaves 0 free to mean "every call"; parse_rule refuses a literal 0
   for that reason. */
#define EVERY_CALL 0UL

/* One accepted QEL_FAULT item. Exactly one of error, signal and removal is nonzero: parse_rule
   sets error to 0 for a raise or a removal, and a text cannot carry both of those prefixes. */
struct rule {
    int call;
    unsigned long ordinal; /* EVERY_CALL for "*" */
    int error;             /* SHORT_FAULT for "short"; 0 for a raise */
    int signal;            /* raised once the call has returned */
    int removal;           /* 1 + index into removals; 0 for none */
};

/* Kept in the order of the setting, which matters because intercept stops at the first match. */
static struct rule rules[max_rules];
static int rule_count;
/* Calls seen so far under each name, raised atomically in intercept. */
static unsigned long counts[C_count];

/* Empty means no log is wanted; log_call then returns at once. */
static char log_path[path_size];
/* Stays -1 until the first line is written, and goes back to -1 when a reopening fails, so the
   next logged call tries again. */
static int log_fd = -1;
static int detail_enabled;
/* The detail of the call being intercepted; filled only when enabled. */
static char detail[2 * path_size + 64];
/* Bytes used in detail, which carries no terminating zero. DETAIL resets it before a call is
   described and log_call clears it once the line is built. */
static size_t detail_length;
/* An empty source path means no redirection. */
static char redirect_from[path_size];
static char redirect_to[path_size];

/* The signal a raise rule leaves for after_call; 0 for none. */
static int raise_pending;

/* The paths of remove rules, and the one a rule leaves for after_call. */
enum { max_removals = 8 };
/* Rules hold a number rather than the text, so the paths are copied here and outlive the parsing
   of the setting. */
static char removals[max_removals][path_size];
static int removal_count;
/* Left by intercept and consumed by after_call, with the same 1-based meaning as rule.removal. */
static int removal_pending;

/* Set last in parse_swap, once all four fields have been accepted. */
static int swap_enabled;
static uid_t swap_uid;
static gid_t swap_gid;
/* Applied with a chmod after the directory is made, so the umask takes nothing away from it. */
static mode_t swap_mode;
static int swap_fill;

/* Raw system calls: the library's own work is never counted, never goes
 * through a sanitizer's interceptors and never touches errno's meaning for
 * the program (callers save and restore errno around them). */
static long raw(long n, long a, long b, long c, long d, long e)
{
#if defined(__x86_64__)
    /* The result comes back as the kernel gives it: a failure is a negative errno such as -EBADF,
       and errno itself is not set. Callers therefore test for a value below 0. */
    long ret;
    /* The syscall instruction overwrites rcx and r11, so the kernel takes the fourth argument in
       r10 instead of rcx. Both overwritten registers are listed as clobbered. */
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return ret;
#elif defined(__aarch64__)
    /* On aarch64 the call number travels in x8, and x0 is both the first argument and the result,
       hence its "+r" constraint below. */
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4)
                     : "memory");
    return x0;
#else
#error "raw system calls are written for x86_64 and aarch64"
#endif
}

/* For the recorder (record.c), which shares these raw calls. */
long qel_raw_call(long n, long a, long b, long c, long d, long e)
{
    return raw(n, a, b, c, d, e);
}

/* Finds the definition that follows this library in the search order, normally libc's. It does not
   return NULL: a missing symbol ends the process with status 127, so REAL and the wrappers need no
   check of their own. */
static void *next(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL) {
        static const char msg[] = "qel_fault: a libc symbol is missing\n";
        /* Written with a raw call because write and the stdio functions are themselves wrapped
           here and may be the very symbols that cannot be resolved. */
        raw(SYS_write, 2, (long)msg, sizeof msg - 1, 0, 0);
        raw(SYS_exit_group, 127, 0, 0, 0, 0);
    }
    return fn;
}

/* Resolved on first use: the constructor may run after another preloaded
 * library (libasan) already calls through us. */
#define REAL(type, name) \
    static type real_##name; \
    if (real_##name == NULL) \
        real_##name = (type)next(#name)

/* Writes the decimal digits without a terminating zero and returns how many there are. The caller
   provides the room; a 64-bit value needs at most 20 bytes. */
static size_t format_number(char *out, unsigned long value)
{
    char digits[24];
    size_t n = 0, i;
    /* Digits come out lowest first, so 407 is collected as 7, 0, 4 and reversed below. The test
       sits at the end of the loop so that 0 still yields one digit. */
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    return n;
}

/* A descriptor far above the ones the program uses, so that a program that
 * finds a standard descriptor closed still sees it closed. */
static int open_log(void)
{
    /* Append mode makes each write land at the current end of the file, so lines survive a
       reopening and several processes can share one log. */
    long fd = raw(SYS_openat, AT_FDCWD, (long)log_path,
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644, 0);
    if (fd < 0)
        return -1;
    /* Takes the lowest free descriptor from 700 up; the low one is then closed again. When the
       descriptor limit does not reach 700 the duplication fails and the result is -1, which leaves
       the call unlogged but lets the program go on. */
    long high = raw(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 700, 0, 0);
    raw(SYS_close, fd, 0, 0, 0, 0);
    return high < 0 ? -1 : (int)high;
}

/* ---- details ---- */

static void detail_append(const char *text, size_t len)
{
    /* Cuts text that does not fit. detail_length never passes sizeof detail - 1, so the
       subtraction cannot wrap around, and a further append to a full buffer copies 0 bytes. */
    if (len > sizeof detail - 1 - detail_length)
        len = sizeof detail - 1 - detail_length;
    memcpy(detail + detail_length, text, len);
    detail_length += len;
}

static void detail_string(const char *text)
{
    detail_append(text, strlen(text));
}

static void detail_number(long value)
{
    char digits[24];
    if (value < 0) {
        detail_append("-", 1);
        value = -value;
    }
    /* format_number runs while the arguments are evaluated, so digits is filled before
       detail_append reads it. */
    detail_append(digits, format_number(digits, (unsigned long)value));
}

/* "<n>:<path>", the path as /proc/self/fd/<n> shows it; AT_FDCWD is the
 * working directory. */
static void detail_fd(int fd)
{
    char link[40] = "/proc/self/fd/";
    char target[path_size];
    if (fd == AT_FDCWD) {
        /* The working directory has no number under /proc/self/fd, so the whole link name is
           replaced, terminator included, and the detail starts with "cwd" instead of a number. */
        memcpy(link, "/proc/self/cwd", sizeof "/proc/self/cwd");
        detail_string("cwd");
    } else {
        size_t len = strlen(link);
        /* The cast through unsigned keeps a negative descriptor printable in the link name: -1
           gives "/proc/self/fd/4294967295", which does not exist, so the detail reads "-1:?". */
        len += format_number(link + len, (unsigned long)(unsigned)fd);
        link[len] = '\0';
        detail_number(fd);
    }
    detail_append(":", 1);
    /* A raw readlinkat, so that looking up a detail is not itself counted or failed. The target
       comes back without a terminating zero, and its length is the result. */
    long n = raw(SYS_readlinkat, AT_FDCWD, (long)link, (long)target, sizeof target, 0);
    if (n < 0)
        detail_append("?", 1);
    else
        detail_append(target, (size_t)n);
}

/* Describes a path argument the way the kernel will resolve it: a null path is the descriptor
   itself, an absolute path stands alone, and a relative one is shown after its directory. */
static void detail_name(int dirfd, const char *path)
{
    static const char proc_fd[] = "/proc/self/fd/";
    if (path == NULL) {
        detail_fd(dirfd);
        return;
    }
    /* a descriptor named through /proc: say which object it is */
    if (strncmp(path, proc_fd, sizeof proc_fd - 1) == 0) {
        const char *digits = path + sizeof proc_fd - 1;
        int fd = 0;
        /* For "/proc/self/fd/7" this reads 7 and the detail becomes "/proc/self/fd/7=" followed by
           "7:" and what descriptor 7 points to. With more text after the digits, as in
           "/proc/self/fd/7/x", the name falls through and is shown as a plain absolute path. */
        for (; *digits >= '0' && *digits <= '9'; digits++)
            fd = fd * 10 + (*digits - '0');
        if (*digits == '\0') {
            detail_string(path);
            detail_append("=", 1);
            detail_fd(fd);
            return;
        }
    }
    if (path[0] != '/') {
        detail_fd(dirfd);
        /* A directory that is the root already ends in a slash, so a second one is not added. */
        if (detail_length == 0 || detail[detail_length - 1] != '/')
            detail_append("/", 1);
    }
    detail_string(path);
}

static void detail_space(void)
{
    detail_append(" ", 1);
}

/* A stream's descriptor and the start of its text, bytes outside the
 * printable range shown as '.'. */
static void detail_stream(FILE *stream, const char *text, size_t len)
{
    /* fflush may be given a null stream, meaning all output streams; it is shown as -1. */
    detail_number(stream != NULL ? fileno(stream) : -1);
    detail_append(":", 1);
    if (len > 32)
        len = 32;
    /* The null test serves fflush, which has a stream but no text to show. */
    for (size_t i = 0; text != NULL && i < len; i++) {
        /* Bytes from 0x80 up become '.' whether char is signed or not: as negative values they
           fall below 0x20, as large ones they reach past 0x7f. */
        char c = text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '.';
        detail_append(&c, 1);
    }
}

/* Runs the statements only when details are wanted, so their arguments are not even evaluated
   otherwise. It must come before intercept, which logs the result. The statements share one block,
   so they may declare a local and may append several parts in turn; a comma outside parentheses
   would split the macro argument. */
#define DETAIL(statements) \
    do { \
        if (detail_enabled) { \
            int saved_ = errno; \
            detail_length = 0; \
            statements; \
            errno = saved_; \
        } \
    } while (0)

static void log_call(int call, unsigned long ordinal)
{
    if (log_path[0] == '\0')
        return;
    /* The extra 96 bytes hold the call's name, up to 20 digits, two spaces and the newline, so
       even a full detail fits. */
    char line[sizeof detail + 96];
    size_t len = strlen(call_names[call]);
    memcpy(line, call_names[call], len);
    line[len++] = ' ';
    len += format_number(line + len, ordinal);
    if (detail_enabled && detail_length > 0) {
        line[len++] = ' ';
        memcpy(line + len, detail, detail_length);
        len += detail_length;
    }
    /* Cleared even though it was just used, so that the text cannot show up again on the line of a
       later call. */
    detail_length = 0;
    line[len++] = '\n';
    /* Opened at the first logged call instead of in the constructor, and tried again at each call
       while it fails. */
    if (log_fd < 0)
        log_fd = open_log();
    /* The whole line goes out in one write, which together with append mode keeps lines of
       different threads or processes apart. raw returns the negative errno directly, so a closed
       descriptor shows as -EBADF. */
    if (log_fd >= 0 && raw(SYS_write, log_fd, (long)line, (long)len, 0, 0) == -EBADF) {
        /* the program closed every descriptor it did not know of */
        log_fd = open_log();
        if (log_fd >= 0)
            raw(SYS_write, log_fd, (long)line, (long)len, 0, 0);
    }
}

/* Counts the call and returns what to do with it: 0 to make it, an errno
 * value to fail it, SHORT_FAULT to transfer less. */
/* Set by an exit handler registered in the constructor, so run after every
 * handler of the program's own and before those of the shared libraries
 * initialised earlier: a sanitizer runtime loads a shared libstdc++ whose
 * standard streams flush themselves at exit (GCC 13 and later), calls the
 * program never made. From then on nothing is counted or failed. */
static volatile int exiting;

static void mark_exiting(void)
{
    exiting = 1;
}

/* The decision point for the counted wrappers. An error or short rule is returned to the wrapper;
   a raise or remove rule returns 0, so the call is made, and leaves its work in raise_pending or
   removal_pending for after_call. */
static int intercept(int call)
{
    if (exiting)
        return 0;
    int saved = errno;
    qel_record_keep();
    /* Atomic so that threads making the same call get different ordinals. Relaxed order is enough
       because the number orders no other data. Calls that are then failed have been counted and
       logged too. */
    unsigned long ordinal = __atomic_add_fetch(&counts[call], 1, __ATOMIC_RELAXED);
    log_call(call, ordinal);
    /* The program's errno is put back before the real call. A caller of readdir, for one, clears
       errno first and reads it afterwards to tell the end of a directory from an error. */
    errno = saved;
    /* The first matching rule wins. With "read:3:EIO,read:*:EINTR" the third read fails with EIO
       and the others with EINTR; in the opposite order the "*" rule would match first and the EIO
       rule would have no effect. */
    for (int i = 0; i < rule_count; i++)
        if (rules[i].call == call &&
            (rules[i].ordinal == EVERY_CALL || rules[i].ordinal == ordinal)) {
            /* Both are assigned on each match, so an error rule, whose signal and removal are 0,
               leaves nothing pending. */
            raise_pending = rules[i].signal;
            removal_pending = rules[i].removal;
            return rules[i].error;
        }
    return 0;
}

/* A raise rule's signal, sent once the call it names has returned: the
 * kernel delivers it before the program's next instruction unless the
 * program blocks it, which is the point of the rule. */
static void after_call(void)
{
    int removal = removal_pending;
    if (removal != 0) {
        /* Cleared before the removal, so one match removes the path once. */
        removal_pending = 0;
        const char *path = removals[removal - 1];
        /* "/tmp/d/" is removed as a directory, which the kernel allows only when it is empty, and
           "/tmp/d" as a file. The path has at least two characters by parse_removal, so the index
           is valid. */
        int flags = path[strlen(path) - 1] == '/' ? AT_REMOVEDIR : 0;
        /* The result is dropped on purpose: whether the removal was permitted is seen from what
           remains on disk, and the program's errno is not disturbed. */
        raw(SYS_unlinkat, AT_FDCWD, (long)path, flags, 0, 0);
    }
    int signal_number = raise_pending;
    if (signal_number == 0)
        return;
    /* Cleared before the signal is sent: a handler may run at once and make intercepted calls,
       whose after_call would otherwise send the signal again. */
    raise_pending = 0;
    raw(SYS_kill, raw(SYS_getpid, 0, 0, 0, 0, 0), signal_number, 0, 0, 0);
}

/* Makes the call, then acts on a raise rule; errno stays the call's. */
#define MADE(expression) \
    do { \
        __typeof__(expression) made_ = (expression); \
        after_call(); \
        return made_; \
    } while (0)

/* An error other than "short" for a call that moves no bytes. */
static int fault_error(int action)
{
    /* Wrappers that have no partial form use this, so a "short" rule on them is counted and logged
       and the call then proceeds normally. */
    return action == SHORT_FAULT ? 0 : action;
}

static size_t shortened(size_t asked)
{
    /* Half the request, rounded down: 4096 becomes 2048, 7 becomes 3, and both 1 and 0 become 0. A
       read of one byte thus returns 0, which its caller takes for the end of the file. */
    return asked <= 1 ? 0 : asked / 2;
}

/* Returns from the wrapper that uses it, so nothing after it runs: the real call is not made,
   unless the wrapper made it earlier as close does. */
#define FAIL_WITH(action, value) \
    do { \
        errno = (action); \
        return (value); \
    } while (0)

/* ---- environment ---- */

static const struct {
    /* Names accepted as <what>; an error that is not in the table can still be given by its
       decimal number. */
    const char *name;
    int value;
} error_names[] = {
    {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"ESRCH", ESRCH},
    {"EINTR", EINTR}, {"EIO", EIO}, {"ENXIO", ENXIO}, {"E2BIG", E2BIG},
    {"EBADF", EBADF}, {"EAGAIN", EAGAIN}, {"EWOULDBLOCK", EWOULDBLOCK},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
    {"EBUSY", EBUSY}, {"EEXIST", EEXIST}, {"EXDEV", EXDEV},
    {"ENODEV", ENODEV}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},
    {"EINVAL", EINVAL}, {"ENFILE", ENFILE}, {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY}, {"ETXTBSY", ETXTBSY}, {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC}, {"ESPIPE", ESPIPE}, {"EROFS", EROFS},
    {"EMLINK", EMLINK}, {"EPIPE", EPIPE}, {"ERANGE", ERANGE},
    {"ENAMETOOLONG", ENAMETOOLONG}, {"ENOSYS", ENOSYS},
    {"ENOTEMPTY", ENOTEMPTY}, {"ELOOP", ELOOP}, {"ENODATA", ENODATA},
    {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EOVERFLOW", EOVERFLOW},
    {"EDQUOT", EDQUOT}, {"ESTALE", ESTALE}, {"ECANCELED", ECANCELED},
    {"EUCLEAN", EUCLEAN}, {"ENOTCONN", ENOTCONN}, {"ETIMEDOUT", ETIMEDOUT},
    {"ENOLCK", ENOLCK},
};

/* Ends the process with status 127 when a setting cannot be understood, so that a mistyped rule is
   not mistaken for a run in which the fault had no effect. */
_Noreturn static void bad_setting(const char *variable)
{
    static const char prefix[] = "qel_fault: cannot read ";
    raw(SYS_write, 2, (long)prefix, sizeof prefix - 1, 0, 0);
    raw(SYS_write, 2, (long)variable, (long)strlen(variable), 0, 0);
    raw(SYS_write, 2, (long)"\n", 1, 0, 0);
    raw(SYS_exit_group, 127, 0, 0, 0, 0);
    /* exit_group does not return; this tells the compiler so, as _Noreturn requires. */
    __builtin_unreachable();
}

/* Returns SHORT_FAULT, a positive errno value, or 0 for text it does not know. Since 0 means
   refusal, the literal "0" is refused as well. */
static int parse_error(const char *text, size_t len)
{
    if (len == 5 && memcmp(text, "short", 5) == 0)
        return SHORT_FAULT;
    if (len > 0 && text[0] >= '0' && text[0] <= '9') {
        int value = 0;
        for (size_t i = 0; i < len; i++) {
            /* Checked before the multiplication, so value is at most 100000 there and the result
               stays within an int. */
            if (text[i] < '0' || text[i] > '9' || value > 100000)
                return 0;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    }
    /* The text is a slice of the environment string with no terminator at its end, hence the
       comparison by length and bytes instead of strcmp. */
    for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; i++)
        if (strlen(error_names[i].name) == len && memcmp(error_names[i].name, text, len) == 0)
            return error_names[i].value;
    return 0;
}

static const struct {
    /* Signals outside this short list are given by number, as in "raise=15". */
    const char *name;
    int value;
} signal_names[] = {
    {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}, {"SIGKILL", SIGKILL}, {"SIGPIPE", SIGPIPE},
    {"SIGTERM", SIGTERM}, {"SIGSTOP", SIGSTOP}, {"SIGUSR1", SIGUSR1},
};

/* "raise=<name or number>"; 0 when it is none. */
/* "remove=<absolute path>": 1 + the index the path is kept at; 0 when the
 * text is no such rule. */
static int parse_removal(const char *text, size_t len)
{
    static const char prefix[] = "remove=";
    /* sizeof counts the terminator, so at least two characters must follow the prefix: "remove=/x"
       is accepted and a bare "remove=/" is not. */
    if (len <= sizeof prefix || memcmp(text, prefix, sizeof prefix - 1) != 0)
        return 0;
    text += sizeof prefix - 1;
    len -= sizeof prefix - 1;
    /* A relative path, one too long to keep, or one past the eighth is answered with 0. parse_rule
       then offers the text to parse_error, which does not know it either, and the setting is
       refused. */
    if (text[0] != '/' || len >= path_size || removal_count == max_removals)
        return 0;
    memcpy(removals[removal_count], text, len);
    removals[removal_count][len] = '\0';
    /* Incremented first, so the path stored at index 0 returns 1 and 0 stays free for "no
       removal". */
    return ++removal_count;
}

static int parse_raise(const char *text, size_t len)
{
    static const char prefix[] = "raise=";
    /* Here one character after the prefix is enough, since a signal may be a single digit. */
    if (len <= sizeof prefix - 1 || memcmp(text, prefix, sizeof prefix - 1) != 0)
        return 0;
    text += sizeof prefix - 1;
    len -= sizeof prefix - 1;
    if (text[0] >= '0' && text[0] <= '9') {
        int value = 0;
        for (size_t i = 0; i < len; i++) {
            /* The limit is tested before each further digit, so value stays small: "640" reaches
               640 and is refused after the loop, while a fourth digit would be refused here. */
            if (text[i] < '0' || text[i] > '9' || value > 64)
                return 0;
            value = value * 10 + (text[i] - '0');
        }
        return value <= 64 ? value : 0;
    }
    for (size_t i = 0; i < sizeof signal_names / sizeof signal_names[0]; i++)
        if (strlen(signal_names[i].name) == len && memcmp(signal_names[i].name, text, len) == 0)
            return signal_names[i].value;
    return 0;
}

/* Gives the enum call value of a name, or -1. The length must match as well, so "open" does not
   match "open64". */
static int parse_call(const char *text, size_t len)
{
    for (int i = 0; i < C_count; i++)
        if (strlen(call_names[i]) == len && memcmp(call_names[i], text, len) == 0)
            return i;
    return -1;
}

/* One "<name>:<k>:<what>" item. */
static int parse_rule(const char *item, size_t len, struct rule *out)
{
    const char *end = item + len;
    /* The searches are bounded by the item's length, so a colon in a later item is not picked up.
       For "write:3:ENOSPC" the colons are at 5 and 7, giving the call "write", ordinal 3 and the
       text "ENOSPC". Only the first two colons split, so a path to remove may contain more of
       them. */
    const char *c1 = memchr(item, ':', len);
    if (c1 == NULL)
        return 0;
    const char *c2 = memchr(c1 + 1, ':', (size_t)(end - c1 - 1));
    if (c2 == NULL)
        return 0;
    out->call = parse_call(item, (size_t)(c1 - item));
    if (out->call < 0)
        return 0;
    if (c2 - c1 == 2 && c1[1] == '*') {
        out->ordinal = EVERY_CALL;
    } else {
        out->ordinal = 0;
        for (const char *p = c1 + 1; p < c2; p++) {
            /* The bound comes before the multiplication and keeps the ordinal far from overflowing
               a 64-bit unsigned long. */
            if (*p < '0' || *p > '9' || out->ordinal > 1000000000UL)
                return 0;
            out->ordinal = out->ordinal * 10 + (unsigned long)(*p - '0');
        }
        /* Also catches an empty field, as in "write::EIO". Left at 0, the ordinal would equal
           EVERY_CALL and fail all the calls. */
        if (out->ordinal == 0)
            return 0;
    }
    /* Both forms are tried; their prefixes differ, so at most one result is nonzero. If neither
       matches, the text must be an error or "short". */
    out->signal = parse_raise(c2 + 1, (size_t)(end - c2 - 1));
    out->removal = parse_removal(c2 + 1, (size_t)(end - c2 - 1));
    if (out->signal != 0 || out->removal != 0) {
        out->error = 0;
        return 1;
    }
    out->error = parse_error(c2 + 1, (size_t)(end - c2 - 1));
    return out->error != 0;
}

/* Splits the setting at commas and skips empty items, so a trailing comma does no harm. A path in
   a remove rule therefore cannot contain a comma. */
static void parse_rules(const char *text)
{
    while (*text != '\0') {
        const char *comma = strchr(text, ',');
        size_t len = comma ? (size_t)(comma - text) : strlen(text);
        if (len > 0) {
            /* The item is parsed straight into the next free slot, which becomes a live rule only
               when rule_count is raised below. */
            if (rule_count == max_rules || !parse_rule(text, len, &rules[rule_count]))
                bad_setting("QEL_FAULT");
            rule_count++;
        }
        /* Steps over the comma if there was one; otherwise text lands on the terminator and the
           loop ends. */
        text += len + (comma ? 1 : 0);
    }
}

/* out must have room for path_size bytes. Returns 0 and writes nothing when the text and its
   terminator would not fit. */
static int copy_text(char *out, const char *text, size_t len)
{
    if (len >= path_size)
        return 0;
    memcpy(out, text, len);
    out[len] = '\0';
    return 1;
}

static void parse_redirect(const char *text)
{
    /* the target is absolute, so the first "=/" ends the source path */
    const char *split = strstr(text, "=/");
    /* "/etc/a=/tmp/b" splits into "/etc/a" and "/tmp/b"; split + 1 skips the "=" and keeps the
       slash. An empty source is refused, since redirected reads an empty redirect_from as "none". */
    if (split == NULL || split == text ||
        !copy_text(redirect_from, text, (size_t)(split - text)) ||
        !copy_text(redirect_to, split + 1, strlen(split + 1)))
        bad_setting("QEL_REDIRECT");
}

/* Reads four numbers separated by colons, for example "1000:1000:755:1". After each strtoul, end
   must stand on the expected separator. */
static void parse_swap(const char *text)
{
    unsigned long uid, gid, mode, fill;
    char *end;
    uid = strtoul(text, &end, 10);
    if (*end != ':')
        bad_setting("QEL_SWAP_STAGING");
    gid = strtoul(end + 1, &end, 10);
    if (*end != ':')
        bad_setting("QEL_SWAP_STAGING");
    /* Octal, so "755" is mode 0755. */
    mode = strtoul(end + 1, &end, 8);
    if (*end != ':')
        bad_setting("QEL_SWAP_STAGING");
    fill = strtoul(end + 1, &end, 10);
    /* The last field must end the text, and the mode may hold no more than permission, set-id and
       sticky bits. */
    if (*end != '\0' || fill > 1 || mode > 07777)
        bad_setting("QEL_SWAP_STAGING");
    swap_uid = (uid_t)uid;
    swap_gid = (gid_t)gid;
    swap_mode = (mode_t)mode;
    swap_fill = (int)fill;
    swap_enabled = 1;
}

/* Runs before main. Calls that reach the wrappers earlier still work and are counted, but they
   find no rule and no log path yet. */
__attribute__((constructor)) static void setup(void)
{
    const char *value;
    int saved = errno;
    /* An empty variable is treated like an unset one. */
    if ((value = getenv("QEL_FAULT_LOG")) != NULL && *value != '\0' &&
        !copy_text(log_path, value, strlen(value)))
        bad_setting("QEL_FAULT_LOG");
    if ((value = getenv("QEL_FAULT_DETAIL")) != NULL && strcmp(value, "1") == 0)
        detail_enabled = 1;
    if ((value = getenv("QEL_FAULT")) != NULL)
        parse_rules(value);
    if ((value = getenv("QEL_REDIRECT")) != NULL && *value != '\0')
        parse_redirect(value);
    if ((value = getenv("QEL_SWAP_STAGING")) != NULL && *value != '\0')
        parse_swap(value);
    qel_record_setup();
    /* Exit handlers run in the reverse order of their registration, which is what gives
       mark_exiting its place after the program's own. */
    atexit(mark_exiting);
    errno = saved;
}

/* ---- open ---- */

static const char *redirected(const char *path)
{
    /* A comparison of the text alone: another spelling of the same file, such as one with "./" in
       it, is not redirected. */
    if (redirect_from[0] != '\0' && path != NULL && strcmp(path, redirect_from) == 0)
        return redirect_to;
    return path;
}

static mode_t open_mode(int flags, va_list ap)
{
    /* The mode argument exists only with these flags, and reading an absent one is undefined.
       O_TMPFILE contains the bits of O_DIRECTORY, so all its bits are compared; testing for any of
       them would also match a plain directory open. */
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        return (mode_t)va_arg(ap, unsigned int);
    return 0;
}

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

/* The pattern the wrappers below vary: resolve the next definition, describe the objects, let
   intercept count, log and decide, then either fail without making the call or make it and run
   after_call. */
int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    REAL(open_fn, open);
    DETAIL(detail_name(AT_FDCWD, path));
    int action = fault_error(intercept(C_open));
    if (action)
        FAIL_WITH(action, -1);
    /* The real open is an argument of recorded_open, so it has finished before the recorder starts
       and the recorder sees its result. The recorder and the detail get the path the program asked
       for, not the redirected one. */
    MADE(recorded_open(AT_FDCWD, path, flags, real_open(redirected(path), flags, mode)));
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    /* Resolved under its own name, so each alias goes on to the matching alias below it. */
    REAL(open_fn, open64);
    DETAIL(detail_name(AT_FDCWD, path));
    int action = fault_error(intercept(C_open64));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_open(AT_FDCWD, path, flags, real_open64(redirected(path), flags, mode)));
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    REAL(openat_fn, openat);
    DETAIL(detail_name(dirfd, path));
    int action = fault_error(intercept(C_openat));
    if (action)
        FAIL_WITH(action, -1);
    /* The redirect target is absolute, so the kernel ignores dirfd when it is used. */
    MADE(recorded_open(dirfd, path, flags, real_openat(dirfd, redirected(path), flags, mode)));
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    REAL(openat_fn, openat64);
    DETAIL(detail_name(dirfd, path));
    int action = fault_error(intercept(C_openat64));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_open(dirfd, path, flags, real_openat64(dirfd, redirected(path), flags, mode)));
}

/* ---- transfers ---- */

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);

ssize_t read(int fd, void *buf, size_t count)
{
    REAL(read_fn, read);
    DETAIL(detail_fd(fd));
    int action = intercept(C_read);
    /* A short read is a real read with a smaller count. The bytes left out stay in the file or
       pipe, and the program's next read gets them. */
    if (action == SHORT_FAULT)
        count = shortened(count);
    else if (action)
        FAIL_WITH(action, -1);
    MADE(real_read(fd, buf, count));
}

ssize_t write(int fd, const void *buf, size_t count)
{
    REAL(write_fn, write);
    DETAIL(detail_fd(fd));
    int action = intercept(C_write);
    if (action == SHORT_FAULT)
        count = shortened(count);
    else if (action)
        FAIL_WITH(action, -1);
    /* recorded_write receives the result of the real call and not the count asked for, so a
       shortened or partial write is reported with what was moved. The -1 stands where pwrite
       passes its offset, since write uses the descriptor's own position. */
    MADE(recorded_write(fd, buf, -1, real_write(fd, buf, count)));
}

typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef int (*ftruncate_fn)(int, off_t);

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    REAL(pwrite_fn, pwrite);
    DETAIL(detail_fd(fd));
    int action = intercept(C_pwrite);
    if (action == SHORT_FAULT)
        count = shortened(count);
    else if (action)
        FAIL_WITH(action, -1);
    /* Unlike write, the position is known here and is handed to the recorder. */
    MADE(recorded_write(fd, buf, offset, real_pwrite(fd, buf, count, offset)));
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset)
{
    REAL(pwrite_fn, pwrite64);
    DETAIL(detail_fd(fd));
    int action = intercept(C_pwrite64);
    if (action == SHORT_FAULT)
        count = shortened(count);
    else if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_write(fd, buf, offset, real_pwrite64(fd, buf, count, offset)));
}

int ftruncate(int fd, off_t length)
{
    REAL(ftruncate_fn, ftruncate);
    DETAIL(detail_fd(fd));
    /* Nothing is transferred, so "short" has no meaning here and leaves the truncation as asked. */
    int action = fault_error(intercept(C_ftruncate));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_truncate(fd, length, real_ftruncate(fd, length)));
}

int ftruncate64(int fd, off_t length)
{
    REAL(ftruncate_fn, ftruncate64);
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_ftruncate64));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_truncate(fd, length, real_ftruncate64(fd, length)));
}

typedef off_t (*lseek_fn)(int, off_t, int);

off_t lseek(int fd, off_t offset, int whence)
{
    REAL(lseek_fn, lseek);
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_lseek));
    if (action)
        FAIL_WITH(action, (off_t)-1);
    MADE(real_lseek(fd, offset, whence));
}

/* Shared by the calls that take just a descriptor: fsync, fdatasync, syncfs and close. */
typedef int (*fd_fn)(int);

int fsync(int fd)
{
    REAL(fd_fn, fsync);
    DETAIL(detail_fd(fd));
    /* An injected failure means no sync took place and the recorder hears nothing of it. */
    int action = fault_error(intercept(C_fsync));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_sync("fsync", fd, real_fsync(fd)));
}

int fdatasync(int fd)
{
    REAL(fd_fn, fdatasync);
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_fdatasync));
    if (action)
        FAIL_WITH(action, -1);
    /* The literal name tells the recorder which of the three sync calls this was, as they share
       one function there. */
    MADE(recorded_sync("fdatasync", fd, real_fdatasync(fd)));
}

int syncfs(int fd)
{
    REAL(fd_fn, syncfs);
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_syncfs));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_sync("syncfs", fd, real_syncfs(fd)));
}

typedef int (*flock_fn)(int, int);

int flock(int fd, int operation)
{
    REAL(flock_fn, flock);
    DETAIL(detail_fd(fd));
    /* On an injected failure the real flock is not called, so the state of the lock is unchanged. */
    int action = fault_error(intercept(C_flock));
    if (action)
        FAIL_WITH(action, -1);
    return real_flock(fd, operation);
}

/* A failed close still closes: the descriptor is gone either way on Linux. */
int close(int fd)
{
    REAL(fd_fn, close);
    /* Must come before the real close, while /proc/self/fd still has a link for this descriptor. */
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_close));
    /* Made even when a failure is injected; in that case its own result is dropped and the caller
       sees the injected error. */
    int result = real_close(fd);
    /* Placed before the error is set, so errno is the last thing written on the failing path. */
    after_call();
    if (action)
        FAIL_WITH(action, -1);
    return result;
}

/* ---- names ---- */

typedef int (*mkdirat_fn)(int, const char *, mode_t);

/* Looks at the last component only; 15 and 14 are the lengths of the two prefixes, so whatever
   follows them is accepted. */
static int is_staging_name(const char *path)
{
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    return strncmp(base, ".qel-operation-", 15) == 0 ||
           strncmp(base, ".qel-delivery-", 14) == 0;
}

/* Another user takes the place of the staging directory just made: the
 * program's own directory moves to "<name>.mine" and a new one, with the
 * configured owner and exact mode, takes its name. */
static void swap_staging(int dirfd, const char *path)
{
    char aside[path_size];
    char planted[path_size];
    size_t len = strlen(path);
    /* sizeof includes the terminator, so this is the full space each name needs. A path that is
       too long is left unswapped. */
    if (len + sizeof ".mine" > path_size || len + sizeof "/planted" > path_size)
        return;
    memcpy(aside, path, len);
    memcpy(aside + len, ".mine", sizeof ".mine");
    memcpy(planted, path, len);
    memcpy(planted + len, "/planted", sizeof "/planted");

    /* If the move fails, the program's own directory keeps its name and nothing is replaced. */
    if (raw(SYS_renameat2, dirfd, (long)path, dirfd, (long)aside, 0) < 0)
        return;
    /* Made with a private mode first. Owner and mode are changed at the very end, because after
       that this process might not be allowed to create the file inside. */
    if (raw(SYS_mkdirat, dirfd, (long)path, 0700, 0, 0) < 0)
        return;
    if (swap_fill) {
        /* O_EXCL makes sure the file is a new one in the directory just made. */
        long fd = raw(SYS_openat, dirfd, (long)planted,
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644, 0);
        if (fd >= 0) {
            static const char content[] = "attacker\n";
            raw(SYS_write, fd, (long)content, sizeof content - 1, 0, 0);
            raw(SYS_fchown, fd, (long)swap_uid, (long)swap_gid, 0, 0);
            raw(SYS_fchmod, fd, 0644, 0, 0, 0);
            raw(SYS_close, fd, 0, 0, 0, 0);
        }
    }
    raw(SYS_fchownat, dirfd, (long)path, (long)swap_uid, (long)swap_gid, AT_SYMLINK_NOFOLLOW);
    /* The mode given to mkdir is reduced by the umask while chmod's is not, so the directory ends
       up with exactly swap_mode. */
    raw(SYS_fchmodat, dirfd, (long)path, (long)swap_mode, 0, 0);
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    REAL(mkdirat_fn, mkdirat);
    DETAIL(detail_name(dirfd, path));
    int action = fault_error(intercept(C_mkdirat));
    if (action)
        FAIL_WITH(action, -1);
    /* Recorded before the swap, while the name still refers to the directory the program made. */
    int result = recorded_mkdir(dirfd, path, real_mkdirat(dirfd, path, mode));
    /* Needs a real success: a failed mkdirat has made nothing to move aside. The program is told 0
       whatever comes of the swap. */
    if (result == 0 && swap_enabled && is_staging_name(path)) {
        int saved = errno;
        swap_staging(dirfd, path);
        errno = saved;
    }
    /* Runs after the swap, so a removal or signal rule on mkdirat acts on the state the program is
       about to meet. */
    after_call();
    return result;
}

typedef int (*unlinkat_fn)(int, const char *, int);

int unlinkat(int dirfd, const char *path, int flags)
{
    REAL(unlinkat_fn, unlinkat);
    DETAIL(detail_name(dirfd, path));
    int action = fault_error(intercept(C_unlinkat));
    if (action)
        FAIL_WITH(action, -1);
    /* The flags go to the recorder too, since AT_REMOVEDIR is what tells the removal of a
       directory from that of a file. */
    MADE(recorded_unlink(dirfd, path, flags, real_unlinkat(dirfd, path, flags)));
}

typedef int (*renameat_fn)(int, const char *, int, const char *);
typedef int (*renameat2_fn)(int, const char *, int, const char *, unsigned int);

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    REAL(renameat_fn, renameat);
    /* The parts append to one detail, giving for example "5:/a/x -> 6:/b/y". */
    DETAIL(detail_name(olddirfd, oldpath); detail_string(" -> "); detail_name(newdirfd, newpath));
    int action = fault_error(intercept(C_renameat));
    if (action)
        FAIL_WITH(action, -1);
    /* The 0 fills the flags argument, so that renameat and renameat2 share one recorder function. */
    MADE(recorded_rename(olddirfd, oldpath, newdirfd, newpath, 0,
                         real_renameat(olddirfd, oldpath, newdirfd, newpath)));
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
              unsigned int flags)
{
    REAL(renameat2_fn, renameat2);
    DETAIL(detail_name(olddirfd, oldpath); detail_string(" -> "); detail_name(newdirfd, newpath));
    int action = fault_error(intercept(C_renameat2));
    if (action)
        FAIL_WITH(action, -1);
    /* The flags matter to the recorder, because RENAME_EXCHANGE swaps two names instead of moving
       one. */
    MADE(recorded_rename(olddirfd, oldpath, newdirfd, newpath, flags,
                         real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags)));
}

typedef int (*linkat_fn)(int, const char *, int, const char *, int);

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    REAL(linkat_fn, linkat);
    DETAIL(detail_name(olddirfd, oldpath); detail_string(" -> "); detail_name(newdirfd, newpath));
    int action = fault_error(intercept(C_linkat));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_link(olddirfd, oldpath, newdirfd, newpath,
                       real_linkat(olddirfd, oldpath, newdirfd, newpath, flags)));
}

typedef int (*fchown_fn)(int, uid_t, gid_t);
typedef int (*fchmod_fn)(int, mode_t);

int fchown(int fd, uid_t owner, gid_t group)
{
    REAL(fchown_fn, fchown);
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_fchown));
    if (action)
        FAIL_WITH(action, -1);
    /* An owner or group of -1 leaves that identity unchanged; the recorder is given the values as
       asked, along with the result. */
    MADE(recorded_owner(fd, owner, group, real_fchown(fd, owner, group)));
}

int fchmod(int fd, mode_t mode)
{
    REAL(fchmod_fn, fchmod);
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_fchmod));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_mode(fd, mode, real_fchmod(fd, mode)));
}

/* ---- status ---- */

typedef int (*fstat_fn)(int, struct stat *);
typedef int (*fstatat_fn)(int, const char *, struct stat *, int);
typedef int (*fstat64_fn)(int, struct stat64 *);
typedef int (*fstatat64_fn)(int, const char *, struct stat64 *, int);

/* The status calls change nothing on disk, so they go through MADE without a recorder. On an
   injected failure the caller's buffer is left unwritten. */
int fstat(int fd, struct stat *st)
{
    REAL(fstat_fn, fstat);
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_fstat));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_fstat(fd, st));
}

int fstat64(int fd, struct stat64 *st)
{
    REAL(fstat64_fn, fstat64);
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_fstat64));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_fstat64(fd, st));
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    REAL(fstatat_fn, fstatat);
    /* An empty path with AT_EMPTY_PATH means the descriptor itself. Passing NULL makes the detail
       "5:/srv/a" instead of "5:/srv/a/", so it names the same object an fstat would. */
    DETAIL(detail_name(dirfd, path[0] ? path : NULL));
    int action = fault_error(intercept(C_fstatat));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_fstatat(dirfd, path, st, flags));
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    REAL(fstatat64_fn, fstatat64);
    DETAIL(detail_name(dirfd, path[0] ? path : NULL));
    int action = fault_error(intercept(C_fstatat64));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_fstatat64(dirfd, path, st, flags));
}

typedef int (*statx_fn)(int, const char *, int, unsigned int, struct statx *);
typedef int (*faccessat_fn)(int, const char *, int, int);

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf)
{
    REAL(statx_fn, statx);
    DETAIL(detail_name(dirfd, path[0] ? path : NULL));
    int action = fault_error(intercept(C_statx));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_statx(dirfd, path, flags, mask, buf));
}

int faccessat(int dirfd, const char *path, int mode, int flags)
{
    REAL(faccessat_fn, faccessat);
    /* The same treatment of an empty path as in the status calls. */
    DETAIL(detail_name(dirfd, path[0] ? path : NULL));
    int action = fault_error(intercept(C_faccessat));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_faccessat(dirfd, path, mode, flags));
}

typedef int (*stat_fn)(const char *, struct stat *);

int stat(const char *path, struct stat *st)
{
    REAL(stat_fn, stat);
    /* A relative path is shown below the working directory, as in "cwd:/work/x". */
    DETAIL(detail_name(AT_FDCWD, path));
    int action = fault_error(intercept(C_stat));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_stat(path, st));
}

int lstat(const char *path, struct stat *st)
{
    REAL(stat_fn, lstat);
    DETAIL(detail_name(AT_FDCWD, path));
    int action = fault_error(intercept(C_lstat));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_lstat(path, st));
}

typedef ssize_t (*readlink_fn)(const char *, char *, size_t);
typedef ssize_t (*readlinkat_fn)(int, const char *, char *, size_t);

ssize_t readlink(const char *path, char *buf, size_t size)
{
    REAL(readlink_fn, readlink);
    DETAIL(detail_name(AT_FDCWD, path));
    /* Although the result is a byte count, a "short" rule does not cut it; only an errno value has
       an effect. */
    int action = fault_error(intercept(C_readlink));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_readlink(path, buf, size));
}

ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size)
{
    REAL(readlinkat_fn, readlinkat);
    DETAIL(detail_name(dirfd, path));
    int action = fault_error(intercept(C_readlinkat));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_readlinkat(dirfd, path, buf, size));
}

/* ---- directories ---- */

typedef DIR *(*fdopendir_fn)(int);
typedef struct dirent *(*readdir_fn)(DIR *);
typedef struct dirent64 *(*readdir64_fn)(DIR *);
typedef ssize_t (*getdents64_fn)(int, void *, size_t);

DIR *fdopendir(int fd)
{
    REAL(fdopendir_fn, fdopendir);
    DETAIL(detail_fd(fd));
    /* On an injected failure the descriptor still belongs to the caller, who must close it; the
       real fdopendir takes it over only when it succeeds. */
    int action = fault_error(intercept(C_fdopendir));
    if (action)
        FAIL_WITH(action, NULL);
    MADE(real_fdopendir(fd));
}

struct dirent *readdir(DIR *dir)
{
    REAL(readdir_fn, readdir);
    DETAIL(detail_fd(dirfd(dir)));
    int action = fault_error(intercept(C_readdir));
    if (action)
        FAIL_WITH(action, NULL);
    MADE(real_readdir(dir));
}

struct dirent64 *readdir64(DIR *dir)
{
    REAL(readdir64_fn, readdir64);
    DETAIL(detail_fd(dirfd(dir)));
    int action = fault_error(intercept(C_readdir64));
    if (action)
        FAIL_WITH(action, NULL);
    MADE(real_readdir64(dir));
}

ssize_t getdents64(int fd, void *buf, size_t size)
{
    REAL(getdents64_fn, getdents64);
    DETAIL(detail_fd(fd));
    /* A "short" rule is ignored: the real call gets the full buffer size, which the kernel fills
       with whole entries. */
    int action = fault_error(intercept(C_getdents64));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_getdents64(fd, buf, size));
}

/* ---- fcntl, prctl, syscall ---- */

typedef int (*fcntl_fn)(int, int, ...);

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    /* Taken as a pointer-wide value whatever cmd is, then handed on unchanged, because the wrapper
       does not work out whether cmd takes an int, a pointer or nothing. */
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(fcntl_fn, fcntl);
    /* The command is shown by number, which separates, say, a duplication from a flag change on
       the same descriptor. */
    DETAIL(detail_fd(fd); detail_string(" cmd="); detail_number(cmd));
    int action = fault_error(intercept(C_fcntl));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_fcntl(fd, cmd, arg));
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(fcntl_fn, fcntl64);
    DETAIL(detail_fd(fd); detail_string(" cmd="); detail_number(cmd));
    int action = fault_error(intercept(C_fcntl64));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_fcntl64(fd, cmd, arg));
}

typedef int (*prctl_fn)(int, ...);

int prctl(int option, ...)
{
    va_list ap;
    va_start(ap, option);
    /* All four further arguments are read and passed on for each option, in the unsigned long
       width that prctl's interface uses. */
    unsigned long a = va_arg(ap, unsigned long);
    unsigned long b = va_arg(ap, unsigned long);
    unsigned long c = va_arg(ap, unsigned long);
    unsigned long d = va_arg(ap, unsigned long);
    va_end(ap);
    REAL(prctl_fn, prctl);
    DETAIL(detail_string("cmd="); detail_number(option));
    int action = fault_error(intercept(C_prctl));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_prctl(option, a, b, c, d));
}

typedef int (*close_range_fn)(unsigned int, unsigned int, int);

int close_range(unsigned int first, unsigned int last, int flags)
{
    REAL(close_range_fn, close_range);
    DETAIL(detail_string("from="); detail_number((long)first));
    int action = fault_error(intercept(C_close_range));
    if (action)
        FAIL_WITH(action, -1);
    /* The range may cover the log's own descriptor. The line for this call is already written by
       then, and the next logged call gets -EBADF and reopens the log. */
    MADE(real_close_range(first, last, flags));
}

typedef int (*sigprocmask_fn)(int, const sigset_t *, sigset_t *);

int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    REAL(sigprocmask_fn, sigprocmask);
    DETAIL(detail_string("how="); detail_number(how));
    int action = fault_error(intercept(C_sigprocmask));
    if (action)
        FAIL_WITH(action, -1);
    /* A raise rule here sends its signal after the mask has changed: if the call has just blocked
       that signal it stays pending, and if it has just unblocked it the signal is delivered. */
    MADE(real_sigprocmask(how, set, old));
}

typedef long (*syscall_fn)(long, ...);

/* Landlock is reached through this generic entry, so its three calls are recognised by number.
   Other numbers are neither counted nor logged and go straight on. */
long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    /* Six is the largest number of arguments a Linux system call takes, so all are read and passed
       on regardless of the number. */
    long a = va_arg(ap, long);
    long b = va_arg(ap, long);
    long c = va_arg(ap, long);
    long d = va_arg(ap, long);
    long e = va_arg(ap, long);
    long f = va_arg(ap, long);
    va_end(ap);
    REAL(syscall_fn, syscall);
    int call = number == SYS_landlock_create_ruleset ? C_landlock_create_ruleset
             : number == SYS_landlock_add_rule       ? C_landlock_add_rule
             : number == SYS_landlock_restrict_self  ? C_landlock_restrict_self
                                                     : -1;
    if (call >= 0) {
        DETAIL(
            if (call == C_landlock_create_ruleset) {
                detail_string("flags=");
                /* The flags are the third argument, after the attribute and its size. */
                detail_number(c);
            } else if (call == C_landlock_add_rule) {
                /* struct landlock_path_beneath_attr: u64 rights, s32 fd */
                detail_string("type=");
                detail_number(b);
                /* Type 1 is the path rule, whose attribute holds a descriptor to describe; another
                   type, or a null attribute, is shown by its number alone. */
                if (b == 1 && c != 0) {
                    int32_t fd;
                    /* The descriptor follows the 64-bit rights directly, at offset 8, and is
                       copied out so that no struct definition or alignment is relied on. */
                    memcpy(&fd, (const char *)c + sizeof(uint64_t), sizeof fd);
                    detail_space();
                    detail_fd(fd);
                }
            } else {
                detail_fd((int)a);
            });
        int action = fault_error(intercept(call));
        if (action)
            FAIL_WITH(action, -1L);
    }
    MADE(real_syscall(number, a, b, c, d, e, f));
}

/* ---- extended attributes ---- */

typedef ssize_t (*fgetxattr_fn)(int, const char *, void *, size_t);
typedef ssize_t (*getxattr_fn)(const char *, const char *, void *, size_t);
typedef int (*fsetxattr_fn)(int, const char *, const void *, size_t, int);
typedef int (*setxattr_fn)(const char *, const char *, const void *, size_t, int);
typedef int (*fremovexattr_fn)(int, const char *);
typedef int (*removexattr_fn)(const char *, const char *);
typedef ssize_t (*flistxattr_fn)(int, char *, size_t);
typedef ssize_t (*listxattr_fn)(const char *, char *, size_t);

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size)
{
    REAL(fgetxattr_fn, fgetxattr);
    /* The attribute's name follows the object after a space, so two attributes of one file give
       different details. */
    DETAIL(detail_fd(fd); detail_space(); detail_string(name));
    int action = fault_error(intercept(C_fgetxattr));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_fgetxattr(fd, name, value, size));
}

ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
    REAL(getxattr_fn, getxattr);
    DETAIL(detail_name(AT_FDCWD, path); detail_space(); detail_string(name));
    int action = fault_error(intercept(C_getxattr));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_getxattr(path, name, value, size));
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    REAL(fsetxattr_fn, fsetxattr);
    DETAIL(detail_fd(fd); detail_space(); detail_string(name));
    int action = fault_error(intercept(C_fsetxattr));
    if (action)
        FAIL_WITH(action, -1);
    /* recorded_xattr serves both ways of naming the file: here the descriptor with a null path,
       and in the path-based calls -1 with the path. */
    MADE(recorded_xattr(fd, NULL, name, value, size, real_fsetxattr(fd, name, value, size, flags)));
}

int setxattr(const char *path, const char *name, const void *value, size_t size, int flags)
{
    REAL(setxattr_fn, setxattr);
    DETAIL(detail_name(AT_FDCWD, path); detail_space(); detail_string(name));
    int action = fault_error(intercept(C_setxattr));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_xattr(-1, path, name, value, size, real_setxattr(path, name, value, size, flags)));
}

int fremovexattr(int fd, const char *name)
{
    REAL(fremovexattr_fn, fremovexattr);
    DETAIL(detail_fd(fd); detail_space(); detail_string(name));
    int action = fault_error(intercept(C_fremovexattr));
    if (action)
        FAIL_WITH(action, -1);
    /* A removal is passed to the same recorder function as a setting, with a null value and size
       0. */
    MADE(recorded_xattr(fd, NULL, name, NULL, 0, real_fremovexattr(fd, name)));
}

int removexattr(const char *path, const char *name)
{
    REAL(removexattr_fn, removexattr);
    DETAIL(detail_name(AT_FDCWD, path); detail_space(); detail_string(name));
    int action = fault_error(intercept(C_removexattr));
    if (action)
        FAIL_WITH(action, -1);
    MADE(recorded_xattr(-1, path, name, NULL, 0, real_removexattr(path, name)));
}

ssize_t flistxattr(int fd, char *list, size_t size)
{
    REAL(flistxattr_fn, flistxattr);
    DETAIL(detail_fd(fd));
    int action = fault_error(intercept(C_flistxattr));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_flistxattr(fd, list, size));
}

ssize_t listxattr(const char *path, char *list, size_t size)
{
    REAL(listxattr_fn, listxattr);
    DETAIL(detail_name(AT_FDCWD, path));
    int action = fault_error(intercept(C_listxattr));
    if (action)
        FAIL_WITH(action, -1);
    MADE(real_listxattr(path, list, size));
}

/* ---- standard output ----
 *
 * glibc writes a stream through its own internal calls, so a stream write
 * is failed here, at the call the program makes. A failed or short stream
 * write also marks the stream in error, as a failed write underneath would.
 */

typedef size_t (*fwrite_fn)(const void *, size_t, size_t, FILE *);
typedef int (*fflush_fn)(FILE *);
typedef int (*fputs_fn)(const char *, FILE *);
typedef int (*puts_fn)(const char *);
typedef int (*fputc_fn)(int, FILE *);
typedef int (*putchar_fn)(int);

/* Sets glibc's own error flag inside the FILE, so ferror reports it until the program clears it,
   just as after a real failed write. fflush(NULL) names no single stream, so there is none to
   mark. */
static void mark_error(FILE *stream)
{
    if (stream != NULL)
        stream->_flags |= _IO_ERR_SEEN;
}

/* Writes the first part of a text and leaves the stream in error: the
 * "short" form of a call that returns a count or EOF. */
static void write_part(const char *text, size_t len, FILE *stream)
{
    REAL(fwrite_fn, fwrite);
    size_t part = shortened(len);
    /* Goes to the next fwrite directly, so the partial text is not counted as another call.
       "hello" leaves "he" in the stream. */
    if (part > 0)
        real_fwrite(text, 1, part, stream);
    mark_error(stream);
    /* Set last, since the real fwrite may itself change errno. */
    errno = EIO;
}

size_t fwrite(const void *ptr, size_t size, size_t n, FILE *stream)
{
    REAL(fwrite_fn, fwrite);
    DETAIL(detail_stream(stream, ptr, size * n));
    int action = intercept(C_fwrite);
    if (action == SHORT_FAULT && size != 0) {
        /* The halving is done in bytes, and whole items are returned. With size 4 and n 3, 6 of
           the 12 bytes are written and the result is 1, so part of an item can already be in the
           stream, as with a real short write. */
        size_t part = shortened(size * n);
        size_t done = part > 0 ? real_fwrite(ptr, 1, part, stream) : 0;
        mark_error(stream);
        errno = EIO;
        return done / size;
    }
    if (action) {
        mark_error(stream);
        FAIL_WITH(action, 0);
    }
    /* Reached only when no fault applies. recorded_print takes no result: it is given the full
       text before the stream call is made. */
    recorded_print(stream, ptr, size * n);
    MADE(real_fwrite(ptr, size, n, stream));
}

int fflush(FILE *stream)
{
    REAL(fflush_fn, fflush);
    DETAIL(detail_stream(stream, NULL, 0));
    int action = fault_error(intercept(C_fflush));
    if (action) {
        /* The real fflush is not made, so the buffered text stays in the stream and a later flush
           may still write it. */
        mark_error(stream);
        FAIL_WITH(action, EOF);
    }
    MADE(real_fflush(stream));
}

int fputs(const char *text, FILE *stream)
{
    REAL(fputs_fn, fputs);
    DETAIL(detail_stream(stream, text, strlen(text)));
    int action = intercept(C_fputs);
    if (action == SHORT_FAULT) {
        /* The first half is in the stream when EOF is returned, so a caller that retries would
           repeat it. */
        write_part(text, strlen(text), stream);
        return EOF;
    }
    if (action) {
        mark_error(stream);
        FAIL_WITH(action, EOF);
    }
    recorded_print(stream, text, strlen(text));
    MADE(real_fputs(text, stream));
}

int puts(const char *text)
{
    REAL(puts_fn, puts);
    DETAIL(detail_stream(stdout, text, strlen(text)));
    int action = intercept(C_puts);
    if (action == SHORT_FAULT) {
        /* The newline that puts adds is not part of text, so a short puts leaves it out, and the
           record below does not include it. */
        write_part(text, strlen(text), stdout);
        return EOF;
    }
    if (action) {
        mark_error(stdout);
        FAIL_WITH(action, EOF);
    }
    recorded_print(stdout, text, strlen(text));
    MADE(real_puts(text));
}

int fputc(int c, FILE *stream)
{
    REAL(fputc_fn, fputc);
    /* The local is declared inside DETAIL's own block, which gives detail_stream an address to
       read the single character from. */
    DETAIL(char ch_ = (char)c; detail_stream(stream, &ch_, 1));
    /* One character has no shorter form, so "short" lets the call through. */
    int action = fault_error(intercept(C_fputc));
    if (action) {
        mark_error(stream);
        FAIL_WITH(action, EOF);
    }
    MADE(real_fputc(c, stream));
}

int putc(int c, FILE *stream)
{
    REAL(fputc_fn, putc);
    DETAIL(char ch_ = (char)c; detail_stream(stream, &ch_, 1));
    /* Counted apart from fputc, so a rule for one of them does not touch the other. */
    int action = fault_error(intercept(C_putc));
    if (action) {
        mark_error(stream);
        FAIL_WITH(action, EOF);
    }
    MADE(real_putc(c, stream));
}

int putchar(int c)
{
    REAL(putchar_fn, putchar);
    DETAIL(char ch_ = (char)c; detail_stream(stdout, &ch_, 1));
    int action = fault_error(intercept(C_putchar));
    if (action) {
        mark_error(stdout);
        FAIL_WITH(action, EOF);
    }
    MADE(real_putchar(c));
}

/* The formatted calls format into a buffer first only when they must write
 * part of the text; otherwise they hand the arguments on unchanged. */
static int print_part(FILE *stream, const char *format, va_list ap)
{
    /* Text beyond 8191 bytes is cut before it is halved, so at most 4095 bytes reach the stream. */
    char text[8192];
    int len = vsnprintf(text, sizeof text, format, ap);
    if (len < 0)
        len = 0;
    /* vsnprintf returns the length the full text would have had, which may exceed the buffer; len
       is brought back to what the buffer really holds. */
    if ((size_t)len >= sizeof text)
        len = (int)sizeof text - 1;
    write_part(text, (size_t)len, stream);
    /* A negative result is how the printf family reports an error; write_part has already set
       errno and marked the stream. */
    return -1;
}

/* Returns 0 when the caller should go on and print, and -1 when the failure, whole or partial, has
   already been carried out. It may use up ap, so callers pass a copy. */
static int print_action(int call, FILE *stream, const char *format, va_list ap)
{
    /* Shows the format as written in the program, not the expanded text, so a call site gives the
       same detail whatever its arguments are. */
    DETAIL(detail_stream(stream, format, strlen(format)));
    int action = intercept(call);
    if (action == SHORT_FAULT)
        return print_part(stream, format, ap);
    if (action) {
        mark_error(stream);
        errno = action;
        return -1;
    }
    recorded_print(stream, format, strlen(format));
    return 0;
}

/* A variadic function cannot hand its arguments to another one, so the four printf wrappers go on
   to the va_list forms instead. */
typedef int (*vfprintf_fn)(FILE *, const char *, va_list);
typedef int (*vfprintf_chk_fn)(FILE *, int, const char *, va_list);

int __vfprintf_chk(FILE *, int, const char *, va_list);

int printf(const char *format, ...)
{
    REAL(vfprintf_fn, vfprintf);
    va_list ap;
    va_start(ap, format);
    va_list copy;
    /* print_part may read through the list, and a list that has been read cannot be used again;
       the copy keeps ap fresh for the real call. */
    va_copy(copy, ap);
    int result = print_action(C_printf, stdout, format, copy);
    va_end(copy);
    if (result == 0)
        result = real_vfprintf(stdout, format, ap);
    va_end(ap);
    /* Called on the failing path as well, where nothing is pending because a rule that returns an
       error leaves no signal or removal. */
    after_call();
    return result;
}

int fprintf(FILE *stream, const char *format, ...)
{
    REAL(vfprintf_fn, vfprintf);
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    /* The stream given is used for the detail, for any partial text and for the error mark, as
       stdout is in printf. */
    int result = print_action(C_fprintf, stream, format, copy);
    va_end(copy);
    if (result == 0)
        result = real_vfprintf(stream, format, ap);
    va_end(ap);
    after_call();
    return result;
}

int __printf_chk(int flag, const char *format, ...)
{
    /* Resolves the checked form, so glibc's checks on the format still apply with the caller's
       flag. */
    REAL(vfprintf_chk_fn, __vfprintf_chk);
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int result = print_action(C_printf_chk, stdout, format, copy);
    va_end(copy);
    if (result == 0)
        result = real___vfprintf_chk(stdout, flag, format, ap);
    va_end(ap);
    after_call();
    return result;
}

/* The name a fortified build calls for fprintf. It has its own counter, so a rule for "fprintf"
   does not affect it. */
int __fprintf_chk(FILE *stream, int flag, const char *format, ...)
{
    REAL(vfprintf_chk_fn, __vfprintf_chk);
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int result = print_action(C_fprintf_chk, stream, format, copy);
    va_end(copy);
    if (result == 0)
        result = real___vfprintf_chk(stream, flag, format, ap);
    va_end(ap);
    after_call();
    return result;
}
