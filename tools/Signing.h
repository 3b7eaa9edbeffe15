#pragma once
// The publisher's signing key, and signed manifests.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "manifest/ManifestSignature.h"

namespace pack {

// What a key signs: a release key signs manifests, a root key certifies
// release keys and the roots that follow it. Their files say which they are,
// so that neither is taken for the other.
enum class KeyKind { Release, Root };

// An Ed25519 key pair held in memory; the secret half is wiped when the object
// goes away.
class SigningKey {
public:
    // A new key from the system's random source; none if the cryptography
    // library cannot start.
    static std::optional<SigningKey> Generate(KeyKind kind = KeyKind::Release);
    // The key written by FileContent; none for anything else.
    static std::optional<SigningKey> FromFileContent(const std::string& content);

    SigningKey(SigningKey&&) = default;
    SigningKey& operator=(SigningKey&&) = default;
    ~SigningKey();

    const Ed25519PublicKey& publicKey() const { return public_; }
    KeyKind kind() const { return kind_; }
    Ed25519Signature Sign(std::string_view message) const;

    // A first line that names the kind, then the base64 of the 32-byte seed
    // that the key pair is made from.
    std::string FileContent() const;

private:
    SigningKey() = default;
    static std::optional<SigningKey> FromSeed(const unsigned char* seed, KeyKind kind);

    std::array<unsigned char, 64> secret_{};  // the seed, then the public key
    Ed25519PublicKey public_{};
    KeyKind kind_ = KeyKind::Release;
};

// Makes a new key and writes it to `path`, readable and writable by its owner
// alone. Refuses a path where anything exists. Only the finished file ever
// appears; on failure nothing is left. None with the reason in *error.
std::optional<SigningKey> WriteNewSigningKey(const std::filesystem::path& path, std::string* error,
                                             KeyKind kind = KeyKind::Release);

// The key that keygen wrote to `path`, of either kind; none with the reason
// in *error, which never quotes the file.
std::optional<SigningKey> ReadAnyKey(const std::filesystem::path& path, std::string* error);
// The same, refusing a key of another kind than `kind`.
std::optional<SigningKey> ReadSigningKey(const std::filesystem::path& path, std::string* error,
                                         KeyKind kind = KeyKind::Release);

// What a signature line holds besides the signature, and the certificate
// lines (CertificateText, RootText) that go into the manifest before it.
struct SignatureTerms {
    const SigningKey* key = nullptr;
    std::uint64_t serial = 0;
    std::chrono::sys_seconds expires{};
    std::string certificate;
};

// The serial of a release signed at `time`: the UTC time as YYYYMMDDHHMMSS.
std::uint64_t SerialOfTime(std::chrono::sys_seconds time);

// The plain manifest `plain` signed: any signature line it has is taken out,
// with the empty lines after it, and a new one goes at the end. With a
// certificate in the terms, the certificate lines of `plain` give way to
// those, which must certify the key. None, with the reason in *error, when
// its SHA256 or SIGNATURE lines are malformed or a line follows its signature
// line.
std::optional<std::string> SignManifest(const std::string& plain, const SignatureTerms& terms,
                                        std::string* error);

// The SHA-256 and size of a file.
std::optional<FileDigest> DigestOfFile(const std::filesystem::path& path, std::string* error);

}  // namespace pack
