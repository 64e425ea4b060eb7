// The fuzz harness: one input, decoded into an argument vector and a
// standard input, run through a program's own main in a forked child, as
// an unprivileged user, inside a throwaway fixture tree; then judged.
//
// Input layout (every byte may be mutated):
//   byte 0   low 4 bits: which folder path (one of a fixed set, all inside
//            the tree); 0x10, 0x20, 0x40: standard input, output, error
//            closed; 0x80: standard output a pipe nobody reads (closed)
//   byte 1   low 2 bits: the umask (022, 077, 0777, 0)
//   byte 2   n, the number of argument fields (mod 24)
//   then n NUL-terminated fields (missing ones are empty), then the rest
//   of the input is standard input.
// The fields become argv[1], then argv[3] onwards: argv[2], the folder, is
// never taken from the input. In every field "@d" stands for the tree's
// device number, "@i" for the chosen folder's inode, "@r" and "@s" for the
// inodes of the saved file and the left-over staging directory, "@p" for
// the chosen folder's absolute path, so that inputs survive the fresh
// numbers of every tree.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

// How one run went, as the judge sees it.
struct Run {
    std::vector<std::string> argv; // as passed, substitutions made
    std::string input;             // standard input as sent
    bool exited = false;
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
    bool out_closed = false;
    bool out_broken = false;
    bool err_closed = false;
    std::string folder;            // the folder's place in the tree
};

// The one place a run may change, relative to the tree.
struct Change {
    enum Kind { none, publish, removal } kind = none;
    std::string path;
    std::string content; // what a publication must hold
    std::string quarantine_prefix;
};

struct Seed {
    unsigned char control;
    unsigned char umask_choice;
    std::vector<std::string> fields;
    std::string input;
};

struct Target {
    const char *name;
    int (*entry)(int, char **);
    // Every token the program may print on standard error.
    std::vector<std::string> tokens;
    // Whether a reader of standard output that is gone may end a run of
    // this argument vector with 141.
    bool (*handles_sigpipe)(const std::vector<std::string> &argv);
    Change (*allowed)(const Run &run);
    std::vector<Seed> (*seeds)();
};

extern const Target target;

// Contents of fixture files that seeds need the digests of.
inline constexpr char notes_text[] = "first line\nsecond line\n";
inline constexpr char acl_text[] = "listed\n";
inline constexpr char setuid_text[] = "#!/bin/sh\n";
inline constexpr char saved_text[] = "quarterly report\n";

// strtoull in base 10, as the programs read their numbers.
unsigned long long number(const std::string &text);
// The leading count bytes of the input, as the programs take them.
std::string prefix(const std::string &input, unsigned long long count);
std::string sha256_hex(const std::string &data);

} // namespace fuzz
