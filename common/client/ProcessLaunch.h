#pragma once
// Starting a program detached from the caller: its own session, no terminal,
// standard streams on /dev/null, no descriptors inherited, and no zombie left
// behind (double fork), so it lives on after its starter ends.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace launch {

struct Detached {
    std::string program;                // absolute path; no search on PATH
    std::vector<std::string> args;      // after argv[0]
    // The whole environment of the new process ("NAME=value" each);
    // nothing means the caller's own environment.
    std::optional<std::vector<std::string>> environment;
    std::string workingFolder = "/";
    // Where the program's standard output and error go (appended, created 0600);
    // empty: /dev/null. What a program says before it has a log of its own, or
    // when it crashes, then survives.
    std::string outputFile;
};

// Returns 0 once the program is running (exec succeeded), otherwise the errno
// of the step that failed (fork, setsid or exec); pid gets the program's id.
int startDetached(const Detached& what, pid_t* pid = nullptr);

}  // namespace launch
