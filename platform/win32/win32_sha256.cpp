// SHA-256 through CNG (bcrypt.dll), which every Windows since Vista has.
#include "platform/win32/win32.h"
// After <windows.h>, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "platform/sha256.h"

namespace platform {

namespace {

// The algorithm's provider, opened once for the process; null when it cannot be.
BCRYPT_ALG_HANDLE Algorithm() {
    // The initialiser of a static local runs once even when threads race for it. A failure is kept
    // too: later calls get null without another try.
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        return BCRYPT_SUCCESS(
                   ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
                   ? handle
                   : nullptr;
    }();
    return algorithm;
}

struct HashDestroyer {
    void operator()(void* hash) const { ::BCryptDestroyHash(hash); }
};
using Hash = std::unique_ptr<void, HashDestroyer>;

// Starts an empty hash. A missing provider and a failed creation both end in bad_alloc, so a
// returned Hash is never null.
Hash NewHash() {
    BCRYPT_HASH_HANDLE handle = nullptr;
    // With no buffer given for the hash object, CNG allocates it and frees it in
    // BCryptDestroyHash.
    if (Algorithm() == nullptr ||
        !BCRYPT_SUCCESS(::BCryptCreateHash(Algorithm(), &handle, nullptr, 0, nullptr, 0, 0))) {
        throw std::bad_alloc();
    }
    return Hash(handle);
}

// Ends the hash behind the handle, which takes no more data afterwards. Peek therefore passes a
// duplicate, and Finish replaces the handle.
Sha256Digest FinishHash(void* hash) {
    Sha256Digest digest{};
    ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
}

}  // namespace

struct Sha256::State {
    Hash hash = NewHash();
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// The destructor and moves are defaulted here, where State is a complete type that can be deleted.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const unsigned char> bytes) {
    // The call takes at most 4 GiB at once.
    while (!bytes.empty()) {
        // Pieces of at most 1 GiB fit the ULONG length: 2.5 GiB goes in as 1, 1 and 0.5.
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
        ::BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(bytes.data()),
                         static_cast<ULONG>(n), 0);
        bytes = bytes.subspan(n);
    }
}

void Sha256::Update(std::string_view bytes) {
    Update({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// Gives the digest of the bytes so far by finishing a duplicate; the running hash is unchanged and
// can take more.
Sha256Digest Sha256::Peek() const {
    BCRYPT_HASH_HANDLE copy = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptDuplicateHash(state_->hash.get(), &copy, nullptr, 0, 0))) {
        throw std::bad_alloc();
    }
    const Hash held(copy);
    return FinishHash(held.get());
}

Sha256Digest Sha256::Finish() {
    const Sha256Digest digest = FinishHash(state_->hash.get());
    // A finished hash cannot be reused, so a fresh one makes the object ready for the next
    // message.
    state_->hash = NewHash();
    return digest;
}

}  // namespace platform
