#pragma once
// Signed version manifests. Beside its entries a manifest may carry these
// kinds of lines, each of fewer than five fields, so that the entry reader
// skips them:
//
//   SHA256;KEY;HEX;SIZE            the SHA-256 (64 lowercase hex digits) and the
//                                  size in bytes (decimal) of the file that is
//                                  downloaded for the entry KEY
//   UNPACKED;KEY;SIZE              the bytes that the package downloaded for the
//                                  entry KEY unpacks to, all its entries
//                                  together: the most that its unpacking may
//                                  write before the package is checked
//   DIRECTORY;KEY;HEX;SIZE         the SHA-256 and size of the directory of
//                                  that package: its directory headers, from
//                                  the first to the last, which hold the
//                                  SHA-256 of each file's data
//   MIRROR;BASE;URL                another place of the files below BASE: an
//                                  entry's URL that begins with BASE is also
//                                  found at URL followed by the rest of it;
//                                  both are http(s) URLs ending in "/", and
//                                  mirrors are tried in the order of their
//                                  lines
//   SIGNATURE;SERIAL;EXPIRES;SIG   the last line: the release's number (0 to
//                                  2^64-1), a UTC time YYYY-MM-DDTHH:MM:SSZ and
//                                  the standard base64 (padded) of the Ed25519
//                                  signature of the signed text (SignedText)
//
// The launcher checks what it downloads against these; the publisher's tool
// writes them. Both take them from here, so the two cannot disagree.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Digest.h"
#include "base/Error.h"

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using Ed25519PublicKey = std::array<unsigned char, kPublicKeySize>;
using Ed25519Signature = std::array<unsigned char, kSignatureSize>;

// The SIGNATURE line, and the text its signature covers.
struct ManifestSignature {
    std::uint64_t serial = 0;
    std::chrono::sys_seconds expires{};
    Ed25519Signature signature{};
    std::string signedText;
};

// The keys of the entries whose files the launcher downloads, besides the
// manifest itself: the two packages and the launcher-update file.
inline constexpr std::string_view kDownloadedKeys[] = {"LAUNCH_FILE", "GAME_FILE", "LAUNCHUP_FILE"};

// A MIRROR line: the files below `base` are also served below `url`.
struct ManifestMirror {
    std::string base;
    std::string url;

    bool operator==(const ManifestMirror&) const = default;
};

// The SHA256, UNPACKED, DIRECTORY, MIRROR and SIGNATURE lines of a manifest.
struct ManifestSigning {
    std::map<std::string, FileDigest> digests;           // by entry key
    std::map<std::string, std::uint64_t> unpackedSizes;  // by entry key
    std::map<std::string, FileDigest> directories;       // by entry key
    std::vector<ManifestMirror> mirrors;                 // in the order of their lines
    std::optional<ManifestSignature> signature;          // none when the manifest is unsigned
};

// Reads the SHA256, UNPACKED, DIRECTORY, MIRROR and SIGNATURE lines among the
// ManifestLines of a descrambled manifest text. A line whose first field is
// "SHA256", "DIRECTORY" or "SIGNATURE" must have exactly four well-formed
// fields, one whose first field is "UNPACKED" or "MIRROR" three, a key must
// not have two lines of one kind nor a mirror two lines, and nothing may
// follow the signature line. None, with the reason in *error, when any of
// that fails. The signature is not checked here.
std::optional<ManifestSigning> ReadManifestSigning(const std::string& text, Error* error);

// The result of checking a manifest against a public key.
struct ManifestVerification {
    bool verified = false;
    std::string failure;  // why not, when not verified
    // From the manifest's lines, when they could be read.
    std::uint64_t serial = 0;
    std::chrono::sys_seconds expires{};
    std::map<std::string, FileDigest> digests;
    std::map<std::string, std::uint64_t> unpackedSizes;
    std::map<std::string, FileDigest> directories;
    std::vector<ManifestMirror> mirrors;
};

// Whether the descrambled manifest `text` is well formed, signed, its
// signature made by the secret key of `key`, and every file that it has the
// launcher download (an entry of kDownloadedKeys with a URL and a file name)
// has its SHA256 line: a signature covers a download only through its
// digest. Whether it has expired, or its serial is new enough, is the
// caller's judgement.
ManifestVerification VerifyManifest(const std::string& text, const Ed25519PublicKey& key);

// The lines of a descrambled manifest as the entry reader splits them: on CR
// LF, then on ";", empty pieces dropped and blanks removed from each field.
// Lines whose fields are all empty are left out.
std::vector<std::vector<std::string>> ManifestLines(const std::string& text);

// The text a manifest's signature covers, given the manifest up to its
// signature line (`body`) and the signature line's SERIAL and EXPIRES fields:
// each of the body's ManifestLines as its fields joined by ";" and one LF,
// then "SIGNATURE;SERIAL;EXPIRES" and one LF.
std::string SignedText(const std::string& body, std::string_view serial, std::string_view expires);

// "SHA256;KEY;HEX;SIZE", "UNPACKED;KEY;SIZE" and "DIRECTORY;KEY;HEX;SIZE",
// without a line end.
std::string Sha256Line(std::string_view key, const FileDigest& digest);
std::string UnpackedLine(std::string_view key, std::uint64_t size);
std::string DirectoryLine(std::string_view key, const FileDigest& digest);
// "MIRROR;BASE;URL", without a line end.
std::string MirrorLine(const ManifestMirror& mirror);

// Whether `url` may stand in a MIRROR line: http:// or https://, a host, and
// a "/" at its end, without blanks or ';'.
bool IsMirrorUrl(std::string_view url);

// The places of the file at `url`, in the order they are tried: `url`
// itself, then its place below each mirror whose base it begins with; each
// place once.
std::vector<std::string> MirroredUrls(const std::string& url,
                                      const std::vector<ManifestMirror>& mirrors);

// A time as YYYY-MM-DDTHH:MM:SSZ, and back; the parse takes nothing else.
std::string FormatUtcTime(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> ParseUtcTime(std::string_view text);

// Standard base64 with padding, and back. Decoding takes only the canonical
// encoding of exactly out.size() bytes.
std::string EncodeBase64(std::span<const unsigned char> bytes);
bool DecodeBase64(std::string_view text, std::span<unsigned char> out);

// The public key in the form the build setting QUORVIN_MANIFEST_PUBKEY has.
std::optional<Ed25519PublicKey> DecodePublicKey(std::string_view base64);

// Whether the cryptography library could start; everything here needs it.
bool CryptoReady();

// Whether `signature` is the Ed25519 signature of `message` by `key`; never
// when the library could not start.
bool SignatureVerifies(const Ed25519Signature& signature, std::string_view message,
                       const Ed25519PublicKey& key);
