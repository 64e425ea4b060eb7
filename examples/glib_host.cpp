// A GUI-style host in miniature: it saves a large file with savegate from
// a GLib main loop that never blocks. The library's calls run as Tasks: a
// GSource on each Task's descriptor steps it, and a 1 ms timer on the
// same loop measures how long the loop was ever kept from running it. At
// the end it prints the whole save's time (from the first call to the
// commit's end) next to the longest gap, and the process's peak resident
// size.
//
//   qel-glib-host [--cancel] FOLDER FILE
//
// --cancel stops the save halfway through the content: nothing is saved
// and nothing is left in the folder.
#include <qel/client.h>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>

namespace {

namespace sg = qel::savegate;

struct Host {
    GMainLoop *loop = nullptr;
    sg::Gate gate;
    int content = -1;
    std::uint64_t size = 0;
    bool cancel = false;
    std::stop_source stop;
    qel::Task<sg::Pending> write;
    std::optional<sg::Pending> pending;
    qel::Task<void> commit;
    std::uint64_t percent = 0;
    gint64 last_tick = 0;
    gint64 longest_gap = 0;
    gint64 started = 0;
    gint64 ended = 0;
    int status = 1;
    bool finished = false;
};

void quit(Host &host)
{
    host.ended = g_get_monotonic_time();
    host.finished = true;
    g_main_loop_quit(host.loop);
}

// The loop's heartbeat: a gap between two ticks is time the loop spent
// elsewhere, in a step or anything else it ran.
gboolean tick(gpointer data)
{
    Host &host = *static_cast<Host *>(data);
    const gint64 now = g_get_monotonic_time();
    if (host.last_tick != 0 && now - host.last_tick > host.longest_gap)
        host.longest_gap = now - host.last_tick;
    host.last_tick = now;
    return G_SOURCE_CONTINUE;
}

void fail(Host &host, const char *what, const qel::Error &error)
{
    std::fprintf(stderr, "%s: %s\n", what, qel::describe(error).c_str());
    if (what[0] == 'w' && error.kind == qel::Kind::stopped && host.cancel) {
        std::printf("cancelled halfway; the program removed what it staged\n");
        host.status = 0;
    }
    quit(host);
}

// A Task's descriptor is readable whenever a step is due, from the moment
// the Task exists: the loop steps it when it is. It is -1 only when the
// kernel had no descriptor to give, and the Task is then done already.
void watch(Host &host, int fd, GUnixFDSourceFunc step)
{
    if (fd < 0)
        step(fd, G_IO_IN, &host);
    else
        g_unix_fd_add(fd, G_IO_IN, step, &host);
}

gboolean step_commit(gint, GIOCondition, gpointer data)
{
    Host &host = *static_cast<Host *>(data);
    if (!host.commit.step())
        return G_SOURCE_CONTINUE;
    if (auto done = host.commit.result(); !done) {
        fail(host, "commit", done.error());
        return G_SOURCE_REMOVE;
    }
    const qel::savegate::Receipt &receipt = host.pending->receipt();
    std::printf("saved %s: %llu bytes, inode %llu\n", receipt.name.c_str(),
                static_cast<unsigned long long>(receipt.size),
                static_cast<unsigned long long>(receipt.inode));
    host.status = 0;
    quit(host);
    return G_SOURCE_REMOVE;
}

gboolean step_write(gint, GIOCondition, gpointer data)
{
    Host &host = *static_cast<Host *>(data);
    if (!host.write.step())
        return G_SOURCE_CONTINUE;
    auto staged = host.write.result();
    if (!staged) {
        fail(host, "write", staged.error());
        return G_SOURCE_REMOVE;
    }
    // A real host would ask the user here; this one commits at once.
    host.pending.emplace(std::move(*staged));
    host.commit = sg::stepped::commit(*host.pending);
    watch(host, host.commit.fd(), step_commit);
    return G_SOURCE_REMOVE;
}

void progress(Host &host, std::uint64_t done, std::uint64_t total)
{
    const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
    if (percent / 25 != host.percent / 25)
        std::printf("sent %llu%%\n", static_cast<unsigned long long>(percent));
    host.percent = percent;
    if (host.cancel && done * 2 >= total)
        host.stop.request_stop();
}

} // namespace

int main(int argc, char **argv)
{
    Host host;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--cancel") == 0) {
        host.cancel = true;
        first = 2;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: qel-glib-host [--cancel] FOLDER FILE\n");
        return 2;
    }
    auto folder = qel::grant_folder(argv[first]);
    if (!folder) {
        std::fprintf(stderr, "grant: %s\n", qel::describe(folder.error()).c_str());
        return 1;
    }
    host.gate.folder = *folder;
    host.content = open(argv[first + 1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (host.content < 0 || fstat(host.content, &st) < 0) {
        std::perror(argv[first + 1]);
        return 1;
    }
    host.size = static_cast<std::uint64_t>(st.st_size);
    const char *slash = std::strrchr(argv[first + 1], '/');
    const std::string name = slash ? slash + 1 : argv[first + 1];

    host.loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(1, tick, &host);
    // No digest at hand: the library hashes the content as it sends it, a
    // piece per step, and sends the digest after it.
    host.started = g_get_monotonic_time();
    host.write = sg::stepped::stage_write(
        host.gate, name, host.content, host.size, std::nullopt,
        {[&host](std::uint64_t done, std::uint64_t total) { progress(host, done, total); },
         host.stop.get_token()});
    watch(host, host.write.fd(), step_write);
    if (!host.finished)
        g_main_loop_run(host.loop);
    g_main_loop_unref(host.loop);
    close(host.content);

    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("whole save: %.1f ms, longest main-loop gap: %.1f ms\n",
                static_cast<double>(host.ended - host.started) / 1000.0,
                static_cast<double>(host.longest_gap) / 1000.0);
    std::printf("peak resident size: %ld KiB\n", usage.ru_maxrss);
    return host.status;
}
