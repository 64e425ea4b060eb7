/*
 * The recorder of the fault library (record.c): with QEL_FAULT_RECORD=<file>
 * every call that was made and succeeded and that changes the file system
 * or makes something durable is written to <file>, one line each, naming
 * the objects by identity ("<st_dev>:<st_ino>", taken with an fstat in the
 * hook) and carrying what a replay needs:
 *
 *   mkdir <dir> <name> <new> <uid> <gid> <mode>
 *   create <dir> <name> <obj> <uid> <gid> <mode>   an open with O_CREAT
 *   write <obj> <offset> <bytes>                   write and pwrite
 *   truncate <obj> <length>
 *   chown <obj> <uid> <gid>
 *   chmod <obj> <mode>
 *   setxattr <obj> <name> <value>
 *   removexattr <obj> <name>
 *   rename <dir> <name> <dir> <name> <flags> <obj>
 *   link <dir> <name> <dir> <name>
 *   unlink <dir> <name> <flags>
 *   fsync <obj>, fdatasync <obj>, syncfs <dev>
 *   print <text>                                   a stdio call on stdout
 *
 * Names, bytes, values and texts are in hexadecimal ("-" when empty),
 * modes in octal, the rest in decimal. Writes to anything but a regular
 * file (pipes, terminals) are not recorded. Each function takes the
 * call's result and returns it unchanged, so a hook wraps its call in it.
 */
#ifndef QEL_FAULT_RECORD_H
#define QEL_FAULT_RECORD_H

#include <stdio.h>
#include <sys/types.h>

void qel_record_setup(void);
void qel_record_keep(void);
long qel_raw_call(long n, long a, long b, long c, long d, long e);

int recorded_open(int dirfd, const char *path, int flags, int result);
int recorded_mkdir(int dirfd, const char *path, int result);
ssize_t recorded_write(int fd, const void *buf, off_t offset, ssize_t result);
int recorded_truncate(int fd, off_t length, int result);
int recorded_owner(int fd, uid_t uid, gid_t gid, int result);
int recorded_mode(int fd, mode_t mode, int result);
int recorded_xattr(int fd, const char *path, const char *name, const void *value, size_t size,
                   int result);
int recorded_rename(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                    unsigned int flags, int result);
int recorded_link(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                  int result);
int recorded_unlink(int dirfd, const char *path, int flags, int result);
int recorded_sync(const char *what, int fd, int result);
void recorded_print(FILE *stream, const char *text, size_t length);

#endif
