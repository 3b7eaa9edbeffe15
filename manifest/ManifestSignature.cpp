/*
 * Reads the signing lines of a manifest, checks its signature and writes such lines. ManifestLines
 * cuts the text into cleaned fields, ReadSigningLines sorts them by tag, and SignedTextOf joins
 * the fields before the SIGNATURE line into the bytes that the signature covers. VerifyManifest
 * runs these steps and then tests the signature and the digests of the downloads. SignedText
 * builds its bytes through the same two functions, so both sides agree on them whatever the blanks
 * and blank lines of the file. The remaining functions convert mirror URLs, UTC times and base64.
 */
#include "manifest/ManifestSignature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "manifest/ManifestReader.h"

namespace {

using Fields = std::vector<std::string>;

constexpr char kSha256Tag[] = "SHA256";
constexpr char kUnpackedTag[] = "UNPACKED";
constexpr char kDirectoryTag[] = "DIRECTORY";
constexpr char kMirrorTag[] = "MIRROR";
constexpr char kSignatureTag[] = "SIGNATURE";
// The field counts include the tag itself.
constexpr std::size_t kSigningFields = 4;
constexpr std::size_t kUnpackedFields = 3;
constexpr std::size_t kMirrorFields = 3;

// Writes the one spelling of a line that is signed: fields joined by ";" and ended by a single LF.
// A file line "a ; b" followed by CR LF becomes "a;b" and LF, so changes of blanks alone leave the
// signature valid.
void AppendLine(std::string& text, const Fields& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            text.push_back(';');
        }
        text.append(fields[i]);
    }
    text.push_back('\n');
}

// The serial and the expiry go in as the text of their fields, not printed again from the parsed
// values, so that their spelling is signed too. The signature itself can't be part of the text, so
// the last line stops after the expiry.
std::string SignedTextOf(const std::vector<Fields>& body, std::string_view serial,
                         std::string_view expires) {
    std::string text;
    for (const Fields& fields : body) {
        AppendLine(text, fields);
    }
    AppendLine(text, {kSignatureTag, std::string(serial), std::string(expires)});
    return text;
}

// A line TAG;KEY;HEX;SIZE, of the SHA256 or the DIRECTORY kind.
bool ReadDigestLine(const Fields& fields, std::map<std::string, FileDigest>& digests,
                    std::string* error) {
    const std::string& tag = fields[0];
    // The count must be exact. Empty pieces were dropped by the split, so a line with an empty KEY
    // arrives with three fields and is refused here, before the indexes below are used.
    if (fields.size() != kSigningFields) {
        *error = "a " + tag + " line has " + std::to_string(fields.size()) +
                 " fields instead of 4 (" + tag + ";KEY;HEX;SIZE)";
        return false;
    }
    const std::string& key = fields[1];
    const std::optional<Sha256Digest> sha256 = ParseHexDigest(fields[2]);
    if (!sha256) {
        *error = "the " + tag + " line of \"" + key + "\" does not hold 64 lowercase hex digits";
        return false;
    }
    const std::optional<std::uint64_t> size = ParseDecimal(fields[3]);
    if (!size) {
        *error = "the " + tag + " line of \"" + key + "\" does not hold a size in bytes";
        return false;
    }
    // emplace leaves an existing value alone and reports false, so a second line for a key is an
    // error and never replaces the first digest.
    if (!digests.emplace(key, FileDigest{*sha256, *size}).second) {
        *error = "\"" + key + "\" has two " + tag + " lines";
        return false;
    }
    return true;
}

bool ReadUnpackedLine(const Fields& fields, std::map<std::string, std::uint64_t>& sizes,
                      std::string* error) {
    if (fields.size() != kUnpackedFields) {
        *error = "an UNPACKED line has " + std::to_string(fields.size()) +
                 " fields instead of 3 (UNPACKED;KEY;SIZE)";
        return false;
    }
    const std::string& key = fields[1];
    const std::optional<std::uint64_t> size = ParseDecimal(fields[2]);
    if (!size) {
        *error = "the UNPACKED line of \"" + key + "\" does not hold a size in bytes";
        return false;
    }
    if (!sizes.emplace(key, *size).second) {
        *error = "\"" + key + "\" has two UNPACKED lines";
        return false;
    }
    return true;
}

bool ReadMirrorLine(const Fields& fields, std::vector<ManifestMirror>& mirrors,
                    std::string* error) {
    if (fields.size() != kMirrorFields) {
        *error = "a MIRROR line has " + std::to_string(fields.size()) +
                 " fields instead of 3 (MIRROR;BASE;URL)";
        return false;
    }
    const ManifestMirror mirror{fields[1], fields[2]};
    // Both URLs must end in "/", because MirroredUrls swaps one prefix for the other and appends
    // the rest of the path directly.
    for (const std::string& url : {mirror.base, mirror.url}) {
        if (!IsMirrorUrl(url)) {
            *error = "the MIRROR line of \"" + mirror.base + "\" holds \"" + url +
                     "\", which is no http:// or https:// URL of a folder (ending in \"/\")";
            return false;
        }
    }
    if (mirror.base == mirror.url) {
        *error = "the MIRROR line of \"" + mirror.base + "\" names the base itself";
        return false;
    }
    // Only the same pair of base and URL counts as a duplicate. One base may have several mirrors,
    // and their line order is kept as the order in which MirroredUrls lists them.
    if (std::find(mirrors.begin(), mirrors.end(), mirror) != mirrors.end()) {
        *error = "\"" + mirror.url + "\" has two MIRROR lines for \"" + mirror.base + "\"";
        return false;
    }
    mirrors.push_back(mirror);
    return true;
}

// The first entry that the launcher downloads without a SHA256 line in
// `digests`; none when every download has one.
std::optional<std::string> DownloadWithoutDigest(const std::string& text,
                                                 const std::map<std::string, FileDigest>& digests) {
    // A later line for a key overwrites an earlier one, as the last line is the one that counts.
    // If a key first has a URL and its last line has "null" there, it is no download and needs no
    // digest.
    std::map<std::string, ConfigEntry> entries;
    for (ConfigEntry& entry : ReadEntries(text)) {
        entries.insert_or_assign(entry.key, std::move(entry));
    }
    // Only keys in kDownloadedKeys are looked at, and the one reported is the first in that list's
    // order, not in the manifest's. An entry without a URL or without a temporary file name is not
    // downloaded, so it may lack a digest.
    for (const std::string_view key : kDownloadedKeys) {
        const auto entry = entries.find(std::string(key));
        const bool downloaded =
            entry != entries.end() && !entry->second.url.empty() && !entry->second.tempFile.empty();
        if (downloaded && !digests.contains(entry->first)) {
            return entry->first;
        }
    }
    return std::nullopt;
}

// Parses the line and rebuilds the signed text from `body`, the lines before it. It doesn't test
// the signature; that is left to VerifyManifest.
std::optional<ManifestSignature> ReadSignatureLine(const std::vector<Fields>& body,
                                                   const Fields& fields, std::string* error) {
    if (fields.size() != kSigningFields) {
        *error = "the SIGNATURE line has " + std::to_string(fields.size()) +
                 " fields instead of 4 (SIGNATURE;SERIAL;EXPIRES;SIG)";
        return std::nullopt;
    }
    ManifestSignature signature;
    const std::optional<std::uint64_t> serial = ParseDecimal(fields[1]);
    if (!serial) {
        *error = "the signature's serial is not a decimal number from 0 to 2^64-1";
        return std::nullopt;
    }
    const std::optional<std::chrono::sys_seconds> expires = ParseUtcTime(fields[2]);
    if (!expires) {
        *error = "the signature's expiry is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ";
        return std::nullopt;
    }
    // Decoding succeeds only when the text fills the whole signature array, so a shorter or longer
    // one is refused here.
    if (!DecodeBase64(fields[3], signature.signature)) {
        *error = "the signature is not the base64 of 64 bytes";
        return std::nullopt;
    }
    signature.serial = *serial;
    signature.expires = *expires;
    signature.signedText = SignedTextOf(body, fields[1], fields[2]);
    return signature;
}

}  // namespace

std::vector<Fields> ManifestLines(const std::string& text) {
    std::vector<Fields> lines;
    for (const std::string& line : SplitString(text, "\r\n")) {
        Fields fields = SplitString(line, ";");
        for (std::string& field : fields) {
            RemoveBlanks(field);
        }
        // Drops lines that are blank after cleaning, such as the lone LF that SplitString leaves
        // after a final CR LF. Each line kept therefore has at least one field, which lets callers
        // read fields[0] without a check.
        if (std::any_of(fields.begin(), fields.end(), [](const auto& f) { return !f.empty(); })) {
            lines.push_back(std::move(fields));
        }
    }
    return lines;
}

namespace {

// ReadManifestSigning, its reason as text.
std::optional<ManifestSigning> ReadSigningLines(const std::string& text, std::string* error) {
    const std::vector<Fields> lines = ManifestLines(text);
    ManifestSigning signing;
    // Lines with other tags, the entries among them, pass without an error here but still belong
    // to the signed body. The first malformed line ends the reading, and what was collected so far
    // is discarded.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Fields& fields = lines[i];
        if (fields[0] == kSha256Tag || fields[0] == kDirectoryTag) {
            auto& digests = fields[0] == kSha256Tag ? signing.digests : signing.directories;
            if (!ReadDigestLine(fields, digests, error)) {
                return std::nullopt;
            }
        } else if (fields[0] == kUnpackedTag) {
            if (!ReadUnpackedLine(fields, signing.unpackedSizes, error)) {
                return std::nullopt;
            }
        } else if (fields[0] == kMirrorTag) {
            if (!ReadMirrorLine(fields, signing.mirrors, error)) {
                return std::nullopt;
            }
        } else if (fields[0] == kSignatureTag) {
            // The signature covers only the lines before it, so it has to be the last one; a line
            // after it would be unsigned. This also rules out a second SIGNATURE line, since the
            // first would then not be last. Blank lines at the end do no harm, as ManifestLines
            // has dropped them.
            if (i + 1 != lines.size()) {
                *error = "a line follows the SIGNATURE line";
                return std::nullopt;
            }
            signing.signature =
                ReadSignatureLine({lines.begin(), lines.begin() + i}, fields, error);
            if (!signing.signature) {
                return std::nullopt;
            }
        }
    }
    // A manifest without a SIGNATURE line is returned with an empty signature and no error;
    // VerifyManifest is what refuses it.
    return signing;
}

}  // namespace

std::optional<ManifestSigning> ReadManifestSigning(const std::string& text, Error* error) {
    std::string reason;
    std::optional<ManifestSigning> signing = ReadSigningLines(text, &reason);
    if (!signing) {
        Fail(error, Error::Kind::Malformed, reason);
    }
    return signing;
}

// Fills the result step by step and sets `verified` only at the end. The serial, expiry, digests
// and mirrors are already in the result when a later step fails, so a caller must look at
// `verified` before using them. The expiry is not compared with the clock here.
ManifestVerification VerifyManifest(const std::string& text, const Ed25519PublicKey& key) {
    ManifestVerification result;
    std::optional<ManifestSigning> signing = ReadSigningLines(text, &result.failure);
    if (!signing) {
        return result;
    }
    if (!signing->signature) {
        result.failure = "the manifest is not signed: it has no SIGNATURE line";
        return result;
    }
    const ManifestSignature& signature = *signing->signature;
    result.serial = signature.serial;
    result.expires = signature.expires;
    result.digests = std::move(signing->digests);
    result.unpackedSizes = std::move(signing->unpackedSizes);
    result.directories = std::move(signing->directories);
    result.mirrors = std::move(signing->mirrors);
    // SignatureVerifies would also return false in this case; testing first keeps a library
    // failure from being reported as a changed manifest.
    if (!CryptoReady()) {
        result.failure = "the cryptography library could not start";
        return result;
    }
    if (!SignatureVerifies(signature.signature, signature.signedText, key)) {
        result.failure =
            "the signature does not match: the manifest was changed or signed with another key";
        return result;
    }
    // Uses result.digests because the map was moved out of `signing` above. A correctly signed
    // manifest still fails when a download has no digest to be checked against.
    if (const std::optional<std::string> unchecked = DownloadWithoutDigest(text, result.digests)) {
        result.failure = "the entry \"" + *unchecked +
                         "\" names a download but the manifest has no SHA256 line for it";
        return result;
    }
    result.verified = true;
    return result;
}

// The result matches what VerifyManifest rebuilds when the manifest is this body followed by a
// SIGNATURE line with the same serial and expiry. Both are taken as given, so they must hold no
// blanks: reading strips those from the line. The body must not hold a SIGNATURE line of its own,
// since reading refuses one that isn't last.
std::string SignedText(const std::string& body, std::string_view serial, std::string_view expires) {
    return SignedTextOf(ManifestLines(body), serial, expires);
}

namespace {

// Gives the line without a line end. The key is not escaped, so one with a ";" or a blank in it
// would not read back as the same key.
std::string DigestLine(std::string_view tag, std::string_view key, const FileDigest& digest) {
    std::string line(tag);
    return line.append(";").append(key).append(";").append(HexOf(digest.sha256)).append(";") +
           std::to_string(digest.size);
}

}  // namespace

std::string Sha256Line(std::string_view key, const FileDigest& digest) {
    return DigestLine(kSha256Tag, key, digest);
}

std::string DirectoryLine(std::string_view key, const FileDigest& digest) {
    return DigestLine(kDirectoryTag, key, digest);
}

std::string UnpackedLine(std::string_view key, std::uint64_t size) {
    return std::string(kUnpackedTag).append(";").append(key).append(";") + std::to_string(size);
}

std::string MirrorLine(const ManifestMirror& mirror) {
    return std::string(kMirrorTag) + ";" + mirror.base + ";" + mirror.url;
}

bool IsMirrorUrl(std::string_view url) {
    std::string_view rest = url;
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (url.starts_with(scheme)) {
            rest = url.substr(scheme.size());
        }
    }
    // `rest` is shorter than `url` only if a scheme was cut off, so equal sizes mean that neither
    // matched. The part after the scheme must begin with a host: "a/" passes, while nothing at all
    // or a leading "/" does not. The schemes match in lowercase only.
    const bool host = rest.size() < url.size() && !rest.empty() && rest.front() != '/';
    // A ";" would split the MIRROR line and blanks would be stripped from it, so a URL with either
    // could not be read back unchanged.
    return host && url.ends_with('/') && url.find_first_of(" \t\r\n;") == std::string_view::npos;
}

// Lists the original URL first and then its mirrored forms. With base "B/" and mirror "M/", the
// URL "B/f" gives "B/f" and "M/f". Bases are compared with the original URL only, so mirrors don't
// chain, and a place that several mirrors lead to is listed once.
std::vector<std::string> MirroredUrls(const std::string& url,
                                      const std::vector<ManifestMirror>& mirrors) {
    std::vector<std::string> places{url};
    for (const ManifestMirror& mirror : mirrors) {
        if (!url.starts_with(mirror.base)) {
            continue;
        }
        std::string place = mirror.url + url.substr(mirror.base.size());
        if (std::find(places.begin(), places.end(), place) == places.end()) {
            places.push_back(std::move(place));
        }
    }
    return places;
}

std::string FormatUtcTime(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    // floor rounds down also before 1970, which keeps the clock part from going negative: one
    // second before the epoch is 23:59:59 of the day before, where plain truncation would give -1
    // second.
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::optional<std::chrono::sys_seconds> ParseUtcTime(std::string_view text) {
    // Digit positions of "YYYY-MM-DDTHH:MM:SSZ"; everything else must match.
    constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
    if (text.size() != kForm.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kForm.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A '0' in the form stands for any digit; the other characters must be equal. After this
        // loop `number` can convert its positions without checking them again.
        if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) {
            return std::nullopt;
        }
    }
    const auto number = [text](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    using namespace std::chrono;
    const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                              day(static_cast<unsigned>(number(8, 2)))};
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    // Must come before the conversion to sys_days, which would let a day past the month's end run
    // on into the next month instead of failing on February 30. A leap second written as 60 is
    // refused.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

std::string EncodeBase64(std::span<const unsigned char> bytes) {
    constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
    // The length from libsodium includes the terminating zero that sodium_bin2base64 writes: 64
    // bytes need 88 characters and so a buffer of 89.
    std::string text(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
    text.pop_back();  // the terminating zero
    return text;
}

bool DecodeBase64(std::string_view text, std::span<unsigned char> out) {
    // Without an end pointer, libsodium takes the whole text or fails; it also
    // refuses missing padding and nonzero bits after the last byte.
    std::size_t length = 0;
    // No characters to ignore are given, so blanks and line ends make the decoding fail. Too many
    // bytes don't fit `out` and fail as well; too few are caught by the length test, by which time
    // `out` may already be partly written.
    return sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                             nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == out.size();
}

std::optional<Ed25519PublicKey> DecodePublicKey(std::string_view base64) {
    Ed25519PublicKey key;
    if (!DecodeBase64(base64, key)) {
        return std::nullopt;
    }
    return key;
}

bool CryptoReady() {
    // sodium_init gives 0 on the first start, 1 when already started and -1 on failure. The static
    // runs it once, even with several threads, and a failure is remembered and not tried again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool SignatureVerifies(const Ed25519Signature& signature, std::string_view message,
                       const Ed25519PublicKey& key) {
    // The library must have started before the check runs. False therefore means either a wrong
    // signature or a library that didn't start.
    return CryptoReady() &&
           crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}
