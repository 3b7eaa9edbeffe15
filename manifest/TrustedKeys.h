#pragma once
// What a launcher built with root keys trusts: the newest root it has walked
// to from the one it was built with, and the highest version of release
// certificate it has seen, whose keys of lower versions it refuses from then
// on. It learns them from texts that carry certificate lines (what it kept
// in the game folder, the installed manifest) and from each manifest it
// accepts. Whatever it learns is checked from the built-in root first: a text
// that was changed can make it forget, never trust a key it would not.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest/Certificates.h"

class TrustedKeys {
public:
    explicit TrustedKeys(RootKeys builtIn);

    // Takes from `text` what verifies: its roots walked from the newest so
    // far (all of them or none), and its release certificate when a root of
    // the chain signed it. Expiry plays no part: a certificate that expired
    // still tells which keys it replaced.
    void Learn(const std::string& text);

    // Whether the downloaded manifest `text` may be used at `now`: its roots
    // walk from the newest so far, its certificate is signed by the newest
    // root it reaches, has not expired and is of a version no lower than the
    // highest seen, and its key signed the manifest (VerifyManifest).
    CertifiedManifest Check(const std::string& text,
                            std::chrono::system_clock::time_point now) const;

    // Takes the roots and the certificate of a manifest that Check passed.
    void Adopt(const CertifiedManifest& checked);

    // The serial of the manifest `text` when a key that a root of the chain
    // certified signed it, expired or not; none otherwise.
    std::optional<std::uint64_t> SerialOf(const std::string& text) const;

    const RootKeys& NewestRoot() const { return m_roots.back(); }
    // The highest certificate version seen; 0 when none.
    std::uint64_t HighestVersion() const;

    // The lines that keep all this: the certificates of the roots after the
    // built-in one, and the certificate of the highest version.
    std::string KeptText() const;

private:
    // Whether a root of the chain signed `certificate`.
    bool IsCertifiedByChain(const ReleaseCertificate& certificate) const;
    void TakeCertificate(const ReleaseCertificate& certificate);
    void TakeRoots(const std::vector<RootKeys>& walked,
                   const std::vector<RootCertificate>& certificates);

    std::vector<RootKeys> m_roots;         // the built-in root, then each walked to
    std::vector<RootCertificate> m_chain;  // the certificates of m_roots after the first
    std::optional<ReleaseCertificate> m_highest;
};
