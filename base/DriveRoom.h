#pragma once
// The room the program leaves free on every drive it writes to.
#include <cstdint>
#include <optional>
#include <string>

// The room, in MiB, that the program needs on a drive, and never takes from
// one: it installs only where more is free, and stops a download or a patch
// that would leave less.
inline constexpr std::uint64_t kRequiredFreeMiB = 100;

// Why the drive of `folder` cannot take `bytes` more and still keep that
// room; none when it can, or when its free space cannot be read (which is
// held against nothing).
std::optional<std::string> NoRoomFor(const std::wstring& folder, std::uint64_t bytes);
