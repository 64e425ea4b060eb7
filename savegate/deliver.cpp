// The write mode: delivered content staged in a private directory beside
// its new name, read back and checked against the host's digest, sealed,
// announced, and published by an exclusive rename once the host confirms.
//
// From the moment the staging directory exists until publication, the
// process-wide state lets cleanup remove what was staged, from fail and
// from the signal handler alike: every failure and every handled signal
// leaves the folder as it was.
#include "savegate.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t quarantine_size = 96;
constexpr char quarantine_attribute[] = "com.apple.quarantine";
constexpr char commit_byte = 'C';

// Nothing inherited from the folder may grant anyone else access.
void empty_access_list(int fd)
{
    platform::acl_t list = platform::acl_init(0);
    if (list == nullptr)
        fail(tokens::staging_failed);
    int result = platform::acl_set_fd_np(fd, list, platform::ACL_TYPE_EXTENDED);
    platform::acl_free(list);
    if (result != 0)
        fail(tokens::staging_failed);
}

// The line is the host's only way to learn the numbers, so it must reach
// the host before the run goes on.
void announce(const char *keyword, const struct stat &record)
{
    std::printf("%s %llu %llu\n", keyword,
                static_cast<unsigned long long>(platform::device_number(record.st_dev)),
                static_cast<unsigned long long>(record.st_ino));
    std::fflush(stdout);
}

void write_fully(int fd, const char *data, std::size_t length)
{
    for (std::size_t done = 0; done < length;) {
        errno = 0;
        ssize_t written = write(fd, data + done, length - done);
        if (written <= 0)
            fail(errno == ENOSPC ? tokens::disk_full : tokens::write_failed);
        done += static_cast<std::size_t>(written);
    }
}

// Never reads past the declared size: the byte after the content is the
// commit byte.
void take_content(int payload, unsigned long long size)
{
    static std::array<char, chunk_size> buffer;
    for (unsigned long long taken = 0; taken < size;) {
        unsigned long long missing = size - taken;
        std::size_t wanted = missing < chunk_size ? static_cast<std::size_t>(missing) : chunk_size;
        ssize_t got = read(STDIN_FILENO, buffer.data(), wanted);
        if (got <= 0)
            fail(tokens::size_mismatch);
        write_fully(payload, buffer.data(), static_cast<std::size_t>(got));
        taken += static_cast<unsigned long long>(got);
    }
}

bool lowercase_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The digest that follows the content: exactly 64 lowercase hexadecimal
// digits and a newline, read to its last byte and no further, so the byte
// after it is still the commit byte. Input that ends within it ends early,
// as content that ends early does; anything else there is not the
// content's digest.
void take_trailing_digest(char *text)
{
    std::array<char, digest_length + 1> trailer;
    for (std::size_t taken = 0; taken < trailer.size();) {
        ssize_t got = read(STDIN_FILENO, trailer.data() + taken, trailer.size() - taken);
        if (got <= 0)
            fail(tokens::size_mismatch);
        taken += static_cast<std::size_t>(got);
    }
    if (trailer[digest_length] != '\n')
        fail(tokens::hash_mismatch);
    for (std::size_t i = 0; i < digest_length; i++)
        if (!lowercase_hex(trailer[i]))
            fail(tokens::hash_mismatch);
    std::memcpy(text, trailer.data(), digest_length);
    text[digest_length] = '\0';
}

void quarantine(int payload)
{
    std::array<char, quarantine_size> value;
    int length = std::snprintf(value.data(), value.size(), "0081;%lx;qel;",
                               static_cast<unsigned long>(std::time(nullptr)));
    if (length < 0 || static_cast<std::size_t>(length) >= value.size())
        fail(tokens::quarantine_failed);
    if (platform::fsetxattr(payload, quarantine_attribute, value.data(),
                            static_cast<std::size_t>(length), 0, 0) != 0)
        fail(tokens::quarantine_failed);
}

// A directory that is gone can receive no payload: a sweep took the
// empty staging directory before the payload was made.
const char *creation_failure(int error)
{
    if (error == ENOSPC)
        return tokens::disk_full;
    return error == ENOENT ? tokens::staging_failed : tokens::write_failed;
}

void await_commit()
{
    char byte;
    if (read(STDIN_FILENO, &byte, 1) != 1 || byte != commit_byte)
        fail(tokens::cancelled);
}

} // namespace

void digest_file(int fd, unsigned long long size, const char *expected)
{
    static std::array<unsigned char, chunk_size> buffer;
    platform::CC_SHA256_CTX context;
    platform::CC_SHA256_Init(&context);
    unsigned long long total = 0;
    ssize_t got;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
        total += static_cast<unsigned long long>(got);
        // A file that grows without end is never read to its end.
        if (total > size)
            fail(tokens::size_mismatch);
        platform::CC_SHA256_Update(&context, buffer.data(), static_cast<platform::CC_LONG>(got));
    }
    if (got < 0 || total != size)
        fail(tokens::size_mismatch);
    std::array<unsigned char, platform::CC_SHA256_DIGEST_LENGTH> digest;
    platform::CC_SHA256_Final(digest.data(), &context);
    static constexpr char hex[] = "0123456789abcdef";
    std::array<char, digest_length + 1> text;
    for (std::size_t i = 0; i < digest.size(); i++) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0xf];
    }
    text[digest_length] = '\0';
    // Byte for byte: a digest in capitals is not this digest.
    if (std::strcmp(text.data(), expected) != 0)
        fail(tokens::hash_mismatch);
}

void write_delivery(char **argv, unsigned long long size, const char *expected)
{
    const char *name = argv[5];
    const char *staging = argv[6];
    if (!valid_temporary(staging))
        fail(tokens::invalid_temporary);

    // The handled signals wait from just before mkdirat until the handlers
    // are in place: one that comes meanwhile ends the run through cleanup,
    // which removes the directory, and before mkdirat one still ends it by
    // its default action.
    sigset_t mask;
    if (platform::block_signals(&mask) != 0)
        fail(tokens::staging_failed);
    // An entry that already has the name is not this run's: name_staging
    // gives cleanup the name only once mkdirat has made the directory, so
    // such an entry is never removed.
    if (mkdirat(root_fd, staging, 0700) != 0)
        fail(tokens::staging_failed);
    name_staging(staging);
    staging_fd = platform::openat(root_fd, staging, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (staging_fd < 0)
        fail(tokens::staging_failed);
    // From here on no file but those in the staging directory can be
    // removed; the directory itself still can, from the folder, and the
    // payload can still move up into the folder.
    if (platform::confine_beneath(staging_fd, platform::CONFINE_REMOVE_FILES, root_fd) < 0)
        fail(tokens::staging_failed);
    empty_access_list(staging_fd);
    install_handlers();
    if (platform::restore_signals(&mask) != 0)
        fail(tokens::staging_failed);

    // Only a directory that is ours alone may hold the payload; the mode
    // is tested, never repaired, so a umask that takes owner bits fails here.
    struct stat staged;
    if (platform::fstat(staging_fd, &staged) != 0 || staged.st_uid != geteuid() ||
        (staged.st_mode & 0777) != 0700)
        fail(tokens::staging_failed);
    staging_owned = 1;
    announce("STAGING", staged);

    int payload = platform::openat(staging_fd, payload_name,
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (payload < 0)
        fail(creation_failure(errno));
    if (platform::hold_staging(payload) != 0)
        fail(tokens::staging_failed);
    empty_access_list(payload);
    take_content(payload, size);
    std::array<char, digest_length + 1> trailing;
    if (expected == nullptr) {
        take_trailing_digest(trailing.data());
        expected = trailing.data();
    }

    // The digest is taken over what the disk gives back, not over the
    // stream: what is announced is what will be published.
    if (lseek(payload, 0, SEEK_SET) != 0)
        fail(tokens::write_failed);
    digest_file(payload, size, expected);
    quarantine(payload);
    if (fsync(payload) != 0)
        fail(tokens::write_failed);
    struct stat receipt;
    if (platform::fstat(payload, &receipt) != 0)
        fail(tokens::write_failed);
    announce("READY", receipt);

    await_commit();

    // Walk again from "/": while the host decided, the folder may have been
    // moved, replaced or made unsafe. The rename still goes into root_fd,
    // the folder that was checked at the start and has just been found
    // again at its path. O_PATH: nothing outside the folder need be
    // readable for that.
    int again = walk_trusted(argv[2], walk_open::path_only);
    struct stat found;
    if (platform::fstat(again, &found) != 0 || !matches_argument_numbers(found, argv[3], argv[4]))
        fail(tokens::folder_changed);
    close(again);

    // From here on the write ends as it would without a signal, with
    // "SAVED" or its token: a status of 128 plus a signal must always mean
    // that nothing was published. A signal still pending at the exit goes
    // with the process; with SIGPIPE held, a lost "SAVED" is a failed
    // write. Exclusive: a file that took the name meanwhile is never
    // replaced.
    if (platform::hold_signals() != 0)
        fail(tokens::publish_failed);
    if (platform::renameatx_np(staging_fd, payload_name, root_fd, name, platform::RENAME_EXCL) != 0)
        fail(errno == EEXIST ? tokens::filename_exists : tokens::publish_failed);
    cleanup();
    forget_staging();

    // The file is published from here on; a failure leaves it in place.
    if (fsync(root_fd) != 0)
        fail(tokens::sync_failed);
    close(payload);
    close(root_fd);
}
