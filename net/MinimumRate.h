#pragma once
// The least a download's answer must bring, and the watch that holds each
// answer to it.
#include <chrono>
#include <cstdint>

// A body that brings fewer bytes than this in any period fails as a stalled
// one does: a server that sends a byte now and then never trips the silence
// limit. 1 KiB/s is far below any line a game is downloaded over, and a
// minute rides out a passing congestion.
struct MinimumRate {
    std::uint64_t bytes;
    std::chrono::milliseconds period;
};
inline constexpr MinimumRate kMinimumRate{60 * 1024, std::chrono::seconds(60)};

// Holds one answer's body to a minimum rate, period by period from the
// answer's start.
class RateWatch {
public:
    explicit RateWatch(MinimumRate rate) : m_rate(rate) {}

    // The answer came: the first period begins.
    void Begin() {
        m_periodStart = std::chrono::steady_clock::now();
        m_nPeriodBytes = 0;
    }
    // `bytes` more of the body came; false once a whole period has brought
    // fewer than the rate asks.
    bool Keeps(std::uint64_t bytes) {
        m_nPeriodBytes += bytes;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_periodStart < m_rate.period) {
            return true;
        }
        const bool kept = m_nPeriodBytes >= m_rate.bytes;
        m_periodStart = now;
        m_nPeriodBytes = 0;
        return kept;
    }
    MinimumRate Rate() const { return m_rate; }

private:
    const MinimumRate m_rate;
    std::chrono::steady_clock::time_point m_periodStart = std::chrono::steady_clock::now();
    std::uint64_t m_nPeriodBytes = 0;
};
