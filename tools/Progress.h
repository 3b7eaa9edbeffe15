#pragma once
// The progress of a release on a terminal: one line, drawn again in place.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace pack {

class Progress {
public:
    // Counts `files` files of `bytes` bytes in all; draws on `stream` only
    // when `shown`.
    Progress(std::FILE* stream, bool shown, std::uint64_t files, std::uint64_t bytes);

    // Any thread: bytes of the files read.
    void AddBytes(std::uint64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
    // The thread that draws: a file is in its package.
    void AddFile() { ++files_; }
    // Draws the line again, unless it was drawn a moment ago.
    void Draw();
    // Draws the line a last time and ends it.
    void End();

private:
    void DrawNow();

    std::FILE* stream_;
    bool shown_;
    std::uint64_t total_files_;
    std::uint64_t total_bytes_;
    std::uint64_t files_ = 0;
    std::atomic<std::uint64_t> bytes_{0};
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_;
    std::size_t width_ = 0;  // of the line drawn last
};

}  // namespace pack
