/*
 * The recorder of the fault library: see record.h for what it writes.
 * It is what a crash-consistency suite replays, so it records only what
 * took effect (the call was made and succeeded) and names every object by
 * the identity the kernel gives it right after the call. Everything here
 * goes through raw system calls, so nothing of it is counted, failed or
 * seen by the program, and errno stays the call's.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Turns calls that have already returned into text lines of a replayable log. A recorded_ function
   checks that recording is on and, where it is given a result, that the call succeeded; it then
   starts a line with begin, adds fields with the put_ helpers and hands it to end, which writes or
   drops it. The line buffer, its length and the log descriptor are static and shared by them all,
   so one line has to reach end before the next begin. qel_record_setup must run first: while the
   path is empty nothing is recorded. */
enum { record_path_size = 4096, chunk = 8192 };

static char record_path[record_path_size];
/* -1 until the first successful open, and again after a failed one, so the next flush or
   qel_record_keep tries anew. */
static int record_fd = -1;
static char line[chunk];
static size_t line_length;

void qel_record_setup(void)
{
    /* A path of 4095 bytes still fits with its terminator; a longer one is ignored, which leaves
       recording off. */
    const char *value = getenv("QEL_FAULT_RECORD");
    if (value != NULL && strlen(value) < sizeof record_path)
        memcpy(record_path, value, strlen(value) + 1);
}

static int open_record(void)
{
    /* O_APPEND without O_TRUNC lets a reopened record continue after the lines already written. */
    long fd = qel_raw_call(SYS_openat, AT_FDCWD, (long)record_path,
                           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644, 0);
    if (fd < 0)
        return -1;
    /* Moves the descriptor to the lowest free number from 720 up, so the low numbers the program
       expects to get stay free. This fails when the descriptor limit is 720 or less, and the open
       then counts as failed. */
    long high = qel_raw_call(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 720, 0, 0);
    qel_raw_call(SYS_close, fd, 0, 0, 0, 0);
    return high < 0 ? -1 : (int)high;
}

/* Called before every intercepted call: a program that closes every
 * descriptor it does not know of, and then confines itself (Landlock),
 * would leave the recorder nothing to write to, so the record is opened
 * again while it still may be. */
void qel_record_keep(void)
{
    if (record_path[0] == '\0')
        return;
    if (record_fd < 0 || qel_raw_call(SYS_fcntl, record_fd, F_GETFD, 0, 0, 0) == -EBADF)
        record_fd = open_record();
}

static void flush_line(void)
{
    if (line_length == 0)
        return;
    if (record_fd < 0)
        record_fd = open_record();
    /* Raw calls return the negated error instead of setting errno. Only EBADF leads to a reopen
       and a second try. */
    if (record_fd >= 0 &&
        qel_raw_call(SYS_write, record_fd, (long)line, (long)line_length, 0, 0) == -EBADF) {
        /* the program closed every descriptor it did not know of */
        record_fd = open_record();
        if (record_fd >= 0)
            qel_raw_call(SYS_write, record_fd, (long)line, (long)line_length, 0, 0);
    }
    /* Emptied whatever the write returned, because put_char stores into the buffer right after a
       flush and needs the room. */
    line_length = 0;
}

static void put_char(char c)
{
    /* A line longer than the buffer goes out in pieces of 8192 bytes; only end adds the newline,
       so the pieces still read as one line. */
    if (line_length == sizeof line)
        flush_line();
    line[line_length++] = c;
}

static void put_text(const char *text)
{
    while (*text != '\0')
        put_char(*text++);
}

static void put_number(unsigned long long value, unsigned base)
{
    /* 24 digits hold any 64-bit value in the bases used here: at most 20 in decimal and 22 in
       octal. Digits come out lowest first and are then emitted backwards: 493 in base 8 gives 5,
       5, 7 and prints 755. The do loop makes zero print as 0. */
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % base);
        value /= base;
    } while (value != 0);
    while (n > 0)
        put_char(digits[--n]);
}

static void put_field(unsigned long long value)
{
    put_char(' ');
    put_number(value, 10);
}

static void put_hex(const void *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = bytes;
    put_char(' ');
    /* The dash keeps an empty value visible as a field, so the fields after it do not shift. */
    if (length == 0)
        put_char('-');
    for (size_t i = 0; i < length; i++) {
        put_char(digits[p[i] >> 4]);
        put_char(digits[p[i] & 15]);
    }
}

static void put_string(const char *text)
{
    put_hex(text, text != NULL ? strlen(text) : 0);
}

static int stat_at(int dirfd, const char *path, int flags, struct stat *st)
{
    return qel_raw_call(SYS_newfstatat, dirfd, (long)path, (long)st, flags, 0) == 0;
}

static void put_identity(const struct stat *st)
{
    put_char(' ');
    put_number((unsigned long long)st->st_dev, 10);
    put_char(':');
    put_number((unsigned long long)st->st_ino, 10);
}

/* " <dir> <name>" for a name relative to a descriptor; 0 when the
 * directory cannot be examined. */
static int put_place(int dirfd, const char *path)
{
    char parent[record_path_size];
    /* Only the parent is examined, so this also works for a name that the call has just removed.
       "a/b" gives parent "a" and name "b"; "/b" keeps the slash itself as parent; "b" alone
       belongs to dirfd. */
    const char *slash = strrchr(path, '/');
    struct stat st;
    int found;
    if (slash == NULL) {
        found = stat_at(dirfd, "", AT_EMPTY_PATH, &st);
    } else {
        size_t len = slash == path ? 1 : (size_t)(slash - path);
        if (len >= sizeof parent)
            return 0;
        memcpy(parent, path, len);
        parent[len] = '\0';
        found = stat_at(dirfd, parent, 0, &st);
    }
    if (!found)
        return 0;
    put_identity(&st);
    put_string(slash != NULL ? slash + 1 : path);
    return 1;
}

static void begin(const char *what)
{
    line_length = 0;
    put_text(what);
}

static void end(int keep)
{
    /* Lets callers add fields first and decide afterwards: a line whose place could not be
       determined is discarded here. */
    if (!keep) {
        line_length = 0;
        return;
    }
    put_char('\n');
    flush_line();
}

static int fd_identity(int fd, struct stat *st)
{
    return stat_at(fd, "", AT_EMPTY_PATH, st);
}

int recorded_open(int dirfd, const char *path, int flags, int result)
{
    struct stat st;
    /* O_CREAT also succeeds on a file that already existed, so a create line does not prove the
       file is new. The object is identified through the returned descriptor, not by looking the
       path up again. */
    if (record_path[0] == '\0' || result < 0 || !(flags & O_CREAT) || !fd_identity(result, &st))
        return result;
    begin("create");
    int fine = put_place(dirfd, path);
    put_identity(&st);
    put_field(st.st_uid);
    put_field(st.st_gid);
    put_char(' ');
    /* The mode comes from the object after the call, so it already reflects the umask. */
    put_number(st.st_mode & 07777, 8);
    end(fine);
    return result;
}

int recorded_mkdir(int dirfd, const char *path, int result)
{
    struct stat st;
    /* There is no descriptor for a new directory, so it is looked up by name, without following a
       link. */
    if (record_path[0] == '\0' || result != 0 || !stat_at(dirfd, path, AT_SYMLINK_NOFOLLOW, &st))
        return result;
    begin("mkdir");
    int fine = put_place(dirfd, path);
    put_identity(&st);
    put_field(st.st_uid);
    put_field(st.st_gid);
    put_char(' ');
    put_number(st.st_mode & 07777, 8);
    end(fine);
    return result;
}

ssize_t recorded_write(int fd, const void *buf, off_t offset, ssize_t result)
{
    struct stat st;
    if (record_path[0] == '\0' || result <= 0 || !fd_identity(fd, &st) || !S_ISREG(st.st_mode))
        return result;
    /* A negative offset means the call used the file position, which has since moved past the
       data: 5 bytes that leave it at 105 began at 100. If lseek fails the offset stays negative
       and end drops the line. */
    if (offset < 0)
        offset = (off_t)qel_raw_call(SYS_lseek, fd, 0, SEEK_CUR, 0, 0) - (off_t)result;
    begin("write");
    put_identity(&st);
    put_field((unsigned long long)offset);
    /* Uses the count actually written, so a short write records just the bytes that were taken. */
    put_hex(buf, (size_t)result);
    end(offset >= 0);
    return result;
}

int recorded_truncate(int fd, off_t length, int result)
{
    struct stat st;
    if (record_path[0] == '\0' || result != 0 || !fd_identity(fd, &st))
        return result;
    begin("truncate");
    put_identity(&st);
    put_field((unsigned long long)length);
    end(1);
    return result;
}

int recorded_owner(int fd, uid_t uid, gid_t gid, int result)
{
    struct stat st;
    if (record_path[0] == '\0' || result != 0 || !fd_identity(fd, &st))
        return result;
    begin("chown");
    put_identity(&st);
    /* -1 leaves one unchanged: what it is now is what the call left */
    put_field(uid == (uid_t)-1 ? st.st_uid : uid);
    put_field(gid == (gid_t)-1 ? st.st_gid : gid);
    end(1);
    return result;
}

int recorded_mode(int fd, mode_t mode, int result)
{
    struct stat st;
    if (record_path[0] == '\0' || result != 0 || !fd_identity(fd, &st))
        return result;
    begin("chmod");
    put_identity(&st);
    put_char(' ');
    put_number(mode & 07777, 8);
    end(1);
    return result;
}

int recorded_xattr(int fd, const char *path, const char *name, const void *value, size_t size,
                   int result)
{
    struct stat st;
    if (record_path[0] == '\0' || result != 0)
        return result;
    /* A non-null path takes precedence over fd and is followed through symbolic links. */
    if (!(path != NULL ? stat_at(AT_FDCWD, path, 0, &st) : fd_identity(fd, &st)))
        return result;
    begin(value != NULL ? "setxattr" : "removexattr");
    put_identity(&st);
    put_string(name);
    if (value != NULL)
        put_hex(value, size);
    end(1);
    return result;
}

int recorded_rename(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                    unsigned int flags, int result)
{
    struct stat st;
    if (record_path[0] == '\0' || result != 0)
        return result;
    begin("rename");
    /* Runs after the rename, so the moved object is found under its new name; for the old name
       just the parent is needed. */
    int fine = put_place(olddirfd, oldpath) && put_place(newdirfd, newpath) &&
               stat_at(newdirfd, newpath, AT_SYMLINK_NOFOLLOW, &st);
    put_field(flags);
    if (fine)
        put_identity(&st);
    end(fine);
    return result;
}

int recorded_link(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                  int result)
{
    if (record_path[0] == '\0' || result != 0)
        return result;
    begin("link");
    int fine = put_place(olddirfd, oldpath) && put_place(newdirfd, newpath);
    end(fine);
    return result;
}

int recorded_unlink(int dirfd, const char *path, int flags, int result)
{
    if (record_path[0] == '\0' || result != 0)
        return result;
    begin("unlink");
    int fine = put_place(dirfd, path);
    /* The flags tell a removed directory from a removed file: AT_REMOVEDIR is set for the former. */
    put_field((unsigned)flags);
    end(fine);
    return result;
}

int recorded_sync(const char *what, int fd, int result)
{
    struct stat st;
    if (record_path[0] == '\0' || result != 0 || !fd_identity(fd, &st))
        return result;
    begin(what);
    /* syncfs covers a whole file system, so the device number alone names its target. */
    if (strcmp(what, "syncfs") == 0)
        put_field((unsigned long long)st.st_dev);
    else
        put_identity(&st);
    end(1);
    return result;
}

void recorded_print(FILE *stream, const char *text, size_t length)
{
    if (record_path[0] == '\0' || stream != stdout || text == NULL)
        return;
    begin("print");
    put_hex(text, length);
    end(1);
}
