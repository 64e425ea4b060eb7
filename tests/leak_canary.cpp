// Loses memory on purpose, after becoming what the programs become: not
// dumpable, and confined to the folder it is given. A sanitizer build must
// report the loss when the canary exits; the tests that start it fail when
// it goes unreported, since then no run of the real programs is checked
// for leaks either.
//
//   leak_canary WORD FOLDER [ignored...]   prints "OK" and exits 0
#include "platform.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Held in a global and then cleared, so that neither the compiler nor a
// stale copy on the stack keeps the block reachable.
void *volatile held;

[[gnu::noinline]] void lose_memory()
{
    held = std::malloc(4242);
    held = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (prctl(PR_SET_DUMPABLE, 0) != 0 || argc < 3)
        return 2;
    const int folder = open(argv[2], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0 || platform::confine(folder, platform::CONFINE_LIST | platform::CONFINE_READ) < 0)
        return 2;
    lose_memory();
    // Flushed now: a reported leak ends the process before stdio would.
    std::puts("OK");
    std::fflush(stdout);
    return 0;
}
