// A host saving one delivery through the client library, for the bench
// rows, without the content's digest: from a descriptor on FILE (the
// library streams it once and sends the digest after it), from standard
// input as a pipe of FILE's size, or read whole into memory first (the
// string call).
//
//   library_write fd|pipe|string SAVEGATE FOLDER DEV INO NAME FILE
#include <qel/client.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int failed(const char *what, const qel::Error &error)
{
    std::fprintf(stderr, "%s: %s\n", what, qel::describe(error).c_str());
    return 1;
}

// The whole file of `size` bytes in memory, as a host that has only the
// string call holds it.
bool slurp(int fd, off_t size, std::string &content)
{
    content.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < content.size();) {
        const ssize_t n = read(fd, content.data() + at, content.size() - at);
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: library_write fd|pipe|string SAVEGATE FOLDER DEV INO NAME FILE\n");
        return 2;
    }
    const std::string mode = argv[1];
    qel::savegate::Gate gate;
    gate.folder = {argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10)};
    gate.options.savegate = argv[2];
    const int fd = open(argv[7], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0) {
        std::perror(argv[7]);
        return 1;
    }
    std::string content;
    if (mode == "string" && !slurp(fd, st.st_size, content)) {
        std::perror(argv[7]);
        return 1;
    }
    const int source = mode == "pipe" ? STDIN_FILENO : fd;
    auto pending = mode == "string"
                       ? qel::savegate::stage_write(gate, argv[6], content)
                       : qel::savegate::stage_write(gate, argv[6], source,
                                                    static_cast<std::uint64_t>(st.st_size));
    if (!pending)
        return failed("write", pending.error());
    if (auto done = qel::savegate::commit(*pending); !done)
        return failed("commit", done.error());
    return 0;
}
