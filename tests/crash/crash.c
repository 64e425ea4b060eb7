/* Crash consistency: every state a power loss can leave, enumerated and
 * judged.
 *
 * A process kill (the sudden-death suite) leaves the page cache intact; a
 * power loss leaves only what the file system had made durable, possibly
 * reordered. This suite follows the method of the published
 * crash-consistency studies (record the calls, then enumerate the crash
 * states a persistence model allows; Pillai et al., "All File Systems Are
 * Not Created Equal", OSDI 2014):
 *
 * 1. Record. Each row runs one operation of the built programs on a small
 *    fixture with the fault library preloaded (QEL_FAULT_RECORD): every
 *    call that was made, succeeded, and changes the file system or makes
 *    something durable, in order, with the identities of what it acts on
 *    (tests/preload/record.h), and every stdio call on standard output, so
 *    that the point of the success line is known. The sequence is the
 *    programs' own at run time: nothing here knows how they publish.
 *
 * 2. Enumerate. For every crash point (after 0, 1, ... n recorded calls)
 *    and each persistence model, every set of the calls made so far that
 *    the model allows to have reached the disk ("persisted"):
 *
 *    strict, only what the rules of fsync guarantee (fsync(2), POSIX
 *    fsync): a file's data is durable after an fsync or fdatasync of it,
 *    its owner, mode and attributes after an fsync of it; a name's
 *    creation, removal or rename is durable only after an fsync of the
 *    directory that holds the name (of the new name, for a rename: fsync(2)
 *    "does not necessarily ensure that the entry in the directory
 *    containing the file has also reached disk"); syncfs makes everything
 *    durable. Anything not yet durable may be lost, in any combination,
 *    except that a directory's entries persist in the order of their
 *    operations (a prefix of each directory's name operations), a rename
 *    persists whole, in both directories, or not at all, and a directory's
 *    removal persists only after every name operation in it (it was
 *    empty).
 *
 *    ext4, data=ordered with delayed allocation and auto_da_alloc (the
 *    Debian default; Documentation/admin-guide/ext4.rst, "data=ordered"
 *    and "auto_da_alloc"; Documentation/filesystems/ext4/journal.rst):
 *    every metadata change (names, owner, mode, attributes, sizes set by
 *    ftruncate) goes through one journal, so what persists of them is a
 *    prefix of their order; an fsync of an object commits the journal up
 *    to that object's latest metadata change (and an fsync or fdatasync
 *    makes its data durable); syncfs makes everything durable. File data
 *    is written back on its own, so any part of data not yet made durable
 *    may be lost, except that the data of a file renamed over an existing
 *    name reaches the disk before the rename (auto_da_alloc; a rename onto
 *    a new name gets no such ordering).
 *
 *    In both models one write call persists whole or not at all: the
 *    fixture's content lies within one sector, which a disk writes
 *    atomically; owner, mode and each attribute change are single
 *    metadata updates.
 *
 * 3. Judge. Each allowed state is built by replaying the persisted calls,
 *    in order, onto a fresh copy of the fixture, and judged: the target
 *    name holds exactly the old file or exactly the new one (content,
 *    owner, group, mode, access list and every other attribute as the
 *    real run left them), never missing for "edit" and "replace"; once the
 *    success line was printed, only the new one; every other entry of the
 *    fixture is unchanged; what is left besides them is staging
 *    directories only, and after the real sweeps of both programs have run
 *    on the state, none is left and nothing else changed; nothing outside
 *    the folder changed. States the same up to inode numbers are judged
 *    once. The whole record replayed must give the folder the real run
 *    left, so that a change made by a call the recorder does not know
 *    shows as a violation.
 *
 * 4. Show that it can fail. --mutation NAME replays a broken copy of the
 *    recorded sequence: "no-payload-fsync" drops the fsyncs of the file
 *    the publishing rename moves, "no-parent-fsync" the fsync of the
 *    target's directory after it, "parent-fsync-early" moves that fsync to
 *    just before the rename, "unlink-before-rename" removes the staged
 *    name before the rename (which then fails, as the kernel fails it).
 *    --mutations runs each on the publishing rows under both models and
 *    says which are caught.
 *
 *     qel-crash [--quick] [--model strict|ext4] [--only ROW[,ROW...]]
 *               [--mutation NAME [--expect-caught] | --mutations] [--verbose]
 *               [--foldergate PATH] [--savegate PATH]
 *
 * Prints one table row per operation and model; the status is 0 only with
 * no violation (with --expect-caught: only when the mutation is caught).
 * Rows that give files to other ids need root and are skipped otherwise.
 */
#include "harness.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#endif

/* ---- rows ---- */

enum program { foldergate, savegate };
enum ending { ends_published, ends_signalled, ends_in_conflict, ends_swept };

struct row {
    const char *key, *title;
    enum program program;
    const char *op;
    const char *target; /* NULL for the sweeps and cleanup */
    bool other_owner;   /* "doc" belongs to other_id; the program runs as root */
    bool debris;        /* the fixture holds staging directories */
    enum ending ending;
    const char *fault;  /* a QEL_FAULT rule for the run */
    bool quick;
};

static const struct row rows[] = {
    {"create", "foldergate create", foldergate, "create", "fresh", false, false, ends_published,
     NULL, true},
    {"edit", "foldergate edit", foldergate, "edit", "doc", false, false, ends_published, NULL,
     true},
    {"replace", "foldergate replace", foldergate, "replace", "doc", false, false, ends_published,
     NULL, true},
    {"edit-other", "foldergate edit, another owner's file", foldergate, "edit", "doc", true,
     false, ends_published, NULL, false},
    {"replace-other", "foldergate replace, another owner's file", foldergate, "replace", "doc",
     true, false, ends_published, NULL, false},
    {"edit-signal", "foldergate edit, SIGTERM before the rename", foldergate, "edit", "doc", false,
     false, ends_signalled, "fsync:2:raise=SIGTERM", false},
    {"edit-conflict", "foldergate edit, revision_conflict at the commit", foldergate, "edit", "doc",
     false, false, ends_in_conflict, NULL, false},
    {"fg-sweep", "foldergate sweep", foldergate, "sweep", NULL, false, true, ends_swept, NULL,
     true},
    {"write", "savegate write", savegate, "write", "delivered", false, false, ends_published, NULL,
     true},
    {"write-signal", "savegate write, SIGTERM before the rename", savegate, "write", "delivered",
     false, false, ends_signalled, "fsync:1:raise=SIGTERM", false},
    {"cleanup", "savegate cleanup", savegate, "cleanup", NULL, false, true, ends_swept, NULL, true},
    {"sg-sweep", "savegate sweep", savegate, "sweep", NULL, false, true, ends_swept, NULL, true},
};
enum { row_count = sizeof rows / sizeof rows[0] };

enum model { strict, ext4, model_count };
static const char *const model_names[model_count] = {"strict", "ext4"};

enum mutation { no_mutation, no_payload_fsync, no_parent_fsync, parent_fsync_early,
                unlink_before_rename, mutation_count };
static const char *const mutation_names[mutation_count] = {
    "none", "no-payload-fsync", "no-parent-fsync", "parent-fsync-early", "unlink-before-rename"};

static const char old_content[] = "the old content of doc, which must never be torn\n";
static const char new_content[] = "the new content, published whole or not at all\n";
static const char changed_content[] = "THE OLD CONTENT OF DOC, changed by another writer\n";
static const char acl_text[] = "u::rw-,u:50003:r--,g::r--,m::r--,o::---";
static const char operation_debris[] = ".qel-operation-0123456789abcdef0123456789abcdef";
static const char delivery_debris[] = ".qel-delivery-9";
static const char staging_name[] = ".qel-delivery-1";

static struct suite suite;
static char *fault_library;
static bool verbose;

/* ---- the recorded calls ---- */

enum kind { k_mkdir, k_create, k_write, k_truncate, k_chown, k_chmod, k_setxattr, k_removexattr,
            k_rename, k_link, k_unlink, k_fsync, k_fdatasync, k_syncfs, k_print, k_none };
static const char *const kind_names[] = {"mkdir", "create", "write", "truncate", "chown",
                                         "chmod", "setxattr", "removexattr", "rename", "link",
                                         "unlink", "fsync", "fdatasync", "syncfs", "print",
                                         "none"};

enum { max_ops = 256, max_objects = 128, max_name = 256 };

struct op {
    enum kind kind;
    int obj;       /* what it acts on; for a rename, what it moves */
    int dir, dir2; /* the directories of its names */
    char name[max_name], name2[max_name], attribute[max_name];
    unsigned long long a, b, c; /* uid gid mode; offset; length; flags */
    unsigned char *bytes;
    size_t length;
    bool replaces; /* a rename over an existing name */
    unsigned long long dev;
};

struct object {
    char identity[80];
    char path[PATH_MAX]; /* relative to the folder, for the fixture's own */
    bool fixture, directory, outside;
};

struct record {
    struct op ops[max_ops];
    int count;
    struct object objects[max_objects];
    int object_count;
    int folder;          /* the folder's object */
    int success;         /* index of the print of the success line; -1 for none */
    int outside_changes; /* changing calls on objects outside the folder */
    char *end_state;     /* the folder as the real run left it */
};

/* ---- fixture ---- */

struct place {
    char root[512]; /* holds "folder" and "outside" */
    char folder[600];
    char dev[32], ino[32];
};

static void put_acl(const char *path)
{
    acl_t list = acl_from_text(acl_text);
    if (list == NULL || acl_set_file(path, ACL_TYPE_ACCESS, list) != 0)
        die("acl on %s", path);
    acl_free(list);
}

/* The same fixture every time, so that a fresh copy is the recorded one
 * up to inode numbers. */
static void build_fixture(const struct place *p, const struct row *r, bool changed)
{
    /* a run that gives files to other ids runs as root, in root's folder */
    uid_t uid = r->other_owner ? 0 : runner_uid(), doc_uid = r->other_owner ? other_id : uid;
    gid_t gid = r->other_owner ? 0 : runner_gid(), doc_gid = r->other_owner ? other_id : gid;
    char path[PATH_MAX + 64];
    put_dir(p->root, 0755, running_as_root() ? 0 : uid, running_as_root() ? 0 : gid);
    put_dir(p->folder, 0755, uid, gid);
    snprintf(path, sizeof path, "%s/outside", p->root);
    put_file(path, "outside\n", 8, 0644, uid, gid);
    snprintf(path, sizeof path, "%s/doc", p->folder);
    const char *content = changed ? changed_content : old_content;
    put_file(path, content, strlen(content), 0640, doc_uid, doc_gid);
    put_acl(path);
    snprintf(path, sizeof path, "%s/keep", p->folder);
    put_file(path, "keep\n", 5, 0644, uid, gid);
    if (r->debris) {
        snprintf(path, sizeof path, "%s/%s", p->folder, operation_debris);
        put_dir(path, 0700, uid, gid);
        snprintf(path, sizeof path, "%s/%s/payload", p->folder, operation_debris);
        put_file(path, "staged\n", 7, 0600, uid, gid);
        snprintf(path, sizeof path, "%s/%s", p->folder, delivery_debris);
        put_dir(path, 0700, uid, gid);
        snprintf(path, sizeof path, "%s/%s/payload", p->folder, delivery_debris);
        put_file(path, "delivered\n", 10, 0600, uid, gid);
    }
    if (!identity_of(p->folder, (char *)p->dev, (char *)p->ino))
        die("stat %s", p->folder);
}

static void place_at(struct place *p, const char *name)
{
    snprintf(p->root, sizeof p->root, "%s/%s", suite.base, name);
    snprintf(p->folder, sizeof p->folder, "%s/folder", p->root);
}

/* ---- fingerprints: an entry as a text, everything but inode numbers ---- */

struct text {
    char *bytes;
    size_t length, capacity;
};

static void text_add(struct text *t, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void text_add(struct text *t, const char *format, ...)
{
    va_list args;
    for (;;) {
        va_start(args, format);
        size_t room = t->capacity - t->length;
        int n = vsnprintf(t->bytes != NULL ? t->bytes + t->length : NULL, room, format, args);
        va_end(args);
        if (n < 0)
            die("format");
        if ((size_t)n < room) {
            t->length += (size_t)n;
            return;
        }
        t->capacity = t->capacity * 2 + (size_t)n + 256;
        t->bytes = realloc(t->bytes, t->capacity);
        if (t->bytes == NULL)
            die("memory");
    }
}

static void text_hex(struct text *t, const void *bytes, size_t length)
{
    const unsigned char *p = bytes;
    for (size_t i = 0; i < length; i++)
        text_add(t, "%02x", p[i]);
}

static int compare_names(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Sorted names of a directory (malloc'd array of malloc'd names). */
static int names_of(int dirfd, char ***out)
{
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *stream = fd >= 0 ? fdopendir(fd) : NULL;
    if (stream == NULL)
        die("opendir");
    int count = 0, capacity = 16;
    char **names = malloc(sizeof *names * (size_t)capacity);
    struct dirent *entry;
    while ((entry = readdir(stream)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (count == capacity)
            names = realloc(names, sizeof *names * (size_t)(capacity *= 2));
        names[count++] = strdup(entry->d_name);
    }
    closedir(stream);
    qsort(names, (size_t)count, sizeof *names, compare_names);
    *out = names;
    return count;
}

static void free_names(char **names, int count)
{
    for (int i = 0; i < count; i++)
        free(names[i]);
    free(names);
}

static void fingerprint_at(int dirfd, const char *name, struct text *t)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        text_add(t, "absent");
        return;
    }
    text_add(t, "%s %u:%u %o", S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other",
             (unsigned)st.st_uid, (unsigned)st.st_gid, (unsigned)(st.st_mode & 07777));
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        text_add(t, " unopenable");
        return;
    }
    char list[4096], value[4096];
    ssize_t n = flistxattr(fd, list, sizeof list);
    /* attributes in a fixed order */
    char *attributes[64];
    int count = 0;
    for (ssize_t i = 0; n > 0 && i < n && count < 64; i += (ssize_t)strlen(list + i) + 1)
        attributes[count++] = list + i;
    qsort(attributes, (size_t)count, sizeof *attributes, compare_names);
    for (int i = 0; i < count; i++) {
        ssize_t v = fgetxattr(fd, attributes[i], value, sizeof value);
        text_add(t, " %s=", attributes[i]);
        if (v > 0)
            text_hex(t, value, (size_t)v);
    }
    if (S_ISREG(st.st_mode)) {
        text_add(t, " [");
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            text_hex(t, buffer, (size_t)got);
        text_add(t, "]");
    } else if (S_ISDIR(st.st_mode)) {
        char **names;
        int entries = names_of(fd, &names);
        text_add(t, " {");
        for (int i = 0; i < entries; i++) {
            text_add(t, "%s%s: ", i ? ", " : "", names[i]);
            fingerprint_at(fd, names[i], t);
        }
        text_add(t, "}");
        free_names(names, entries);
    }
    close(fd);
}

static char *fingerprint(int dirfd, const char *name)
{
    struct text t = {0};
    fingerprint_at(dirfd, name, &t);
    return t.bytes;
}

/* ---- recording ---- */

static int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

static unsigned char *unhex(const char *field, size_t *length)
{
    size_t n = strcmp(field, "-") == 0 ? 0 : strlen(field) / 2;
    unsigned char *bytes = malloc(n + 1);
    for (size_t i = 0; i < n; i++) {
        int hi = hex_value(field[2 * i]), lo = hex_value(field[2 * i + 1]);
        if (hi < 0 || lo < 0)
            die("bad hexadecimal in the record");
        bytes[i] = (unsigned char)(hi * 16 + lo);
    }
    bytes[n] = '\0';
    *length = n;
    return bytes;
}

static void name_field(const char *field, char out[max_name])
{
    size_t n;
    unsigned char *bytes = unhex(field, &n);
    if (n >= max_name || memchr(bytes, '/', n) != NULL || memchr(bytes, '\0', n) != NULL)
        die("a recorded name is not a name");
    memcpy(out, bytes, n + 1);
    free(bytes);
}

static int find_object(struct record *rec, const char *identity)
{
    for (int i = rec->object_count - 1; i >= 0; i--)
        if (strcmp(rec->objects[i].identity, identity) == 0)
            return i;
    return -1;
}

static int add_object(struct record *rec, const char *identity, const char *path, bool fixture,
                      bool directory)
{
    if (rec->object_count == max_objects)
        die("too many objects");
    struct object *o = &rec->objects[rec->object_count];
    snprintf(o->identity, sizeof o->identity, "%s", identity);
    snprintf(o->path, sizeof o->path, "%s", path != NULL ? path : "");
    o->fixture = fixture;
    o->directory = directory;
    o->outside = !fixture && path == NULL;
    return rec->object_count++;
}

/* The object a field names; one never seen is outside the folder. */
static int object_of(struct record *rec, const char *identity)
{
    int i = find_object(rec, identity);
    return i >= 0 ? i : add_object(rec, identity, "", false, false);
}

static void snapshot_at(struct record *rec, int dirfd, const char *relative)
{
    char **names;
    int count = names_of(dirfd, &names);
    for (int i = 0; i < count; i++) {
        struct stat st;
        if (fstatat(dirfd, names[i], &st, AT_SYMLINK_NOFOLLOW) != 0)
            die("stat %s", names[i]);
        char identity[48], path[PATH_MAX];
        snprintf(identity, sizeof identity, "%llu:%llu", (unsigned long long)st.st_dev,
                 (unsigned long long)st.st_ino);
        snprintf(path, sizeof path, "%s%s%s", relative, *relative ? "/" : "", names[i]);
        add_object(rec, identity, path, true, S_ISDIR(st.st_mode));
        if (S_ISDIR(st.st_mode)) {
            int fd = openat(dirfd, names[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            snapshot_at(rec, fd, path);
            close(fd);
        }
    }
    free_names(names, count);
}

/* The fixture's objects by identity, the folder first. */
static void snapshot(struct record *rec, const struct place *p)
{
    char identity[80];
    snprintf(identity, sizeof identity, "%s:%s", p->dev, p->ino);
    rec->folder = add_object(rec, identity, ".", true, true);
    int fd = open(p->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    snapshot_at(rec, fd, "");
    close(fd);
}

static bool changes(enum kind kind) { return kind <= k_unlink; }

static void parse_record(struct record *rec, const char *path, const char *success)
{
    size_t length;
    char *text = read_whole(path, &length);
    if (text == NULL)
        die("no record at %s (is the fault library preloaded?)", path);
    rec->success = -1;
    char *save = NULL;
    for (char *line = strtok_r(text, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
        char *f[10] = {0};
        int n = 0;
        char *field_save = NULL;
        for (char *w = strtok_r(line, " ", &field_save); w != NULL && n < 10;
             w = strtok_r(NULL, " ", &field_save))
            f[n++] = w;
        if (rec->count == max_ops)
            die("too many recorded calls");
        struct op *o = &rec->ops[rec->count];
        memset(o, 0, sizeof *o);
        o->obj = o->dir = o->dir2 = -1;
        int kind = -1;
        for (int k = 0; k < k_none; k++)
            if (strcmp(f[0], kind_names[k]) == 0)
                kind = k;
        if (kind < 0)
            die("an unknown call in the record: %s", f[0]);
        o->kind = (enum kind)kind;
        switch (o->kind) {
        case k_mkdir:
        case k_create:
            if (n != 7)
                die("bad %s line", f[0]);
            o->dir = object_of(rec, f[1]);
            name_field(f[2], o->name);
            o->a = strtoull(f[4], NULL, 10);
            o->b = strtoull(f[5], NULL, 10);
            o->c = strtoull(f[6], NULL, 8);
            if (find_object(rec, f[3]) >= 0 && o->kind == k_create) {
                o->kind = k_none; /* an open of a file that was there */
                o->obj = find_object(rec, f[3]);
            } else {
                o->obj = add_object(rec, f[3], NULL, false, o->kind == k_mkdir);
                rec->objects[o->obj].outside = rec->objects[o->dir].outside;
            }
            break;
        case k_write:
            o->obj = object_of(rec, f[1]);
            o->a = strtoull(f[2], NULL, 10);
            o->bytes = unhex(f[3], &o->length);
            break;
        case k_truncate:
            o->obj = object_of(rec, f[1]);
            o->a = strtoull(f[2], NULL, 10);
            break;
        case k_chown:
            o->obj = object_of(rec, f[1]);
            o->a = strtoull(f[2], NULL, 10);
            o->b = strtoull(f[3], NULL, 10);
            break;
        case k_chmod:
            o->obj = object_of(rec, f[1]);
            o->c = strtoull(f[2], NULL, 8);
            break;
        case k_setxattr:
        case k_removexattr: {
            o->obj = object_of(rec, f[1]);
            size_t name_length;
            unsigned char *attribute = unhex(f[2], &name_length);
            snprintf(o->attribute, sizeof o->attribute, "%s", (char *)attribute);
            free(attribute);
            if (o->kind == k_setxattr)
                o->bytes = unhex(f[3], &o->length);
            break;
        }
        case k_rename:
            o->dir = object_of(rec, f[1]);
            name_field(f[2], o->name);
            o->dir2 = object_of(rec, f[3]);
            name_field(f[4], o->name2);
            o->a = strtoull(f[5], NULL, 10);
            o->obj = object_of(rec, f[6]);
            break;
        case k_link:
            die("the record holds a link, which the models do not describe yet");
        case k_unlink:
            o->dir = object_of(rec, f[1]);
            name_field(f[2], o->name);
            o->a = strtoull(f[3], NULL, 10);
            break;
        case k_fsync:
        case k_fdatasync:
            o->obj = object_of(rec, f[1]);
            break;
        case k_syncfs:
            o->dev = strtoull(f[1], NULL, 10);
            break;
        case k_print:
            o->bytes = unhex(f[1], &o->length);
            if (rec->success < 0 && success != NULL && o->length >= strlen(success) &&
                memcmp(o->bytes, success, strlen(success)) == 0 &&
                (o->length == strlen(success) || o->bytes[strlen(success)] == '\n'))
                rec->success = rec->count;
            break;
        case k_none:
            break;
        }
        if (changes(o->kind)) {
            int touched[3] = {o->obj, o->dir, o->dir2};
            for (int i = 0; i < 3; i++)
                if (touched[i] >= 0 && rec->objects[touched[i]].outside &&
                    !(o->kind == k_rename && i == 0))
                    rec->outside_changes++;
        }
        rec->count++;
    }
    free(text);
}

/* Which renames replace a name that exists, and what each removal
 * removes, from the names as they stand at each call (the fixture's, then
 * the recorded calls'). */
static void mark_replacing_renames(struct record *rec)
{
    struct entry {
        int dir, obj;
        char name[max_name];
        bool live;
    } entries[max_objects * 2];
    int count = 0;
    for (int i = 0; i < rec->object_count; i++) {
        const struct object *o = &rec->objects[i];
        if (!o->fixture || i == rec->folder)
            continue;
        const char *slash = strrchr(o->path, '/');
        char parent[PATH_MAX];
        snprintf(parent, sizeof parent, "%.*s", slash ? (int)(slash - o->path) : 1,
                 slash ? o->path : ".");
        int dir = rec->folder;
        for (int j = 0; j < rec->object_count; j++)
            if (rec->objects[j].fixture && strcmp(rec->objects[j].path, parent) == 0)
                dir = j;
        entries[count].dir = dir;
        entries[count].obj = i;
        snprintf(entries[count].name, max_name, "%s", slash ? slash + 1 : o->path);
        entries[count++].live = true;
    }
    for (int i = 0; i < rec->count; i++) {
        struct op *o = &rec->ops[i];
        if (o->kind == k_mkdir || o->kind == k_create) {
            if (count < max_objects * 2) {
                entries[count].dir = o->dir;
                entries[count].obj = o->obj;
                snprintf(entries[count].name, max_name, "%s", o->name);
                entries[count++].live = true;
            }
        } else if (o->kind == k_rename || o->kind == k_unlink) {
            for (int e = 0; e < count; e++) {
                if (!entries[e].live)
                    continue;
                if (o->kind == k_rename && entries[e].dir == o->dir2 &&
                    strcmp(entries[e].name, o->name2) == 0) {
                    o->replaces = true;
                    entries[e].live = false;
                }
                if (entries[e].dir == o->dir && strcmp(entries[e].name, o->name) == 0) {
                    if (o->kind == k_rename) {
                        entries[e].dir = o->dir2;
                        snprintf(entries[e].name, max_name, "%s", o->name2);
                    } else {
                        entries[e].live = false;
                        o->obj = entries[e].obj;
                    }
                }
            }
        }
    }
}

/* ---- the models ---- */

enum class { c_name, c_data, c_meta, c_other };

static enum class class_of(enum model m, enum kind kind)
{
    switch (kind) {
    case k_mkdir:
    case k_create:
    case k_rename:
    case k_link:
    case k_unlink:
        return c_name;
    case k_write:
        return c_data;
    case k_truncate:
        /* a size is journalled metadata on ext4; strict knows only data */
        return m == ext4 ? c_meta : c_data;
    case k_chown:
    case k_chmod:
    case k_setxattr:
    case k_removexattr:
        return c_meta;
    default:
        return c_other;
    }
}

/* The directory that holds the name an operation makes durable. */
static int name_directory(const struct op *o) { return o->kind == k_rename ? o->dir2 : o->dir; }

static bool involves(const struct op *o, int object)
{
    return o->obj == object || o->dir == object || o->dir2 == object;
}

/* Whether call i, made before crash point k, is durable there. */
static bool durable(const struct record *rec, enum model m, int i, int k)
{
    const struct op *o = &rec->ops[i];
    enum class c = class_of(m, o->kind);
    for (int j = i + 1; j < k; j++) {
        const struct op *s = &rec->ops[j];
        if (s->kind == k_syncfs)
            return true;
        if (s->kind != k_fsync && s->kind != k_fdatasync)
            continue;
        if (m == strict) {
            if (c == c_name && s->kind == k_fsync && s->obj == name_directory(o))
                return true;
            if (c == c_data && s->obj == o->obj)
                return true;
            if (c == c_meta && s->kind == k_fsync && s->obj == o->obj)
                return true;
        } else {
            if (c == c_data && s->obj == o->obj)
                return true;
            if (c != c_data && s->kind == k_fsync) {
                /* the commit reaches the object's latest metadata change,
                 * and with it everything journalled before */
                for (int h = j - 1; h >= i; h--)
                    if (class_of(m, rec->ops[h].kind) != c_other &&
                        involves(&rec->ops[h], s->obj))
                        return true;
            }
        }
    }
    return false;
}

/* ---- enumeration ---- */

struct figures {
    int calls, points;
    long built, judged, swept, violations;
};

struct seen {
    char (*keys)[65];
    int count, capacity;
};

static bool seen_before(struct seen *s, const char *key)
{
    for (int i = 0; i < s->count; i++)
        if (strcmp(s->keys[i], key) == 0)
            return true;
    if (s->count == s->capacity) {
        s->capacity = s->capacity * 2 + 64;
        s->keys = realloc(s->keys, sizeof *s->keys * (size_t)s->capacity);
    }
    snprintf(s->keys[s->count++], 65, "%s", key);
    return false;
}

struct run_context {
    const struct row *row;
    const struct record *rec;
    enum model model;
    enum mutation mutation;
    struct figures *fig;
    struct seen built, judged;
    char *old_target, *new_target; /* fingerprints; NULL when absent */
    char *keep, *doc, *outside;
    int shown, show; /* violations printed, and how many to print */
};

/* ---- replay ---- */

static int open_object(const char *folder, const struct object *o)
{
    char path[2 * PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", folder, o->path);
    int flags = o->directory ? O_RDONLY | O_DIRECTORY : O_RDWR;
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        die("open %s", path);
    return fd;
}

static void replay_failed(const struct run_context *x, const struct op *o)
{
    /* the kernel fails such a call in the broken copy too */
    if (x->mutation != no_mutation && errno == ENOENT)
        return;
    die("replaying %s failed: %s", kind_names[o->kind], strerror(errno));
}

static void replay(const struct run_context *x, const struct place *p, const bool *persisted, int k)
{
    const struct record *rec = x->rec;
    int fds[max_objects];
    for (int i = 0; i < rec->object_count; i++)
        fds[i] = rec->objects[i].fixture ? open_object(p->folder, &rec->objects[i]) : -1;
    for (int i = 0; i < k; i++) {
        if (!persisted[i])
            continue;
        const struct op *o = &rec->ops[i];
        int fd = o->obj >= 0 ? fds[o->obj] : -1;
        int dir = o->dir >= 0 ? fds[o->dir] : -1, dir2 = o->dir2 >= 0 ? fds[o->dir2] : -1;
        int result = 0;
        switch (o->kind) {
        case k_mkdir:
            if (dir < 0)
                break; /* its directory was never made: unreachable */
            if (mkdirat(dir, o->name, (mode_t)o->c) != 0)
                replay_failed(x, o);
            fds[o->obj] = openat(dir, o->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fds[o->obj] < 0 || fchown(fds[o->obj], (uid_t)o->a, (gid_t)o->b) != 0 ||
                fchmod(fds[o->obj], (mode_t)o->c) != 0)
                replay_failed(x, o);
            break;
        case k_create:
            if (dir < 0)
                break;
            fds[o->obj] = openat(dir, o->name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 (mode_t)o->c);
            if (fds[o->obj] < 0 || fchown(fds[o->obj], (uid_t)o->a, (gid_t)o->b) != 0 ||
                fchmod(fds[o->obj], (mode_t)o->c) != 0)
                replay_failed(x, o);
            break;
        case k_write:
            if (fd >= 0 && pwrite(fd, o->bytes, o->length, (off_t)o->a) != (ssize_t)o->length)
                replay_failed(x, o);
            break;
        case k_truncate:
            result = fd >= 0 ? ftruncate(fd, (off_t)o->a) : 0;
            break;
        case k_chown:
            result = fd >= 0 ? fchown(fd, (uid_t)o->a, (gid_t)o->b) : 0;
            break;
        case k_chmod:
            result = fd >= 0 ? fchmod(fd, (mode_t)o->c) : 0;
            break;
        case k_setxattr:
            result = fd >= 0 ? fsetxattr(fd, o->attribute, o->bytes, o->length, 0) : 0;
            break;
        case k_removexattr:
            /* the call succeeded on an object that had it, or on a file
             * system that removes an absent access list quietly */
            if (fd >= 0 && fremovexattr(fd, o->attribute) != 0 && errno != ENODATA)
                result = -1;
            break;
        case k_rename:
            if (dir >= 0 && dir2 >= 0 &&
                renameat2(dir, o->name, dir2, o->name2, (unsigned)o->a) != 0)
                replay_failed(x, o);
            break;
        case k_unlink:
            if (dir >= 0 && unlinkat(dir, o->name, (int)o->a) != 0)
                replay_failed(x, o);
            break;
        default:
            break;
        }
        if (result != 0)
            replay_failed(x, o);
    }
    for (int i = 0; i < rec->object_count; i++)
        if (fds[i] >= 0)
            close(fds[i]);
}

/* ---- judging ---- */

static bool is_staging(const char *name)
{
    return strncmp(name, ".qel-operation-", 15) == 0 || strncmp(name, ".qel-delivery-", 14) == 0;
}

struct verdict {
    char text[512];
};

static void fault_found(struct verdict *v, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

static void fault_found(struct verdict *v, const char *format, ...)
{
    if (v->text[0] != '\0')
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(v->text, sizeof v->text, format, args);
    va_end(args);
}

static bool equal_text(const char *a, const char *b)
{
    return a == NULL || b == NULL ? a == b : strcmp(a, b) == 0;
}

/* One state as it is on disk; `target` gets its fingerprint. Returns
 * whether staging directories are left. */
static bool judge_state(const struct run_context *x, const struct place *p, bool after_success,
                        bool swept, const char *before, struct verdict *v, char **target)
{
    const struct row *r = x->row;
    int folder = open(p->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        fault_found(v, "the folder is gone");
        return false;
    }
    *target = NULL;
    if (r->target != NULL) {
        struct stat st;
        if (fstatat(folder, r->target, &st, AT_SYMLINK_NOFOLLOW) == 0)
            *target = fingerprint(folder, r->target);
        bool old = equal_text(*target, x->old_target), new = equal_text(*target, x->new_target);
        if (*target == NULL && x->old_target != NULL)
            fault_found(v, "\"%s\" is lost", r->target);
        else if (!old && !new)
            fault_found(v, "\"%s\" is neither the old file nor the new one (torn, empty or "
                           "mixed content or metadata)", r->target);
        else if (after_success && !new)
            fault_found(v, "\"%s\" is not the new file after the success line", r->target);
        if (swept && !equal_text(*target, before))
            fault_found(v, "the sweeps changed \"%s\"", r->target);
    }
    char *keep = fingerprint(folder, "keep");
    if (!equal_text(keep, x->keep))
        fault_found(v, "\"keep\" changed");
    free(keep);
    if (r->target == NULL || strcmp(r->target, "doc") != 0) {
        char *doc = fingerprint(folder, "doc");
        if (!equal_text(doc, x->doc))
            fault_found(v, "\"doc\" changed");
        free(doc);
    }
    char **names;
    int count = names_of(folder, &names);
    bool staging = false;
    for (int i = 0; i < count; i++) {
        if (strcmp(names[i], "keep") == 0 || strcmp(names[i], "doc") == 0 ||
            (r->target != NULL && strcmp(names[i], r->target) == 0))
            continue;
        struct stat st;
        if (is_staging(names[i]) && fstatat(folder, names[i], &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            staging = true;
            if (swept)
                fault_found(v, "the sweeps left \"%s\"", names[i]);
        } else {
            fault_found(v, "a stray entry \"%s\"", names[i]);
        }
    }
    free_names(names, count);
    close(folder);
    int root = open(p->root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char *seen = fingerprint(root, "outside");
    count = names_of(root, &names);
    if (!equal_text(seen, x->outside) || count != 2)
        fault_found(v, "something outside the folder changed");
    free_names(names, count);
    free(seen);
    close(root);
    return staging;
}

/* The real sweeps of both programs, as a host that kept nothing runs them. */
static void sweep_state(const struct run_context *x, const struct place *p, struct verdict *v)
{
    char dev[32], ino[32];
    if (!identity_of(p->folder, dev, ino))
        die("stat %s", p->folder);
    char *fg_argv[] = {"foldergate", "sweep", (char *)p->folder, dev, ino, "", "", "", "", "", NULL};
    char *sg_argv[] = {"savegate", "sweep", (char *)p->folder, dev, ino, "", NULL};
    for (int which = 0; which < 2; which++) {
        struct child c;
        child_environment = NULL;
        child_start(&c, which == 0 ? suite.foldergate : suite.savegate,
                    which == 0 ? fg_argv : sg_argv, x->row->other_owner);
        child_send(&c, "", 0, true);
        child_finish(&c, now_ns() + 20000000000ull);
        char outcome[48];
        if (!exited_ok(&c))
            fault_found(v, "%s sweep failed: %s", which == 0 ? "foldergate" : "savegate",
                        outcome_of(&c, outcome));
        child_release(&c);
    }
}

static void describe_lost(const struct record *rec, const bool *persisted, int k, char *out,
                          size_t size)
{
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < k && used + 32 < size; i++) {
        const struct op *o = &rec->ops[i];
        if (persisted[i] || !changes(o->kind) || o->kind == k_none)
            continue;
        used += (size_t)snprintf(out + used, size - used, "%s%s#%d", used ? ", " : "",
                                 kind_names[o->kind], i + 1);
    }
    if (used == 0)
        snprintf(out, size, "nothing");
}

static void try_state(struct run_context *x, const bool *persisted, int k)
{
    const struct record *rec = x->rec;
    bool after = rec->success >= 0 && k > rec->success;
    char key_text[max_ops + 8];
    int n = 0;
    for (int i = 0; i < k; i++)
        key_text[n++] = persisted[i] && changes(rec->ops[i].kind) ? '1' : '0';
    /* the same persisted calls at a later point are the same state */
    while (n > 0 && key_text[n - 1] == '0')
        n--;
    key_text[n++] = after ? 'A' : 'B';
    key_text[n] = '\0';
    char key[65];
    sha256_hex(key_text, (size_t)n, key);
    if (seen_before(&x->built, key))
        return;
    x->fig->built++;

    struct place p;
    place_at(&p, "state");
    remove_tree(p.root);
    build_fixture(&p, x->row, x->row->ending == ends_in_conflict);
    replay(x, &p, persisted, k);

    struct text whole = {0};
    int root = open(p.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fingerprint_at(root, "folder", &whole);
    close(root);
    text_add(&whole, after ? " after" : " before");
    char state_key[65];
    sha256_hex(whole.bytes, whole.length, state_key);
    free(whole.bytes);
    if (seen_before(&x->judged, state_key)) {
        remove_tree(p.root);
        return;
    }
    x->fig->judged++;
    struct verdict v = {{0}};
    char *target = NULL;
    if (judge_state(x, &p, after, false, NULL, &v, &target) && v.text[0] == '\0') {
        x->fig->swept++;
        sweep_state(x, &p, &v);
        char *again = NULL;
        judge_state(x, &p, after, true, target, &v, &again);
        free(again);
    }
    free(target);
    if (v.text[0] != '\0') {
        x->fig->violations++;
        if (x->shown++ < x->show || verbose) {
            char lost[2048];
            describe_lost(rec, persisted, k, lost, sizeof lost);
            printf("  violation (%s, %s%s%s): crash after call %d of %d (%s), lost: %s: %s\n",
                   x->row->key, model_names[x->model], x->mutation ? ", " : "",
                   x->mutation ? mutation_names[x->mutation] : "", k, rec->count,
                   after ? "after the success line" : "before the success line", lost, v.text);
        }
    }
    remove_tree(p.root);
}

/* Every persisted set of calls [0, k) the model allows. */
struct choice {
    int ops[max_ops];
    int count, least; /* the prefix must hold at least `least` of them */
};

static bool present(const struct record *rec, const bool *persisted, int object, int k)
{
    if (object < 0)
        return false;
    if (rec->objects[object].fixture)
        return true;
    for (int i = 0; i < k; i++)
        if ((rec->ops[i].kind == k_mkdir || rec->ops[i].kind == k_create) &&
            rec->ops[i].obj == object)
            return persisted[i] && present(rec, persisted, rec->ops[i].dir, i);
    return false;
}

static void enumerate_free(struct run_context *x, bool *persisted, int k, const bool *free_ops)
{
    const struct record *rec = x->rec;
    int list[64], count = 0;
    for (int i = 0; i < k; i++)
        if (free_ops[i] && present(rec, persisted, rec->ops[i].obj, k)) {
            if (count == 20)
                die("too many independent calls at one crash point to enumerate");
            list[count++] = i;
        }
    for (unsigned long mask = 0; mask < (1ul << count); mask++) {
        for (int b = 0; b < count; b++)
            persisted[list[b]] = (mask >> b) & 1;
        bool allowed = true;
        if (x->model == ext4)
            /* auto_da_alloc: a rename over an existing name carries the
             * moved file's earlier data with it */
            for (int i = 0; i < k && allowed; i++) {
                const struct op *o = &rec->ops[i];
                if (o->kind != k_rename || !o->replaces || !persisted[i])
                    continue;
                for (int d = 0; d < i; d++)
                    if (class_of(ext4, rec->ops[d].kind) == c_data && rec->ops[d].obj == o->obj &&
                        !persisted[d])
                        allowed = false;
            }
        if (allowed)
            try_state(x, persisted, k);
    }
    for (int b = 0; b < count; b++)
        persisted[list[b]] = false;
}

static void enumerate_point(struct run_context *x, int k)
{
    const struct record *rec = x->rec;
    bool persisted[max_ops] = {false}, free_ops[max_ops] = {false};
    for (int i = 0; i < k; i++) {
        enum class c = class_of(x->model, rec->ops[i].kind);
        if (c == c_other)
            continue;
        if (durable(rec, x->model, i, k))
            persisted[i] = true;
        else
            free_ops[i] = true;
    }
    if (x->model == ext4) {
        /* one journal: the metadata that persists is a prefix */
        int journal[max_ops], count = 0, least = 0;
        for (int i = 0; i < k; i++)
            if (class_of(ext4, rec->ops[i].kind) == c_name ||
                class_of(ext4, rec->ops[i].kind) == c_meta) {
                if (persisted[i])
                    least = count + 1;
                journal[count++] = i;
            }
        for (int length = least; length <= count; length++) {
            for (int j = 0; j < count; j++) {
                persisted[journal[j]] = j < length;
                free_ops[journal[j]] = false;
            }
            enumerate_free(x, persisted, k, free_ops);
        }
        return;
    }
    /* strict: name operations by directory, the rest free */
    static struct choice dirs[max_objects];
    int dir_count = 0;
    /* Build the per-directory lists plainly: a directory's list holds the
     * name operations that name an entry in it. */
    int dir_of[max_objects];
    for (int i = 0; i < max_objects; i++)
        dir_of[i] = -1;
    for (int i = 0; i < k; i++) {
        const struct op *o = &rec->ops[i];
        if (class_of(strict, o->kind) != c_name)
            continue;
        free_ops[i] = false;
        int involved[2] = {o->dir, o->kind == k_rename && o->dir2 != o->dir ? o->dir2 : -1};
        for (int w = 0; w < 2; w++) {
            int object = involved[w];
            if (object < 0)
                continue;
            if (dir_of[object] < 0) {
                dir_of[object] = dir_count;
                dirs[dir_count].count = 0;
                dirs[dir_count].least = 0;
                dir_count++;
            }
            struct choice *c = &dirs[dir_of[object]];
            if (persisted[i])
                c->least = c->count + 1;
            c->ops[c->count++] = i;
        }
    }
    /* every combination of prefixes; a rename must agree in both */
    int lengths[max_objects];
    for (int d = 0; d < dir_count; d++)
        lengths[d] = dirs[d].least;
    for (;;) {
        for (int d = 0; d < dir_count; d++)
            for (int j = 0; j < dirs[d].count; j++) {
                const struct op *o = &rec->ops[dirs[d].ops[j]];
                if (o->kind != k_rename || o->dir2 == o->dir || dir_of[o->dir] == d)
                    persisted[dirs[d].ops[j]] = j < lengths[d];
            }
        bool consistent = true;
        for (int d = 0; d < dir_count; d++)
            for (int j = 0; j < dirs[d].count; j++) {
                const struct op *o = &rec->ops[dirs[d].ops[j]];
                if (o->kind == k_rename && o->dir2 != o->dir && dir_of[o->dir2] == d &&
                    persisted[dirs[d].ops[j]] != (j < lengths[d]))
                    consistent = false;
            }
        /* a directory is removed only empty: its removal persists only
         * after every earlier name operation in it */
        for (int i = 0; i < k && consistent; i++) {
            const struct op *o = &rec->ops[i];
            if (o->kind != k_unlink || !(o->a & AT_REMOVEDIR) || !persisted[i] || o->obj < 0 ||
                dir_of[o->obj] < 0)
                continue;
            const struct choice *inside = &dirs[dir_of[o->obj]];
            for (int j = 0; j < inside->count; j++)
                if (inside->ops[j] < i && !persisted[inside->ops[j]])
                    consistent = false;
        }
        if (consistent)
            enumerate_free(x, persisted, k, free_ops);
        int d = 0;
        while (d < dir_count && ++lengths[d] > dirs[d].count) {
            lengths[d] = dirs[d].least;
            d++;
        }
        if (d == dir_count)
            break;
    }
}

/* ---- mutations of the recorded sequence ---- */

static int publishing_rename(const struct record *rec, const struct row *r)
{
    int found = -1;
    for (int i = 0; i < rec->count; i++)
        if (rec->ops[i].kind == k_rename && r->target != NULL && rec->ops[i].dir2 == rec->folder &&
            strcmp(rec->ops[i].name2, r->target) == 0)
            found = i;
    return found;
}

static void remove_op(struct record *rec, int i)
{
    memmove(&rec->ops[i], &rec->ops[i + 1], sizeof rec->ops[0] * (size_t)(rec->count - i - 1));
    rec->count--;
    if (rec->success > i)
        rec->success--;
}

static void insert_op(struct record *rec, int at, const struct op *o)
{
    if (rec->count == max_ops)
        die("too many calls");
    memmove(&rec->ops[at + 1], &rec->ops[at], sizeof rec->ops[0] * (size_t)(rec->count - at));
    rec->ops[at] = *o;
    rec->count++;
    if (rec->success >= at)
        rec->success++;
}

/* Returns false when the sequence has nothing the mutation changes. */
static bool mutate(struct record *rec, const struct row *r, enum mutation m)
{
    int rename = publishing_rename(rec, r);
    if (m == no_mutation)
        return true;
    if (rename < 0)
        return false;
    int moved = rec->ops[rename].obj, parent = rec->ops[rename].dir2;
    bool changed = false;
    if (m == no_payload_fsync) {
        for (int i = rename - 1; i >= 0; i--)
            if ((rec->ops[i].kind == k_fsync || rec->ops[i].kind == k_fdatasync) &&
                rec->ops[i].obj == moved) {
                remove_op(rec, i);
                changed = true;
            }
    } else if (m == no_parent_fsync || m == parent_fsync_early) {
        for (int i = rename + 1; i < rec->count; i++)
            if (rec->ops[i].kind == k_fsync && rec->ops[i].obj == parent) {
                struct op sync = rec->ops[i];
                remove_op(rec, i);
                if (m == parent_fsync_early)
                    insert_op(rec, rename, &sync);
                changed = true;
                break;
            }
    } else if (m == unlink_before_rename) {
        struct op removal = {0};
        removal.kind = k_unlink;
        removal.obj = -1;
        removal.dir = rec->ops[rename].dir;
        removal.dir2 = -1;
        snprintf(removal.name, max_name, "%s", rec->ops[rename].name);
        insert_op(rec, rename, &removal);
        changed = true;
    }
    return changed;
}

/* ---- a row ---- */

static char *environment[5];

static void set_environment(const char *record_path, const char *fault)
{
    static char preload[2 * PATH_MAX + 32], record[PATH_MAX + 64], rule[256];
    /* in a sanitizer build, the library first and the runtime after it,
     * as the other suites preload them */
    const char *runtime = QEL_FAULT_ASAN_RUNTIME;
    snprintf(preload, sizeof preload, "LD_PRELOAD=%s%s%s", fault_library, *runtime ? ":" : "",
             runtime);
    snprintf(record, sizeof record, "QEL_FAULT_RECORD=%s", record_path);
    int n = 0;
    environment[n++] = preload;
    environment[n++] = record;
    if (*runtime)
        environment[n++] = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (fault != NULL) {
        snprintf(rule, sizeof rule, "QEL_FAULT=%s", fault);
        environment[n++] = rule;
    }
    environment[n] = NULL;
    child_environment = environment;
}

static void rewrite_doc(const struct place *p)
{
    char path[1024];
    snprintf(path, sizeof path, "%s/doc", p->folder);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, changed_content, strlen(changed_content), 0) !=
                      (ssize_t)strlen(changed_content) ||
        ftruncate(fd, (off_t)strlen(changed_content)) != 0 || fsync(fd) != 0)
        die("rewrite %s", path);
    close(fd);
}

/* Runs the row's operation once, recording; returns the record. */
static struct record *record_row(const struct row *r, char **new_target)
{
    struct place p;
    place_at(&p, "recorded");
    remove_tree(p.root);
    build_fixture(&p, r, false);
    struct record *rec = calloc(1, sizeof *rec);
    snapshot(rec, &p);

    char record_path[PATH_MAX + 16];
    snprintf(record_path, sizeof record_path, "%s/record", suite.base);
    unlink(record_path);
    put_file(record_path, "", 0, 0666, r->other_owner ? 0 : runner_uid(),
             r->other_owner ? 0 : runner_gid());
    set_environment(record_path, r->fault);

    const char *content = new_content;
    char length[24], digest[65], sdev[32], sino[32];
    snprintf(length, sizeof length, "%zu", strlen(content));
    sha256_hex(content, strlen(content), digest);
    char revision[65];
    sha256_hex(old_content, strlen(old_content), revision);
    char debris_path[PATH_MAX + 64];
    snprintf(debris_path, sizeof debris_path, "%s/%s", p.folder, delivery_debris);
    if (r->debris && !identity_of(debris_path, sdev, sino))
        die("stat %s", debris_path);
    char *argv[12] = {0};
    int n = 0;
    argv[n++] = r->program == foldergate ? "foldergate" : "savegate";
    argv[n++] = (char *)r->op;
    argv[n++] = p.folder;
    argv[n++] = p.dev;
    argv[n++] = p.ino;
    bool publishing = r->target != NULL;
    if (r->program == foldergate) {
        argv[n++] = publishing ? (char *)r->target : "";
        argv[n++] = publishing ? length : "";
        argv[n++] = publishing ? revision : "";
        argv[n++] = publishing ? "0" : "";
        argv[n++] = publishing ? "1" : "";
    } else if (strcmp(r->op, "write") == 0) {
        argv[n++] = (char *)r->target;
        argv[n++] = (char *)staging_name;
        argv[n++] = digest;
        argv[n++] = length;
    } else if (strcmp(r->op, "cleanup") == 0) {
        argv[n++] = (char *)delivery_debris;
        argv[n++] = sdev;
        argv[n++] = sino;
    } else {
        argv[n++] = "";
    }
    struct child c;
    child_start(&c, r->program == foldergate ? suite.foldergate : suite.savegate, argv,
                r->other_owner);
    child_environment = NULL;
    uint64_t limit = now_ns() + 20000000000ull;
    if (publishing) {
        child_send(&c, content, strlen(content), false);
        if (child_pump(&c, r->program == savegate ? "READY " : "READY", limit) >= 0) {
            if (r->ending == ends_in_conflict)
                rewrite_doc(&p);
            child_send(&c, "C", 1, true);
        }
    } else {
        child_send(&c, "", 0, true);
    }
    child_finish(&c, limit);
    char outcome[48];
    const char *how = outcome_of(&c, outcome);
    const char *expected = r->ending == ends_signalled    ? "status-143"
                           : r->ending == ends_in_conflict ? "revision_conflict"
                                                          : "ok";
    if (strcmp(how, expected) != 0)
        die("the recorded run of %s ended %s, not %s", r->key, how, expected);
    child_release(&c);

    const char *success = r->ending == ends_published || r->ending == ends_swept
                              ? (r->program == foldergate ? "OK" : "SAVED")
                              : NULL;
    parse_record(rec, record_path, success);
    mark_replacing_renames(rec);
    if (success != NULL && rec->success < 0)
        die("the record of %s holds no success line", r->key);
    *new_target = NULL;
    if (r->target != NULL && r->ending == ends_published) {
        int folder = open(p.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        *new_target = fingerprint(folder, r->target);
        close(folder);
        char target_path[PATH_MAX + 64];
        snprintf(target_path, sizeof target_path, "%s/%s", p.folder, r->target);
        size_t size;
        char *published = read_whole(target_path, &size);
        char published_digest[65];
        sha256_hex(published, size, published_digest);
        if (strcmp(published_digest, digest) != 0)
            die("the recorded run of %s published other content", r->key);
        free(published);
    }
    int root = open(p.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    rec->end_state = fingerprint(root, "folder");
    close(root);
    remove_tree(p.root);
    return rec;
}

static void fixture_prints(const struct row *r, char **old_target, char **keep, char **doc,
                           char **outside)
{
    struct place p;
    place_at(&p, "state");
    remove_tree(p.root);
    build_fixture(&p, r, r->ending == ends_in_conflict);
    int folder = open(p.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    *old_target = r->target != NULL && fstatat(folder, r->target, &st, AT_SYMLINK_NOFOLLOW) == 0
                      ? fingerprint(folder, r->target)
                      : NULL;
    *keep = fingerprint(folder, "keep");
    *doc = fingerprint(folder, "doc");
    close(folder);
    int root = open(p.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *outside = fingerprint(root, "outside");
    close(root);
    remove_tree(p.root);
}

static void free_record(struct record *rec)
{
    for (int i = 0; i < rec->count; i++)
        free(rec->ops[i].bytes);
    free(rec->end_state);
    free(rec);
}

/* The whole record replayed must give the folder the real run left: a
 * change the recorder does not see (a call it does not know) shows here. */
static bool replay_is_faithful(const struct run_context *x)
{
    bool all[max_ops];
    for (int i = 0; i < x->rec->count; i++)
        all[i] = changes(x->rec->ops[i].kind);
    struct place p;
    place_at(&p, "state");
    remove_tree(p.root);
    build_fixture(&p, x->row, x->row->ending == ends_in_conflict);
    replay(x, &p, all, x->rec->count);
    int root = open(p.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char *replayed = fingerprint(root, "folder");
    close(root);
    remove_tree(p.root);
    bool same = equal_text(replayed, x->rec->end_state);
    free(replayed);
    return same;
}

static long run_model(const struct row *r, const struct record *recorded, const char *new_target,
                      enum model m, enum mutation mutation, struct figures *fig)
{
    struct record *rec = malloc(sizeof *rec);
    memcpy(rec, recorded, sizeof *rec);
    memset(fig, 0, sizeof *fig);
    if (!mutate(rec, r, mutation)) {
        free(rec);
        return -1;
    }
    struct run_context x = {0};
    x.row = r;
    x.rec = rec;
    x.model = m;
    x.mutation = mutation;
    x.fig = fig;
    x.show = mutation != no_mutation ? 1 : 3;
    x.new_target = (char *)new_target;
    fixture_prints(r, &x.old_target, &x.keep, &x.doc, &x.outside);
    fig->calls = rec->count;
    fig->points = rec->count + 1;
    if (mutation == no_mutation && !replay_is_faithful(&x)) {
        fig->violations++;
        printf("  violation (%s): the whole record replayed is not the folder the run left: "
               "a change was not recorded\n",
               r->key);
    }
    if (rec->outside_changes > 0) {
        fig->violations += rec->outside_changes;
        printf("  violation (%s): %d recorded calls change objects outside the folder\n", r->key,
               rec->outside_changes);
    }
    for (int k = 0; k <= rec->count; k++)
        enumerate_point(&x, k);
    free(x.old_target);
    free(x.keep);
    free(x.doc);
    free(x.outside);
    free(x.built.keys);
    free(x.judged.keys);
    free(rec);
    return fig->violations;
}

static bool chosen(const char *only, const char *key)
{
    if (only == NULL)
        return true;
    size_t n = strlen(key);
    for (const char *p = only; *p != '\0';) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? (size_t)(comma - p) : strlen(p);
        if (len == n && memcmp(p, key, n) == 0)
            return true;
        p += len + (comma ? 1 : 0);
    }
    return false;
}

static char *copy_library(const char *built)
{
    size_t length;
    char *bytes = read_whole(built, &length);
    if (bytes == NULL)
        die("read %s", built);
    char *path = malloc(PATH_MAX);
    snprintf(path, PATH_MAX, "%s/libqel_fault.so", suite.base);
    put_file(path, bytes, length, 0644, geteuid(), getegid());
    free(bytes);
    return path;
}

int main(int argc, char **argv)
{
    bool quick = false, all_mutations = false, expect_caught = false;
    int only_model = -1;
    enum mutation mutation = no_mutation;
    char *rest[32];
    int rest_count = 0;
    rest[rest_count++] = argv[0];
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (strcmp(argv[i], "--mutations") == 0) {
            all_mutations = true;
        } else if (strcmp(argv[i], "--expect-caught") == 0) {
            expect_caught = true;
        } else if (strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        } else if (strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
            only_model = strcmp(argv[++i], "strict") == 0 ? strict
                         : strcmp(argv[i], "ext4") == 0   ? ext4
                                                          : (die("unknown model %s", argv[i]), 0);
        } else if (strcmp(argv[i], "--mutation") == 0 && i + 1 < argc) {
            int found = -1;
            for (int m = 1; m < mutation_count; m++)
                if (strcmp(argv[i + 1], mutation_names[m]) == 0)
                    found = m;
            if (found < 0)
                die("unknown mutation %s", argv[i + 1]);
            mutation = (enum mutation)found;
            i++;
        } else if (rest_count < 31) {
            rest[rest_count++] = argv[i];
        }
    }
    rest[rest_count] = NULL;
    suite_start(&suite, rest_count, rest, "qel-crash-", 0, true);
    umask(0);
    fault_library = copy_library(QEL_FAULT_LIBRARY);

    printf("%-50s %-6s %5s %6s %6s %6s %5s %10s\n", "operation", "model", "calls", "points",
           "built", "judged", "swept", "violations");
    long violations = 0, skipped = 0;
    for (int i = 0; i < row_count; i++) {
        const struct row *r = &rows[i];
        if (!chosen(suite.only, r->key) || (quick && !r->quick))
            continue;
        if (r->other_owner && !running_as_root()) {
            printf("%-50s skipped: giving a file to another id needs root\n", r->title);
            skipped++;
            continue;
        }
        if (mutation != no_mutation && r->target == NULL)
            continue;
        char *new_target;
        struct record *rec = record_row(r, &new_target);
        for (int m = 0; m < model_count; m++) {
            if (only_model >= 0 && m != only_model)
                continue;
            struct figures fig;
            long found = run_model(r, rec, new_target, (enum model)m, mutation, &fig);
            if (found < 0) {
                printf("%-50s %-6s mutation %s does not apply\n", r->title, model_names[m],
                       mutation_names[mutation]);
                continue;
            }
            violations += found;
            printf("%-50s %-6s %5d %6d %6ld %6ld %5ld %10ld\n", r->title, model_names[m],
                   fig.calls, fig.points, fig.built, fig.judged, fig.swept, fig.violations);
            fflush(stdout);
        }
        free(new_target);
        free_record(rec);
    }
    bool caught_all = true;
    if (all_mutations) {
        printf("\n%-50s %-20s %-6s %s\n", "broken copy of", "mutation", "model", "caught");
        for (int i = 0; i < row_count; i++) {
            const struct row *r = &rows[i];
            if (r->ending != ends_published || r->other_owner || !chosen(suite.only, r->key))
                continue;
            char *new_target;
            struct record *rec = record_row(r, &new_target);
            for (int mu = 1; mu < mutation_count; mu++) {
                bool caught = false;
                for (int m = 0; m < model_count; m++) {
                    struct figures fig;
                    long found =
                        run_model(r, rec, new_target, (enum model)m, (enum mutation)mu, &fig);
                    caught = caught || found > 0;
                    printf("%-50s %-20s %-6s %s (%ld of %ld states)\n", r->title,
                           mutation_names[mu], model_names[m],
                           found < 0 ? "does not apply" : found > 0 ? "caught" : "NOT caught",
                           found < 0 ? 0 : found, fig.judged);
                    fflush(stdout);
                }
                /* every broken copy must fail under some model */
                caught_all = caught_all && caught;
            }
            free(new_target);
            free_record(rec);
        }
    }
    remove_tree(suite.base);
    free(fault_library);
    if (expect_caught) {
        printf("crash: the broken copy (%s) %s\n", mutation_names[mutation],
               violations > 0 ? "was caught" : "was NOT caught");
        return violations > 0 ? 0 : 1;
    }
    printf("crash: %ld violations%s%s\n", violations,
           skipped ? " (rows that need root skipped)" : "",
           !all_mutations ? "" : caught_all ? "; every broken copy caught"
                                            : "; a broken copy was NOT caught");
    return violations == 0 && caught_all ? 0 : 1;
}
