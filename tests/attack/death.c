/* Sudden death: publishing runs killed with SIGKILL at random moments.
 *
 * foldergate "create", "edit" and "replace" and savegate "write" run in
 * each worker's own folder and are killed while they take their content,
 * after "READY" while the host decides, or after the commit byte. A
 * SIGKILL cannot be handled, so whatever was staged stays; afterwards the
 * target must be exactly as it was or the complete new content (for
 * "edit" and "replace" with the old owner, group, mode and access list),
 * and the only debris may be staging directories holding at most
 * "payload". Half the savegate staging directories whose STAGING line the
 * host had read are removed by "cleanup" with those numbers; everything
 * else a killed run left is for the sweeps that end each run's batch:
 * foldergate's and savegate's "sweep" of the folder, as a host that kept
 * nothing runs them. Once the killed program is gone, nothing of its run
 * may remain after them, and they must leave nothing else of theirs.
 *
 *     qel-death [--seconds N] [--workers N] [--foldergate PATH] [--savegate PATH]
 *
 * Ends with one summary line; the status is 0 only with no torn or lost
 * file, no stray entry and no failed cleanup.
 */
#include "harness.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

enum op { op_create, op_edit, op_replace, op_write, op_count };
static const char *const op_names[op_count] = {"create", "edit", "replace", "write"};

/* When the kill came, as the host saw it. */
enum moment { before_staging, before_ready, after_ready, after_commit, finished, moment_count };
static const char *const moment_names[moment_count] = {
    "before STAGING", "before READY", "after READY", "after the commit byte",
    "finished before the kill"};

struct figures {
    uint64_t runs[op_count], kills[op_count][moment_count];
    uint64_t old_state, new_state, torn, lost, metadata, stray;
    uint64_t debris_operation, debris_delivery, cleaned, cleanup_failed, unnamed;
    uint64_t swept_operation, swept_delivery, sweep_failed, remained;
    uint64_t estimate_lock;
    int print_lock;
};
static struct figures *figures;

static struct suite suite;

static const char acl_text[] = "u::rw-,u:50003:r--,g::r--,m::r--,o::---";
static const char quarantine_attribute[] = "user.com.apple.quarantine";

struct fixture {
    char folder[128];
    char dev[32], ino[32];
    int folder_fd;
    /* The target of "edit" and "replace" as it stands now. */
    char *doc;
    size_t doc_length;
    char doc_digest[65];
    ino_t doc_ino;
    char doc_metadata[256];
    unsigned long sequence;
    /* Per operation: how long a run takes to READY and from the commit
     * byte to its last line, so that kills fall inside those stretches. */
    uint64_t to_ready[op_count], to_end[op_count];
};

__attribute__((format(printf, 1, 2))) static void report(const char *format, ...);

static void report(const char *format, ...)
{
    while (__atomic_exchange_n(&figures->print_lock, 1, __ATOMIC_ACQUIRE) != 0)
        ;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    __atomic_store_n(&figures->print_lock, 0, __ATOMIC_RELEASE);
}

/* Owner, group, mode and access list of the entry itself, as one text. */
static bool metadata_of(const char *path, char out[256])
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    acl_t list = acl_get_file(path, ACL_TYPE_ACCESS);
    char *text = list != NULL ? acl_to_any_text(list, NULL, ',', TEXT_NUMERIC_IDS) : NULL;
    snprintf(out, 256, "%u:%u %o %s", (unsigned)st.st_uid, (unsigned)st.st_gid,
             (unsigned)(st.st_mode & 07777), text != NULL ? text : "?");
    acl_free(text);
    acl_free(list);
    return true;
}

static void path_in(const struct fixture *f, const char *name, char *out, size_t size)
{
    if ((size_t)snprintf(out, size, "%s/%s", f->folder, name) >= size)
        die("path too long");
}

static void fill(char *bytes, size_t length)
{
    for (size_t i = 0; i < length; i += 8) {
        uint64_t word = random_u64();
        memcpy(bytes + i, &word, length - i < 8 ? length - i : 8);
    }
}

/* A size from 0 to 1 MiB, small ones as likely as large ones. */
static size_t random_size(void) { return (size_t)(random_u64() % ((1u << (random_u64() % 21)) + 1)); }

/* A fresh "doc" with a named-user entry in its access list. */
static void put_doc(struct fixture *f)
{
    char path[256];
    path_in(f, "doc", path, sizeof path);
    unlink(path);
    free(f->doc);
    f->doc_length = 1 + random_size() / 16;
    f->doc = malloc(f->doc_length);
    fill(f->doc, f->doc_length);
    put_file(path, f->doc, f->doc_length, 0640, runner_uid(), runner_gid());
    acl_t list = acl_from_text(acl_text);
    if (list == NULL || acl_set_file(path, ACL_TYPE_ACCESS, list) != 0)
        die("acl on %s", path);
    acl_free(list);
    sha256_hex(f->doc, f->doc_length, f->doc_digest);
    struct stat st;
    if (lstat(path, &st) != 0 || !metadata_of(path, f->doc_metadata))
        die("stat %s", path);
    f->doc_ino = st.st_ino;
}

static void build_fixture(struct fixture *f, int index)
{
    char base[96];
    snprintf(base, sizeof base, "%s/w%d", suite.base, index);
    put_dir(base, 0755, runner_uid(), runner_gid());
    snprintf(f->folder, sizeof f->folder, "%s/folder", base);
    put_dir(f->folder, 0755, runner_uid(), runner_gid());
    if (!identity_of(f->folder, f->dev, f->ino))
        die("stat %s", f->folder);
    f->folder_fd = open(f->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f->folder_fd < 0)
        die("open %s", f->folder);
    put_doc(f);
    for (int op = 0; op < op_count; op++) {
        f->to_ready[op] = 2000000;
        f->to_end[op] = 1000000;
    }
}

/* The moving averages lean on the latest runs: the disk's flush time
 * changes with the load. */
static void learn(uint64_t *estimate, uint64_t sample) { *estimate = (*estimate * 7 + sample) / 8; }

static uint64_t random_below(uint64_t limit) { return limit == 0 ? 0 : random_u64() % limit; }

struct run {
    enum op op;
    struct child child;
    char *content;
    size_t length;
    char digest[65];
    char temporary[64];
    bool staging_seen, ready_seen, commit_sent, end_seen;
    char staging_dev[32], staging_ino[32], ready_ino[32];
};

static void note_lines(struct run *r)
{
    const char *out = r->child.out_text;
    const char *line = strstr(out, "STAGING ");
    if (line != NULL && strchr(line, '\n') != NULL && !r->staging_seen)
        r->staging_seen = sscanf(line, "STAGING %31s %31s", r->staging_dev, r->staging_ino) == 2;
    line = strstr(out, "READY");
    if (line != NULL && strchr(line, '\n') != NULL && !r->ready_seen) {
        r->ready_seen = true;
        if (r->op == op_write)
            sscanf(line, "READY %*s %31s", r->ready_ino);
    }
}

/* Starts the run and kills it at a random moment of a randomly chosen
 * stretch: while it takes its content, after READY, or after the commit. */
static void run_and_kill(struct fixture *f, struct run *r)
{
    char length[24];
    snprintf(length, sizeof length, "%zu", r->length);
    struct child *c = &r->child;
    if (r->op == op_write) {
        snprintf(r->temporary, sizeof r->temporary, ".qel-delivery-%lu", f->sequence);
        char *argv[] = {"savegate", "write", f->folder, f->dev, f->ino, "delivered",
                        r->temporary, r->digest, length, NULL};
        child_start(c, suite.savegate, argv, false);
    } else {
        const char *target = r->op == op_create ? "fresh" : "doc";
        char *argv[] = {"foldergate", (char *)op_names[r->op], f->folder, f->dev, f->ino,
                        (char *)target, length, f->doc_digest, "0", "1", NULL};
        child_start(c, suite.foldergate, argv, false);
    }
    uint64_t started = now_ns();
    uint64_t limit = started + 20000000000ull;
    child_send(c, r->content, r->length, false);
    const char *ready = r->op == op_write ? "READY " : "READY";
    const char *end = r->op == op_write ? "SAVED" : "OK";
    int stretch = (int)(random_u64() % 3);
    if (stretch == 0) {
        uint64_t at = started + random_below(f->to_ready[r->op] + f->to_ready[r->op] / 4);
        child_pump(c, ready, at);
        note_lines(r);
        if (r->ready_seen)
            learn(&f->to_ready[r->op], now_ns() - started);
    } else {
        child_pump(c, ready, limit);
        note_lines(r);
        if (r->ready_seen) {
            learn(&f->to_ready[r->op], now_ns() - started);
            if (stretch == 1) {
                sleep_until_ns(now_ns() + random_below(200000));
            } else {
                child_send(c, "C", 1, true);
                r->commit_sent = true;
                uint64_t committed = now_ns();
                uint64_t at = committed + random_below(f->to_end[r->op] + f->to_end[r->op] / 4);
                r->end_seen = child_pump(c, end, at) >= 0;
                /* A stretch never seen to its end is longer than thought. */
                learn(&f->to_end[r->op], r->end_seen ? now_ns() - committed : 2 * f->to_end[r->op]);
            }
        }
    }
    child_kill(c);
    note_lines(r);
    r->end_seen = r->end_seen || strstr(c->out_text, end) != NULL;
}

static enum moment moment_of(const struct run *r)
{
    const struct child *c = &r->child;
    if (!WIFSIGNALED(c->wait_status) || WTERMSIG(c->wait_status) != SIGKILL || r->end_seen)
        return finished;
    if (r->op == op_write && !r->staging_seen)
        return before_staging;
    if (!r->ready_seen)
        return before_ready;
    return r->commit_sent ? after_commit : after_ready;
}

static bool holds(const char *path, const char *bytes, size_t length)
{
    size_t size;
    char *found = read_whole(path, &size);
    bool same = found != NULL && size == length && memcmp(found, bytes, length) == 0;
    free(found);
    return same;
}

static bool sealed(const char *path)
{
    char value[128];
    return lgetxattr(path, quarantine_attribute, value, sizeof value) > 0;
}

/* The staging directory of a killed run holds at most "payload". */
static bool only_payload(int folder, const char *name)
{
    int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *stream = fdopendir(fd);
    bool fine = stream != NULL;
    struct dirent *entry;
    while (fine && (entry = readdir(stream)) != NULL)
        fine = strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
               strcmp(entry->d_name, "payload") == 0;
    if (stream != NULL)
        closedir(stream);
    return fine;
}

/* savegate "cleanup" with the numbers of the STAGING line, as the host
 * runs it after a killed write. */
static bool clean_with_numbers(struct fixture *f, struct run *r)
{
    char *argv[] = {"savegate", "cleanup",   f->folder,       f->dev, f->ino,
                    r->temporary, r->staging_dev, r->staging_ino, NULL};
    struct child c;
    child_start(&c, suite.savegate, argv, false);
    child_send(&c, "", 0, true);
    child_finish(&c, now_ns() + 20000000000ull);
    bool fine = exited_ok(&c) && strcmp(c.out_text, "SAVED\n") == 0;
    child_release(&c);
    struct stat st;
    return fine && fstatat(f->folder_fd, r->temporary, &st, AT_SYMLINK_NOFOLLOW) != 0;
}

/* One program's sweep of the folder: it succeeds, leaves nothing, fails
 * on nothing and names each directory it removed; returns how many. */
static int sweep_with(struct fixture *f, bool savegate, bool *fine)
{
    char *fg_argv[] = {"foldergate", "sweep", f->folder, f->dev, f->ino, "", "", "", "", "", NULL};
    char *sg_argv[] = {"savegate", "sweep", f->folder, f->dev, f->ino, "", NULL};
    struct child c;
    child_start(&c, savegate ? suite.savegate : suite.foldergate, savegate ? sg_argv : fg_argv,
                false);
    child_send(&c, "", 0, true);
    child_finish(&c, now_ns() + 20000000000ull);
    int removed = 0;
    const char *line = c.out_text;
    while (strncmp(line, "REMOVED ", 8) == 0 && strchr(line, '\n') != NULL) {
        removed++;
        line = strchr(line, '\n') + 1;
    }
    char tail[32];
    snprintf(tail, sizeof tail, "FAILED 0\nLEFT 0\n%s\n", savegate ? "SAVED" : "OK");
    *fine = *fine && exited_ok(&c) && strcmp(line, tail) == 0;
    child_release(&c);
    return removed;
}

enum { max_names = 16 };

static bool is_staging(const char *name) { return strncmp(name, ".qel-", 5) == 0; }

static bool is_debris(const char *name)
{
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strcmp(name, "doc") != 0;
}

/* The first max_names names in the folder that `keep` takes. */
static int folder_names(struct fixture *f, bool (*keep)(const char *),
                        char names[max_names][NAME_MAX + 1])
{
    DIR *stream = opendir(f->folder);
    if (stream == NULL)
        die("opendir %s", f->folder);
    int count = 0;
    struct dirent *entry;
    while ((entry = readdir(stream)) != NULL && count < max_names)
        if (keep(entry->d_name))
            snprintf(names[count++], NAME_MAX + 1, "%s", entry->d_name);
    closedir(stream);
    return count;
}

/* The batch's end: both sweeps, then nothing of a killed run may be left. */
static void sweep_batch(struct fixture *f, const struct run *r, enum moment when, int left)
{
    bool fine = true;
    int operations = sweep_with(f, false, &fine);
    int deliveries = sweep_with(f, true, &fine);
    count_add(&figures->swept_operation, (uint64_t)operations);
    count_add(&figures->swept_delivery, (uint64_t)deliveries);
    /* Each removal named once: what the run left, no more, no less. */
    if (!fine || operations + deliveries != left) {
        count_add(&figures->sweep_failed, 1);
        report("FAULT %s (%s): a sweep failed or left something", op_names[r->op],
               moment_names[when]);
    }
    char names[max_names][NAME_MAX + 1];
    int count = folder_names(f, is_staging, names);
    for (int i = 0; i < count; i++) {
        count_add(&figures->remained, 1);
        report("FAULT %s (%s): \"%s\" remained after the sweeps", op_names[r->op],
               moment_names[when], names[i]);
        remove_tree_at(f->folder_fd, names[i]);
    }
}

/* The folder after the kill: the target old or wholly new, nothing but
 * staging debris beside it. */
static void judge(struct fixture *f, struct run *r, enum moment when)
{
    char path[256], metadata[256];
    const char *name = r->op == op_create ? "fresh" : r->op == op_write ? "delivered" : "doc";
    path_in(f, name, path, sizeof path);
    bool present = access(path, F_OK) == 0 || errno != ENOENT;
    bool is_new = false;
    const char *fault = NULL;
    if (r->op == op_edit || r->op == op_replace) {
        struct stat st;
        if (!present) {
            fault = "lost";
            count_add(&figures->lost, 1);
        } else if (lstat(path, &st) == 0 && st.st_ino == f->doc_ino &&
                   holds(path, f->doc, f->doc_length)) {
            count_add(&figures->old_state, 1);
        } else if (holds(path, r->content, r->length)) {
            is_new = true;
            if (!metadata_of(path, metadata) || strcmp(metadata, f->doc_metadata) != 0 ||
                !sealed(path)) {
                fault = "published without the old owner, group, mode, list or its seal";
                count_add(&figures->metadata, 1);
            } else {
                count_add(&figures->new_state, 1);
            }
        } else {
            fault = "torn";
            count_add(&figures->torn, 1);
        }
    } else if (!present) {
        count_add(&figures->old_state, 1);
    } else {
        char dev[32], ino[32];
        bool same_receipt = r->op != op_write || !r->ready_seen ||
                            (identity_of(path, dev, ino) && strcmp(ino, r->ready_ino) == 0);
        if (holds(path, r->content, r->length) && same_receipt && sealed(path)) {
            count_add(&figures->new_state, 1);
        } else {
            fault = "torn";
            count_add(&figures->torn, 1);
        }
        unlink(path);
    }
    if (r->op != op_edit && r->op != op_replace) {
        path_in(f, "doc", path, sizeof path);
        struct stat st;
        if (lstat(path, &st) != 0 || st.st_ino != f->doc_ino || !holds(path, f->doc, f->doc_length)) {
            fault = "the other file changed";
            count_add(&figures->torn, 1);
        }
    }
    if (fault != NULL)
        report("FAULT %s (%s): %s", op_names[r->op], moment_names[when], fault);

    /* Everything else in the folder is debris of this run. */
    char names[max_names][NAME_MAX + 1];
    int count = folder_names(f, is_debris, names);
    int left = 0; /* for the sweeps */
    for (int i = 0; i < count; i++) {
        const char *debris = names[i];
        bool operation = strncmp(debris, ".qel-operation-", 15) == 0 && r->op != op_write;
        bool delivery = strcmp(debris, r->temporary) == 0 && r->op == op_write;
        if ((!operation && !delivery) || !only_payload(f->folder_fd, debris)) {
            count_add(&figures->stray, 1);
            report("FAULT %s (%s): stray entry \"%s\"", op_names[r->op], moment_names[when],
                   debris);
            remove_tree_at(f->folder_fd, debris);
        } else if (operation) {
            count_add(&figures->debris_operation, 1);
            left++;
        } else {
            count_add(&figures->debris_delivery, 1);
            if (!r->staging_seen) {
                count_add(&figures->unnamed, 1);
                left++;
            } else if (random_u64() % 2 == 0) {
                /* Left for the sweeps, as by a host that lost the numbers. */
                left++;
            } else if (clean_with_numbers(f, r)) {
                count_add(&figures->cleaned, 1);
            } else {
                count_add(&figures->cleanup_failed, 1);
                report("FAULT write (%s): cleanup with the STAGING numbers left \"%s\"",
                       moment_names[when], debris);
            }
        }
    }
    sweep_batch(f, r, when, left);

    /* The published "doc" is the next run's old file; a faulty one is
     * made anew. */
    if (is_new && fault == NULL) {
        free(f->doc);
        f->doc = r->content;
        f->doc_length = r->length;
        r->content = NULL;
        memcpy(f->doc_digest, r->digest, sizeof f->doc_digest);
        path_in(f, "doc", path, sizeof path);
        struct stat st;
        lstat(path, &st);
        f->doc_ino = st.st_ino;
    } else if (fault != NULL) {
        put_doc(f);
    }
}

static void worker(int index, uint64_t deadline, const void *context)
{
    (void)context;
    seed_random(now_ns() * 2654435761u + (uint64_t)index);
    struct fixture f;
    memset(&f, 0, sizeof f);
    build_fixture(&f, index);
    while (now_ns() < deadline) {
        struct run r;
        memset(&r, 0, sizeof r);
        r.op = (enum op)(f.sequence++ % op_count);
        r.length = random_size();
        r.content = malloc(r.length + 1);
        fill(r.content, r.length);
        sha256_hex(r.content, r.length, r.digest);
        run_and_kill(&f, &r);
        enum moment when = moment_of(&r);
        count_add(&figures->runs[r.op], 1);
        count_add(&figures->kills[r.op][when], 1);
        judge(&f, &r, when);
        child_release(&r.child);
        free(r.content);
    }
    close(f.folder_fd);
    free(f.doc);
}

static void print_summary(uint64_t seconds, int workers)
{
    uint64_t runs = 0, kills = 0, by_moment[moment_count] = {0};
    for (int op = 0; op < op_count; op++) {
        runs += figures->runs[op];
        for (int m = 0; m < moment_count; m++) {
            by_moment[m] += figures->kills[op][m];
            if (m != finished)
                kills += figures->kills[op][m];
        }
    }
    printf("death: %llu runs in %llu s on %d workers, %llu kills (", (unsigned long long)runs,
           (unsigned long long)seconds, workers, (unsigned long long)kills);
    for (int m = 0; m < finished; m++)
        printf("%s%s %llu", m == 0 ? "" : ", ", moment_names[m], (unsigned long long)by_moment[m]);
    printf("; %llu %s); per operation", (unsigned long long)by_moment[finished],
           moment_names[finished]);
    for (int op = 0; op < op_count; op++)
        printf("%s %s %llu", op == 0 ? "" : ",", op_names[op], (unsigned long long)figures->runs[op]);
    printf("; states: old %llu, new %llu; torn %llu, lost %llu, metadata lost %llu, stray %llu; "
           "debris: %llu .qel-operation-, %llu .qel-delivery- (%llu removed by cleanup with the "
           "STAGING numbers, %llu failed, %llu unnamed: killed before STAGING); removed by the "
           "sweeps: %llu .qel-operation-, %llu .qel-delivery-; %llu sweeps failed, %llu remained\n",
           (unsigned long long)figures->old_state, (unsigned long long)figures->new_state,
           (unsigned long long)figures->torn, (unsigned long long)figures->lost,
           (unsigned long long)figures->metadata, (unsigned long long)figures->stray,
           (unsigned long long)figures->debris_operation,
           (unsigned long long)figures->debris_delivery, (unsigned long long)figures->cleaned,
           (unsigned long long)figures->cleanup_failed, (unsigned long long)figures->unnamed,
           (unsigned long long)figures->swept_operation, (unsigned long long)figures->swept_delivery,
           (unsigned long long)figures->sweep_failed, (unsigned long long)figures->remained);
}

int main(int argc, char **argv)
{
    suite_start(&suite, argc, argv, "qel-death-", 30, false);
    figures = shared_memory(sizeof *figures);

    int failed_workers = suite_run(&suite, worker, NULL);
    print_summary(suite.seconds, (int)suite.workers);
    if (failed_workers > 0)
        fprintf(stderr, "death: %d workers failed\n", failed_workers);
    bool clean = figures->torn == 0 && figures->lost == 0 && figures->metadata == 0 &&
                 figures->stray == 0 && figures->cleanup_failed == 0 && figures->sweep_failed == 0 &&
                 figures->remained == 0 && failed_workers == 0;
    return clean ? 0 : 1;
}
