#pragma once
// Reading installed files to know what they hold, on every core: each is read
// from end to end, and what it held counts only when its size and time did
// not change while it was read.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Digest.h"
#include "platform/filesystem.h"

// The look at each of many files is cut into jobs of this many.
inline constexpr std::size_t kLooksPerJob = 256;

// Hands each piece of the file at `path` to `take` and returns its stamp
// while it was read; none when it cannot be read, or changed meanwhile.
std::optional<platform::FileStamp> ReadFile(
    const std::wstring& path, std::vector<char>& buffer, const std::atomic<bool>& stop,
    const std::function<void(const char*, std::size_t)>& take);

// The SHA-256 of the file at `path`, and its stamp while it was read.
struct Hashed {
    platform::FileStamp stamp;
    Sha256Digest sha256{};
};
std::optional<Hashed> HashFile(const std::wstring& path, std::vector<char>& buffer,
                               const std::atomic<bool>& stop,
                               const std::function<void(std::uint64_t)>& onRead);

// Adds up the bytes read on every thread and passes the sum on, one call at
// a time.
class ReadCounter {
public:
    using OnRead = std::function<void(std::uint64_t read, std::uint64_t total)>;
    ReadCounter(const OnRead& onRead, std::uint64_t total);
    void operator()(std::uint64_t bytes);

private:
    const OnRead& m_onRead;
    const std::uint64_t m_nTotal;
    std::mutex m_lock;
    std::uint64_t m_nRead = 0;
};
