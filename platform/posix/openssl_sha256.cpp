// SHA-256 through libcrypto's EVP interface.
#include <openssl/evp.h>

#include <new>

#include "platform/sha256.h"

namespace platform {

namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Throws when either allocation or initialisation fails, so a State always starts with a context
// ready for Update.
Context NewContext() {
    Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return context;
}

}  // namespace

struct Sha256::State {
    Context context = NewContext();
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
// A moved-from object has no state left and must be assigned to before it is used again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const unsigned char> bytes) {
    EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size());
}

void Sha256::Update(std::string_view bytes) {
    EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::Peek() const {
    // Finalising ends a context, so a copy is finalised and the running hash can still take more
    // bytes.
    const Context copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->context.get()) != 1) {
        throw std::bad_alloc();
    }
    Sha256Digest digest{};
    EVP_DigestFinal_ex(copy.get(), digest.data(), nullptr);
    return digest;
}

Sha256Digest Sha256::Finish() {
    Sha256Digest digest{};
    EVP_DigestFinal_ex(state_->context.get(), digest.data(), nullptr);
    // Starts a new hash on the same context, so the next Update begins a fresh message.
    EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr);
    return digest;
}

}  // namespace platform
