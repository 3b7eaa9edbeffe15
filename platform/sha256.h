#pragma once
// SHA-256 of bytes that arrive piece by piece, such as a download or a file
// being decoded. It comes from the system's cryptography (libcrypto on Linux,
// CNG on Windows), which uses the processor's SHA instructions where it has
// them: the launcher hashes every byte that it installs or checks.
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace platform {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

class Sha256 {
public:
    // Throws std::bad_alloc when the system cannot make a hash.
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(std::span<const unsigned char> bytes);
    void Update(std::string_view bytes);
    // The digest of everything given so far, which may go on.
    Sha256Digest Peek() const;
    // The digest of everything given since the start; then starts anew.
    Sha256Digest Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
