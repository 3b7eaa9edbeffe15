/*
 * Works out from a manifest's certificate lines which key may sign it, and checks the manifest
 * with that key. VerifyCertifiedManifest leads the way: the lines are parsed, the roots are walked
 * from the trusted one to the newest, the release certificate is held against the newest root, and
 * only then does the key it names count for the manifest's own signature. Each step relies on the
 * one before, and the first failure ends the run with its reason as text. The functions that build
 * the signed bytes serve the checks, so a change to their form voids the signatures made over the
 * old one.
 */
#include "manifest/Certificates.h"

#include <algorithm>
#include <map>

namespace {

using Fields = std::vector<std::string>;

constexpr char kCertTag[] = "CERT";
constexpr char kCertSigTag[] = "CERTSIG";
constexpr char kRootTag[] = "ROOT";
constexpr char kRootSigTag[] = "ROOTSIG";

// The names that open the signed bytes of each kind; the space and the zero
// byte after them never stand in a manifest's signed text.
constexpr std::string_view kCertificateKind = "quorvin release certificate 1";
// The two kinds open with different names, so a signature over a release certificate can never
// count as one over a root.
constexpr std::string_view kRootKind = "quorvin root certificate 1";

std::optional<Ed25519Signature> DecodeSignature(std::string_view text) {
    Ed25519Signature signature;
    if (!DecodeBase64(text, signature)) {
        return std::nullopt;
    }
    return signature;
}

// True means that the line is wrong and *error is set. It must run before a reader touches
// fields[1] and beyond, which may not exist.
bool WrongCount(const Fields& fields, std::size_t count, std::string_view form,
                std::string* error) {
    if (fields.size() == count) {
        return false;
    }
    *error = "a " + fields[0] + " line has " + std::to_string(fields.size()) +
             " fields instead of " + std::to_string(count) + " (" + std::string(form) + ")";
    return true;
}

std::optional<ReleaseCertificate> ReadCertLine(const Fields& fields, std::string* error) {
    if (WrongCount(fields, 4, "CERT;VERSION;EXPIRES;KEY", error)) {
        return std::nullopt;
    }
    ReleaseCertificate certificate;
    const std::optional<std::uint64_t> version = ParseDecimal(fields[1]);
    const std::optional<std::chrono::sys_seconds> expires = ParseUtcTime(fields[2]);
    const std::optional<Ed25519PublicKey> key = DecodePublicKey(fields[3]);
    // Only the first wrong field is reported, in the order of the line. Zero is no valid version.
    if (!version || *version == 0) {
        *error = "the certificate's version is not a decimal number from 1 to 2^64-1";
    } else if (!expires) {
        *error = "the certificate's expiry is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ";
    } else if (!key) {
        *error = "the certificate's key is not the base64 of 32 bytes";
    } else {
        certificate.version = *version;
        certificate.expires = *expires;
        certificate.key = *key;
        return certificate;
    }
    return std::nullopt;
}

std::optional<RootCertificate> ReadRootLine(const Fields& fields, std::string* error) {
    if (WrongCount(fields, 4, "ROOT;VERSION;THRESHOLD;KEYS", error)) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> version = ParseDecimal(fields[1]);
    const std::optional<std::uint64_t> threshold = ParseDecimal(fields[2]);
    std::optional<std::vector<Ed25519PublicKey>> keys = DecodeKeyList(fields[3]);
    // Version 1 is the root that RootKeysOf makes from the built-in keys, so a manifest can only
    // carry later ones. The test of the keys must stay ahead of the threshold's, which reads their
    // number: three keys allow a threshold from 1 to 3.
    if (!version || *version < 2) {
        *error = "a ROOT line's version is not a decimal number from 2 to 2^64-1";
    } else if (!keys) {
        *error = "the ROOT line of version " + fields[1] + " does not hold from 1 to " +
                 std::to_string(kMostRootKeys) +
                 " different keys, each the base64 of 32 bytes, separated by \",\"";
    } else if (!threshold || *threshold == 0 || *threshold > keys->size()) {
        *error = "the ROOT line of version " + fields[1] +
                 " does not hold a threshold from 1 to its number of keys";
    } else {
        // The signatures stay empty here; ReadCertificateLines hands them over once every line is
        // read. The cast loses nothing, as the threshold is at most the number of keys.
        return RootCertificate{{*version, static_cast<std::size_t>(*threshold), std::move(*keys)},
                               {}};
    }
    return std::nullopt;
}

// The ROOTSIG lines, by version, until their ROOT lines are known.
using RootSignatures = std::multimap<std::uint64_t, Ed25519Signature>;

bool ReadRootSigLine(const Fields& fields, RootSignatures& signatures, std::string* error) {
    if (WrongCount(fields, 3, "ROOTSIG;VERSION;SIG", error)) {
        return false;
    }
    const std::optional<std::uint64_t> version = ParseDecimal(fields[1]);
    const std::optional<Ed25519Signature> signature = DecodeSignature(fields[2]);
    if (!version || !signature) {
        *error = "a ROOTSIG line does not hold a version and the base64 of 64 bytes";
        return false;
    }
    signatures.emplace(*version, *signature);
    return true;
}

// Sorts one line by its tag into what is collected so far. False always comes with a reason in
// *error, and the caller then drops everything collected.
bool ReadLine(const Fields& fields, CertificateLines& lines, RootSignatures& root_signatures,
              std::vector<Ed25519Signature>& cert_signatures, std::string* error) {
    const std::string& tag = fields[0];
    if (tag == kCertTag) {
        if (lines.release) {
            *error = "the manifest has two CERT lines";
            return false;
        }
        lines.release = ReadCertLine(fields, error);
        return lines.release.has_value();
    }
    if (tag == kCertSigTag) {
        if (WrongCount(fields, 2, "CERTSIG;SIG", error)) {
            return false;
        }
        const std::optional<Ed25519Signature> signature = DecodeSignature(fields[1]);
        if (!signature) {
            *error = "a CERTSIG line does not hold the base64 of 64 bytes";
            return false;
        }
        cert_signatures.push_back(*signature);
        return true;
    }
    if (tag == kRootTag) {
        std::optional<RootCertificate> root = ReadRootLine(fields, error);
        if (!root) {
            return false;
        }
        const auto same = [&](const RootCertificate& other) {
            return other.root.version == root->root.version;
        };
        // With one ROOT line per version, a ROOTSIG line's version names exactly one root, and the
        // versions rise strictly once they are sorted.
        if (std::any_of(lines.roots.begin(), lines.roots.end(), same)) {
            *error =
                "the root of version " + std::to_string(root->root.version) + " has two ROOT lines";
            return false;
        }
        lines.roots.push_back(std::move(*root));
        return true;
    }
    if (tag == kRootSigTag) {
        return ReadRootSigLine(fields, root_signatures, error);
    }
    // Any other tag belongs to the rest of the manifest and is no error here.
    return true;
}

}  // namespace

std::optional<CertificateLines> ReadCertificateLines(const std::string& text, std::string* error) {
    CertificateLines lines;
    RootSignatures root_signatures;
    std::vector<Ed25519Signature> cert_signatures;
    for (const Fields& fields : ManifestLines(text)) {
        if (!ReadLine(fields, lines, root_signatures, cert_signatures, error)) {
            return std::nullopt;
        }
    }
    // Tested only after all lines are read, since a CERTSIG line may stand before its CERT line.
    if (!cert_signatures.empty() && !lines.release) {
        *error = "a CERTSIG line stands without a CERT line";
        return std::nullopt;
    }
    // Each key signs once: more signatures than the keys of two roots can
    // only cost the time of checking them.
    constexpr std::size_t kMostSignatures = 2 * kMostRootKeys;
    if (cert_signatures.size() > kMostSignatures) {
        *error =
            "the certificate has more than " + std::to_string(kMostSignatures) + " CERTSIG lines";
        return std::nullopt;
    }
    if (lines.release) {
        lines.release->signatures = std::move(cert_signatures);
    }
    // WalkRoots takes the roots in rising order, whatever order the manifest has them in.
    std::sort(lines.roots.begin(), lines.roots.end(),
              [](const auto& a, const auto& b) { return a.root.version < b.root.version; });
    for (RootCertificate& root : lines.roots) {
        if (root_signatures.count(root.root.version) > kMostSignatures) {
            *error = "the root of version " + std::to_string(root.root.version) +
                     " has more than " + std::to_string(kMostSignatures) + " ROOTSIG lines";
            return std::nullopt;
        }
        const auto [first, last] = root_signatures.equal_range(root.root.version);
        for (auto signature = first; signature != last; ++signature) {
            root.signatures.push_back(signature->second);
        }
        // What has found its root is taken out, so whatever remains after the loop is a signature
        // without a ROOT line. The iterators above are invalid from here on.
        root_signatures.erase(root.root.version);
    }
    if (!root_signatures.empty()) {
        *error = "a ROOTSIG line of version " + std::to_string(root_signatures.begin()->first) +
                 " stands without its ROOT line";
        return std::nullopt;
    }
    return lines;
}

bool IsCertificateTag(std::string_view tag) {
    return tag == kCertTag || tag == kCertSigTag || tag == kRootTag || tag == kRootSigTag;
}

// The signed bytes are the kind, the version, the expiry and the key, with a zero byte between
// each. The signatures are not part of them, so another signer can be added without voiding those
// already there.
std::string CertificateBytes(const ReleaseCertificate& certificate) {
    std::string bytes(kCertificateKind);
    bytes.push_back('\0');
    bytes += std::to_string(certificate.version);
    bytes.push_back('\0');
    bytes += FormatUtcTime(certificate.expires);
    bytes.push_back('\0');
    return bytes + EncodeBase64(certificate.key);
}

// The threshold is signed along with the keys, so neither can change without new signatures. The
// zero bytes keep the numbers apart: version 1 with threshold 12 and version 11 with threshold 2
// would otherwise both read "112". The order of the keys counts too.
std::string RootBytes(const RootKeys& root) {
    std::string bytes(kRootKind);
    bytes.push_back('\0');
    bytes += std::to_string(root.version);
    bytes.push_back('\0');
    bytes += std::to_string(root.threshold);
    bytes.push_back('\0');
    return bytes + EncodeKeyList(root.keys);
}

std::string CertificateText(const ReleaseCertificate& certificate) {
    std::string text = std::string(kCertTag) + ";" + std::to_string(certificate.version) + ";" +
                       FormatUtcTime(certificate.expires) + ";" + EncodeBase64(certificate.key) +
                       "\r\n";
    for (const Ed25519Signature& signature : certificate.signatures) {
        text += std::string(kCertSigTag) + ";" + EncodeBase64(signature) + "\r\n";
    }
    return text;
}

// Each ROOTSIG line repeats the version, because a manifest may carry several roots; a CERTSIG
// line needs none, as there is only one CERT line.
std::string RootText(const RootCertificate& root) {
    const std::string version = std::to_string(root.root.version);
    std::string text = std::string(kRootTag) + ";" + version + ";" +
                       std::to_string(root.root.threshold) + ";" + EncodeKeyList(root.root.keys) +
                       "\r\n";
    for (const Ed25519Signature& signature : root.signatures) {
        text += std::string(kRootSigTag) + ";" + version + ";" + EncodeBase64(signature) + "\r\n";
    }
    return text;
}

// Counts keys, not signatures: a key that signed twice counts once, and a signature by a key
// outside the root adds nothing. This holds only while the root's keys are all different, which
// DecodeKeyList sees to.
std::size_t SignersOf(const RootKeys& root, const std::string& message,
                      const std::vector<Ed25519Signature>& signatures) {
    if (!CryptoReady()) {
        // No signers means that no threshold is met, as neither ReadRootLine nor RootKeysOf lets a
        // threshold of zero through.
        return 0;
    }
    return static_cast<std::size_t>(
        std::count_if(root.keys.begin(), root.keys.end(), [&](const Ed25519PublicKey& key) {
            return std::any_of(signatures.begin(), signatures.end(), [&](const auto& signature) {
                return SignatureVerifies(signature, message, key);
            });
        }));
}

// Weighs signatures only. The expiry is among the signed bytes, but it is not compared with any
// clock here.
bool IsCertifiedBy(const ReleaseCertificate& certificate, const RootKeys& root) {
    return SignersOf(root, CertificateBytes(certificate), certificate.signatures) >= root.threshold;
}

// Returns the trusted root followed by each newer one, so the list is never empty and its last is
// the newest. `roots` must be in rising order. From a trusted version 3, the roots 2, 3, 4 and 5
// give 3, 4 and 5, while 2, 3 and 5 fail because 4 is missing.
std::optional<std::vector<RootKeys>> WalkRoots(const RootKeys& trusted,
                                               const std::vector<RootCertificate>& roots,
                                               std::string* failure) {
    std::vector<RootKeys> walked{trusted};
    for (const RootCertificate& next : roots) {
        // This reference points into `walked` and may dangle after the push_back that ends the
        // pass, so it is taken anew each time.
        const RootKeys& current = walked.back();
        if (next.root.version <= current.version) {
            continue;  // a root this launcher has gone past
        }
        if (next.root.version != current.version + 1) {
            *failure = "the root certificate of version " + std::to_string(current.version + 1) +
                       " is missing: the next one the manifest carries is of version " +
                       std::to_string(next.root.version);
            return std::nullopt;
        }
        const std::string bytes = RootBytes(next.root);
        // A new root needs both counts: the old root's keys vouch for their successor, and the new
        // root's keys show that enough of them can sign. A key that stands in both roots counts on
        // both sides with a single signature.
        const std::size_t by_old = SignersOf(current, bytes, next.signatures);
        const std::size_t by_new = SignersOf(next.root, bytes, next.signatures);
        if (by_old < current.threshold || by_new < next.root.threshold) {
            *failure = "the root certificate of version " + std::to_string(next.root.version) +
                       " is signed by " + std::to_string(by_old) + " keys of the root before it (" +
                       std::to_string(current.threshold) + " needed) and " +
                       std::to_string(by_new) + " of its own (" +
                       std::to_string(next.root.threshold) + " needed)";
            return std::nullopt;
        }
        walked.push_back(next.root);
    }
    return walked;
}

CertifiedManifest VerifyCertifiedManifest(const std::string& text, const RootKeys& trusted) {
    CertifiedManifest result;
    std::optional<CertificateLines> lines = ReadCertificateLines(text, &result.failure);
    if (!lines) {
        return result;
    }
    std::optional<std::vector<RootKeys>> roots = WalkRoots(trusted, lines->roots, &result.failure);
    if (!roots) {
        return result;
    }
    // The roots are stored before the certificate is looked at, so a result that is not verified
    // may still carry them.
    result.roots = std::move(*roots);
    for (RootCertificate& root : lines->roots) {
        // Keeps the certificates, signatures included, of just the roots that were walked, so
        // `walked` has one less than `roots`, which begins with the trusted one. They are moved
        // out of `lines`, so this must come after WalkRoots.
        if (root.root.version > trusted.version) {
            result.walked.push_back(std::move(root));
        }
    }
    if (!lines->release) {
        result.failure =
            "the manifest carries no certificate of the key that signed it (CERT line)";
        return result;
    }
    result.certificate = std::move(lines->release);
    const ReleaseCertificate& certificate = *result.certificate;
    const RootKeys& newest = result.roots.back();
    // Only the newest root counts: keys that an earlier root held and this one dropped can no
    // longer certify a release.
    if (!IsCertifiedBy(certificate, newest)) {
        result.failure = "its certificate of version " + std::to_string(certificate.version) +
                         " is not signed by " + std::to_string(newest.threshold) +
                         " of the keys of the root of version " + std::to_string(newest.version);
        return result;
    }
    // The key comes from the manifest itself, so it may be used only once the certificate naming
    // it has passed the check above.
    result.manifest = VerifyManifest(text, certificate.key);
    if (!result.manifest.verified) {
        result.failure = result.manifest.failure;
        // This hangs on the wording of VerifyManifest's message: if that changes, the plainer text
        // set above is what stays.
        if (result.manifest.failure.starts_with("the signature does not match")) {
            result.failure =
                "the signature does not match the certified key: the manifest was "
                "changed or signed with a key that its certificate does not name";
        }
        return result;
    }
    result.verified = true;
    return result;
}

std::optional<std::vector<Ed25519PublicKey>> DecodeKeyList(std::string_view text) {
    std::vector<Ed25519PublicKey> keys;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::optional<Ed25519PublicKey> key = DecodePublicKey(text.substr(0, comma));
        // A repeated key is refused because SignersOf would count it twice towards the threshold.
        // The size is tested before the key is added, so a list of exactly kMostRootKeys passes
        // and one more does not.
        if (!key || std::find(keys.begin(), keys.end(), *key) != keys.end() ||
            keys.size() == kMostRootKeys) {
            return std::nullopt;
        }
        keys.push_back(*key);
        if (comma == std::string_view::npos) {
            return keys;
        }
        // After a closing comma an empty piece is left, which must decode as a key like any other.
        text.remove_prefix(comma + 1);
    }
}

// Keeps the keys in their given order, which RootBytes needs to rebuild the bytes that were
// signed.
std::string EncodeKeyList(const std::vector<Ed25519PublicKey>& keys) {
    std::string text;
    for (const Ed25519PublicKey& key : keys) {
        text += (text.empty() ? "" : ",") + EncodeBase64(key);
    }
    return text;
}

// None means that no keys were set at all; settings that are set but malformed still give a root,
// one that nothing can satisfy.
std::optional<RootKeys> RootKeysOf(std::string_view keys, std::size_t threshold) {
    if (keys.empty()) {
        return std::nullopt;
    }
    // The build refuses malformed settings; if they were, nothing could
    // verify, and no manifest would be used.
    std::optional<std::vector<Ed25519PublicKey>> decoded = DecodeKeyList(keys);
    RootKeys root{1, threshold, decoded.value_or(std::vector<Ed25519PublicKey>{})};
    if (!decoded || threshold == 0 || threshold > root.keys.size()) {
        // DecodeKeyList never returns more than kMostRootKeys keys, so SignersOf cannot reach this
        // threshold. Two keys with a threshold of 3 end here, as does a list that does not decode,
        // whose root has no keys.
        root.threshold = kMostRootKeys + 1;
    }
    return root;
}
