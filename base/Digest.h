#pragma once
// Digests as the launcher and the publisher's tool write and read them: the
// SHA-256 of some bytes with their size, in lowercase hex, and the decimal
// numbers beside them in manifests and records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha256.h"

using platform::kSha256Size;
using Sha256Digest = platform::Sha256Digest;
using Sha256 = platform::Sha256;

// The SHA-256 and size of a file, or of part of one.
struct FileDigest {
    Sha256Digest sha256{};
    std::uint64_t size = 0;

    bool operator==(const FileDigest&) const = default;
};

// 64 lowercase hex digits.
std::string HexOf(const Sha256Digest& digest);
// A digest from 64 lowercase hex digits and nothing else.
std::optional<Sha256Digest> ParseHexDigest(std::string_view text);

// A decimal number from 0 to 2^64-1, digits only.
std::optional<std::uint64_t> ParseDecimal(std::string_view text);
