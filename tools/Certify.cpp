/*
 * Reads, makes and checks the text files that carry a chain of root certificates and the release
 * certificate signed under it. A chain read from disk goes into a request; CurrentRoot works out
 * which root is in force at its end, and the new certificate or root is signed and then checked
 * against that root before it is handed back. Failures come back as an empty optional with the
 * reason in *error. CurrentRoot can also come back empty with no reason, which its callers must
 * tell apart from a failure.
 */
#include "tools/Certify.h"

#include "manifest/Settings.h"
#include "platform/filesystem.h"
#include "tools/PackFiles.h"

namespace fs = std::filesystem;

namespace pack {

namespace {

// Far more than a chain or a certificate holds.
constexpr std::uint64_t kCertificateFileLimit = 1 << 20;

std::optional<CertificateLines> ReadLinesOf(const fs::path& path, std::string* error) {
    std::string text;
    const std::optional<std::uint64_t> size = platform::FileSize(WidePath(path));
    // A file of exactly 1,048,576 bytes still passes. When the size can't be had, the read below
    // goes ahead and decides.
    if (size && *size > kCertificateFileLimit) {
        *error = Quoted(path) + " is too large to hold certificates";
        return std::nullopt;
    }
    if (!ReadWholeFile(path, &text, error)) {
        return std::nullopt;
    }
    std::optional<CertificateLines> lines = ReadCertificateLines(text, error);
    if (!lines) {
        *error = Quoted(path) + ": " + *error;
    }
    return lines;
}

std::vector<Ed25519Signature> SignaturesOf(const std::vector<const SigningKey*>& keys,
                                           const std::string& bytes) {
    std::vector<Ed25519Signature> signatures;
    for (const SigningKey* key : keys) {
        signatures.push_back(key->Sign(bytes));
    }
    return signatures;
}

// Version 3 with three keys and a threshold of 2 gives "the root of version 3 (2 of its 3 keys
// must sign)".
std::string RootName(const RootKeys& root) {
    return "the root of version " + std::to_string(root.version) + " (" +
           std::to_string(root.threshold) + " of its " + std::to_string(root.keys.size()) +
           " keys must sign)";
}

}  // namespace

std::optional<RootKeys> BuiltInRoots() {
    return RootKeysOf(ManifestRootKeys(), ManifestRootThreshold());
}

std::optional<std::vector<RootCertificate>> ReadRootChain(const fs::path& path,
                                                          std::string* error) {
    // No file means no rotation yet, so the chain is empty rather than an error.
    if (!platform::PathExists(WidePath(path))) {
        return std::vector<RootCertificate>{};
    }
    std::optional<CertificateLines> lines = ReadLinesOf(path, error);
    if (!lines) {
        return std::nullopt;
    }
    if (lines->release) {
        *error = Quoted(path) + " holds a release certificate: a chain holds roots alone";
        return std::nullopt;
    }
    // Versions must rise by exactly one: 2, 3, 5 stops at the 5 and reports that version 4 is
    // lacking. Starting at 1 also lets an empty chain through.
    for (std::size_t i = 1; i < lines->roots.size(); ++i) {
        if (lines->roots[i].root.version != lines->roots[i - 1].root.version + 1) {
            *error = Quoted(path) + " lacks the root of version " +
                     std::to_string(lines->roots[i - 1].root.version + 1);
            return std::nullopt;
        }
    }
    if (!lines->roots.empty() && lines->roots.front().root.version != 2) {
        *error = Quoted(path) + " does not begin with the root of version 2";
        return std::nullopt;
    }
    // A member of a local isn't moved implicitly, so without std::move the roots would be copied.
    return std::move(lines->roots);
}

std::optional<std::string> ReadCertificateFile(const fs::path& path, std::string* error) {
    const std::optional<CertificateLines> lines = ReadLinesOf(path, error);
    if (!lines) {
        return std::nullopt;
    }
    if (!lines->release) {
        *error = Quoted(path) + " holds no release certificate (quorvin-pack certify writes one)";
        return std::nullopt;
    }
    // The text is written anew from what was parsed, roots before the certificate, as
    // MakeCertificate lays it out.
    std::string text;
    for (const RootCertificate& root : lines->roots) {
        text += RootText(root);
    }
    return text + CertificateText(*lines->release);
}

// Empty with *error set means the chain was refused; empty with *error clear means there is
// neither a built-in root nor a chain. The clear at the top keeps an old message from turning the
// second into the first.
std::optional<RootKeys> CurrentRoot(const std::vector<RootCertificate>& chain, std::string* error) {
    error->clear();
    if (const std::optional<RootKeys> built_in = BuiltInRoots()) {
        std::optional<std::vector<RootKeys>> walked = WalkRoots(*built_in, chain, error);
        if (!walked) {
            *error = "launchers of this build would not walk the chain: " + *error;
            return std::nullopt;
        }
        return walked->back();
    }
    if (chain.empty()) {
        return std::nullopt;
    }
    // With no built-in root to start from, the chain's last root is taken as it stands.
    return chain.back().root;
}

std::optional<std::string> MakeCertificate(const CertificateRequest& request, std::string* error) {
    const std::optional<RootKeys> current = CurrentRoot(request.chain, error);
    if (!current && !error->empty()) {
        return std::nullopt;
    }
    ReleaseCertificate certificate{request.version, request.expires, request.release, {}};
    // The bytes to sign are taken while the signature list is still empty.
    certificate.signatures = SignaturesOf(request.roots, CertificateBytes(certificate));
    // With no current root there is nothing to check against, and the certificate is written
    // unchecked.
    if (current && !IsCertifiedBy(certificate, *current)) {
        *error = "the root keys given are not enough keys of the current root, " +
                 RootName(*current) + ": launchers would refuse the certificate";
        return std::nullopt;
    }
    std::string text;
    for (const RootCertificate& root : request.chain) {
        text += RootText(root);
    }
    return text + CertificateText(certificate);
}

std::optional<RootCertificate> RotateRoot(const RotationRequest& request, std::string* error) {
    const std::optional<RootKeys> current = CurrentRoot(request.chain, error);
    if (!current && !error->empty()) {
        return std::nullopt;
    }
    RootCertificate next;
    // The first rotation makes version 2, the version ReadRootChain demands at the front of a
    // chain.
    next.root.version = request.chain.empty() ? 2 : request.chain.back().root.version + 1;
    next.root.threshold = request.threshold;
    for (const SigningKey* key : request.next) {
        next.root.keys.push_back(key->publicKey());
    }
    if (next.root.keys.empty() || next.root.keys.size() > kMostRootKeys ||
        !DecodeKeyList(EncodeKeyList(next.root.keys))) {
        *error =
            "the new root needs from 1 to " + std::to_string(kMostRootKeys) + " different keys";
        return std::nullopt;
    }
    if (request.threshold == 0 || request.threshold > next.root.keys.size()) {
        *error = "the threshold must be from 1 to the new root's number of keys";
        return std::nullopt;
    }
    // Holders of the current and of the new keys sign the same bytes.
    std::vector<const SigningKey*> signers = request.current;
    signers.insert(signers.end(), request.next.begin(), request.next.end());
    next.signatures = SignaturesOf(signers, RootBytes(next.root));
    if (current) {
        std::vector<RootCertificate> chain = request.chain;
        chain.push_back(next);
        std::optional<RootKeys> start = BuiltInRoots();
        if (!start) {
            // Only the chain's own links can be checked.
            start = *current;
            chain = {next};
        }
        // CurrentRoot has already walked any older links from a built-in root, so a failure here
        // is put down to the new link.
        if (!WalkRoots(*start, chain, error)) {
            *error =
                "launchers would not take the new root: the current keys given are not "
                "enough keys of " +
                RootName(*current);
            return std::nullopt;
        }
    }
    return next;
}

}  // namespace pack
