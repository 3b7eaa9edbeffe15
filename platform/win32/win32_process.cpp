/*
 * Lists and starts processes, passes values through the environment, and reports on the process
 * itself. The environment functions change this process's own block, which StartProgram hands on
 * to the new program.
 */
#include "platform/win32/win32.h"

#include <io.h>
#include <psapi.h>

#include <algorithm>

#include "platform/process.h"

namespace platform {

// Gives the processes that can be opened and named, in ascending order of id. At most `limit` ids
// are fetched; when more processes run, the rest are left out without an error.
std::vector<ProcessInfo> ListProcesses(std::size_t limit) {
    std::vector<DWORD> ids(limit);
    DWORD filled = 0;
    if (!::EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &filled)) {
        return {};
    }
    // `filled` counts bytes: 40 bytes are 10 ids.
    ids.resize(filled / sizeof(DWORD));
    std::sort(ids.begin(), ids.end());
    std::vector<ProcessInfo> processes;
    for (const DWORD id : ids) {
        const win32::UniqueHandle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        // Some processes refuse even limited access, and one may have ended since the listing;
        // they are skipped, so one failure does not spoil the list.
        if (!process) {
            continue;
        }
        std::wstring path(32768, L'\0');
        // Going in, the buffer's size in characters; coming out, the path's length without the
        // terminator.
        DWORD size = static_cast<DWORD>(path.size());
        if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
            continue;
        }
        path.resize(size);
        processes.push_back({id, std::move(path)});
    }
    return processes;
}

bool StartProgram(const std::wstring& path) {
    // Quoted, so that spaces belong to the path.
    std::wstring command = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // CreateProcessW may write to the command line, hence the mutable string. The path is also
    // given by itself, so the program is not searched for or guessed from the command line.
    if (!::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                          nullptr, nullptr, &startup, &started)) {
        return false;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return true;
}

bool SetEnvironmentValue(const std::wstring& name, const std::wstring& value) {
    return ::SetEnvironmentVariableW(name.c_str(), value.c_str()) != 0;
}

// Reads a variable and then removes it, so a second call finds nothing and programs started later
// do not inherit it.
std::optional<std::wstring> TakeEnvironmentValue(const std::wstring& name) {
    // With no buffer the call returns the size including the terminator, and later the length
    // without it: "abc" gives 4, then 3. An empty variable gives 1, then 0, and so comes back as
    // empty text, not as nullopt.
    const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), size);
    // The value grew between the two calls and no longer fits; it is left in place.
    if (length >= size) {
        return std::nullopt;
    }
    value.resize(length);
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
    return value;
}

std::uint64_t PeakMemoryBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
        return 0;
    }
    return counters.PeakWorkingSetSize;
}

bool IsTerminal(std::FILE* stream) {
    // A console answers GetConsoleMode; a pipe, a file or NUL does not.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

}  // namespace platform
