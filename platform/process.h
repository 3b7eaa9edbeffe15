#pragma once
// Running processes and starting programs.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessInfo {
    std::uint32_t id = 0;
    std::wstring executable;  // full path of the process's program file
};

// Running processes in ascending id order, at most `limit` of them; processes
// whose program path cannot be read are left out.
std::vector<ProcessInfo> ListProcesses(std::size_t limit = 1024);

// Starts a program with no arguments in a new session, with this process's
// environment and working folder, inheriting no descriptor but the standard
// ones. Does not wait for it and leaves no zombie behind.
bool StartProgram(const std::wstring& path);

// This process's environment, which the programs it starts inherit. Take
// removes the variable and returns its value, nothing when it was not set.
bool SetEnvironmentValue(const std::wstring& name, const std::wstring& value);
std::optional<std::wstring> TakeEnvironmentValue(const std::wstring& name);

// The most memory this process has held at once (its peak resident size), in
// bytes; 0 when the system does not tell.
std::uint64_t PeakMemoryBytes();

// Whether `stream` (stderr, say) goes to a terminal or console, where a line
// that redraws itself is read by someone.
bool IsTerminal(std::FILE* stream);

}  // namespace platform
