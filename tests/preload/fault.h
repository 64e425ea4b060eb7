// Running a program under the fault-injection library (fault.c): the
// environment it reads and its call log.
//
// Link the test with qel_fault_definitions; it defines QEL_FAULT_LIBRARY
// (the built library) and QEL_FAULT_ASAN_RUNTIME (libasan's path in a
// sanitizer build, empty otherwise).
#pragma once

#include "support/fixture.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fault {

// What one run gets; empty fields are left unset.
struct Settings {
    std::string log{};      // QEL_FAULT_LOG
    std::string faults{};   // QEL_FAULT, "<name>:<k>:<what>[,...]"
    std::string redirect{}; // QEL_REDIRECT, "<path>=<absolute path>"
    std::string swap{};     // QEL_SWAP_STAGING, "<uid>:<gid>:<mode>:<fill>"
    bool detail = false;    // QEL_FAULT_DETAIL: what each logged call acts on
    std::string record{};   // QEL_FAULT_RECORD: the calls that took effect (record.h)
};

// The value of LD_PRELOAD for a program run: the library first, so that a
// program's calls are counted the same in both builds (libasan would
// otherwise take stdio calls before the library saw them).
inline std::string preload()
{
    // The dynamic loader must read it.
    static const std::string library = support::program(QEL_FAULT_LIBRARY, 0755);
    const std::string asan = QEL_FAULT_ASAN_RUNTIME;
    return asan.empty() ? library : library + ":" + asan;
}

// Sets the environment of every program started while it lives, and puts
// the test process's own environment back afterwards. Programs inherit the
// test's environment; shell() commands must not run inside its scope.
struct Scope {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    explicit Scope(const Settings &settings)
    {
        set("LD_PRELOAD", preload());
        if (!std::string(QEL_FAULT_ASAN_RUNTIME).empty()) {
            const char *options = std::getenv("ASAN_OPTIONS");
            std::string value = options ? std::string(options) + ":" : std::string();
            set("ASAN_OPTIONS", value + "verify_asan_link_order=0");
        }
        set("QEL_FAULT_LOG", settings.log);
        set("QEL_FAULT", settings.faults);
        set("QEL_REDIRECT", settings.redirect);
        set("QEL_SWAP_STAGING", settings.swap);
        set("QEL_FAULT_DETAIL", settings.detail ? "1" : "");
        set("QEL_FAULT_RECORD", settings.record);
    }
    ~Scope()
    {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

    void set(const std::string &name, const std::string &value)
    {
        const char *old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
};

// One intercepted call: its name, its ordinal among calls of that name and,
// in a detailed log, what it acts on (fault.c says how that reads).
struct Call {
    std::string name;
    unsigned long ordinal = 0;
    std::string detail{};
    bool operator==(const Call &) const = default;
};

// The calls a log records, in order; empty when there is no log.
inline std::vector<Call> read_log(const std::string &path)
{
    std::vector<Call> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Call call;
        if (!(words >> call.name >> call.ordinal))
            continue;
        std::getline(words >> std::ws, call.detail);
        calls.push_back(call);
    }
    return calls;
}

} // namespace fault
