/*
 * Keeps a chain of root keys and the release certificate of the highest version, both of which
 * only move forward. Learn feeds them from kept text; Check judges a download against them without
 * changing them, so its result has to be passed to Adopt for the state to advance. KeptText writes
 * that state as lines for a later Learn.
 */
#include "manifest/TrustedKeys.h"

#include <algorithm>

TrustedKeys::TrustedKeys(RootKeys builtIn) : m_roots{std::move(builtIn)} {}

void TrustedKeys::Learn(const std::string& text) {
    std::string ignored;
    const std::optional<CertificateLines> lines = ReadCertificateLines(text, &ignored);
    if (!lines) {
        return;
    }
    // Roots go first, because a root that this text brings may be the one that signed its
    // certificate. When the walk fails, the certificate is still tried against the chain as it
    // stands.
    if (const std::optional<std::vector<RootKeys>> walked =
            WalkRoots(NewestRoot(), lines->roots, &ignored)) {
        TakeRoots(*walked, lines->roots);
    }
    if (lines->release && IsCertifiedByChain(*lines->release)) {
        TakeCertificate(*lines->release);
    }
}

CertifiedManifest TrustedKeys::Check(const std::string& text,
                                     std::chrono::system_clock::time_point now) const {
    CertifiedManifest checked = VerifyCertifiedManifest(text, NewestRoot());
    if (!checked.verified) {
        return checked;
    }
    const ReleaseCertificate& certificate = *checked.certificate;
    if (certificate.expires <= now) {
        checked.verified = false;
        checked.failure = "its certificate of version " + std::to_string(certificate.version) +
                          " expired at " + FormatUtcTime(certificate.expires);
    } else if (certificate.version < HighestVersion()) {
        // An equal version passes: once version 5 was seen, 4 is refused, while 5 and 6 are
        // accepted.
        checked.verified = false;
        checked.failure = "its certificate is of version " + std::to_string(certificate.version) +
                          ", lower than the " + std::to_string(HighestVersion()) +
                          " of one seen before: its key was replaced";
    }
    return checked;
}

void TrustedKeys::Adopt(const CertifiedManifest& checked) {
    TakeRoots(checked.roots, checked.walked);
    if (checked.certificate) {
        TakeCertificate(*checked.certificate);
    }
}

std::optional<std::uint64_t> TrustedKeys::SerialOf(const std::string& text) const {
    std::string ignored;
    const std::optional<CertificateLines> lines = ReadCertificateLines(text, &ignored);
    if (!lines || !lines->release || !IsCertifiedByChain(*lines->release)) {
        return std::nullopt;
    }
    const ManifestVerification verification = VerifyManifest(text, lines->release->key);
    if (!verification.verified) {
        return std::nullopt;
    }
    return verification.serial;
}

std::uint64_t TrustedKeys::HighestVersion() const {
    return m_highest ? m_highest->version : 0;
}

std::string TrustedKeys::KeptText() const {
    std::string text;
    for (const RootCertificate& root : m_chain) {
        text += RootText(root);
    }
    return m_highest ? text + CertificateText(*m_highest) : text;
}

bool TrustedKeys::IsCertifiedByChain(const ReleaseCertificate& certificate) const {
    // Older roots of the chain count here too, whereas Check starts from the newest one.
    return std::any_of(m_roots.begin(), m_roots.end(),
                       [&](const RootKeys& root) { return IsCertifiedBy(certificate, root); });
}

void TrustedKeys::TakeCertificate(const ReleaseCertificate& certificate) {
    // At an equal version the certificate already held stays.
    if (certificate.version > HighestVersion()) {
        m_highest = certificate;
    }
}

void TrustedKeys::TakeRoots(const std::vector<RootKeys>& walked,
                            const std::vector<RootCertificate>& certificates) {
    // `walked` begins with the newest root so far; the rest are new.
    for (const RootKeys& root : walked) {
        // NewestRoot moves with each push, so versions in the chain strictly rise: with newest 2,
        // a walk of 2, 3, 4 adds 3 and 4.
        if (root.version <= NewestRoot().version) {
            continue;
        }
        const auto certificate =
            std::find_if(certificates.begin(), certificates.end(),
                         [&](const RootCertificate& c) { return c.root == root; });
        if (certificate == certificates.end()) {
            // Stopping here keeps m_chain exactly one shorter than m_roots, so KeptText has a
            // certificate for each root after the first.
            return;
        }
        m_roots.push_back(root);
        m_chain.push_back(*certificate);
    }
}
