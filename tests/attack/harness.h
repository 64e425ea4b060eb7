/* What the attack and sudden-death suites share: starting foldergate and
 * savegate as a host does, straight from fork and execve (a run costs well
 * under a millisecond, so the driver must cost less), fixtures owned by
 * the user the programs run as, digests, and counters that every worker
 * process adds to.
 *
 * Failures of the harness itself are fatal (die): a suite that cannot set
 * up a fixture has proved nothing.
 */
#ifndef QEL_ATTACK_HARNESS_H
#define QEL_ATTACK_HARNESS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* The unprivileged user the programs and the same-user attacker run as
 * when the suite runs as root; other_uid is "another user". */
enum { runner_id = 50001, other_id = 50002, acl_id = 50003 };

/* Whether this process is root, so that children drop to runner_id. */
bool running_as_root(void);
uid_t runner_uid(void);
gid_t runner_gid(void);

__attribute__((noreturn, format(printf, 1, 2))) void die(const char *format, ...);

uint64_t now_ns(void);
/* Waits until the given monotonic time, spinning for the last stretch so
 * that microsecond delays are met. */
void sleep_until_ns(uint64_t when);

/* A random number from this process's own generator (seeded per process). */
uint64_t random_u64(void);
void seed_random(uint64_t seed);

/* A fresh directory /tmp/<prefix>XXXXXX, mode 0755, owned by root or by
 * this user. */
char *make_base(const char *prefix);
/* A copy of `built`, mode 0711 (runnable, not readable; 0755 in a
 * sanitizer build), in `dir` (mode 0755): a build tree may lie where runner_id cannot reach it. Returns the
 * copy's path (malloc). */
char *install_program(const char *built, const char *dir, const char *name);

/* Fixture entries, owned by uid/gid (lchown), with exactly the given mode. */
void put_dir(const char *path, mode_t mode, uid_t uid, gid_t gid);
void put_file(const char *path, const void *content, size_t length, mode_t mode, uid_t uid,
              gid_t gid);
void put_symlink(const char *target, const char *path, uid_t uid, gid_t gid);
/* Removes a tree without following links; quiet about what is missing. */
void remove_tree(const char *path);
void remove_tree_at(int dirfd, const char *name);
/* The whole content of a file (malloc), or NULL; *length gets its size. */
char *read_whole(const char *path, size_t *length);
/* "dev" and "ino" of the entry itself as stat -c %d / %i print them. */
bool identity_of(const char *path, char dev[32], char ino[32]);

/* Lowercase hexadecimal SHA-256: 64 digits and NUL. */
void sha256_hex(const void *data, size_t length, char out[65]);

/* A program started as a host starts one. */
struct child {
    pid_t pid;
    int in, out, err; /* our ends; -1 once closed */
    const char *input;
    size_t input_length, input_done;
    bool close_after_input;
    char *out_text; /* what the program wrote, NUL-terminated */
    size_t out_length, out_capacity, out_scanned;
    char err_text[256];
    size_t err_length;
    int wait_status;
    bool reaped, timed_out;
};

/* Starts `program` with exactly `argv`, an empty environment, working
 * directory "/", umask 022, default signal dispositions and no descriptor
 * but 0 to 2; as runner_id unless `as_root` (only when this process is
 * root). */
void child_start(struct child *c, const char *program, char *const argv[], bool as_root);
/* The processor the next children are bound to; -1 for any. */
extern int child_processor;
/* When set, the next children run as on a kernel without Landlock: a
 * system-call filter refuses its calls with ENOSYS, so that a run shows
 * what the programs' own checks hold without the kernel's confinement. */
extern bool child_without_landlock;
/* When set, the next children get this environment instead of none (the
 * crash suite's recorder is preloaded that way). */
extern char *const *child_environment;
/* Queues bytes for standard input; written as the program reads them. */
void child_send(struct child *c, const char *data, size_t length, bool close_after);
/* Runs the pipes until a complete line starting with `prefix` has arrived
 * (returns its offset in out_text), until `deadline` (monotonic ns; 0 for
 * none), or until the program has closed both outputs: then -1. A NULL
 * prefix waits only for the deadline or the end. */
long child_pump(struct child *c, const char *prefix, uint64_t deadline);
/* Reads both outputs to their end and reaps; a program still running at
 * `deadline` is killed and marked timed_out. */
void child_finish(struct child *c, uint64_t deadline);
/* SIGKILL, then child_finish. */
void child_kill(struct child *c);
void child_release(struct child *c);

/* How a run ended, as a word: "ok", the token, "signal-N", "status-N" or
 * "hang". The buffer must hold 48 bytes. */
const char *outcome_of(const struct child *c, char buffer[48]);
bool exited_ok(const struct child *c);

/* One run of a suite: its budget, its workers, and both programs copied
 * into a fresh base directory that the workers' fixtures live in. */
struct suite {
    uint64_t seconds;
    long workers;
    const char *only; /* --only WORD[,WORD...], where the suite takes it */
    char *base;       /* /tmp/<prefix>XXXXXX */
    const char *foldergate, *savegate; /* the copies in base */
};
/* Reads --seconds N, --workers N (half the processors by default, at least
 * one), --foldergate PATH and --savegate PATH (the build's programs by
 * default), and --only when `takes_only`; anything else is fatal. Then
 * ignores SIGPIPE, makes the base and installs both programs in it. */
void suite_start(struct suite *s, int argc, char **argv, const char *prefix,
                 uint64_t default_seconds, bool takes_only);
/* Forks the workers, each running worker(index, deadline, context) until
 * the budget's deadline and leaving with status 0 when it returns; waits
 * for all of them and removes the base. Returns how many workers failed. */
int suite_run(const struct suite *s,
              void (*worker)(int index, uint64_t deadline, const void *context),
              const void *context);

/* Counters in memory shared by every worker process. */
void *shared_memory(size_t size);
static inline void count_add(uint64_t *counter, uint64_t amount)
{
    __atomic_fetch_add(counter, amount, __ATOMIC_RELAXED);
}

/* Outcome words seen by a scenario: a small table of words and counts,
 * filled by several processes at once. */
enum { outcome_slots = 24 };
struct outcome_table {
    int lock;
    char word[outcome_slots][40];
    uint64_t count[outcome_slots];
};
void outcome_add(struct outcome_table *table, const char *word);

#endif
