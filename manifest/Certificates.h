#pragma once
// Release keys certified by root keys. A launcher built with root keys
// trusts no manifest key of its own: the manifest names the key that signed
// it in a certificate that the roots signed, and may carry the roots that
// replaced the built-in ones. The lines, each of fewer than five fields so
// that the entry reader skips them, anywhere before the SIGNATURE line:
//
//   CERT;VERSION;EXPIRES;KEY      the release certificate: the release key KEY
//                                 (base64) signs manifests, as the key of
//                                 VERSION (1 to 2^64-1), until EXPIRES
//                                 (YYYY-MM-DDTHH:MM:SSZ)
//   CERTSIG;SIG                   a root key's signature of that certificate
//                                 (base64); one line per key that signs
//   ROOT;VERSION;THRESHOLD;KEYS   the root of VERSION (2 and up) that takes the
//                                 place of the root of VERSION - 1: its keys
//                                 (base64, separated by ","), and how many of
//                                 them must sign
//   ROOTSIG;VERSION;SIG           a signature of the root of VERSION, by a key
//                                 of the root before it or by one of its own
//
// What is signed is never a line as it stands but bytes of a kind of their
// own (CertificateBytes, RootBytes), which begin with a name of their kind,
// a space and a zero byte: a manifest's signed text holds neither, so that
// no signature of one kind can pass for one of another.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest/ManifestSignature.h"

// The keys of one root version and how many of them must sign. The root a
// launcher is built with is version 1.
struct RootKeys {
    std::uint64_t version = 1;
    std::size_t threshold = 1;
    std::vector<Ed25519PublicKey> keys;

    bool operator==(const RootKeys&) const = default;
};

// The most keys a root may have.
inline constexpr std::size_t kMostRootKeys = 16;

struct ReleaseCertificate {
    std::uint64_t version = 0;
    std::chrono::sys_seconds expires{};
    Ed25519PublicKey key{};
    std::vector<Ed25519Signature> signatures;
};

// A root of version 2 or up, with the signatures of the keys of the root
// before it and of its own.
struct RootCertificate {
    RootKeys root;
    std::vector<Ed25519Signature> signatures;
};

// The certificate lines of a manifest (or of a file of them).
struct CertificateLines {
    std::optional<ReleaseCertificate> release;
    std::vector<RootCertificate> roots;  // by version, each version once
};

// Reads the CERT, CERTSIG, ROOT and ROOTSIG lines among the ManifestLines of
// `text`; other lines are left alone. None, with the reason in *error, when
// one is malformed, a kind that comes once comes twice, or a signature line
// has no certificate to sign.
std::optional<CertificateLines> ReadCertificateLines(const std::string& text, std::string* error);

// Whether a line whose first field is `tag` is a certificate line.
bool IsCertificateTag(std::string_view tag);

// The bytes that root keys sign to certify a release key, and to make a
// root the next one.
std::string CertificateBytes(const ReleaseCertificate& certificate);
std::string RootBytes(const RootKeys& root);

// The lines of a certificate, each ending in CR LF.
std::string CertificateText(const ReleaseCertificate& certificate);
std::string RootText(const RootCertificate& root);

// How many keys of `root` made one of `signatures` over `message`; a key
// counts once however many of its signatures there are.
std::size_t SignersOf(const RootKeys& root, const std::string& message,
                      const std::vector<Ed25519Signature>& signatures);

// Whether enough keys of `root` signed the release certificate.
bool IsCertifiedBy(const ReleaseCertificate& certificate, const RootKeys& root);

// The roots from `trusted` on: each root certificate of `roots` of a higher
// version, one version at a time, each signed by the threshold of the root
// before it and by its own. The walked roots, `trusted` first; none, with the
// reason in *failure, when a version is missing or not signed so.
std::optional<std::vector<RootKeys>> WalkRoots(const RootKeys& trusted,
                                               const std::vector<RootCertificate>& roots,
                                               std::string* failure);

// A manifest checked against the roots a launcher trusts.
struct CertifiedManifest {
    bool verified = false;
    std::string failure;                  // why not, when not verified
    std::vector<RootKeys> roots;          // the trusted root, then each one walked
    std::vector<RootCertificate> walked;  // the certificates of the roots walked
    std::optional<ReleaseCertificate> certificate;
    ManifestVerification manifest;
};

// Checks the descrambled manifest `text`: its roots walked from `trusted`,
// its certificate signed by the newest of them, and the manifest by the
// certified key (VerifyManifest). Whether the certificate or the manifest
// has expired, and whether their versions are new enough, is the caller's
// judgement.
CertifiedManifest VerifyCertifiedManifest(const std::string& text, const RootKeys& trusted);

// The roots of the build's settings QUORVIN_ROOT_PUBKEY (keys separated by
// ",") and QUORVIN_ROOT_THRESHOLD, as version 1; none when it has no keys.
std::optional<RootKeys> RootKeysOf(std::string_view keys, std::size_t threshold);

// The keys of a ROOT line's KEYS field, or of the build setting.
std::optional<std::vector<Ed25519PublicKey>> DecodeKeyList(std::string_view text);
std::string EncodeKeyList(const std::vector<Ed25519PublicKey>& keys);
