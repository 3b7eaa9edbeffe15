#pragma once
// How long a download, and the unpacking that rides on it, may wait: these
// limits hang together, so they sit together.
#include <chrono>

#include "net/MinimumRate.h"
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
// at the syncs that make its files durable.
inline constexpr std::chrono::milliseconds kStagedFlushInterval{300};

// The minimum rate rides out many waits for the decoding.
static_assert(kMinimumRate.period >= 100 * kLongestDecodeWait);
