/*
 * Lists and starts processes, and reads or changes this process's own environment and memory
 * figures. Listing goes through /proc, while starting goes through a short-lived child that
 * reports back over a pipe. Environment names and values are converted between wide text and bytes
 * on the way.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/encoding.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

std::vector<ProcessInfo> ListProcesses(std::size_t limit) {
    std::vector<std::uint32_t> ids;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const unsigned long id = std::strtoul(entry->d_name, &end, 10);
            // Keeps the entries that are numbers throughout; "self" or "meminfo" stop the parse
            // early.
            if (*end == '\0' && id > 0) {
                ids.push_back(static_cast<std::uint32_t>(id));
            }
        }
        ::closedir(proc);
    }
    std::sort(ids.begin(), ids.end());
    // The lowest ids win. The cut comes before the links are read, so fewer than `limit` may be
    // returned.
    if (ids.size() > limit) {
        ids.resize(limit);
    }
    std::vector<ProcessInfo> processes;
    for (const std::uint32_t id : ids) {
        const std::string link = "/proc/" + std::to_string(id) + "/exe";
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
        // The link cannot be read for kernel threads, for processes that have ended, or without
        // permission; these are left out.
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) {
            continue;
        }
        processes.push_back({id, Widen(std::string_view(buffer, static_cast<std::size_t>(n)))});
    }
    return processes;
}

bool StartProgram(const std::wstring& path) {
    // Narrowed before the fork, because allocating memory in the child is not async-signal-safe.
    const std::string program = Narrow(path);
    // The program is started from an intermediate child that exits at once:
    // the program is then adopted by init, and this process is left with no
    // child to reap later.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return false;
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        // Keep nothing but the standard descriptors and the status pipe,
        // which closes itself when the program starts.
        const auto keep = static_cast<unsigned>(status_pipe[1]);
        // With the pipe at 5, this closes 3 to 4 and the next call 6 upward. At 3 there is nothing
        // below to close, and the range 3 to 2 would be invalid.
        if (keep > 3) {
            ::close_range(3, keep - 1, 0);
        }
        ::close_range(keep + 1, ~0U, 0);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        // A blocked mask and ignored signals would outlive the exec, so the program gets an empty
        // mask and default actions.
        sigset_t none;
        ::sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        ::sigfillset(&defaults);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t game = 0;
        const int error =
            ::posix_spawn(&game, program.c_str(), nullptr, &attributes, argv, environ);
        const char result = error == 0 ? 1 : 0;
        (void)::write(status_pipe[1], &result, 1);
        ::_exit(0);
    }
    ::close(status_pipe[1]);
    // Stays 0 if the child dies before writing: the read then meets the end of the pipe, which
    // this process can see only because it closed its own write end.
    char result = 0;
    ssize_t n;
    do {
        n = ::read(status_pipe[0], &result, 1);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    int status = 0;
    // Reaps the intermediate child, which would otherwise remain a zombie.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return n == 1 && result == 1;
}

bool SetEnvironmentValue(const std::wstring& name, const std::wstring& value) {
    return ::setenv(Narrow(name).c_str(), Narrow(value).c_str(), 1) == 0;
}

std::optional<std::wstring> TakeEnvironmentValue(const std::wstring& name) {
    const std::string narrow = Narrow(name);
    const char* value = std::getenv(narrow.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied before unsetenv, which may invalidate the pointer from getenv.
    std::wstring taken = Widen(value);
    ::unsetenv(narrow.c_str());
    return taken;
}

std::uint64_t PeakMemoryBytes() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    // Linux counts in kibibytes.
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

bool IsTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

}  // namespace platform
