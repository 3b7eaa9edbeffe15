// quorvin-pack: the publisher's tool. It makes everything the launcher reads:
// scrambled manifests and complete releases.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "manifest/Certificates.h"
#include "manifest/ManifestReader.h"
#include "manifest/ManifestSignature.h"
#include "manifest/Settings.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "tools/Certify.h"
#include "tools/PackFiles.h"
#include "tools/PackageCheck.h"
#include "tools/Release.h"
#include "tools/Scrambler.h"
#include "tools/Signing.h"

namespace {

// Printed by main as a printf format whose one %s takes DefaultBaseUrl, so a literal percent sign
// added here must be written as %%.
constexpr char kHelp[] = R"(usage: quorvin-pack COMMAND [OPTIONS]

Makes the files that the launcher reads from the publisher's server.

Commands:

  scramble [--key KEY] PLAIN STORED
      Turns the plain manifest PLAIN into the stored form STORED that the
      launcher reads. A plain manifest has one entry per line, lines ending
      in CR LF, fields separated by ';':
          KEY;VERSION;LOCAL_FILE;TEMP_FILE;URL
      The launcher walks the keys VERSION_FILE, LAUNCH_FILE, GAME_FILE and
      LAUNCHUP_FILE, and downloads each whose entry differs from its own.
      Blanks inside fields are dropped by the launcher; write an empty field
      as null. Where the key would store a byte as 0x1A, which ends the
      launcher's reading, a blank goes in before it; when the key cannot
      avoid that, nothing is written.

  descramble [--key KEY] STORED PLAIN
      Reads STORED exactly as the launcher does and writes the text to PLAIN
      (- for standard output), blanks put in by scramble included.

  release --launcher DIR --game DIR --version TEXT [--single FILE]
          [--base-url URL] [--key KEY] [--sign SECRET [--cert CERT] [--serial N]
          [--expires-days D]] [--previous DIR] [--jobs N] [--quiet] --out DIR
      Writes a release into the output folder, ready to copy to a static web
      server under the base URL:
          launcher.zip  the launcher folder's tree, unpacked by the launcher
                        into the game's folder ("LAUNCH_FILE")
          game.zip      the game folder's tree, unpacked the same way
                        ("GAME_FILE")
          FILE's name   the single launcher-update file, saved beside the
                        game ("LAUNCHUP_FILE"); without --single an empty
                        launchup.dat
          config.txt    the scrambled manifest naming all four with TEXT as
                        their version, and itself ("VERSION_FILE")
      The packages are deflated ZIP files with UTF-8 names, Unix permission
      bits, modification times and each file's SHA-256; the same input gives
      the same bytes, and a file that stays the same keeps its compressed
      bytes from one release to the next. The
      base URL defaults to the folder of the build's manifest URL:
          %s
      The launcher first fetches that URL, so serve the release there.
      With --sign the manifest also gets a SHA256 line with the digest and
      size of each of the other three files, an UNPACKED line with the bytes
      each package unpacks to (the most a launcher writes for it before the
      package is checked), a DIRECTORY line with the digest and size of each
      package's directory (which holds the digest of each of its files) and,
      last, a SIGNATURE line made with the secret key SECRET (see sign). Without it the manifest is unsigned and the
      same input gives the same bytes. --cert puts the certificate of
      SECRET's key (see certify) into the manifest, as launchers built with
      root keys require.
      Each --mirror URL (with --sign; any number, in the order launchers
      try them) names another server that holds a copy of the release
      folder: the manifest gets the line MIRROR;BASE/;URL/, and a launcher
      that fails to download a file below the base URL fetches it from
      the same place below URL, then below the next mirror, checking every
      byte against the manifest's digests as ever.
      Files are deflated on N threads (default: one for each core); the
      packages are the same whatever N. With --previous, DIR is an earlier
      release's output folder: each file that its launcher.zip or game.zip
      holds unchanged (same name, time, permissions, size and SHA-256, and
      data that inflates to the file's very bytes) is copied from there
      instead of being deflated again, and the packages are the same as
      without it. A DIR
      without both packages, or with one that cannot be read, is an error.
      On a terminal a line on standard error shows the files and bytes
      done, the rate and the time left; --quiet leaves it out.

  keygen --secret SECRET
  keygen --root --secret SECRET
      Makes a new Ed25519 key and writes its secret half to SECRET,
      readable by you alone; an existing file is never replaced. Prints the
      public key for the launcher's build setting: a release key (which
      signs manifests) for QUORVIN_MANIFEST_PUBKEY, or with --root a root
      key (which certifies release keys) for QUORVIN_ROOT_PUBKEY. Keep
      SECRET off the download server, out of every repository, and backed
      up; keep a root key offline, on a machine or medium used for nothing
      else.

  public-key --secret SECRET
      Prints the public key of SECRET again (write it to a file with > to
      hand a release key's public half to certify).

  certify --root ROOT [--root ROOT]... --release PUBLIC --version N
          [--expires-days D] [--chain CHAIN] --out CERT
      Certifies a release key: writes to CERT the lines that tell launchers
      built with root keys that the key PUBLIC (its base64, or a file that
      holds it) signs manifests as the key of version N until D days from
      now (default 365), signed by each root key ROOT. A launcher refuses
      the keys of versions lower than the highest it has seen, so a new
      key with a higher N replaces every key before it. CHAIN, the file of
      rotate-root, goes into CERT too; the root keys must then be those of
      its newest root. Give CERT to release --cert or sign --cert.

  rotate-root --root ROOT [--root ROOT]... --new-root NEW [--new-root NEW]...
              [--threshold T] --chain CHAIN
      Adds to CHAIN (made when missing) the certificate of the next root:
      the keys NEW, of which T (default 1) must sign from then on, signed by
      the keys ROOT of the root in use and by the new keys. Launchers walk
      the chain one version at a time from the root they were built with,
      and from then on take certificates of the new root alone: certify
      the release key again with the new root and --chain CHAIN.

  sign --secret SECRET [--cert CERT] [--serial N] [--expires-days D] [--key KEY]
       PLAIN STORED
      Signs the plain manifest PLAIN (as descramble writes it, perhaps
      edited by hand) and writes the stored form to STORED, ready to serve,
      as scramble does. A SIGNATURE line already in PLAIN is replaced; its
      SHA256, UNPACKED and DIRECTORY lines are kept as they are, so keep
      them true to the files their entries name. Every entry of
      LAUNCH_FILE, GAME_FILE and LAUNCHUP_FILE with a URL and a file name
      needs its SHA256 line: a launcher with a public key downloads nothing
      unchecked, and refuses such a manifest. The signature covers every
      field of every line.
      N, the release's serial, defaults to the current UTC time as
      YYYYMMDDHHMMSS, so that each release is higher than the last; a
      launcher refuses a manifest whose serial is lower than that of the one
      it has. The signature expires after D days (default 180): launchers
      refuse an expired manifest, so sign again before then. With --cert,
      the certificate lines of PLAIN give way to those of CERT, which must
      certify SECRET's key.

  verify [--pubkey KEY64] [--key KEY] STORED
  verify [--roots KEYS [--threshold T]] [--key KEY] STORED
      Checks the stored manifest STORED as a launcher would: built with root
      keys (KEYS, separated by ",", T of them needed; by default the build's
      QUORVIN_ROOT_PUBKEY and QUORVIN_ROOT_THRESHOLD), its chain of roots
      must walk from them, its certificate be signed by the newest root and
      not expired, and the manifest signed by the certified key; built with
      the public key KEY64 (by default the build's QUORVIN_MANIFEST_PUBKEY)
      the manifest must be signed by that key. Either way its signature lines
      must be well formed, it must not have expired, and every download must
      have its SHA256 line. Prints the chain, the certificate, the serial,
      the expiry, the digests, the unpacked sizes, the directories and the
      mirrors, or says why the manifest fails. Each package with a
      DIRECTORY line that lies beside STORED (as in a release folder) is
      checked too: its directory against that line, and each chunk of its
      large files against its chunk table (its size, its SHA-256, and that
      raw inflate from its compressed offset gives exactly its bytes).

Options:
  --key KEY   the scrambling key, eight lowercase ASCII letters; by default
              the build's key, which the launcher uses
  --help      this text

Every output file appears only once complete. On any error quorvin-pack says
why on standard error and exits with a non-zero status. Secret keys are
never printed.
)";

// Exit statuses: kFailure when the work itself fails, kUsageError when the command line is wrong.
// Fail and UsageError return them, so that a command can report and leave in one statement.
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

// Without --expires-days a signature gets 180 days and a release certificate 365. Values given by
// hand are held to 1 through kMostExpiryDays in both SignatureTermsOf and DaysOf, so a change of
// the limit reaches both.
constexpr std::uint64_t kDefaultExpiryDays = 180;
constexpr std::uint64_t kDefaultCertificateDays = 365;
constexpr std::uint64_t kMostExpiryDays = 36500;
constexpr std::uint64_t kMostJobs = 1024;

// The return value is for commands that end here; helpers with another return type, such as
// ReadStoredManifest, call it for the message alone.
int Fail(const std::string& message) {
    std::fprintf(stderr, "quorvin-pack: %s\n", message.c_str());
    return kFailure;
}

// The text of the stored manifest at `path` as the launcher reads it; none,
// after saying why, when it cannot be read.
std::optional<std::string> ReadStoredManifest(const std::filesystem::path& path,
                                              const std::string& key) {
    // Tested apart from the read, so that a folder or a missing file gets a clearer message than a
    // failed read does.
    if (!platform::IsRegularFile(pack::WidePath(path))) {
        Fail("cannot read " + pack::Quoted(path) + ": not a file");
        return std::nullopt;
    }
    std::optional<std::string> text = ReadScrambledFile(path.string(), key);
    if (!text) {
        Fail("cannot read " + pack::Quoted(path));
    }
    return text;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "quorvin-pack: %s (see quorvin-pack --help)\n", message.c_str());
    return kUsageError;
}

// Drops the last slash and what follows it: a URL ending in "/files/config.txt" gives one ending
// in "/files". A URL without any slash comes back whole, since substr takes npos as no limit.
std::string DefaultBaseUrl() {
    const std::string url(ManifestUrl());
    return url.substr(0, url.rfind('/'));
}

// What ParseArguments makes of the words after the command name. An option lands in `options`,
// `repeated` or `flags` according to the command's OptionSet, so a command must look for it in the
// container that its set implies.
struct Arguments {
    std::map<std::string, std::string> options;  // "--name" to value
    // Options that may be given several times: "--name" to their values, in
    // the order given.
    std::map<std::string, std::vector<std::string>> repeated;
    std::set<std::string> flags;  // options without a value
    std::vector<std::string> positional;

    // The fallback stands in for an absent option only; one given with an empty value yields the
    // empty string. Commands that must tell the two apart ask options.contains.
    std::string Option(const std::string& name, std::string fallback = {}) const {
        const auto found = options.find(name);
        return found == options.end() ? fallback : found->second;
    }
};

// The options a command takes.
struct OptionSet {
    // The table in main fills these three sets by position, as {known, repeatable, flags}. All
    // have the same type, so a changed order here would still compile and sort the options
    // wrongly.
    std::set<std::string> known;       // with a value, at most once
    std::set<std::string> repeatable;  // with a value, any number of times
    std::set<std::string> flags;       // without a value
};

// Splits the command's arguments into options with a value, options without
// one, and positional arguments.
bool ParseArguments(const std::vector<std::string>& args, const OptionSet& taken, Arguments* parsed,
                    std::string* error) {
    const std::set<std::string>& known = taken.known;
    const std::set<std::string>& flags = taken.flags;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A single dash does not make an option, so the "-" that descramble takes for standard
        // output arrives as a positional argument.
        if (!args[i].starts_with("--")) {
            parsed->positional.push_back(args[i]);
            continue;
        }
        if (flags.contains(args[i])) {
            // insert reports false in `second` when the flag is already there, which is how a
            // repeated flag is noticed.
            if (!parsed->flags.insert(args[i]).second) {
                *error = "option " + args[i] + " is given twice";
                return false;
            }
            continue;
        }
        const bool repeatable = taken.repeatable.contains(args[i]);
        if (!known.contains(args[i]) && !repeatable) {
            *error = "unknown option " + args[i];
            return false;
        }
        // The value is the next word whatever it looks like, even if it begins with "--"; the one
        // thing refused is an option that ends the line.
        if (i + 1 == args.size()) {
            *error = "option " + args[i] + " needs a value";
            return false;
        }
        // Values pile up in the order given, which matters for --mirror because launchers try
        // mirrors in that order. The extra step of `i` passes over the value, which would
        // otherwise be read as an argument of its own.
        if (repeatable) {
            parsed->repeated[args[i]].push_back(args[i + 1]);
            ++i;
            continue;
        }
        // emplace leaves an existing entry alone and reports false, so a second value is refused
        // instead of replacing the first or being dropped in silence.
        if (!parsed->options.emplace(args[i], args[i + 1]).second) {
            *error = "option " + args[i] + " is given twice";
            return false;
        }
        ++i;
    }
    // The number of positional arguments is not judged here; main compares it with the command's
    // own count.
    return true;
}

bool HasLoneLineFeed(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The test of i == 0 keeps the look at the byte before from running off the front. In
        // "A\r\nB\n" the LF at index 2 follows a CR and passes, and the one at index 4 follows B
        // and is reported.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            return true;
        }
    }
    return false;
}

void WarnAboutLoneLineFeeds(const std::string& plain, const std::filesystem::path& path) {
    // A warning and no more: Scramble and Sign go on with the text as it is and do not convert its
    // line ends.
    if (HasLoneLineFeed(plain)) {
        std::fprintf(stderr,
                     "quorvin-pack: warning: %s has lines ending in LF alone; the launcher "
                     "reads only CR LF as a line end\n",
                     pack::Quoted(path).c_str());
    }
}

// Whole seconds, because serials and certificate or signature times are kept as sys_seconds.
std::chrono::sys_seconds Now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The serial and expiry of a signature, from --serial and --expires-days or
// their defaults; none with the reason in *error.
std::optional<pack::SignatureTerms> SignatureTermsOf(const Arguments& arguments,
                                                     std::string* error) {
    // Read once, so that the default serial and the expiry count from the same instant.
    const std::chrono::sys_seconds now = Now();
    std::uint64_t serial = pack::SerialOfTime(now);
    std::uint64_t days = kDefaultExpiryDays;
    // Any number that ParseDecimal accepts will do, 0 included; a serial is not compared here with
    // that of an earlier release.
    if (arguments.options.contains("--serial")) {
        const std::optional<std::uint64_t> given = ParseDecimal(arguments.Option("--serial"));
        if (!given) {
            *error = "the serial must be a decimal number from 0 to 18446744073709551615";
            return std::nullopt;
        }
        serial = *given;
    }
    if (arguments.options.contains("--expires-days")) {
        const std::optional<std::uint64_t> given = ParseDecimal(arguments.Option("--expires-days"));
        // Zero is refused because the signature would expire at the very moment it is made, and
        // Verify counts a time equal to now as expired.
        if (!given || *given == 0 || *given > kMostExpiryDays) {
            *error = "--expires-days must be a whole number of days from 1 to " +
                     std::to_string(kMostExpiryDays);
            return std::nullopt;
        }
        days = *given;
    }
    // The key is still null and the certificate empty. The caller must set the key before signing,
    // since SignManifest dereferences it; TakeCertificate fills in the certificate.
    return pack::SignatureTerms{nullptr, serial, now + std::chrono::days(days), {}};
}

// A number of days from --expires-days, or `fallback`.
std::optional<std::uint64_t> DaysOf(const Arguments& arguments, std::uint64_t fallback) {
    // Two outcomes to keep apart: an absent option gives the fallback, while none means that the
    // option was given and is malformed or out of range.
    if (!arguments.options.contains("--expires-days")) {
        return fallback;
    }
    const std::optional<std::uint64_t> given = ParseDecimal(arguments.Option("--expires-days"));
    if (!given || *given == 0 || *given > kMostExpiryDays) {
        return std::nullopt;
    }
    return given;
}

void Warn(const std::string& message) {
    std::fprintf(stderr, "quorvin-pack: warning: %s\n", message.c_str());
}

// The certificate lines of --cert into `terms`, with a warning when the
// certificate expires before the signature does; false with the reason in
// *error.
bool TakeCertificate(const Arguments& arguments, pack::SignatureTerms& terms, std::string* error) {
    if (!arguments.options.contains("--cert")) {
        // Still a success, since launchers built with a public key alone need no certificate. The
        // warning comes only when this build has roots, for its launchers would turn the manifest
        // down.
        if (pack::BuiltInRoots()) {
            Warn(
                "no --cert: launchers of this build (QUORVIN_ROOT_PUBKEY) refuse a manifest "
                "without the certificate of the key that signed it");
        }
        return true;
    }
    std::optional<std::string> certificate =
        pack::ReadCertificateFile(arguments.Option("--cert"), error);
    if (!certificate) {
        return false;
    }
    const std::optional<CertificateLines> lines = ReadCertificateLines(*certificate, error);
    // The manifest is good only as long as both last. A certificate made for 365 days and used on
    // day 200 for a signature of 180 days ends on day 365, before the signature's day 380, and so
    // brings the warning.
    if (lines && lines->release && lines->release->expires < terms.expires) {
        Warn("the certificate expires at " + FormatUtcTime(lines->release->expires) +
             ", before the signature: launchers refuse the manifest from then on");
    }
    std::string reason;
    if (const std::optional<RootKeys> roots = pack::BuiltInRoots(); roots && lines) {
        // Walks from the build's roots through those in the certificate file; the last one reached
        // must have signed the certificate. `reason` is there to explain a failed walk, and when
        // it is empty the message speaks of the root keys instead.
        const auto walked = WalkRoots(*roots, lines->roots, &reason);
        if (!walked || !IsCertifiedBy(*lines->release, walked->back())) {
            Warn("launchers of this build (QUORVIN_ROOT_PUBKEY) refuse this certificate" +
                 (reason.empty() ? std::string(": its root keys are not theirs") : ": " + reason));
        }
    }
    terms.certificate = std::move(*certificate);
    return true;
}

// The signing key that `option` names, with a warning when launchers of this
// build would not accept what it signs.
std::optional<pack::SigningKey> SigningKeyOf(const Arguments& arguments, const char* option,
                                             std::string* error) {
    // ReadSigningKey is called with its default kind, so a root key is refused here and cannot
    // sign a manifest.
    std::optional<pack::SigningKey> key = pack::ReadSigningKey(arguments.Option(option), error);
    const std::string_view built = ManifestPublicKey();
    // Compared only when the build holds a public key and no roots. With roots, launchers take the
    // key from the certificate, so a signing key other than the built-in one is normal there.
    if (key && !pack::BuiltInRoots() && !built.empty() && EncodeBase64(key->publicKey()) != built) {
        std::fputs(
            "quorvin-pack: warning: this key is not the one whose public key this build holds "
            "(QUORVIN_MANIFEST_PUBKEY); launchers of this build will refuse what it signs\n",
            stderr);
    }
    return key;
}

// Relies on main for two things: exactly two positional arguments, and a key that
// IsValidManifestKey has passed, as ScrambleText requires.
int Scramble(const Arguments& arguments, const std::string& key) {
    const std::filesystem::path plain_path = arguments.positional[0];
    std::string plain;
    std::string error;
    if (!pack::ReadWholeFile(plain_path, &plain, &error)) {
        return Fail(error);
    }
    WarnAboutLoneLineFeeds(plain, plain_path);
    const std::optional<std::string> stored = pack::ScrambleText(plain, key, &error);
    if (!stored) {
        return Fail(pack::Quoted(plain_path) + ": " + error);
    }
    // Opened only once the whole stored form exists, so a text that cannot be scrambled leaves the
    // target alone. The || chain stops at the first failing step, and `error` then holds that
    // step's reason.
    pack::OutputFile output(arguments.positional[1]);
    if (!output.Open(&error) || !output.WriteAll(*stored, &error) || !output.Commit(&error)) {
        return Fail(error);
    }
    return 0;
}

int Descramble(const Arguments& arguments, const std::string& key) {
    const std::filesystem::path stored_path = arguments.positional[0];
    // ReadStoredManifest has already printed the reason when it returns none, so only the status
    // is left to return.
    const std::optional<std::string> text = ReadStoredManifest(stored_path, key);
    if (!text) {
        return kFailure;
    }
    if (arguments.positional[1] == "-") {
        // fwrite may do no more than fill a buffer. The flush brings out an error such as a full
        // disk while the exit status can still report it.
        if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() ||
            std::fflush(stdout) != 0) {
            return Fail("cannot write to standard output");
        }
        return 0;
    }
    std::string error;
    pack::OutputFile output(arguments.positional[1]);
    if (!output.Open(&error) || !output.WriteAll(*text, &error) || !output.Commit(&error)) {
        return Fail(error);
    }
    return 0;
}

int Release(const Arguments& arguments, const std::string& key) {
    // The table in main says which options are allowed, not which are required; these four have no
    // default.
    for (const char* required : {"--launcher", "--game", "--version", "--out"}) {
        if (!arguments.options.contains(required)) {
            return UsageError(std::string("release needs ") + required);
        }
    }
    pack::ReleaseOptions options;
    std::string error;
    // Declared out here because options.signing->key points to it: the key has to live until
    // MakeRelease has returned, past the end of the block that reads it.
    std::optional<pack::SigningKey> signing_key;
    if (arguments.options.contains("--sign")) {
        options.signing = SignatureTermsOf(arguments, &error);
        if (!options.signing) {
            // Bad values on the command line are usage errors, while a key or certificate that
            // cannot be used, below, is a failure. The two leave with different exit statuses.
            return UsageError(error);
        }
        signing_key = SigningKeyOf(arguments, "--sign", &error);
        if (!signing_key) {
            return Fail(error);
        }
        options.signing->key = &*signing_key;
        if (!TakeCertificate(arguments, *options.signing, &error)) {
            return Fail(error);
        }
    } else if (arguments.options.contains("--serial") ||
               arguments.options.contains("--expires-days") ||
               arguments.options.contains("--cert")) {
        // Refused rather than ignored, so that nobody who forgets --sign takes an unsigned release
        // for a signed one.
        return UsageError("--serial, --expires-days and --cert go with --sign");
    } else if (arguments.repeated.contains("--mirror")) {
        // A launcher fetches from a mirror only what the manifest's digests
        // check, and only signing writes them.
        return UsageError("--mirror goes with --sign");
    }
    // By now a --mirror has been seen to go with --sign, so the list can be handed on in the order
    // given; without the option it stays empty.
    if (const auto mirrors = arguments.repeated.find("--mirror");
        mirrors != arguments.repeated.end()) {
        options.mirrors = mirrors->second;
    }
    options.launcherFolder = arguments.Option("--launcher");
    options.gameFolder = arguments.Option("--game");
    options.singleFile = arguments.Option("--single");
    options.version = arguments.Option("--version");
    // Without --base-url the manifest's URLs point below the folder of the build's own manifest
    // URL, where its launchers look first.
    options.baseUrl = arguments.Option("--base-url", DefaultBaseUrl());
    options.key = key;
    options.outputFolder = arguments.Option("--out");
    options.previousFolder = arguments.Option("--previous");
    // hardware_concurrency may return 0 when the number of cores is unknown, and at least one job
    // is needed.
    options.jobs = std::max(1u, std::thread::hardware_concurrency());
    if (arguments.options.contains("--jobs")) {
        const std::optional<std::uint64_t> jobs = ParseDecimal(arguments.Option("--jobs"));
        // Checked before the cast, so a huge number is refused and not cut down to fit size_t.
        if (!jobs || *jobs == 0 || *jobs > kMostJobs) {
            return UsageError("--jobs must be a whole number from 1 to " +
                              std::to_string(kMostJobs));
        }
        options.jobs = static_cast<std::size_t>(*jobs);
    }
    // The progress line is meant for someone watching; when standard error goes to a file or a
    // pipe it is left out even without --quiet.
    options.showProgress = !arguments.flags.contains("--quiet") && platform::IsTerminal(stderr);
    const std::optional<pack::ReleaseSummary> release = pack::MakeRelease(options, &error);
    if (!release) {
        return Fail(error);
    }
    // The counts of copied files mean something only when there was an earlier release to copy
    // from, and the line on chunks only when the release has chunked files.
    if (!options.previousFolder.empty()) {
        std::printf("%zu of %zu files copied from the previous release %s.\n", release->copied,
                    release->files, pack::Quoted(options.previousFolder).c_str());
        if (release->chunks > 0) {
            std::printf("%zu of %zu chunks of large files copied from it.\n",
                        release->copied_chunks, release->chunks);
        }
    }
    std::printf("Release written to %s. Its manifest:\n%s",
                pack::Quoted(options.outputFolder).c_str(), release->manifest.c_str());
    return 0;
}

// The scrambling key goes unnamed because keygen has no use for it; the parameter is there since
// the Command table calls its functions through one signature.
int Keygen(const Arguments& arguments, const std::string&) {
    if (!arguments.options.contains("--secret")) {
        return UsageError("keygen needs --secret");
    }
    const bool root = arguments.flags.contains("--root");
    const std::filesystem::path path = arguments.Option("--secret");
    std::string error;
    // The file is complete before anything is printed, so a public key that appears on the screen
    // has its secret half on disk.
    const std::optional<pack::SigningKey> key =
        pack::WriteNewSigningKey(path, &error, root ? pack::KeyKind::Root : pack::KeyKind::Release);
    if (!key) {
        return Fail(error);
    }
    // The two kinds go into different build settings, QUORVIN_ROOT_PUBKEY and
    // QUORVIN_MANIFEST_PUBKEY, and the text names the one that fits. Only the public half is
    // printed.
    if (root) {
        std::printf(
            "Root key written to %s, readable by you alone. Keep it offline and keep a copy in a "
            "safe place: it certifies release keys (certify) and the roots after it "
            "(rotate-root).\nBuild the launcher with its public key:\n"
            "  -DQUORVIN_ROOT_PUBKEY=%s\n",
            pack::Quoted(path).c_str(), EncodeBase64(key->publicKey()).c_str());
        return 0;
    }
    std::printf(
        "Secret key written to %s, readable by you alone. Keep it private and keep a copy in a "
        "safe place.\nBuild the launcher with its public key, or certify it with a root key:\n"
        "  -DQUORVIN_MANIFEST_PUBKEY=%s\n",
        pack::Quoted(path).c_str(), EncodeBase64(key->publicKey()).c_str());
    return 0;
}

// The root keys that the option `option` names, each of the root kind; they
// stay in `keys` and are pointed to by the result.
std::optional<std::vector<const pack::SigningKey*>> RootKeysOf(
    const Arguments& arguments, const std::string& option,
    std::vector<std::unique_ptr<pack::SigningKey>>& keys, std::string* error) {
    std::vector<const pack::SigningKey*> given;
    const auto paths = arguments.repeated.find(option);
    if (paths == arguments.repeated.end()) {
        *error = "no " + option + " given";
        return std::nullopt;
    }
    for (const std::string& path : paths->second) {
        // Asks for the root kind, so a release key given by mistake is refused with a message that
        // says so. The first path that fails ends the whole list.
        std::optional<pack::SigningKey> key =
            pack::ReadSigningKey(path, error, pack::KeyKind::Root);
        if (!key) {
            return std::nullopt;
        }
        // Each key sits in its own allocation, so the pointers in `given` hold when `keys` grows.
        // RotateRoot depends on this: it calls twice with the same vector. The caller must keep
        // `keys` alive as long as it uses the pointers.
        keys.push_back(std::make_unique<pack::SigningKey>(std::move(*key)));
        given.push_back(keys.back().get());
    }
    return given;
}

// The public key that `text` is, or that the file `text` holds, as
// public-key prints it.
std::optional<Ed25519PublicKey> PublicKeyOf(const std::string& text) {
    std::string content = text;
    std::string ignored;
    // A file of that name wins over reading the text itself as a key. If the file exists but
    // cannot be read the answer is none, without trying the text.
    if (platform::IsRegularFile(pack::WidePath(text)) &&
        !pack::ReadWholeFile(text, &content, &ignored)) {
        return std::nullopt;
    }
    // public-key ends its output with a line feed, which a file made from that output holds too,
    // so the content is cleaned before it is decoded.
    RemoveBlanks(content);
    return DecodePublicKey(content);
}

// Goes through the plain options first and opens the secret root keys after them, so that a
// mistyped number is reported before any secret is read.
int Certify(const Arguments& arguments, const std::string&) {
    for (const char* required : {"--release", "--version", "--out"}) {
        if (!arguments.options.contains(required)) {
            return UsageError(std::string("certify needs ") + required);
        }
    }
    pack::CertificateRequest request;
    const std::optional<std::uint64_t> version = ParseDecimal(arguments.Option("--version"));
    // Versions begin at 1: zero is refused along with text that is no decimal number.
    if (!version || *version == 0) {
        return UsageError("the version must be a decimal number from 1 to 18446744073709551615");
    }
    request.version = *version;
    const std::optional<std::uint64_t> days = DaysOf(arguments, kDefaultCertificateDays);
    if (!days) {
        return UsageError("--expires-days must be a whole number of days from 1 to " +
                          std::to_string(kMostExpiryDays));
    }
    request.expires = Now() + std::chrono::days(*days);
    const std::optional<Ed25519PublicKey> release = PublicKeyOf(arguments.Option("--release"));
    if (!release) {
        return UsageError(
            "--release must be a public key as public-key prints it, or a file "
            "that holds one");
    }
    request.release = *release;
    std::string error;
    // Owns the root keys that request.roots points to, and therefore has to outlast the call of
    // MakeCertificate.
    std::vector<std::unique_ptr<pack::SigningKey>> keys;
    const auto roots = RootKeysOf(arguments, "--root", keys, &error);
    if (!roots) {
        return Fail(error);
    }
    request.roots = *roots;
    // Without --chain the request's chain stays empty: the root keys given are then meant to be
    // those that the launcher was built with.
    if (arguments.options.contains("--chain")) {
        std::optional<std::vector<RootCertificate>> chain =
            pack::ReadRootChain(arguments.Option("--chain"), &error);
        if (!chain) {
            return Fail(error);
        }
        request.chain = std::move(*chain);
    }
    // Either the build's roots or a chain would give something to hold the keys against; with
    // neither, the user is told and the certificate is still made.
    if (!pack::BuiltInRoots() && request.chain.empty()) {
        Warn("this build holds no QUORVIN_ROOT_PUBKEY: the root keys given are not checked");
    }
    const std::optional<std::string> certificate = pack::MakeCertificate(request, &error);
    if (!certificate) {
        return Fail(error);
    }
    pack::OutputFile output(arguments.Option("--out"));
    if (!output.Open(&error) || !output.WriteAll(*certificate, &error) || !output.Commit(&error)) {
        return Fail(error);
    }
    std::printf("Certificate written to %s: release key %s, version %" PRIu64
                ", expires %s. Sign releases with that key and --cert %s.\n",
                pack::Quoted(output.target()).c_str(), EncodeBase64(request.release).c_str(),
                request.version, FormatUtcTime(request.expires).c_str(),
                pack::Quoted(output.target()).c_str());
    return 0;
}

int RotateRoot(const Arguments& arguments, const std::string&) {
    if (!arguments.options.contains("--chain")) {
        return UsageError("rotate-root needs --chain");
    }
    pack::RotationRequest request;
    if (arguments.options.contains("--threshold")) {
        const std::optional<std::uint64_t> threshold =
            ParseDecimal(arguments.Option("--threshold"));
        // The new root keys have not been read at this point, so the number is held against the
        // general limit kMostRootKeys.
        if (!threshold || *threshold == 0 || *threshold > kMostRootKeys) {
            return UsageError(
                "--threshold must be a whole number from 1 to the number of new "
                "root keys");
        }
        request.threshold = static_cast<std::size_t>(*threshold);
    }
    std::string error;
    std::vector<std::unique_ptr<pack::SigningKey>> keys;
    const auto current = RootKeysOf(arguments, "--root", keys, &error);
    // The new keys are read only if the current ones were, so `error` keeps the reason of the
    // first failure. Both groups end up in the same `keys`, with separate lists of pointers into
    // it.
    const auto next = current ? RootKeysOf(arguments, "--new-root", keys, &error) : std::nullopt;
    if (!current || !next) {
        return Fail(error);
    }
    request.current = *current;
    request.next = *next;
    const std::filesystem::path chain_path = arguments.Option("--chain");
    // None is a failure, whereas an empty chain is a valid start: the first rotation has no
    // earlier certificate to build on.
    std::optional<std::vector<RootCertificate>> chain = pack::ReadRootChain(chain_path, &error);
    if (!chain) {
        return Fail(error);
    }
    request.chain = std::move(*chain);
    if (!pack::BuiltInRoots() && request.chain.empty()) {
        Warn(
            "this build holds no QUORVIN_ROOT_PUBKEY: the current root keys given are not "
            "checked");
    }
    const std::optional<RootCertificate> rotated = pack::RotateRoot(request, &error);
    if (!rotated) {
        return Fail(error);
    }
    // The file is written anew in full, the earlier roots in their order and the new one last. The
    // order counts because launchers walk the chain one version at a time.
    std::string text;
    for (const RootCertificate& root : request.chain) {
        text += RootText(root);
    }
    text += RootText(*rotated);
    // The target is the very file the chain was read from. It is replaced at Commit, after the
    // whole text is written, so an error before that leaves the old chain in place.
    pack::OutputFile output(chain_path);
    if (!output.Open(&error) || !output.WriteAll(text, &error) || !output.Commit(&error)) {
        return Fail(error);
    }
    std::printf("Root of version %" PRIu64
                " added to %s. Certify the release key with the new "
                "root and --chain %s, and sign the next release with that certificate.\n",
                rotated->root.version, pack::Quoted(chain_path).c_str(),
                pack::Quoted(chain_path).c_str());
    return 0;
}

int PublicKey(const Arguments& arguments, const std::string&) {
    if (!arguments.options.contains("--secret")) {
        return UsageError("public-key needs --secret");
    }
    std::string error;
    // Takes a key of either kind, unlike sign, since showing the public half signs nothing.
    const std::optional<pack::SigningKey> key =
        pack::ReadAnyKey(arguments.Option("--secret"), &error);
    if (!key) {
        return Fail(error);
    }
    // Nothing but the key and a line feed goes to standard output, so the output can be saved to a
    // file and given to certify --release.
    std::printf("%s\n", EncodeBase64(key->publicKey()).c_str());
    return 0;
}

int Sign(const Arguments& arguments, const std::string& key) {
    if (!arguments.options.contains("--secret")) {
        return UsageError("sign needs --secret");
    }
    std::string error;
    // Options come first, then the secret key, then the certificate, and the manifest last; a
    // mistake in an earlier step is reported before later files are opened.
    std::optional<pack::SignatureTerms> terms = SignatureTermsOf(arguments, &error);
    if (!terms) {
        return UsageError(error);
    }
    const std::optional<pack::SigningKey> signing_key = SigningKeyOf(arguments, "--secret", &error);
    if (!signing_key) {
        return Fail(error);
    }
    // `terms` only borrows the key; signing_key lives to the end of this function and so outlasts
    // SignManifest.
    terms->key = &*signing_key;
    if (!TakeCertificate(arguments, *terms, &error)) {
        return Fail(error);
    }

    const std::filesystem::path plain_path = arguments.positional[0];
    std::string plain;
    if (!pack::ReadWholeFile(plain_path, &plain, &error)) {
        return Fail(error);
    }
    WarnAboutLoneLineFeeds(plain, plain_path);
    // Signing comes before scrambling, because the signature is made over the plain manifest and
    // its own line has to be scrambled with the rest.
    const std::optional<std::string> signed_plain = pack::SignManifest(plain, *terms, &error);
    if (!signed_plain) {
        return Fail(pack::Quoted(plain_path) + ": " + error);
    }
    const std::optional<std::string> stored = pack::ScrambleText(*signed_plain, key, &error);
    if (!stored) {
        return Fail(pack::Quoted(plain_path) + ": " + error);
    }
    pack::OutputFile output(arguments.positional[1]);
    if (!output.Open(&error) || !output.WriteAll(*stored, &error) || !output.Commit(&error)) {
        return Fail(error);
    }
    // Reports the serial and expiry in use, which the user may not have chosen: both have defaults
    // that depend on the time.
    std::printf("Signed manifest written to %s: serial %" PRIu64 ", expires %s.\n",
                pack::Quoted(output.target()).c_str(), terms->serial,
                FormatUtcTime(terms->expires).c_str());
    return 0;
}

// The file that the entry `key` of the manifest downloads, when it lies
// beside the manifest, as in a release folder; empty otherwise.
std::filesystem::path PackageBeside(const std::filesystem::path& manifest, const std::string& text,
                                    const std::string& key) {
    // Position of the URL in KEY;VERSION;LOCAL_FILE;TEMP_FILE;URL, counted from 0.
    constexpr std::size_t kUrlField = 4;
    for (const std::vector<std::string>& fields : ManifestLines(text)) {
        // The size is tested first so that shorter lines are passed over and never indexed out of
        // range. The first line that fits decides, even when its file turns out not to be there.
        if (fields.size() > kUrlField && fields[0] == key) {
            const std::string& url = fields[kUrlField];
            // Takes the name after the last slash: a URL ending in "/files/game.zip" gives
            // game.zip in the manifest's folder. Without a slash rfind gives npos, npos + 1 is 0,
            // and the whole text is the name.
            const std::filesystem::path beside =
                manifest.parent_path() / url.substr(url.rfind('/') + 1);
            // The overload with an error code does not throw; a path that cannot be examined
            // counts as no file.
            std::error_code ec;
            return std::filesystem::is_regular_file(beside, ec) ? beside : std::filesystem::path();
        }
    }
    return {};
}

// Checks each package with a DIRECTORY line that lies beside the manifest:
// its directory, and its chunk tables as a launcher reads them.
bool CheckPackagesBeside(const std::filesystem::path& manifest, const std::string& text,
                         const ManifestVerification& check) {
    for (const auto& [entry, digest] : check.directories) {
        const std::filesystem::path package = PackageBeside(manifest, text, entry);
        // No fault of the manifest: verify can be given a manifest on its own, so a missing
        // package is mentioned and passed over.
        if (package.empty()) {
            std::printf("  %s: no package beside the manifest to check\n", entry.c_str());
            continue;
        }
        std::string error;
        const std::optional<pack::PackageCheck> checked =
            pack::CheckPackage(package, digest, 0, &error);
        if (!checked) {
            // Called for its message alone; Verify turns the false into the exit status. The first
            // package that fails ends the check, and those after it are not looked at.
            Fail(error);
            return false;
        }
        // The line is built in pieces: this part, then the one on chunks if the package has
        // chunked files, then the line end.
        std::printf("  %s: %s matches its directory", entry.c_str(), pack::Quoted(package).c_str());
        if (checked->chunked > 0) {
            std::printf(
                "; each of the %zu chunks of its %zu large files inflates to its "
                "bytes",
                checked->chunks, checked->chunked);
        }
        std::printf("\n");
    }
    return true;
}

// The roots that verify checks against: --roots with --threshold, or the
// build's; none, after saying why, when --roots is malformed.
std::optional<RootKeys> RootsToVerify(const Arguments& arguments, int* status) {
    // None has two meanings, told apart by *status. Left at 0, the build simply has no roots and
    // Verify may go on with a public key; set, --roots or --threshold was malformed and the
    // message is already out.
    if (!arguments.options.contains("--roots")) {
        return pack::BuiltInRoots();
    }
    const std::optional<std::uint64_t> threshold =
        ParseDecimal(arguments.Option("--threshold", "1"));
    const std::optional<std::vector<Ed25519PublicKey>> keys =
        DecodeKeyList(arguments.Option("--roots"));
    // The threshold may not exceed the number of keys, or no set of signatures could meet it: with
    // three keys 1 to 3 pass and 4 is refused.
    if (!keys || !threshold || *threshold == 0 || *threshold > keys->size()) {
        *status = UsageError(
            "--roots must be root public keys as keygen --root prints them, separated by \",\", "
            "and --threshold a number from 1 to their number");
        return std::nullopt;
    }
    // Keys given by hand stand as the root of version 1, the point from which a chain in the
    // manifest is walked.
    return RootKeys{1, static_cast<std::size_t>(*threshold), *keys};
}

// Each root that `certified` walked, and its certificate.
void PrintChain(const CertifiedManifest& certified, bool built_in) {
    // roots[0] is the root the walk began with and has no certificate of its own, so walked is one
    // behind: with roots of versions 1, 2 and 3, the last has i = 2, its signatures in walked[1]
    // and its predecessor in roots[1].
    for (std::size_t i = 0; i < certified.roots.size(); ++i) {
        const RootKeys& root = certified.roots[i];
        std::printf("  root of version %" PRIu64 "%s: %zu of %zu keys must sign: %s\n",
                    root.version, i == 0 ? (built_in ? " (built in)" : " (given)") : "",
                    root.threshold, root.keys.size(), EncodeKeyList(root.keys).c_str());
        if (i > 0) {
            const std::vector<Ed25519Signature>& signatures = certified.walked[i - 1].signatures;
            // One set of signatures over the same bytes is counted twice, against the keys of the
            // root before and against the new root's own, because a rotation is signed by both.
            const std::string bytes = RootBytes(root);
            std::printf("    signed by %zu keys of the root before it and %zu of its own\n",
                        SignersOf(certified.roots[i - 1], bytes, signatures),
                        SignersOf(root, bytes, signatures));
        }
    }
    // Dereferenced without a test: the caller must have seen `verified` to be true, as
    // VerifyUnderRoots does before it calls this.
    const ReleaseCertificate& certificate = *certified.certificate;
    std::printf(
        "  release key %s, certificate of version %" PRIu64
        ", expires %s, signed by %zu keys of the root of version %" PRIu64 "\n",
        EncodeBase64(certificate.key).c_str(), certificate.version,
        FormatUtcTime(certificate.expires).c_str(),
        SignersOf(certified.roots.back(), CertificateBytes(certificate), certificate.signatures),
        certified.roots.back().version);
}

// The manifest `text` checked against `roots`; none, after saying why, when
// it fails.
std::optional<ManifestVerification> VerifyUnderRoots(const std::string& text, const RootKeys& roots,
                                                     bool built_in, const std::string& name) {
    CertifiedManifest certified = VerifyCertifiedManifest(text, roots);
    if (!certified.verified) {
        Fail(name + " does not verify: " + certified.failure);
        return std::nullopt;
    }
    // The certificate's end is held against this machine's clock, separately from the signatures,
    // and the exact second of expiry already counts as expired.
    if (certified.certificate->expires <= Now()) {
        Fail(name + " does not verify: its certificate expired at " +
             FormatUtcTime(certified.certificate->expires));
        return std::nullopt;
    }
    // Speaks for the chain and certificate alone. Verify still looks at the manifest's signature
    // result and its expiry, and may yet fail after this line.
    std::printf("%s: chain good\n", name.c_str());
    PrintChain(certified, built_in);
    // The result is a member of a local object, which a return statement would copy without the
    // explicit move.
    return std::move(certified.manifest);
}

int Verify(const Arguments& arguments, const std::string& key) {
    int status = 0;
    // --pubkey takes precedence: with it the roots are not even looked up, neither those of
    // --roots nor the build's.
    const std::optional<RootKeys> roots =
        arguments.options.contains("--pubkey") ? std::nullopt : RootsToVerify(arguments, &status);
    // Has to come before `roots` is used, since malformed --roots would otherwise look like a
    // build without roots and the check would fall back to the public key.
    if (status != 0) {
        return status;
    }
    const std::string encoded = arguments.Option("--pubkey", std::string(ManifestPublicKey()));
    if (!roots && encoded.empty()) {
        return UsageError(
            "verify needs --pubkey or --roots: this build holds neither QUORVIN_MANIFEST_PUBKEY "
            "nor QUORVIN_ROOT_PUBKEY");
    }
    const std::optional<Ed25519PublicKey> public_key = DecodePublicKey(encoded);
    // Matters only when no roots are in use. With roots the decoded key is never read, so an empty
    // or unusable one does no harm.
    if (!roots && !public_key) {
        return UsageError("the public key must be the base64 of 32 bytes, as keygen prints it");
    }
    const std::filesystem::path stored_path = arguments.positional[0];
    const std::optional<std::string> text = ReadStoredManifest(stored_path, key);
    if (!text) {
        return kFailure;
    }
    std::optional<ManifestVerification> checked;
    if (roots) {
        // The third argument tells PrintChain whether to label the first root as built in or as
        // given on the command line.
        checked = VerifyUnderRoots(*text, *roots, !arguments.options.contains("--roots"),
                                   pack::Quoted(stored_path));
        if (!checked) {
            return kFailure;
        }
    } else {
        checked = VerifyManifest(*text, *public_key);
    }
    const ManifestVerification& check = *checked;
    // Both ways of checking meet here, so the result and the expiry below are tested the same for
    // a manifest under roots and one under a single key.
    if (!check.verified) {
        return Fail(pack::Quoted(stored_path) + " does not verify: " + check.failure);
    }
    // A good signature is not enough: launchers refuse an expired manifest, and one that expires
    // this very second fails too.
    if (check.expires <= Now()) {
        return Fail(pack::Quoted(stored_path) + " does not verify: its signature expired at " +
                    FormatUtcTime(check.expires));
    }
    std::printf("%s: signature good, serial %" PRIu64 ", expires %s\n",
                pack::Quoted(stored_path).c_str(), check.serial,
                FormatUtcTime(check.expires).c_str());
    for (const auto& [entry, digest] : check.digests) {
        std::printf("  %s: %" PRIu64 " bytes, SHA-256 %s\n", entry.c_str(), digest.size,
                    HexOf(digest.sha256).c_str());
    }
    for (const auto& [entry, size] : check.unpackedSizes) {
        std::printf("  %s: unpacks to %" PRIu64 " bytes\n", entry.c_str(), size);
    }
    for (const auto& [entry, digest] : check.directories) {
        std::printf("  %s: directory of %" PRIu64 " bytes, SHA-256 %s\n", entry.c_str(),
                    digest.size, HexOf(digest.sha256).c_str());
    }
    for (const ManifestMirror& mirror : check.mirrors) {
        std::printf("  mirror: what lies below %s also below %s\n", mirror.base.c_str(),
                    mirror.url.c_str());
    }
    // The packages come last, after the manifest's lines are known to be signed, because their
    // directories are compared with digests taken from it. A package that fails makes the whole
    // command fail.
    return CheckPackagesBeside(stored_path, *text, check) ? 0 : kFailure;
}

// One row of the table in main: the function to run, the options it takes, the exact number of
// positional arguments and the usage text shown when that number is wrong. The functions index
// `positional` without a test and count on that comparison.
struct Command {
    int (*run)(const Arguments&, const std::string& key);
    OptionSet options;
    std::size_t positional;
    const char* usage;
};

}  // namespace

int main(int argc, char** argv) {
    platform::InitLocale();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return UsageError("no command given");
    }
    // --help and -h are looked for among all the words, so they work after a command as well, and
    // they win over whatever else is wrong with the line.
    if (args[0] == "help" || std::find(args.begin(), args.end(), "--help") != args.end() ||
        std::find(args.begin(), args.end(), "-h") != args.end()) {
        // The help text is the format itself; the base URL fills its single %s.
        std::printf(kHelp, DefaultBaseUrl().c_str());
        return 0;
    }
    // The inner braces follow OptionSet: options with one value, repeatable options, flags. An
    // option missing from its row is refused as unknown before the command runs, so a new option
    // needs an entry here besides the code that reads it.
    const std::map<std::string, Command> commands = {
        {"scramble", {Scramble, {{"--key"}, {}, {}}, 2, "scramble [--key KEY] PLAIN STORED"}},
        {"descramble", {Descramble, {{"--key"}, {}, {}}, 2, "descramble [--key KEY] STORED PLAIN"}},
        {"release",
         {Release,
          {{"--launcher", "--game", "--single", "--version", "--base-url", "--key", "--out",
            "--sign", "--cert", "--serial", "--expires-days", "--previous", "--jobs"},
           {"--mirror"},
           {"--quiet"}},
          0,
          "release --launcher DIR --game DIR --version TEXT [--single FILE] [--base-url URL] "
          "[--key KEY] [--sign SECRET [--cert CERT] [--serial N] [--expires-days D] "
          "[--mirror URL]...] "
          "[--previous DIR] [--jobs N] [--quiet] --out DIR"}},
        {"keygen", {Keygen, {{"--secret"}, {}, {"--root"}}, 0, "keygen [--root] --secret SECRET"}},
        {"certify",
         {Certify,
          {{"--release", "--version", "--expires-days", "--chain", "--out"}, {"--root"}, {}},
          0,
          "certify --root ROOT [--root ROOT]... --release PUBLIC --version N "
          "[--expires-days D] [--chain CHAIN] --out CERT"}},
        {"rotate-root",
         {RotateRoot,
          {{"--threshold", "--chain"}, {"--root", "--new-root"}, {}},
          0,
          "rotate-root --root ROOT [--root ROOT]... --new-root NEW [--new-root NEW]... "
          "[--threshold T] --chain CHAIN"}},
        {"public-key", {PublicKey, {{"--secret"}, {}, {}}, 0, "public-key --secret SECRET"}},
        {"sign",
         {Sign,
          {{"--secret", "--cert", "--serial", "--expires-days", "--key"}, {}, {}},
          2,
          "sign --secret SECRET [--cert CERT] [--serial N] [--expires-days D] [--key KEY] PLAIN "
          "STORED"}},
        {"verify",
         {Verify,
          {{"--pubkey", "--roots", "--threshold", "--key"}, {}, {}},
          1,
          "verify [--pubkey KEY64 | --roots KEYS [--threshold T]] [--key KEY] STORED"}},
    };
    // Names must match exactly; abbreviations are not tried.
    const auto command = commands.find(args[0]);
    if (command == commands.end()) {
        return UsageError("unknown command " + args[0]);
    }
    Arguments arguments;
    std::string error;
    // Passes the words after the command name, without the name itself, which would otherwise
    // count as a positional argument.
    if (!ParseArguments({args.begin() + 1, args.end()}, command->second.options, &arguments,
                        &error)) {
        return UsageError(error);
    }
    // The count must be exact, neither more nor fewer, which is what lets Scramble, Descramble,
    // Sign and Verify use positional[0] and [1] directly.
    if (arguments.positional.size() != command->second.positional) {
        return UsageError(std::string("usage: quorvin-pack ") + command->second.usage);
    }
    // Checked for each command, those without --key included: they get the build's key, so a build
    // whose own key is not valid cannot run even keygen.
    const std::string key = arguments.Option("--key", std::string(ManifestKey()));
    if (!pack::IsValidManifestKey(key)) {
        return UsageError("the key must be exactly eight lowercase ASCII letters");
    }
    // The command's return value becomes the exit status: 0, kFailure or kUsageError.
    return command->second.run(arguments, key);
}
