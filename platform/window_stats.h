#pragma once
// What a window did, for the benchmarks: kept only when the environment
// variable QUORVIN_WINDOW_STATS names a file, to which each window adds one
// line when it goes away. Off, it costs one test of a null pointer. Internal
// to platform/.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class WindowStats {
public:
    using Clock = std::chrono::steady_clock;

    // Null unless the environment asks for statistics.
    static std::unique_ptr<WindowStats> CreateIfWanted();

    explicit WindowStats(const char* file) : file_(file) {}

    // Called with the queues' lock held.
    void OnQueued(std::size_t waiting);
    void OnPosted();
    void OnPaint();
    // A posted message's handler took `took`: all that time the window
    // answered nothing, neither input nor paint.
    void OnHandled(Clock::duration took);
    // Called with the queues' lock held.
    void Report() const;

private:
    const char* file_;
    std::size_t max_waiting_ = 0;
    std::uint64_t posts_ = 0;
    std::uint64_t paints_ = 0;
    std::uint64_t paints_before_first_post_ = 0;
    std::uint64_t paints_until_last_post_ = 0;
    Clock::time_point first_post_;
    Clock::time_point last_post_;
    Clock::time_point last_paint_;
    Clock::duration longest_gap_{};
    Clock::duration longest_handler_{};
};

}  // namespace platform
