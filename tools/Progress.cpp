/*
 * Draws a progress line that overwrites itself through a carriage return. Worker threads add bytes
 * to an atomic counter, while the drawing thread alone touches the file count, the time of the
 * last drawing and the line's width. Draw is limited by kRedrawEvery; End is not, so the last line
 * shows the final counts.
 */
#include "tools/Progress.h"

#include <cinttypes>
#include <string>

namespace pack {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr double kMiB = 1024.0 * 1024.0;

std::string Printed(const char* format, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

}  // namespace

Progress::Progress(std::FILE* stream, bool shown, std::uint64_t files, std::uint64_t bytes)
    : stream_(stream),
      shown_(shown),
      total_files_(files),
      total_bytes_(bytes),
      start_(std::chrono::steady_clock::now()),
      drawn_(start_) {}

void Progress::Draw() {
    if (shown_ && std::chrono::steady_clock::now() - drawn_ >= kRedrawEvery) {
        DrawNow();
    }
}

void Progress::End() {
    if (shown_) {
        DrawNow();
        std::fputc('\n', stream_);
        std::fflush(stream_);
    }
}

void Progress::DrawNow() {
    const auto now = std::chrono::steady_clock::now();
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    // The average since the start, not the current speed. With 250 MiB to go at 2 MiB/s, 125
    // seconds are left, shown as 2:05; without any bytes yet, no estimate is printed.
    const double rate = seconds > 0 ? bytes / seconds : 0;
    std::string line = Printed("%" PRIu64 "/%" PRIu64 " files, %.1f/%.1f MiB", files_, total_files_,
                               bytes / kMiB, total_bytes_ / kMiB);
    if (rate > 0) {
        // A file that grew since it was listed may take the count past the total.
        const std::uint64_t rest = total_bytes_ > bytes ? total_bytes_ - bytes : 0;
        const auto left = static_cast<std::uint64_t>(rest / rate + 0.5);
        line += Printed(", %.1f MiB/s, %" PRIu64 ":%02" PRIu64 " left", rate / kMiB, left / 60,
                        left % 60);
    }
    // Blanks cover what a longer line before left.
    const std::size_t width = line.size();
    // After a line of 60 characters, one of 52 gets 8 blanks.
    line.append(width_ > width ? width_ - width : 0, ' ');
    width_ = width;
    std::fprintf(stream_, "\r%s", line.c_str());
    std::fflush(stream_);
}

}  // namespace pack
