/*
 * Makes, stores and reads Ed25519 key pairs with libsodium, signs manifests with them and takes
 * the digest of a file. New keys and keys read from a file both go through FromSeed, so a key file
 * needs no more than its kind and the seed. SignManifest takes the old signature line off the
 * text, puts in the certificate lines of the terms, signs the result and then verifies its own
 * output. A failure comes back as an empty optional, and the functions that take an error pointer
 * give the reason there.
 */
#include "tools/Signing.h"

#include <sodium.h>

#include "manifest/Certificates.h"
#include "platform/filesystem.h"
#include "tools/PackFiles.h"

namespace fs = std::filesystem;

namespace pack {

namespace {

// FromFileContent knows a key file and its kind by these exact first lines, so a changed wording
// makes key files already written unreadable.
constexpr char kKeyFileHeader[] = "quorvin-pack secret signing key: keep it private";
constexpr char kRootFileHeader[] = "quorvin-pack secret root key: keep it offline";

const char* HeaderOf(KeyKind kind) {
    return kind == KeyKind::Root ? kRootFileHeader : kKeyFileHeader;
}
// Far more than a key file holds; a larger file is not one.
constexpr std::uint64_t kKeyFileLimit = 4096;

// Wipes a text that held secret material before it is released.
class WipedString {
public:
    // sodium_memzero is not optimized away, as a plain memset on memory about to be freed may be.
    ~WipedString() { sodium_memzero(text.data(), text.size()); }
    std::string text;
};

// The manifest up to its signature line, which ReadManifestSigning found to be
// its last line with a non-empty field; the text ends in CR LF unless empty.
std::string BodyBeforeSignature(const std::string& plain, bool has_signature) {
    std::string body = plain;
    // Cuts lines off the end until the signature line is gone; without one the loop does not run.
    // For "A\r\nS\r\n\r\n", S being the signature line, the cuts leave "A\r\nS\r\n", then
    // "A\r\nS", then "A\r\n".
    for (bool dropped_signature = !has_signature; !body.empty() && !dropped_signature;) {
        const std::size_t line_end = body.rfind("\r\n");
        const std::size_t start = line_end == std::string::npos ? 0 : line_end + 2;
        dropped_signature = !ManifestLines(body.substr(start)).empty();
        // An empty line goes with the line end before it; the signature line
        // leaves that line end in place.
        body.resize(dropped_signature || line_end == std::string::npos ? start : line_end);
    }
    // An unsigned text may end without CR LF; the lines appended later would then run on into its
    // last entry.
    if (!body.empty() && !body.ends_with("\r\n")) {
        body += "\r\n";
    }
    return body;
}

// `plain` without its certificate lines, each taken out with its line end.
std::string WithoutCertificateLines(const std::string& plain) {
    std::string kept;
    for (std::size_t start = 0; start < plain.size();) {
        const std::size_t end = plain.find("\r\n", start);
        // The last line may lack a line end; it then reaches to the end of the text, which also
        // ends the loop.
        const std::size_t next = end == std::string::npos ? plain.size() : end + 2;
        const std::string line = plain.substr(start, next - start);
        const auto fields = ManifestLines(line);
        // The empty test comes first because a line without fields has no front() to look at. Kept
        // lines go over byte for byte.
        if (fields.empty() || !IsCertificateTag(fields.front().front())) {
            kept += line;
        }
        start = next;
    }
    return kept;
}

// Whether `certificate` holds a release certificate of `key`.
bool CertifiesKey(const std::string& certificate, const SigningKey& key, std::string* error) {
    const std::optional<CertificateLines> lines = ReadCertificateLines(certificate, error);
    if (!lines) {
        return false;
    }
    if (!lines->release) {
        *error = "the certificate file holds no CERT line";
        return false;
    }
    if (lines->release->key != key.publicKey()) {
        *error = "the certificate names the release key " + EncodeBase64(lines->release->key) +
                 ", not the signing key " + EncodeBase64(key.publicKey());
        return false;
    }
    return true;
}

}  // namespace

std::optional<SigningKey> SigningKey::Generate(KeyKind kind) {
    // libsodium must be initialized before its random and signing functions are used.
    if (!CryptoReady()) {
        return std::nullopt;
    }
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    randombytes_buf(seed.data(), seed.size());
    std::optional<SigningKey> key = FromSeed(seed.data(), kind);
    // The seed alone is enough to make the key pair again, so this copy is wiped too.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

std::optional<SigningKey> SigningKey::FromFileContent(const std::string& content) {
    if (!CryptoReady()) {
        return std::nullopt;
    }
    // The header line, the seed's line, and nothing else; a line may end in
    // CR LF, as an editor on Windows may have saved it.
    WipedString lines;
    lines.text = content;
    // After this only LF has to be matched: "header\r\nseed\r\n" and "header\nseed\n" read the
    // same.
    std::erase(lines.text, '\r');
    for (const KeyKind kind : {KeyKind::Release, KeyKind::Root}) {
        const std::string header = std::string(HeaderOf(kind)) + "\n";
        if (!lines.text.starts_with(header) || !lines.text.ends_with("\n")) {
            continue;
        }
        // The 1 is the final LF. With nothing but the header line the count wraps round, substr
        // clamps it, and DecodeBase64 gets an empty view.
        const std::string_view seed_line =
            std::string_view(lines.text)
                .substr(header.size(), lines.text.size() - header.size() - 1);
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
        std::optional<SigningKey> key;
        if (DecodeBase64(seed_line, seed)) {
            key = FromSeed(seed.data(), kind);
        }
        sodium_memzero(seed.data(), seed.size());
        // Returns even when the seed did not decode: the header has settled the kind, and the
        // other header cannot match as well.
        return key;
    }
    return std::nullopt;
}

// Moving a key copies the array, so the moved-from object still holds the secret until its own
// destructor runs.
SigningKey::~SigningKey() {
    sodium_memzero(secret_.data(), secret_.size());
}

std::optional<SigningKey> SigningKey::FromSeed(const unsigned char* seed, KeyKind kind) {
    static_assert(sizeof secret_ == crypto_sign_SECRETKEYBYTES);
    static_assert(sizeof public_ == crypto_sign_PUBLICKEYBYTES);
    SigningKey key;
    key.kind_ = kind;
    // The same seed gives the same pair each time, which is what lets a key file be read back into
    // the key it was written from.
    if (crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed) != 0) {
        return std::nullopt;
    }
    return key;
}

Ed25519Signature SigningKey::Sign(std::string_view message) const {
    static_assert(sizeof(Ed25519Signature) == crypto_sign_BYTES);
    Ed25519Signature signature;
    // The length pointer may be null because an Ed25519 signature has a fixed size, asserted
    // above.
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_.data());
    return signature;
}

// libsodium's secret key begins with the seed, so its first crypto_sign_SEEDBYTES bytes are what
// FromSeed needs. The result holds the secret in plain base64; WriteNewSigningKey keeps it in a
// WipedString.
std::string SigningKey::FileContent() const {
    return std::string(HeaderOf(kind_)) + "\n" +
           EncodeBase64({secret_.data(), crypto_sign_SEEDBYTES}) + "\n";
}

std::optional<SigningKey> WriteNewSigningKey(const fs::path& path, std::string* error,
                                             KeyKind kind) {
    const std::wstring wide = WidePath(path);
    // An early look for the sake of a clear message; the CreateNew below is what settles a race
    // for the name.
    if (platform::PathExists(wide)) {
        *error = Quoted(path) + " already exists; keygen never replaces a file";
        return std::nullopt;
    }
    std::optional<SigningKey> key = SigningKey::Generate(kind);
    if (!key) {
        *error = "cannot make a key: the cryptography library could not start";
        return std::nullopt;
    }
    // Creating the empty file claims the name, so that nothing that turns up
    // meanwhile is replaced; the finished key then takes its place in one step.
    const auto claim = platform::File::Open(wide, platform::File::Mode::CreateNew, 0600);
    if (!claim || !claim->Close()) {
        *error = "cannot create " + Quoted(path);
        return std::nullopt;
    }
    WipedString content;
    content.text = key->FileContent();
    OutputFile output(path, 0600);
    if (!output.Open(error) || !output.WriteAll(content.text, error) || !output.Commit(error)) {
        // Removes the empty file that claimed the name; left behind, it would make the next keygen
        // refuse the path.
        platform::DeleteFile(wide);
        return std::nullopt;
    }
    return key;
}

std::optional<SigningKey> ReadAnyKey(const fs::path& path, std::string* error) {
    const std::wstring wide = WidePath(path);
    if (!platform::IsRegularFile(wide)) {
        *error = "cannot read the key " + Quoted(path) + ": not a file";
        return std::nullopt;
    }
    const std::optional<std::uint64_t> size = platform::FileSize(wide);
    WipedString content;
    // A file that is too large, or whose size is unknown, is not read at all: the content stays
    // empty and FromFileContent turns it down below.
    if (size && *size <= kKeyFileLimit && !ReadWholeFile(path, &content.text, error)) {
        return std::nullopt;
    }
    std::optional<SigningKey> key = SigningKey::FromFileContent(content.text);
    if (!key) {
        *error = Quoted(path) + " is not a key made by quorvin-pack keygen";
    }
    return key;
}

std::optional<SigningKey> ReadSigningKey(const fs::path& path, std::string* error, KeyKind kind) {
    std::optional<SigningKey> key = ReadAnyKey(path, error);
    if (key && key->kind() != kind) {
        *error = kind == KeyKind::Root
                     ? Quoted(path) + " is a release key, not a root key (keygen --root)"
                     : Quoted(path) +
                           " is a root key: it certifies release keys and signs no "
                           "manifest (see quorvin-pack certify)";
        return std::nullopt;
    }
    return key;
}

std::uint64_t SerialOfTime(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    // Each step moves the number two decimal places and adds a part: 2031, 203103, 20310307 and so
    // on, so 7 March 2031 09:05:02 gives 20310307090502. Later times therefore give higher
    // serials.
    std::uint64_t serial = static_cast<std::uint64_t>(static_cast<int>(date.year()));
    for (const std::uint64_t part : {std::uint64_t{static_cast<unsigned>(date.month())},
                                     std::uint64_t{static_cast<unsigned>(date.day())},
                                     static_cast<std::uint64_t>(clock.hours().count()),
                                     static_cast<std::uint64_t>(clock.minutes().count()),
                                     static_cast<std::uint64_t>(clock.seconds().count())}) {
        serial = serial * 100 + part;
    }
    return serial;
}

std::optional<std::string> SignManifest(const std::string& plain, const SignatureTerms& terms,
                                        std::string* error) {
    Error reason;
    const std::optional<ManifestSigning> signing = ReadManifestSigning(plain, &reason);
    if (!signing) {
        *error = reason.message;
        return std::nullopt;
    }
    if (!CryptoReady()) {
        *error = "the cryptography library could not start";
        return std::nullopt;
    }
    std::string manifest = BodyBeforeSignature(plain, signing->signature.has_value());
    if (!terms.certificate.empty()) {
        // Checked before the old certificate lines are dropped, so that a manifest never carries a
        // certificate for another key than its signer's.
        if (!CertifiesKey(terms.certificate, *terms.key, error)) {
            return std::nullopt;
        }
        manifest = WithoutCertificateLines(manifest) + terms.certificate;
    }
    // The same two strings are signed and then written into the line; formatting them separately
    // could let the signature and the line disagree.
    const std::string serial = std::to_string(terms.serial);
    const std::string expires = FormatUtcTime(terms.expires);
    const Ed25519Signature signature = terms.key->Sign(SignedText(manifest, serial, expires));
    manifest += "SIGNATURE;" + serial + ";" + expires + ";" + EncodeBase64(signature) + "\r\n";
    // What the launcher will check, checked once here.
    const ManifestVerification check = VerifyManifest(manifest, terms.key->publicKey());
    if (!check.verified) {
        *error = "the signed manifest does not verify: " + check.failure;
        return std::nullopt;
    }
    return manifest;
}

std::optional<FileDigest> DigestOfFile(const fs::path& path, std::string* error) {
    Sha256 sha256;
    FileDigest digest;
    // The size is counted from the chunks that are hashed, so digest and size describe the same
    // bytes.
    const bool read = ReadInChunks(
        path,
        [&](std::string_view chunk) {
            sha256.Update(chunk);
            digest.size += chunk.size();
            return true;
        },
        error);
    if (!read) {
        return std::nullopt;
    }
    digest.sha256 = sha256.Finish();
    return digest;
}

}  // namespace pack
