#include "patch/FileReading.h"

#include <string_view>

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

}  // namespace

std::optional<platform::FileStamp> ReadFile(
    const std::wstring& path, std::vector<char>& buffer, const std::atomic<bool>& stop,
    const std::function<void(const char*, std::size_t)>& take) {
    const std::optional<platform::FileStamp> before = platform::StampOf(path);
    const auto file = before ? platform::File::Open(path, platform::File::Mode::Read) : nullptr;
    if (!file) {
        return std::nullopt;
    }
    buffer.resize(kReadChunk);
    for (std::uint64_t at = 0;;) {
        if (stop.load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        const std::int64_t n = file->ReadAt(buffer.data(), buffer.size(), at);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        take(buffer.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    if (platform::StampOf(path) != before) {
        return std::nullopt;
    }
    return before;
}

std::optional<Hashed> HashFile(const std::wstring& path, std::vector<char>& buffer,
                               const std::atomic<bool>& stop,
                               const std::function<void(std::uint64_t)>& onRead) {
    Sha256 sha256;
    const std::optional<platform::FileStamp> stamp =
        ReadFile(path, buffer, stop, [&](const char* data, std::size_t size) {
            sha256.Update(std::string_view(data, size));
            onRead(size);
        });
    if (!stamp) {
        return std::nullopt;
    }
    return Hashed{*stamp, sha256.Finish()};
}

ReadCounter::ReadCounter(const OnRead& onRead, std::uint64_t total)
    : m_onRead(onRead), m_nTotal(total) {
    if (m_onRead && total > 0) {
        m_onRead(0, total);
    }
}

void ReadCounter::operator()(std::uint64_t bytes) {
    if (m_onRead) {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_nRead += bytes;
        m_onRead(m_nRead, m_nTotal);
    }
}
