/*
 * Measures how a window keeps up while posts stream in. The queue gives its length after each
 * push, the loop each message, handler time and paint, and Report writes the sums and maxima.
 */
#include "platform/window_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform {

std::unique_ptr<WindowStats> WindowStats::CreateIfWanted() {
    // Read once for the process, so a later change has no effect.
    static const char* const file = std::getenv("QUORVIN_WINDOW_STATS");
    return file ? std::make_unique<WindowStats>(file) : nullptr;
}

void WindowStats::OnQueued(std::size_t waiting) {
    max_waiting_ = std::max(max_waiting_, waiting);
}

void WindowStats::OnPosted() {
    const auto now = Clock::now();
    if (posts_++ == 0) {
        first_post_ = now;
        paints_before_first_post_ = paints_;
    }
    last_post_ = now;
    // With 3 paints before the first post and 10 by the last, Report prints 7.
    paints_until_last_post_ = paints_;
    // Idle time before the first post does not count: paint at 40 ms, first post at 100, now 130
    // gives 30.
    longest_gap_ = std::max(longest_gap_, now - std::max(first_post_, last_paint_));
}

void WindowStats::OnPaint() {
    ++paints_;
    last_paint_ = Clock::now();
}

void WindowStats::OnHandled(Clock::duration took) {
    longest_handler_ = std::max(longest_handler_, took);
}

void WindowStats::Report() const {
    std::FILE* out = std::fopen(file_, "a");
    if (out == nullptr) {
        return;
    }
    using Ms = std::chrono::duration<double, std::milli>;
    std::fprintf(
        out,
        "posts=%llu paints=%llu span_ms=%.1f longest_gap_ms=%.1f max_waiting=%zu "
        "longest_handler_ms=%.1f\n",
        static_cast<unsigned long long>(posts_),
        static_cast<unsigned long long>(paints_until_last_post_ - paints_before_first_post_),
        Ms(last_post_ - first_post_).count(), Ms(longest_gap_).count(), max_waiting_,
        Ms(longest_handler_).count());
    std::fclose(out);
}

}  // namespace platform
