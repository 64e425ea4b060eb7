/*
 * A small program for the fault library's own test: each verb makes a known
 * sequence of intercepted calls and reports what they returned on standard
 * error with dprintf, which the library does not count.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int __printf_chk(int flag, const char *format, ...);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);

/* cat PATH: copies the file to standard output, reporting each transfer. */
static int cat(const char *path)
{
    char buf[4096];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        dprintf(2, "open %d\n", errno);
        return 1;
    }
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        dprintf(2, "read %zd\n", n < 0 ? -errno : n);
        if (n <= 0)
            return n < 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(1, buf + done, (size_t)(n - done));
            dprintf(2, "write %zd\n", w < 0 ? -errno : w);
            if (w <= 0)
                return 1;
            done += w;
        }
    }
}

/* mkdir DIR NAME: makes DIR/NAME, then reports owner, group and mode of
 * what has that name and the entries of DIR. */
static int make(const char *dir, const char *name)
{
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (dirfd < 0 || mkdirat(dirfd, name, 0700) < 0) {
        dprintf(2, "mkdirat %d\n", errno);
        return 1;
    }
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0)
        return 1;
    dprintf(2, "made %u %u %o\n", (unsigned)st.st_uid, (unsigned)st.st_gid,
            (unsigned)(st.st_mode & 07777));
    DIR *d = fdopendir(dirfd);
    if (d == NULL)
        return 1;
    for (struct dirent *e; (e = readdir(d)) != NULL;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            dprintf(2, "entry %s\n", e->d_name);
    return closedir(d) != 0;
}

/* landlock: one call of each landlock system call, then getpid, which the
 * library passes through uncounted. */
static int landlock(void)
{
    long r = syscall(SYS_landlock_create_ruleset, NULL, 0, 1);
    dprintf(2, "landlock_create_ruleset %ld\n", r < 0 ? -errno : r >= 0 ? 0L : r);
    r = syscall(SYS_landlock_add_rule, -1, 1, NULL, 0);
    dprintf(2, "landlock_add_rule %ld\n", r < 0 ? -errno : r);
    r = syscall(SYS_landlock_restrict_self, -1, 0);
    dprintf(2, "landlock_restrict_self %ld\n", r < 0 ? -errno : r);
    r = syscall(SYS_getpid);
    dprintf(2, "getpid %d\n", r == getpid());
    return 0;
}

/* "<name> <result> <errno> <stream in error>" */
#define REPORT(name, call) \
    do { \
        errno = 0; \
        long r_ = (long)(call); \
        dprintf(2, "%s %ld %d %d\n", name, r_, errno, ferror(stdout) != 0); \
        clearerr(stdout); \
    } while (0)

/* print: every stream call the library counts, one line each. */
static int print(void)
{
    REPORT("printf", printf("printf %d\n", 1));
    REPORT("puts", puts("puts"));
    REPORT("fwrite", fwrite("fwrite\n", 1, 7, stdout));
    REPORT("fputs", fputs("fputs\n", stdout));
    REPORT("putchar", putchar('P'));
    REPORT("fputc", fputc('\n', stdout));
    REPORT("fprintf", fprintf(stdout, "fprintf %d\n", 2));
    REPORT("__printf_chk", __printf_chk(1, "printf_chk %d\n", 3));
    REPORT("__fprintf_chk", __fprintf_chk(stdout, 1, "fprintf_chk %d\n", 4));
    REPORT("fflush", fflush(stdout));
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "cat") == 0)
        return cat(argv[2]);
    if (argc == 4 && strcmp(argv[1], "mkdir") == 0)
        return make(argv[2], argv[3]);
    if (argc == 2 && strcmp(argv[1], "landlock") == 0)
        return landlock();
    if (argc == 2 && strcmp(argv[1], "print") == 0)
        return print();
    dprintf(2, "usage\n");
    return 2;
}
