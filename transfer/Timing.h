#pragma once
// How long a download, and the unpacking that rides on it, may wait: these
// limits hang together, so they sit together.
#include <chrono>
#include <cstdint>

#include "platform/http.h"

// While the download waits for the decoding, it reads nothing, which the HTTP
// client counts as silence (platform::kHttpSilenceLimit). So an entry waits no
// longer than this for the decoding to take it on: past that the decoding is
// far behind, and the rest of the package is stored for the extractor rather
// than holding up the download. (Within an entry the download waits as long
// as the decoding goes on: the package's file does not hold the entry's data.)
inline constexpr std::chrono::milliseconds kLongestDecodeWait{500};
static_assert(kLongestDecodeWait * 2 <= platform::kHttpSilenceLimit);

// How often the storage device is told to keep what the unpacking staged so
// far: each time it has some hundred megabytes to store, not all of a package
// at the sync after it.
inline constexpr std::chrono::milliseconds kStagedFlushInterval{300};

// A body that brings fewer bytes than this in any period fails as a stalled
// one does: a server that sends a byte now and then never trips the silence
// limit. 1 KiB/s is far below any line a game is downloaded over, and a
// minute rides out a passing congestion, and many waits for the decoding.
struct MinimumRate {
    std::uint64_t bytes;
    std::chrono::milliseconds period;
};
inline constexpr MinimumRate kMinimumRate{60 * 1024, std::chrono::seconds(60)};
static_assert(kMinimumRate.period >= 100 * kLongestDecodeWait);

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
