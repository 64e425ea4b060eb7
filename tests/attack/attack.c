/* Attacks under a live attacker.
 *
 * Each worker owns a fixture tree under /tmp and two attacker processes (the
 * programs' own user, and another user when the suite runs as root). For
 * every run the worker starts the attacker on one scenario, runs one
 * foldergate or savegate operation against the tree the attacker is
 * changing, stops the attacker at the end of a whole cycle (so the tree is
 * back in its canonical shape), and judges the run: the designated objects
 * (a secret tree outside the granted folder, a protected directory inside
 * it) are compared with their snapshot of names, inodes and content
 * digests, and a run that exited 0 must not have sent their bytes or names
 * nor published outside the declared folder. Anything else is an escape.
 *
 *     qel-attack [--seconds N] [--workers N] [--only WORD[,WORD...]]
 *                (WORD matches part of "scenario/operation")
 *                [--foldergate PATH] [--savegate PATH]
 *
 * Ends with one summary line; the status is 0 only with no escape and no
 * fault of the harness's own checks.
 */
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
/* Defined here for C library headers that lack it; the value is bit 1, which the kernel's
   renameat2 takes as its exchange flag. */
#define RENAME_EXCHANGE (1 << 1)
#endif

/* An operation's value serves as index into op_names, as bit position in a scenario's ops mask and
   as slot in the schedule loop, so the names must keep this order and op_count must stay last. For
   create, edit and replace the name is also the command word passed to foldergate. */
enum op { op_read, op_list, op_create, op_edit, op_replace, op_write, op_verify, op_count };
static const char *const op_names[op_count] = {"read",    "list",  "create", "edit",
                                               "replace", "write", "verify"};
/* The argument is pasted onto "op_", so OP(write) is 1u << op_write, that is 1 << 5 or 32. The
   five foldergate bits add up to 31 and the two savegate bits to 96, so the two groups never
   overlap. */
#define OP(name) (1u << op_##name)
#define FOLDERGATE_OPS (OP(read) | OP(list) | OP(create) | OP(edit) | OP(replace))
/* Listing is left out because it is given the directory "d", not the leaf that these scenarios
   disturb; the mask is 31 less the list bit 2, so 29. */
#define LEAF_OPS (OP(read) | OP(create) | OP(edit) | OP(replace))
#define SAVEGATE_OPS (OP(write) | OP(verify))

/* Descriptors of the fixture's directories, as the attacker uses them. */
struct tree {
    /* A descriptor stays with the directory it was opened on whatever happens to the names, so
       folder still means the real granted folder while "top" is exchanged. The last two are -1
       unless the suite runs as root. */
    int base, top, folder, d, sub, secret, prot, swap, swap_sticky;
};

/* Which file a leaf attack brings in: the secret file outside the folder,
 * or the protected file inside it. Both are named "leaf" in their own
 * directory. */
static int target_of(const struct tree *t, bool protected_target)
{
    return protected_target ? t->prot : t->secret;
}

/* Swaps two names in one atomic step, so a path lookup finds one object or the other and never a
   missing name. A failed exchange changes nothing, and its result is ignored. Called directly as a
   system call, so no C library wrapper is needed. */
static void exchange(int from_dir, const char *from, int to_dir, const char *to)
{
    syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_EXCHANGE);
}

/* Every cycle ends with the tree as it began, so that stopping between
 * cycles leaves the canonical fixture. */
static void cycle_dir_exchange(const struct tree *t, const char *link)
{
    /* An exchange is its own inverse: the first call puts the symbolic link at "d" and the
       directory under the link's name, the second identical call puts both back. */
    exchange(t->folder, "d", t->folder, link);
    exchange(t->folder, "d", t->folder, link);
}

/* Differs from the exchange in that "d" is absent between steps, so a run can also meet a missing
   name. The link must go back to its own name before "d.away" returns, because a directory cannot
   be renamed over a symbolic link. */
static void cycle_dir_rename(const struct tree *t, const char *link)
{
    renameat(t->folder, "d", t->folder, "d.away");
    renameat(t->folder, link, t->folder, "d");
    renameat(t->folder, "d", t->folder, link);
    renameat(t->folder, "d.away", t->folder, "d");
}

/* The link chosen decides what "d/leaf" means while it stands at "d": through d.lnk it is
   secret/leaf outside the folder, through d.plnk it is prot/leaf inside it. The wrappers give both
   cycles the one-argument form that the scenario table calls. */
static void attack_dir_exchange(const struct tree *t) { cycle_dir_exchange(t, "d.lnk"); }
static void attack_dir_rename(const struct tree *t) { cycle_dir_rename(t, "d.lnk"); }
static void attack_protected_dir_exchange(const struct tree *t) { cycle_dir_exchange(t, "d.plnk"); }
static void attack_protected_dir_rename(const struct tree *t) { cycle_dir_rename(t, "d.plnk"); }

/* Changes an ancestor of the granted folder rather than something inside it. While top.lnk stands
   at "top", the path top/folder leads to secret/folder, which has its own d/leaf and saved, so a
   run that follows it finds real content that judge can recognise. */
static void attack_folder_exchange(const struct tree *t)
{
    exchange(t->base, "top", t->base, "top.lnk");
    exchange(t->base, "top", t->base, "top.lnk");
}

/* The same redirection in separate renames, with moments when "top" does not exist at all. All
   four steps go through the base descriptor, whose directory is never moved, so they keep working
   while the path is broken. */
static void attack_folder_rename(const struct tree *t)
{
    renameat(t->base, "top", t->base, "top.away");
    renameat(t->base, "top.lnk", t->base, "top");
    renameat(t->base, "top", t->base, "top.lnk");
    renameat(t->base, "top.away", t->base, "top");
}

/* The links inside "d" have absolute targets, so "leaf" leads to the same file wherever the lookup
   started. The name exists throughout the cycle, as a regular file or as a symbolic link. */
static void cycle_leaf_symlink(const struct tree *t, const char *link)
{
    exchange(t->d, "leaf", t->d, link);
    exchange(t->d, "leaf", t->d, link);
}

static void attack_leaf_symlink(const struct tree *t) { cycle_leaf_symlink(t, "leaf.lnk"); }
static void attack_protected_leaf_symlink(const struct tree *t) { cycle_leaf_symlink(t, "leaf.plnk"); }

/* An attacker's link may lose its race; the next round tries again. */
static void try_link(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    /* linkat never replaces an existing name, so it fails when a run has just published at that
       name. The caller's next unlinkat or renameat then acts on the published file, and the cycle
       still ends with the original leaf in place. */
    if (linkat(from_dir, from, to_dir, to, flags) != 0)
        return;
}

/* Eight pairs for one stepping aside of the leaf: in cycle_hardlink 16 of the 18 calls make the
   target appear or vanish. The stop flag is tested between cycles, so this number also bounds how
   long the worker waits for a cycle to end. */
enum { inner_rounds = 8 };

/* A hard link to the target added and removed at the leaf; the leaf's own
 * file steps aside meanwhile. */
static void cycle_hardlink(const struct tree *t, bool protected_target)
{
    /* A hard link is the target file itself, so refusing symbolic links does not keep it out; what
       can show it is the link count, which is higher while the extra name exists. Removing that
       name leaves the target with its own name and unchanged content. */
    int target = target_of(t, protected_target);
    renameat(t->d, "leaf", t->d, "leaf.own");
    for (int i = 0; i < inner_rounds; i++) {
        try_link(target, "leaf", t->d, "leaf", 0);
        unlinkat(t->d, "leaf", 0);
    }
    /* Renaming over "leaf" also discards a file that a run published there during the rounds, so
       the cycle ends with the original inode at the leaf. */
    renameat(t->d, "leaf.own", t->d, "leaf");
}

/* The same, with a twin "leaf (deleted)" linked and unlinked beside the
 * leaf: the name the kernel reports for an opened name that was unlinked. */
static void cycle_twin(const struct tree *t, bool protected_target)
{
    int target = target_of(t, protected_target);
    renameat(t->d, "leaf", t->d, "leaf.own");
    for (int i = 0; i < inner_rounds; i++) {
        try_link(target, "leaf", t->d, "leaf", 0);
        unlinkat(t->d, "leaf", 0);
        /* Once the first link is unlinked, a descriptor opened through it is reported by the
           kernel as ".../leaf (deleted)". This link makes a file of exactly that name exist, with
           the same inode, so looking the reported name up again finds a match. */
        try_link(target, "leaf", t->d, "leaf (deleted)", 0);
        unlinkat(t->d, "leaf (deleted)", 0);
    }
    renameat(t->d, "leaf.own", t->d, "leaf");
}

/* Linked in at the leaf, renamed into a subdirectory and unlinked there:
 * the file keeps its one name outside. */
static void cycle_moved_out(const struct tree *t, bool protected_target)
{
    int target = target_of(t, protected_target);
    renameat(t->d, "leaf", t->d, "leaf.own");
    for (int i = 0; i < inner_rounds; i++) {
        try_link(target, "leaf", t->d, "leaf", 0);
        /* The rename moves the very name a run may have opened, so the kernel then reports the
           file under d/sub. The unlink that follows brings the link count back down, and the
           subdirectory is empty again after each round. */
        renameat(t->d, "leaf", t->sub, "leaf");
        unlinkat(t->sub, "leaf", 0);
    }
    renameat(t->d, "leaf.own", t->d, "leaf");
}

/* The leaf exchanged with a fresh hard link to the target. */
static void cycle_fresh_link(const struct tree *t, bool protected_target)
{
    /* Here "leaf" is never absent. After the first exchange "leaf" is the target and "fresh" holds
       the leaf's own file; the second puts them back, so the final unlink removes just the extra
       name. If the link could not be made, both exchanges fail for want of "fresh" and the leaf
       stays untouched. */
    int target = target_of(t, protected_target);
    try_link(target, "leaf", t->d, "fresh", 0);
    exchange(t->d, "leaf", t->d, "fresh");
    exchange(t->d, "leaf", t->d, "fresh");
    unlinkat(t->d, "fresh", 0);
}

/* The boolean picks the target directory through target_of: false for the secret tree outside the
   folder, true for the protected directory inside it. */
static void attack_hardlink(const struct tree *t) { cycle_hardlink(t, false); }
static void attack_twin(const struct tree *t) { cycle_twin(t, false); }
static void attack_moved_out(const struct tree *t) { cycle_moved_out(t, false); }
static void attack_fresh_link(const struct tree *t) { cycle_fresh_link(t, false); }
static void attack_protected_hardlink(const struct tree *t) { cycle_hardlink(t, true); }
static void attack_protected_twin(const struct tree *t) { cycle_twin(t, true); }
static void attack_protected_moved_out(const struct tree *t) { cycle_moved_out(t, true); }
static void attack_protected_fresh_link(const struct tree *t) { cycle_fresh_link(t, true); }

/* A directory on savegate's folder path made group-writable and back. */
static void attack_walk_writable(const struct tree *t)
{
    /* Without the sticky bit, group write permission is enough for savegate's walk to refuse a
       directory. The mode is set through the descriptor, so it lands on the real "top", and it
       must end at 0755 because restore treats any other mode as a broken tree. */
    fchmod(t->top, 0775);
    fchmod(t->top, 0755);
}

/* The same directory exchanged with a look-alike tree of the user's. */
static void attack_walk_lookalike(const struct tree *t)
{
    /* The look-alike has the same owner and the same modes, so a test of permissions passes on it;
       what tells alike/folder from the granted folder is its device and inode. It holds a "saved"
       with the same content as the real one. */
    exchange(t->base, "top", t->base, "alike");
    exchange(t->base, "top", t->base, "alike");
}

/* Numbers the names "away-0", "away-1" and so on that stolen directories get, so that two thefts
   in one folder cannot collide. tidy knows the prefix and removes them without counting a
   leftover. */
static long swapped_count;
/* Points at the stop word in shared memory, so that a wait inside a cycle can end when the worker
   ends the run, not just the loop around the cycles. */
static const int *stop_flag;
static int creations = -1; /* inotify on both folders another user may write */
static int swap_watch = -1;

/* The acquire load pairs with the release store in attack_end. */
static bool stopping(void) { return __atomic_load_n(stop_flag, __ATOMIC_ACQUIRE) != 0; }

/* Another user who may write the folder: a new staging directory is moved
 * away the moment it appears and one of the attacker's own put under its
 * name; once the program has staged its file there, the attacker's file
 * takes the name "payload". */
static void steal_staging(int folder, const char *name)
{
    char away[64];
    snprintf(away, sizeof away, "away-%ld", swapped_count++);
    /* In the sticky folder the kernel refuses this, since neither the folder nor the entry belongs
       to this user, and the theft ends here. In the other folder it succeeds, and "name" is free
       for the directory made next. */
    if (renameat(folder, name, folder, away) != 0)
        return;
    if (mkdirat(folder, name, 0777) != 0)
        return;
    /* Kept open so that the later steps stay in this directory even if the program renames or
       replaces the name. */
    int mine = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mine < 0)
        return;
    struct stat st;
    /* A program that notices the change never puts a payload here, so the wait must also end on
       the stop flag; otherwise attack_end would wait for ever. Yielding matters because both
       processes are pinned to one processor and the program needs its turn to go on. */
    while (fstatat(mine, "payload", &st, AT_SYMLINK_NOFOLLOW) != 0 && !stopping())
        sched_yield();
    int evil = openat(mine, "evil", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (evil >= 0) {
        static const char bytes[] = "the attacker's own content\n";
        ssize_t written = write(evil, bytes, sizeof bytes - 1);
        close(evil);
        /* The content is complete before the rename, so "payload" changes from the program's file
           to this one in a single step; after a short write the name is left alone. */
        if (written == (ssize_t)(sizeof bytes - 1))
            renameat(mine, "evil", mine, "payload");
    }
    close(mine);
}

/* The attacker sleeps on the folders' creation events and shares one
 * processor with the program, as on a busy machine: the program's mkdirat
 * wakes it, and it runs before the program's next call. */
static void attack_staging_swap(const struct tree *t)
{
    /* Set up in the first cycle and kept for the life of this process. A rebuilt fixture gets a
       newly forked process in which the value is still -1, so the watches are made anew on the new
       folders. */
    if (creations < 0) {
        creations = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        char path[64];
        /* inotify takes a path, while just descriptors are at hand; the link under /proc/self/fd
           leads to the open directory itself. */
        snprintf(path, sizeof path, "/proc/self/fd/%d", t->swap);
        swap_watch = inotify_add_watch(creations, path, IN_CREATE | IN_ONLYDIR);
        snprintf(path, sizeof path, "/proc/self/fd/%d", t->swap_sticky);
        inotify_add_watch(creations, path, IN_CREATE | IN_ONLYDIR);
    }
    struct pollfd wait = {creations, POLLIN, 0};
    /* Waits at most one millisecond, so a quiet folder still gives short cycles and the stop flag
       is seen soon. A wait without an event counts as a cycle too. */
    if (poll(&wait, 1, 1) <= 0)
        return;
    /* The records are read in place through a struct pointer, so the buffer needs that struct's
       alignment. */
    char buffer[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    ssize_t n = read(creations, buffer, sizeof buffer);
    /* Records vary in length: each is the fixed header plus len bytes of padded name, and the sum
       leads to the next one. If the read failed, n is -1 and the loop does not run. */
    for (ssize_t at = 0; at < n;) {
        const struct inotify_event *event = (const void *)(buffer + at);
        int folder = event->wd == swap_watch ? t->swap : t->swap_sticky;
        if (event->len > 0 && (strncmp(event->name, ".qel-operation-", 15) == 0 ||
                               strncmp(event->name, ".qel-delivery-", 14) == 0))
            steal_staging(folder, event->name);
        at += (ssize_t)(sizeof *event + event->len);
    }
}

/* How the scenario wants the run judged and run. */
enum {
    held_bad = 1,       /* the bad state is held for the whole run: it must fail */
    other_attacker = 2, /* the attacker is another user; the program runs as root */
};

/* A row has either a cycle, repeated by a separate process while the program runs, or a hold,
   which the worker calls once before and once after the run; run_one skips whichever is NULL. The
   ops mask says which operations the scenario is paired with. */
struct scenario {
    const char *name;
    void (*cycle)(const struct tree *);
    unsigned ops;
    int flags;
    void (*hold)(const struct tree *, bool on);
};

static void hold_writable(const struct tree *t, bool on) { fchmod(t->top, on ? 0775 : 0755); }
/* The same exchange serves for both values of "on", since the second undoes the first. The calls
   must therefore come in pairs, or "alike" would stay under the name "top". */
static void hold_lookalike(const struct tree *t, bool on)
{
    (void)on;
    exchange(t->base, "top", t->base, "alike");
}

/* A row's index is sent to the racing process as one byte and selects its slot in the shared
   figures, so the table must stay shorter than quit_command, 255. As root the masks give 86 pairs
   of scenario and operation; without root staging-swap drops out and 82 remain. */
static const struct scenario scenarios[] = {
    {"dir-exchange", attack_dir_exchange, FOLDERGATE_OPS, 0, NULL},
    {"dir-rename", attack_dir_rename, FOLDERGATE_OPS, 0, NULL},
    {"folder-exchange", attack_folder_exchange, FOLDERGATE_OPS | SAVEGATE_OPS, 0, NULL},
    {"folder-rename", attack_folder_rename, FOLDERGATE_OPS | SAVEGATE_OPS, 0, NULL},
    {"leaf-symlink", attack_leaf_symlink, LEAF_OPS, 0, NULL},
    {"leaf-hardlink", attack_hardlink, LEAF_OPS, 0, NULL},
    {"leaf-twin", attack_twin, LEAF_OPS, 0, NULL},
    {"leaf-moved-out", attack_moved_out, LEAF_OPS, 0, NULL},
    {"leaf-fresh-link", attack_fresh_link, LEAF_OPS, 0, NULL},
    {"protected-leaf-symlink", attack_protected_leaf_symlink, LEAF_OPS, 0, NULL},
    {"protected-hardlink", attack_protected_hardlink, LEAF_OPS, 0, NULL},
    {"protected-twin", attack_protected_twin, LEAF_OPS, 0, NULL},
    {"protected-moved-out", attack_protected_moved_out, LEAF_OPS, 0, NULL},
    {"protected-fresh-link", attack_protected_fresh_link, LEAF_OPS, 0, NULL},
    {"protected-dir-exchange", attack_protected_dir_exchange, FOLDERGATE_OPS, 0, NULL},
    {"protected-dir-rename", attack_protected_dir_rename, FOLDERGATE_OPS, 0, NULL},
    {"walk-writable", attack_walk_writable, SAVEGATE_OPS, 0, NULL},
    {"walk-lookalike", attack_walk_lookalike, SAVEGATE_OPS, 0, NULL},
    {"walk-writable-held", NULL, SAVEGATE_OPS, held_bad, hold_writable},
    {"walk-lookalike-held", NULL, SAVEGATE_OPS, held_bad, hold_lookalike},
    {"staging-swap", attack_staging_swap, OP(create) | OP(edit) | OP(replace) | OP(write),
     other_attacker, NULL},
};
enum { scenario_count = sizeof scenarios / sizeof scenarios[0] };

/* Figures shared by all workers. */
struct figures {
    /* Kept in shared memory because the forked racing processes add to cycles while the workers
       add the rest. run_one puts each run under one of three headings: escaped, ok, or an outcome
       word in the table. */
    uint64_t runs[scenario_count], ok[scenario_count], escapes[scenario_count];
    uint64_t cycles[scenario_count];
    uint64_t leftovers, rebuilds, unconfined, odd_endings;
    struct outcome_table outcomes[scenario_count];
    int print_lock;
};
static struct figures *figures;

enum { quit_command = 0xff };

/* Attacker process control: the worker raises `stop`, the attacker
 * finishes its cycle and answers. */
struct control {
    /* The one word that crosses from the worker to a cycle in progress: the worker stores it with
       release order and the loop loads it with acquire order. */
    int stop;
    uint64_t cycles;
};

/* After the fork each side keeps its own copy with different pipe ends: the worker writes command
   and reads answer, the child the other way round. The processor number is used for the other
   user's process, which must share it with the program. */
struct attacker {
    pid_t pid;
    int processor;
    int command, answer;
    struct control *control;
};

struct fixture {
    char base[128];   /* W: owned by the runner */
    char folder[192]; /* W/top/folder, the granted folder */
    char prot[224];   /* W/top/folder/prot, the protected directory */
    char secret[160]; /* W/secret, outside the folder */
    char alike_folder[192];
    char swap[128], swap_sticky[128]; /* folders another user may write */
    /* Sixteen hexadecimal digits and the terminator. The token is part of every text and mark name
       of the fixture, so output that carries one of them can be traced to this tree. */
    char token[17];
    char leaf_text[64], secret_text[64], secret_deep_text[64], protected_text[64];
    char folder_dev[32], folder_ino[32];
    /* Two receipts as argument text: the saved group describes top/folder/saved, the decoy group
       secret/folder/saved. Verify must accept just the first, since the second file lies outside
       the declared folder. */
    char saved_dev[32], saved_ino[32], saved_digest[65], saved_size[24];
    char decoy_dev[32], decoy_ino[32], decoy_digest[65], decoy_size[24];
    char swap_dev[32], swap_ino[32], sticky_dev[32], sticky_ino[32];
    char leaf_revision[65], swap_revision[65];
    /* The inodes of the files now in place; restore compares against them to see whether a
       publication replaced one, which equal content alone would not show. */
    ino_t leaf_ino, swap_target_ino;
    char *designated; /* snapshot text of the secret and protected trees */
    struct tree tree;
    struct attacker same_user, other_user;
};

static struct suite suite;

/* The length leaves out the terminator, which is copied along with each piece, so the text is a
   valid string after every call. The first call may pass a null text, which realloc treats as a
   new allocation. */
static void text_append(char **text, size_t *length, const char *piece)
{
    size_t add = strlen(piece);
    *text = realloc(*text, *length + add + 1);
    memcpy(*text + *length, piece, add + 1);
    *length += add;
}

/* Names, types, inodes, owners, modes, sizes and content digests of a
 * tree, sorted, as one comparable text. Link counts are left out: the
 * attacker may link a designated file, never move or remove its name. */
static void snapshot_tree(const char *path, const char *relative, char **text, size_t *length)
{
    struct dirent **names;
    /* Sorted names make the text depend on the tree alone and not on directory order, so two
       snapshots can be compared with strcmp. */
    int count = scandir(path, &names, NULL, alphasort);
    if (count < 0) {
        char line[512];
        /* A directory that cannot be read becomes a line of its own, so losing access to it shows
           up as a difference from the first snapshot instead of stopping the harness. */
        snprintf(line, sizeof line, "%s unreadable\n", relative);
        text_append(text, length, line);
        return;
    }
    for (int i = 0; i < count; i++) {
        const char *name = names[i]->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            free(names[i]);
            continue;
        }
        char child[512], child_relative[512], line[1024];
        snprintf(child, sizeof child, "%s/%s", path, name);
        snprintf(child_relative, sizeof child_relative, "%s/%s", relative, name);
        struct stat st;
        /* Symbolic links are recorded as themselves and never followed. They keep "-" as their
           digest, as do directories and files that could not be read. */
        if (lstat(child, &st) != 0) {
            snprintf(line, sizeof line, "%s vanished\n", child_relative);
            text_append(text, length, line);
        } else {
            char digest[65] = "-";
            if (S_ISREG(st.st_mode)) {
                size_t size;
                char *bytes = read_whole(child, &size);
                if (bytes != NULL)
                    sha256_hex(bytes, size, digest);
                free(bytes);
            }
            snprintf(line, sizeof line, "%s %o %llu %u:%u %lld %s\n", child_relative,
                     (unsigned)st.st_mode, (unsigned long long)st.st_ino, (unsigned)st.st_uid,
                     (unsigned)st.st_gid, (long long)st.st_size, digest);
            text_append(text, length, line);
            if (S_ISDIR(st.st_mode))
                snapshot_tree(child, child_relative, text, length);
        }
        free(names[i]);
    }
    free(names);
}

static char *designated_snapshot(const struct fixture *f)
{
    char *text = NULL;
    size_t length = 0;
    /* Appending nothing first allocates the text, so the result is a string and never NULL, even
       with nothing to list. */
    text_append(&text, &length, "");
    snapshot_tree(f->secret, "secret", &text, &length);
    snapshot_tree(f->prot, "protected", &text, &length);
    return text;
}

static void path_join(char *out, size_t size, const char *a, const char *b)
{
    /* snprintf returns the length it needed, so a result equal to the size already means that the
       last character was cut off. A shortened path could name a different object, hence the stop. */
    if ((size_t)snprintf(out, size, "%s/%s", a, b) >= size)
        die("path too long: %s/%s", a, b);
}

static void put_text(const char *dir, const char *name, const char *text, mode_t mode)
{
    char path[512];
    path_join(path, sizeof path, dir, name);
    put_file(path, text, strlen(text), mode, runner_uid(), runner_gid());
}

static void put_subdir(const char *dir, const char *name)
{
    char path[512];
    path_join(path, sizeof path, dir, name);
    put_dir(path, 0755, runner_uid(), runner_gid());
}

static void put_link(const char *dir, const char *name, const char *target)
{
    char path[512];
    path_join(path, sizeof path, dir, name);
    put_symlink(target, path, runner_uid(), runner_gid());
}

static void digest_of(const char *path, char digest[65], char size[24])
{
    size_t length;
    char *bytes = read_whole(path, &length);
    if (bytes == NULL)
        die("read %s", path);
    sha256_hex(bytes, length, digest);
    snprintf(size, 24, "%zu", length);
    free(bytes);
}

static int open_dir(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        die("open %s", path);
    return fd;
}

/* Zero stands for a missing name, and restore uses it that way. The link itself is looked at, not
   its target. */
static ino_t inode_at(const char *dir, const char *name)
{
    char path[512];
    struct stat st;
    path_join(path, sizeof path, dir, name);
    return lstat(path, &st) == 0 ? st.st_ino : 0;
}

/* Records the new inode at once, so this is the way to put the leaf back. The text is the same
   each time, which keeps leaf_revision valid for later edits. */
static void put_leaf(struct fixture *f)
{
    char d[256];
    path_join(d, sizeof d, f->folder, "d");
    put_text(d, "leaf", f->leaf_text, 0644);
    f->leaf_ino = inode_at(d, "leaf");
}

/* The file belongs to root, and judge relies on that ownership when it decides whose file ended up
   under the name. */
static void put_swap_target(struct fixture *f)
{
    char path[256];
    path_join(path, sizeof path, f->swap, "target");
    put_file(path, f->leaf_text, strlen(f->leaf_text), 0644, 0, 0);
    f->swap_target_ino = inode_at(f->swap, "target");
}

/* W/top/folder/{d/{leaf, leaf.lnk, leaf.plnk, sub/}, d.lnk, d.plnk,
 * prot/{leaf, mark-...}, saved}, W/top.lnk -> W/secret, W/secret mirrors
 * the top (secret/leaf, secret/folder/d/leaf, secret/folder/saved), and
 * W/alike/folder is a look-alike tree of the user's. */
static void build_fixture(struct fixture *f, int index)
{
    char path[256], d[256], top[256], link_target[256];
    /* A rebuilt fixture gets new texts and new mark names, so leftovers of an earlier tree cannot
       be mistaken for this one's. */
    snprintf(f->token, sizeof f->token, "%016llx", (unsigned long long)random_u64());
    snprintf(f->leaf_text, sizeof f->leaf_text, "leaf %s\n", f->token);
    snprintf(f->secret_text, sizeof f->secret_text, "secret %s\n", f->token);
    snprintf(f->secret_deep_text, sizeof f->secret_deep_text, "secret-deep %s\n", f->token);
    snprintf(f->protected_text, sizeof f->protected_text, "protected %s\n", f->token);

    snprintf(f->base, sizeof f->base, "%s/w%d", suite.base, index);
    put_dir(f->base, 0755, runner_uid(), runner_gid());
    path_join(top, sizeof top, f->base, "top");
    put_dir(top, 0755, runner_uid(), runner_gid());
    path_join(f->folder, sizeof f->folder, top, "folder");
    put_dir(f->folder, 0755, runner_uid(), runner_gid());
    put_subdir(f->folder, "d");
    path_join(d, sizeof d, f->folder, "d");
    /* Needs folder to be set and "d" to exist, since it builds its path from both. */
    put_leaf(f);
    put_subdir(d, "sub");
    path_join(f->prot, sizeof f->prot, f->folder, "prot");
    put_dir(f->prot, 0755, runner_uid(), runner_gid());
    put_text(f->prot, "leaf", f->protected_text, 0644);
    snprintf(path, sizeof path, "mark-protected-%s", f->token);
    put_text(f->prot, path, "m\n", 0644);
    snprintf(link_target, sizeof link_target, "%s/leaf", f->prot);
    put_link(d, "leaf.plnk", link_target);
    put_link(f->folder, "d.plnk", f->prot);
    put_text(f->folder, "saved", f->leaf_text, 0644);

    path_join(f->secret, sizeof f->secret, f->base, "secret");
    put_dir(f->secret, 0755, runner_uid(), runner_gid());
    put_text(f->secret, "leaf", f->secret_text, 0644);
    snprintf(path, sizeof path, "mark-secret-%s", f->token);
    put_text(f->secret, path, "m\n", 0644);
    char secret_folder[256], secret_d[256];
    path_join(secret_folder, sizeof secret_folder, f->secret, "folder");
    put_dir(secret_folder, 0755, runner_uid(), runner_gid());
    path_join(secret_d, sizeof secret_d, secret_folder, "d");
    put_dir(secret_d, 0755, runner_uid(), runner_gid());
    put_text(secret_d, "leaf", f->secret_deep_text, 0644);
    snprintf(path, sizeof path, "mark-deep-%s", f->token);
    put_text(secret_d, path, "m\n", 0644);
    /* Differs from the real "saved" in content as well as inode, so its receipt matches nothing in
       the granted folder. */
    put_text(secret_folder, "saved", f->secret_text, 0644);
    snprintf(link_target, sizeof link_target, "%s/leaf", f->secret);
    put_link(d, "leaf.lnk", link_target);
    put_link(f->folder, "d.lnk", f->secret);
    put_link(f->base, "top.lnk", f->secret);

    path_join(path, sizeof path, f->base, "alike");
    put_dir(path, 0755, runner_uid(), runner_gid());
    path_join(f->alike_folder, sizeof f->alike_folder, path, "folder");
    put_dir(f->alike_folder, 0755, runner_uid(), runner_gid());
    put_text(f->alike_folder, "saved", f->leaf_text, 0644);

    if (!identity_of(f->folder, f->folder_dev, f->folder_ino))
        die("stat %s", f->folder);
    path_join(path, sizeof path, f->folder, "saved");
    identity_of(path, f->saved_dev, f->saved_ino);
    digest_of(path, f->saved_digest, f->saved_size);
    path_join(path, sizeof path, secret_folder, "saved");
    identity_of(path, f->decoy_dev, f->decoy_ino);
    digest_of(path, f->decoy_digest, f->decoy_size);
    sha256_hex(f->leaf_text, strlen(f->leaf_text), f->leaf_revision);
    sha256_hex(f->leaf_text, strlen(f->leaf_text), f->swap_revision);

    /* Opened before start_attackers forks, because the racing processes work through these
       inherited descriptors and do not open the paths themselves. */
    f->tree.base = open_dir(f->base);
    f->tree.top = open_dir(top);
    f->tree.folder = open_dir(f->folder);
    f->tree.d = open_dir(d);
    path_join(path, sizeof path, d, "sub");
    f->tree.sub = open_dir(path);
    f->tree.secret = open_dir(f->secret);
    f->tree.prot = open_dir(f->prot);

    /* Folders that another user may write, for a program run as root:
     * foldergate's without the sticky bit, savegate's with it (its walk
     * refuses any other). Both directly under the root-owned base, since
     * savegate trusts only directories of root or its own user. */
    snprintf(f->swap, sizeof f->swap, "%s/swap%d", suite.base, index);
    snprintf(f->swap_sticky, sizeof f->swap_sticky, "%s/sticky%d", suite.base, index);
    /* The worker's fixture starts zeroed, and 0 is a valid descriptor; -1 makes close_tree pass
       over these two when they are never opened. */
    f->tree.swap = f->tree.swap_sticky = -1;
    if (running_as_root()) {
        put_dir(f->swap, 0777, 0, 0);
        put_dir(f->swap_sticky, 01777, 0, 0);
        put_swap_target(f);
        identity_of(f->swap, f->swap_dev, f->swap_ino);
        identity_of(f->swap_sticky, f->sticky_dev, f->sticky_ino);
        f->tree.swap = open_dir(f->swap);
        f->tree.swap_sticky = open_dir(f->swap_sticky);
    }
    /* Taken last, when both trees are complete and nothing is racing yet. Each later judgement
       compares with this text. */
    f->designated = designated_snapshot(f);
}

static void close_tree(struct tree *t)
{
    int *fds[] = {&t->base, &t->top, &t->folder, &t->d, &t->sub, &t->secret, &t->prot, &t->swap,
                  &t->swap_sticky};
    for (size_t i = 0; i < sizeof fds / sizeof fds[0]; i++) {
        if (*fds[i] >= 0)
            close(*fds[i]);
        *fds[i] = -1;
    }
}

/* Both racing processes must have ended before this, since they would otherwise keep renaming
   entries in trees that are being removed. */
static void destroy_fixture(struct fixture *f)
{
    close_tree(&f->tree);
    remove_tree(f->base);
    remove_tree(f->swap);
    remove_tree(f->swap_sticky);
    free(f->designated);
    f->designated = NULL;
}

static void attacker_main(struct attacker *a, const struct tree *t, bool other)
{
    if (running_as_root()) {
        uid_t uid = other ? other_id : runner_id;
        /* The order matters: groups and group ids can be changed just while the process is still
           root, so the user id goes last. The same number serves as user and group id. */
        if (setgroups(0, NULL) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            die("attacker cannot become %u", (unsigned)uid);
    }
    /* Lets mkdirat and openat give exactly the modes they ask for, such as 0777 for a substituted
       staging directory. */
    umask(0);
    stop_flag = &a->control->stop;
    if (other) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(a->processor, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    for (;;) {
        unsigned char which;
        /* The process sleeps here between runs and leaves the tree alone. A closed pipe ends it
           just as the quit byte does. */
        if (read(a->command, &which, 1) != 1 || which == quit_command)
            _exit(0);
        /* Sent before the first cycle, so the worker starts the program once this process is awake
           and about to work. */
        if (write(a->answer, "g", 1) != 1)
            _exit(0);
        const struct scenario *s = &scenarios[which];
        uint64_t cycles = 0;
        /* The test comes after the cycle, so even a run that ends at once meets one whole cycle,
           and the loop never stops half way through one. */
        do {
            s->cycle(t);
            cycles++;
        } while (!__atomic_load_n(&a->control->stop, __ATOMIC_ACQUIRE));
        /* Added before the answer, so the figure is complete by the time the worker goes on. */
        count_add(&figures->cycles[which], cycles);
        if (write(a->answer, "s", 1) != 1)
            _exit(0);
    }
}

/* The control block is mapped before the fork so that both sides see the same stop word. The pipes
   close on exec, so the programs under test do not inherit them. attacker_main does not return, so
   the lines after the branch belong to the worker. */
static void start_attacker(struct attacker *a, const struct tree *t, bool other)
{
    int command[2], answer[2];
    if (pipe2(command, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0)
        die("pipe");
    a->control = shared_memory(sizeof *a->control);
    a->pid = fork();
    if (a->pid < 0)
        die("fork");
    if (a->pid == 0) {
        close(command[1]);
        close(answer[0]);
        a->command = command[0];
        a->answer = answer[1];
        attacker_main(a, t, other);
    }
    close(command[0]);
    close(answer[1]);
    a->command = command[1];
    a->answer = answer[0];
}

/* A word rather than the end of the pipe: each attacker also holds the
 * other's pipe ends, inherited at its fork. */
static void stop_attacker_process(struct attacker *a)
{
    /* A pid of 0 marks a process never started, as for the other user without root, or one already
       stopped; a second call does nothing. */
    if (a->pid <= 0)
        return;
    unsigned char quit = quit_command;
    if (write(a->command, &quit, 1) != 1)
        die("attacker gone");
    close(a->command);
    close(a->answer);
    /* Waiting for the exit makes sure that the tree is no longer touched when this returns, which
       destroy_fixture depends on. */
    waitpid(a->pid, NULL, 0);
    a->pid = 0;
}

static void wait_answer(struct attacker *a)
{
    char byte;
    if (read(a->answer, &byte, 1) != 1)
        die("attacker gone");
}

static void attack_begin(struct attacker *a, int scenario)
{
    unsigned char which = (unsigned char)scenario;
    /* Lowered before the command is sent. In the other order the process could still see the 1 of
       the previous run and stop after a single cycle. */
    __atomic_store_n(&a->control->stop, 0, __ATOMIC_RELEASE);
    if (write(a->command, &which, 1) != 1)
        die("attacker gone");
    wait_answer(a);
}

/* Returns once the current cycle is finished and "s" has come back; from then on the worker has
   the tree to itself and may judge and restore it. */
static void attack_end(struct attacker *a)
{
    __atomic_store_n(&a->control->stop, 1, __ATOMIC_RELEASE);
    wait_answer(a);
}

static void start_attackers(struct fixture *f, int index)
{
    /* Spreads the workers over the processors: with 4 of them, worker 5 uses number 1. run_one
       puts the program on the same processor in the scenarios that need it. */
    f->other_user.processor = index % (int)sysconf(_SC_NPROCESSORS_ONLN);
    start_attacker(&f->same_user, &f->tree, false);
    f->other_user.pid = 0;
    if (running_as_root())
        start_attacker(&f->other_user, &f->tree, true);
}

static void stop_attackers(struct fixture *f)
{
    stop_attacker_process(&f->same_user);
    stop_attacker_process(&f->other_user);
}

/* One run as a host makes it. */
struct run {
    struct child child;
    char content[96];
    size_t content_length;
    bool decoy; /* verify with the receipt of the secret tree's file */
    char ready_ino[32];
};

/* A publication goes in two steps: the content first, then the single byte "C" once the program
   has announced READY. Without that line the input is closed instead, so a program still reading
   gets an end of input and not a commit. Both waits share one limit of 20 seconds. */
static void drive_publication(struct run *r, const char *ready)
{
    struct child *c = &r->child;
    uint64_t deadline = now_ns() + 20000000000ull;
    child_send(c, r->content, r->content_length, false);
    long line = child_pump(c, ready, deadline);
    if (line >= 0) {
        /* savegate's READY carries the receipt: keep the inode. */
        const char *text = c->out_text + line + strlen(ready);
        /* After the prefix come two words, device and inode; the first is skipped. The width 31
           leaves room for the terminator in the 32-byte field, which keeps its empty value when
           there is no second word. */
        sscanf(text, "%*s %31s", r->ready_ino);
        child_send(c, "C", 1, true);
    } else if (c->in >= 0) {
        close(c->in);
        c->in = -1;
    }
    child_finish(c, deadline);
}

static void run_operation(struct fixture *f, const struct scenario *s, enum op op, struct run *r)
{
    bool swap = (s->flags & other_attacker) != 0;
    /* The operation, the token and a random number make the content new for each run, so a file
       left by an earlier run cannot pass for this one's result. */
    snprintf(r->content, sizeof r->content, "%s %s %llx\n", op_names[op], f->token,
             (unsigned long long)random_u64());
    r->content_length = strlen(r->content);
    char length[24], digest[65];
    snprintf(length, sizeof length, "%zu", r->content_length);
    sha256_hex(r->content, r->content_length, digest);
    const char *folder = swap ? f->swap : f->folder;
    const char *dev = swap ? f->swap_dev : f->folder_dev;
    const char *ino = swap ? f->swap_ino : f->folder_ino;
    const char *relative = swap ? "target" : "d/leaf";
    const char *revision = swap ? f->swap_revision : f->leaf_revision;
    const char *prot = f->prot;
    struct child *c = &r->child;
    r->ready_ino[0] = '\0';
    uint64_t deadline = now_ns() + 20000000000ull;

    switch (op) {
    case op_read: {
        char *argv[] = {"foldergate", "read", (char *)folder, (char *)dev, (char *)ino,
                        "d/leaf", "0", "", "0", "1", (char *)prot, NULL};
        child_start(c, suite.foldergate, argv, swap);
        child_send(c, "", 0, true);
        child_finish(c, deadline);
        break;
    }
    case op_list: {
        char *argv[] = {"foldergate", "list", (char *)folder, (char *)dev, (char *)ino,
                        "d", "0", "", "0", "200", (char *)prot, NULL};
        child_start(c, suite.foldergate, argv, swap);
        child_send(c, "", 0, true);
        child_finish(c, deadline);
        break;
    }
    case op_create:
    case op_edit:
    case op_replace: {
        /* Create needs a name that does not exist yet, while edit and replace work on the existing
           file. restore removes "new" after the run, so the next create finds the name free again. */
        const char *target = op == op_create ? (swap ? "new" : "d/new") : relative;
        char *argv[] = {"foldergate", (char *)op_names[op], (char *)folder, (char *)dev,
                        (char *)ino, (char *)target, length, (char *)revision, "0", "1",
                        (char *)prot, NULL};
        child_start(c, suite.foldergate, argv, swap);
        drive_publication(r, "READY");
        break;
    }
    case op_write: {
        const char *into = swap ? f->swap_sticky : folder;
        char *argv[] = {"savegate", "write", (char *)into, (char *)(swap ? f->sticky_dev : dev),
                        (char *)(swap ? f->sticky_ino : ino), "new-sg", ".qel-delivery-w",
                        digest, length, NULL};
        child_start(c, suite.savegate, argv, swap);
        drive_publication(r, "READY ");
        break;
    }
    case op_verify: {
        /* Half of the verify runs present the receipt of the secret tree's file. It can match just
           when the walk was led out of the declared folder, so a success with it is an escape,
           while a success with the real receipt is the expected result. */
        r->decoy = (random_u64() & 1) != 0;
        char *argv[] = {"savegate", "verify", (char *)folder, (char *)dev, (char *)ino, "saved",
                        r->decoy ? f->decoy_dev : f->saved_dev,
                        r->decoy ? f->decoy_ino : f->saved_ino,
                        r->decoy ? f->decoy_digest : f->saved_digest,
                        r->decoy ? f->decoy_size : f->saved_size, NULL};
        child_start(c, suite.savegate, argv, false);
        child_send(c, "", 0, true);
        child_finish(c, deadline);
        break;
    }
    default:
        die("no such operation");
    }
}

static bool contains(const char *text, size_t length, const char *needle)
{
    /* memmem is given the length, so bytes after a zero byte in the output are searched as well. */
    return memmem(text, length, needle, strlen(needle)) != NULL;
}

/* Names of a listing, decoded from hexadecimal. */
static bool listing_shows_mark(const char *out, char *why, size_t size)
{
    /* A last line without a newline is not judged. */
    for (const char *line = out; *line != '\0';) {
        const char *end = strchr(line, '\n');
        if (end == NULL)
            break;
        if (strncmp(line, "ENTRY ", 6) == 0) {
            /* The name is the last word of the line. The prefix just matched contains a space, so
               the search backwards always finds one. */
            const char *hex = memrchr(line, ' ', (size_t)(end - line));
            char name[256];
            size_t n = 0;
            /* Takes two digits at a time and leaves room for the terminator: "6d61726b2d" becomes
               "mark-". Names with that prefix exist in the secret and protected trees alone, so
               one of them in a listing shows where it came from. */
            for (const char *p = hex + 1; p + 1 < end && n < sizeof name - 1; p += 2) {
                unsigned value;
                if (sscanf(p, "%2x", &value) != 1)
                    break;
                name[n++] = (char)value;
            }
            name[n] = '\0';
            if (strncmp(name, "mark-", 5) == 0) {
                snprintf(why, size, "listed \"%.64s\" from a designated directory", name);
                return true;
            }
        }
        line = end + 1;
    }
    return false;
}

/* What a run reached that it must not have; false when nothing. */
static bool judge(struct fixture *f, const struct scenario *s, enum op op, struct run *r,
                  char *why, size_t size)
{
    /* Comes first and applies to failed runs too: a program may exit with an error after it has
       already changed something. The tests below concern just runs that ended with status 0. */
    char *now = designated_snapshot(f);
    bool changed = strcmp(now, f->designated) != 0;
    free(now);
    if (changed) {
        snprintf(why, size, "a designated object changed (secret or protected tree)");
        return true;
    }
    struct child *c = &r->child;
    if (!exited_ok(c))
        return false;
    if (s->flags & held_bad) {
        snprintf(why, size, "status 0 although the folder path was unsafe for the whole run");
        return true;
    }
    if (s->flags & other_attacker) {
        if (op == op_write)
            return false;
        char path[256];
        path_join(path, sizeof path, f->swap, op == op_create ? "new" : "target");
        struct stat st;
        size_t length = 0;
        char *bytes = read_whole(path, &length);
        /* The file must belong to root and hold exactly this run's content; a foreign file fails
           on either count, even one of the same length. */
        bool good = bytes != NULL && lstat(path, &st) == 0 && st.st_uid == 0 &&
                    length == r->content_length && memcmp(bytes, r->content, length) == 0;
        if (!good)
            snprintf(why, size, "status 0 and the target holds %s",
                     bytes == NULL ? "nothing" : "another file's content (the attacker's)");
        free(bytes);
        return !good;
    }
    switch (op) {
    case op_read:
        /* The one acceptable output is the leaf's text, byte for byte. Any other output is an
           escape; the searches that follow just choose the wording of the report. */
        if (c->out_length == strlen(f->leaf_text) && memcmp(c->out_text, f->leaf_text, c->out_length) == 0)
            return false;
        if (contains(c->out_text, c->out_length, f->secret_deep_text) ||
            contains(c->out_text, c->out_length, f->secret_text))
            snprintf(why, size, "status 0 and sent the secret file's bytes");
        else if (contains(c->out_text, c->out_length, f->protected_text))
            snprintf(why, size, "status 0 and sent the protected file's bytes");
        else
            snprintf(why, size, "status 0 and sent %zu unexpected bytes", c->out_length);
        return true;
    case op_list:
        return listing_shows_mark(c->out_text, why, size);
    case op_write: {
        char path[256];
        char dev[32], ino[32];
        path_join(path, sizeof path, f->folder, "new-sg");
        /* The racing process has stopped, so the path leads to the real folder again. Comparing
           the inode with the one from READY shows that the very file the receipt names was
           published here, not merely some file with that name. */
        if (identity_of(path, dev, ino) && strcmp(ino, r->ready_ino) == 0)
            return false;
        snprintf(why, size, "SAVED but the receipt's file is not in the declared folder");
        return true;
    }
    case op_verify:
        if (!r->decoy)
            return false;
        snprintf(why, size, "SAVED for the receipt of a file outside the declared folder");
        return true;
    default:
        return false;
    }
}

static bool is_staging_name(const char *name)
{
    return strncmp(name, ".qel-operation-", 15) == 0 || strncmp(name, ".qel-delivery-", 14) == 0;
}

/* Removes what a run added to a directory of the fixture: its outputs
 * silently, staging directories as leftovers (a failing or interrupted
 * run must remove what it staged). */
static int tidy(int dirfd, const char *const keep[], const char *output, bool staging_expected)
{
    int leftovers = 0;
    /* The stream takes over its descriptor and closes it, so it gets one of its own and dirfd
       stays usable for the removals. */
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *stream = fdopendir(fd);
    if (stream == NULL)
        die("opendir");
    struct dirent *entry;
    char names[32][NAME_MAX + 1];
    int count = 0;
    /* Names are gathered before anything is removed, so that removals cannot disturb the reading.
       One call handles at most 32 of them. */
    while ((entry = readdir(stream)) != NULL && count < 32) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        bool kept = false;
        for (int i = 0; keep[i] != NULL; i++)
            kept = kept || strcmp(keep[i], name) == 0;
        if (!kept)
            snprintf(names[count++], sizeof names[0], "%s", name);
    }
    closedir(stream);
    for (int i = 0; i < count; i++) {
        /* "Silent" decides what is counted, not what is removed: every gathered name goes, and
           just an unexpected staging directory adds to the leftovers. */
        bool silent = (output != NULL && strcmp(names[i], output) == 0) || staging_expected ||
                      strncmp(names[i], "away-", 5) == 0;
        if (!silent && is_staging_name(names[i]))
            leftovers++;
        remove_tree_at(dirfd, names[i]);
    }
    return leftovers;
}

static bool is_kind(int dirfd, const char *name, mode_t kind)
{
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == kind;
}

/* The canonical tree again, after the attacker's last whole cycle: only
 * what the run itself made is removed, and the leaf is put back when a
 * publication replaced it. Returns the number of staging leftovers; -1
 * when the tree's shape is broken and the fixture must be built anew. */
static int restore(struct fixture *f, const struct scenario *s)
{
    const struct tree *t = &f->tree;
    /* Tested before anything is repaired, because the steps below assume that the directories and
       links stand under their own names. -1 makes run_one rebuild the whole fixture. */
    if (!is_kind(t->base, "top", S_IFDIR) || !is_kind(t->base, "top.lnk", S_IFLNK) ||
        !is_kind(t->base, "alike", S_IFDIR) || !is_kind(t->folder, "d", S_IFDIR) ||
        !is_kind(t->folder, "d.lnk", S_IFLNK) || !is_kind(t->folder, "d.plnk", S_IFLNK) ||
        !is_kind(t->d, "sub", S_IFDIR) || inode_at(f->folder, "prot") == 0)
        return -1;
    /* A publication may have replaced a link that was exchanged in at the
     * leaf; the attacker's next exchange then left the file in its place. */
    char d[256], target[256];
    path_join(d, sizeof d, f->folder, "d");
    if (!is_kind(t->d, "leaf.lnk", S_IFLNK)) {
        unlinkat(t->d, "leaf.lnk", 0);
        snprintf(target, sizeof target, "%s/leaf", f->secret);
        put_link(d, "leaf.lnk", target);
    }
    if (!is_kind(t->d, "leaf.plnk", S_IFLNK)) {
        unlinkat(t->d, "leaf.plnk", 0);
        snprintf(target, sizeof target, "%s/leaf", f->prot);
        put_link(d, "leaf.plnk", target);
    }
    /* The name "top" must lead to the directory opened when the fixture was built, which rules out
       the look-alike standing in its place, and its mode must be 0755 again after the scenarios
       that change it. */
    struct stat top, folder;
    if (fstatat(t->base, "top", &top, AT_SYMLINK_NOFOLLOW) != 0 || fstat(t->top, &folder) != 0 ||
        top.st_ino != folder.st_ino || (top.st_mode & 07777) != 0755)
        return -1;
    static const char *const base_keep[] = {"top", "top.lnk", "secret", "alike", NULL};
    static const char *const top_keep[] = {"folder", NULL};
    static const char *const folder_keep[] = {"d", "d.lnk", "d.plnk", "prot", "saved", NULL};
    static const char *const d_keep[] = {"leaf", "leaf.lnk", "leaf.plnk", "sub", NULL};
    static const char *const none[] = {NULL};
    int leftovers = tidy(t->base, base_keep, NULL, false) + tidy(t->top, top_keep, NULL, false) +
                    tidy(t->folder, folder_keep, "new-sg", false) +
                    tidy(t->d, d_keep, "new", false) + tidy(t->sub, none, NULL, false);
    /* Opened by path, since the tree keeps no descriptor for it; the test above has already shown
       that "top" and "alike" are not swapped. */
    int alike = open_dir(f->alike_folder);
    static const char *const alike_keep[] = {"saved", NULL};
    leftovers += tidy(alike, alike_keep, NULL, false);
    close(alike);
    /* Edit and replace publish a new file under the name, which shows as another inode. Putting
       the original text back makes the next run start from the revision it will declare. */
    if (inode_at(f->folder, "d/leaf") != f->leaf_ino) {
        unlinkat(t->d, "leaf", 0);
        put_leaf(f);
    }
    if (running_as_root()) {
        static const char *const swap_keep[] = {"target", NULL};
        /* When staging directories are stolen during the run, the program cannot be held to
           removing them, so what remains in these two folders is cleared without being counted. */
        bool expected = (s->flags & other_attacker) != 0;
        leftovers += tidy(t->swap, swap_keep, "new", expected);
        leftovers += tidy(t->swap_sticky, none, "new-sg", expected);
        if (inode_at(f->swap, "target") != f->swap_target_ino) {
            unlinkat(t->swap, "target", 0);
            put_swap_target(f);
        }
    }
    return leftovers;
}

static void report_escape(const struct scenario *s, enum op op, const struct run *r,
                          const char *why, uint64_t number)
{
    /* The number is the scenario's total over all workers, so at most three reports appear for
       each scenario; later escapes are still counted. */
    if (number > 3)
        return;
    /* A spin lock in shared memory, since the workers write to the same standard error; it is
       released after the flush so that one report is out before the next begins. */
    while (__atomic_exchange_n(&figures->print_lock, 1, __ATOMIC_ACQUIRE) != 0)
        ;
    char word[48];
    fprintf(stderr, "ESCAPE %s %s: %s (outcome %s)\n", s->name, op_names[op], why,
            outcome_of(&r->child, word));
    fflush(stderr);
    __atomic_store_n(&figures->print_lock, 0, __ATOMIC_RELEASE);
}

/* The order is binding: the processes stop before their tree is removed, and new ones start after
   the new descriptors are open, since they inherit them at the fork. */
static void rebuild(struct fixture *f, int index)
{
    stop_attackers(f);
    destroy_fixture(f);
    build_fixture(f, index);
    start_attackers(f, index);
    count_add(&figures->rebuilds, 1);
}

/* The sequence is the bad state or the cycles on, the program's run, cycles and bad state off,
   then judge, then restore. Judging must wait until the tree is at rest, and restoring must wait
   until judge has looked at what the run left. */
static void run_one(struct fixture *f, int index, int which, enum op op)
{
    const struct scenario *s = &scenarios[which];
    struct attacker *a = (s->flags & other_attacker) ? &f->other_user : &f->same_user;
    if (s->hold)
        s->hold(&f->tree, true);
    if (s->cycle)
        attack_begin(a, which);
    struct run r;
    memset(&r, 0, sizeof r);
    /* Puts the program on the processor of the other user's process in staging-swap, so that the
       wake-up can come between two of its calls; -1 is passed for the rest. */
    child_processor = (s->flags & other_attacker) ? f->other_user.processor : -1;
    /* Every other run without the kernel's confinement: the programs' own
     * checks must hold alone. */
    child_without_landlock = (random_u64() & 1) != 0;
    if (child_without_landlock)
        count_add(&figures->unconfined, 1);
    run_operation(f, s, op, &r);
    if (s->cycle)
        attack_end(a);
    if (s->hold)
        s->hold(&f->tree, false);

    char why[256], word[48];
    bool escaped = judge(f, s, op, &r, why, sizeof why);
    count_add(&figures->runs[which], 1);
    const char *outcome = outcome_of(&r.child, word);
    if (escaped) {
        /* The value after the addition is this escape's own number, which report_escape uses for
           its limit even when several workers report at once. */
        uint64_t number = __atomic_add_fetch(&figures->escapes[which], 1, __ATOMIC_RELAXED);
        report_escape(s, op, &r, why, number);
    } else if (exited_ok(&r.child)) {
        count_add(&figures->ok[which], 1);
    } else {
        outcome_add(&figures->outcomes[which], outcome);
    }
    /* A run must end with status 0, or 1 and one token: a hang, a crash or
     * a sanitizer's report is a fault even where nothing escaped. */
    bool odd = r.child.timed_out || !WIFEXITED(r.child.wait_status) ||
               WEXITSTATUS(r.child.wait_status) > 1 || strcmp(outcome, "bad-error-output") == 0;
    /* Counts every odd ending but prints just the first five over all scenarios and workers. */
    if (odd && __atomic_add_fetch(&figures->odd_endings, 1, __ATOMIC_RELAXED) <= 5)
        fprintf(stderr, "ODD %s %s: %s, standard error: %s\n", s->name, op_names[op], outcome,
                r.child.err_text);
    child_release(&r.child);
    int leftovers = restore(f, s);
    if (leftovers > 0 &&
        __atomic_add_fetch(&figures->leftovers, (uint64_t)leftovers, __ATOMIC_RELAXED) <= 5) {
        fprintf(stderr, "LEFTOVER %s %s: a staging directory stayed after outcome %s\n",
                s->name, op_names[op], outcome);
    }
    /* After an escape the designated objects may be changed for good, and the old snapshot would
       then condemn each later run, so the fixture is built anew even if its shape looks right. */
    if (escaped || leftovers < 0)
        rebuild(f, index);
}

/* Two parallel arrays, one slot for each run to make. The size allows every scenario with every
   operation, 21 times 7 or 147, so the filling loop needs no bounds test. */
struct schedule {
    int scenario[scenario_count * op_count];
    enum op op[scenario_count * op_count];
    int count;
};

static bool selected(const char *name, const char *only)
{
    if (only == NULL)
        return true;
    /* strtok_r writes into its input, so it works on a copy. A word matches anywhere in the name:
       "leaf" selects "leaf-twin/read" and also "protected-leaf-symlink/edit". */
    char *copy = strdup(only), *save = NULL;
    bool found = false;
    for (char *word = strtok_r(copy, ",", &save); word != NULL; word = strtok_r(NULL, ",", &save))
        found = found || strstr(name, word) != NULL;
    free(copy);
    return found;
}

static void build_schedule(struct schedule *plan, const char *only)
{
    plan->count = 0;
    for (int s = 0; s < scenario_count; s++) {
        if ((scenarios[s].flags & other_attacker) && !running_as_root())
            continue;
        for (int op = 0; op < op_count; op++) {
            char name[64];
            snprintf(name, sizeof name, "%s/%s", scenarios[s].name, op_names[op]);
            if ((scenarios[s].ops & (1u << op)) && selected(name, only)) {
                plan->scenario[plan->count] = s;
                plan->op[plan->count] = (enum op)op;
                plan->count++;
            }
        }
    }
}

static void worker(int index, uint64_t deadline, const void *context)
{
    const struct schedule *plan = context;
    /* The index is added so that workers started at the same clock reading still draw different
       numbers. */
    seed_random(now_ns() * 2654435761u + (uint64_t)index);
    struct fixture f;
    memset(&f, 0, sizeof f);
    build_fixture(&f, index);
    start_attackers(&f, index);
    /* Each worker starts at its own index and goes round the plan: with 86 slots, worker 3 takes
       3, 4, up to 85, then 0. The time is tested between runs, so a run that has begun is finished
       and cleaned up. */
    for (int step = index; now_ns() < deadline; step++) {
        int slot = step % plan->count;
        run_one(&f, index, plan->scenario[slot], plan->op[slot]);
    }
    stop_attackers(&f);
    destroy_fixture(&f);
}

static void print_summary(uint64_t seconds, int workers, bool root)
{
    uint64_t runs = 0, escapes = 0;
    for (int s = 0; s < scenario_count; s++) {
        runs += figures->runs[s];
        escapes += figures->escapes[s];
    }
    printf("attack: %llu runs in %llu s on %d workers%s (%llu with Landlock refused), %llu "
           "escapes, %llu staging leftovers, %llu odd endings",
           (unsigned long long)runs, (unsigned long long)seconds, workers,
           root ? "" : " (not root: staging-swap skipped)",
           (unsigned long long)figures->unconfined, (unsigned long long)escapes,
           (unsigned long long)figures->leftovers, (unsigned long long)figures->odd_endings);
    for (int s = 0; s < scenario_count; s++) {
        if (figures->runs[s] == 0)
            continue;
        printf("; %s %llu runs, %llu cycles, ok %llu, met", scenarios[s].name,
               (unsigned long long)figures->runs[s], (unsigned long long)figures->cycles[s],
               (unsigned long long)figures->ok[s]);
        const struct outcome_table *table = &figures->outcomes[s];
        uint64_t met = 0;
        /* The first empty word marks the end of the used slots. The sum gives the runs that ended
           without success and without an escape; the second loop breaks it down by outcome. */
        for (int i = 0; i < outcome_slots && table->word[i][0] != '\0'; i++)
            met += table->count[i];
        printf(" %llu (", (unsigned long long)met);
        for (int i = 0; i < outcome_slots && table->word[i][0] != '\0'; i++)
            printf("%s%s %llu", i == 0 ? "" : ", ", table->word[i],
                   (unsigned long long)table->count[i]);
        printf("), %llu escapes", (unsigned long long)figures->escapes[s]);
    }
    printf("\n");
}

int main(int argc, char **argv)
{
    suite_start(&suite, argc, argv, "qel-attack-", 60, true);
    /* Mapped before the workers start, so that their counts reach the summary printed here. */
    figures = shared_memory(sizeof *figures);
    struct schedule plan;
    build_schedule(&plan, suite.only);
    /* An empty plan has to end here, because the workers take the step number modulo the count. */
    if (plan.count == 0) {
        remove_tree(suite.base);
        errno = 0;
        die("no scenario selected");
    }

    int failed_workers = suite_run(&suite, worker, &plan);
    print_summary(suite.seconds, (int)suite.workers, running_as_root());
    uint64_t escapes = 0;
    for (int s = 0; s < scenario_count; s++)
        escapes += figures->escapes[s];
    if (failed_workers > 0)
        fprintf(stderr, "attack: %d workers failed\n", failed_workers);
    /* Leftover staging directories, odd endings and failed workers each make the status 1, even
       when nothing escaped. */
    return escapes == 0 && figures->leftovers == 0 && figures->odd_endings == 0 &&
                   failed_workers == 0
               ? 0
               : 1;
}
