#pragma once
// Certificates of release keys, and the chain of roots: what the root keys
// sign, offline, for the launchers to check.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manifest/Certificates.h"
#include "tools/Signing.h"

namespace pack {

// The root that the build's launchers carry (QUORVIN_ROOT_PUBKEY); none when
// the build has none.
std::optional<RootKeys> BuiltInRoots();

// The root certificates of the chain file at `path`, which rotate-root
// writes; a file that is not there holds none. None with the reason in
// *error when the file holds anything but root certificates.
std::optional<std::vector<RootCertificate>> ReadRootChain(const std::filesystem::path& path,
                                                          std::string* error);

// The certificate lines of a file that certify wrote, as they go into a
// manifest; none with the reason in *error.
std::optional<std::string> ReadCertificateFile(const std::filesystem::path& path,
                                               std::string* error);

// The root whose keys must sign now: the newest of the chain walked from
// the build's root. None, with the reason in *error, when the chain does not
// walk; the root of the chain's last certificate, unchecked, when the build
// has no root, and none without error when there is nothing to go by.
std::optional<RootKeys> CurrentRoot(const std::vector<RootCertificate>& chain, std::string* error);

struct CertificateRequest {
    std::vector<const SigningKey*> roots;
    Ed25519PublicKey release{};
    std::uint64_t version = 0;
    std::chrono::sys_seconds expires{};
    std::vector<RootCertificate> chain;
};

// The lines of the chain, then those of the release key's certificate
// signed by each root key. None, with the reason in *error, when the keys do
// not reach the threshold of the current root, so that launchers would
// refuse it.
std::optional<std::string> MakeCertificate(const CertificateRequest& request, std::string* error);

struct RotationRequest {
    std::vector<const SigningKey*> current;  // keys of the root in use
    std::vector<const SigningKey*> next;     // keys of the root that follows it
    std::size_t threshold = 1;               // how many of `next` must sign from then on
    std::vector<RootCertificate> chain;
};

// The certificate of the root after the chain's newest (or after the
// build's root), signed by every key given. None, with the reason in *error,
// when launchers would not walk to it.
std::optional<RootCertificate> RotateRoot(const RotationRequest& request, std::string* error);

}  // namespace pack
