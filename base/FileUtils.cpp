/*
 * Builds and tests paths around the running program's folder, and copies, compares, creates and
 * deletes files through the platform layer. Both the joining of a name to that folder and the test
 * for lying below it start from GetModuleDirectory. The sweeps share one cutoff, taken once while
 * the program's statics are initialized.
 */
#include "base/FileUtils.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/filesystem.h"
#include "platform/module.h"
#include "platform/process.h"

namespace {

// 100-nanosecond units since 1601-01-01 UTC, the platform's file times.
std::int64_t FileTimeNow() {
    // 134774 days of 86400 seconds, in units of 100 nanoseconds.
    constexpr std::int64_t kFrom1601To1970 = 116444736000000000LL;
    const auto since1970 =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
            std::chrono::system_clock::now().time_since_epoch());
    return kFrom1601To1970 + since1970.count();
}

// Temporary files older than this run are no longer written by anyone.
const std::int64_t g_runStarted = FileTimeNow();

// The levels of a path with "." dropped and each ".." taking away the level
// before it; none when a ".." would climb above the path's start.
std::optional<std::vector<std::wstring_view>> ResolvedLevels(std::wstring_view path) {
    // These views point into the caller's path, which must outlive them.
    std::vector<std::wstring_view> levels;
    for (std::size_t start = 0; start <= path.size();) {
        // The last level has no separator after it, so npos becomes the path's size; `start` then
        // passes that size and the loop ends.
        const std::size_t end = std::min(path.find(platform::kPathSeparator, start), path.size());
        const std::wstring_view level = path.substr(start, end - start);
        if (level == L"..") {
            // Ignoring a surplus ".." would make "..", "..", "b" look like plain "b", so the whole
            // path is refused.
            if (levels.empty()) {
                return std::nullopt;
            }
            levels.pop_back();
        } else if (!level.empty() && level != L".") {
            levels.push_back(level);
        }
        start = end + 1;
    }
    return levels;
}

}  // namespace

std::wstring GetModuleDirectory() {
    const std::wstring path = platform::ModulePath();
    const auto separator = path.rfind(platform::kPathSeparator);
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

std::wstring MakeModulePath(const std::wstring& name) {
    std::wstring path = GetModuleDirectory();
    // A name that holds a backslash has to bring its own leading one: "a.txt" gets a separator
    // here, "\data\a.txt" does not.
    if (name.empty() || name.find(L'\\') == std::wstring::npos) {
        path.push_back(platform::kPathSeparator);
    }
    return path + platform::ToSystemPath(name);
}

bool IsBelowModuleDirectory(const std::wstring& path) {
    const std::wstring folder = GetModuleDirectory();
    const auto inner = ResolvedLevels(path);
    const auto outer = ResolvedLevels(folder);
    // Whole levels are compared, so a sibling "Game2" does not pass for something in "Game". The
    // strict size test leaves out the folder itself and keeps std::equal inside `inner`.
    return inner && outer && inner->size() > outer->size() &&
           std::equal(outer->begin(), outer->end(), inner->begin());
}

bool TryDeleteFile(const std::wstring& path) {
    return platform::DeleteFile(path);
}

void SweepStaleTemporaryFiles(const std::wstring& folder) {
    platform::RemoveStaleTemporaryFiles(folder, g_runStarted);
}

void SweepStaleTemporaryFilesBelow(const std::wstring& folder, const std::atomic<bool>& stop) {
    platform::RemoveStaleTemporaryFilesBelow(folder, g_runStarted, stop);
}

bool TryCopyFile(const std::wstring& from, const std::wstring& to) {
    return platform::CopyFileReplacing(from, to);
}

bool HoldSameBytes(const std::wstring& a, const std::wstring& b) {
    const auto first = platform::File::Open(a, platform::File::Mode::Read);
    const auto second = platform::File::Open(b, platform::File::Mode::Read);
    const std::optional<std::uint64_t> size = first ? first->Size() : std::nullopt;
    // A second size that cannot be read is an empty optional, which differs from the first and so
    // counts as not the same.
    if (!size || !second || second->Size() != size) {
        return false;
    }
    constexpr std::size_t kPiece = 64 * 1024;
    std::vector<char> left(kPiece);
    std::vector<char> right(kPiece);
    for (std::uint64_t offset = 0; offset < *size;) {
        const std::int64_t n = first->ReadAt(left.data(), kPiece, offset);
        // The second read asks for just as many bytes as the first gave, so a short first read
        // does no harm. A failure or an early end gives false, which also keeps the loop from
        // standing still.
        if (n <= 0 || second->ReadAt(right.data(), static_cast<std::size_t>(n), offset) != n ||
            !std::equal(left.begin(), left.begin() + n, right.begin())) {
            return false;
        }
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Climbs by recursion to the nearest folder that exists, then creates on the way back: with only
// "a" there, "a\b\c" makes "b", then "c".
void CreateFolderTree(const std::wstring& path) {
    if (platform::IsDirectory(path)) {
        return;
    }
    const auto separator = path.rfind(platform::kPathSeparator);
    // The topmost part has no parent left to create.
    if (separator != std::wstring::npos && separator > 0) {
        const std::wstring parent = path.substr(0, separator);
        if (!platform::IsDirectory(parent)) {
            CreateFolderTree(parent);
        }
    }
    platform::CreateDirectory(path);
}

std::uint32_t FindRunningProcess(const std::wstring& name) {
    std::wstring lowered = name;
    for (wchar_t& c : lowered) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    for (const platform::ProcessInfo& process : platform::ListProcesses()) {
        // Only the name sought is lowered, not the process's path: "Game.exe" finds "Game.exe" and
        // "game.exe", but not "GAME.EXE". An empty name matches the first process listed.
        if (process.executable.find(name) != std::wstring::npos ||
            process.executable.find(lowered) != std::wstring::npos) {
            return process.id;
        }
    }
    return 0;
}
