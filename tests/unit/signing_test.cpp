/*
 * Signs small manifests with a throwaway key and checks what VerifyManifest makes of them, then
 * checks the publisher's side, pack::SignManifest and the key files, against the same rules. The
 * helpers build on one another: Signed appends what SignatureLine makes, and SignatureLine signs
 * the output of SignedText, so the first test pins that normalised text with literal strings. The
 * key is generated anew in each run, so expected signatures are computed and never written out.
 * Refusals are told apart by a fragment of the failure text, which ties these tests to the wording
 * of the messages.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "manifest/ManifestReader.h"
#include "manifest/ManifestSignature.h"
#include "test_support.h"
#include "tools/Scrambler.h"
#include "tools/Signing.h"

namespace {

// Has to be in the exact form that FormatUtcTime gives, because a verified manifest's expiry is
// formatted and compared with this text.
constexpr char kExpires[] = "2030-01-31T12:00:00Z";
// 64 hex digits stand for 32 bytes, each 0xAA here.
const std::string kDigestHex(64, 'a');

// Generated on the first call and kept for the whole run, so that what one call signs a later call
// can verify. If generation failed, value() throws and the test using it fails there.
const pack::SigningKey& TestKey() {
    static const std::optional<pack::SigningKey> key = pack::SigningKey::Generate();
    return key.value();
}

// A signature line over `body`, signed as given.
std::string SignatureLine(const std::string& body, const std::string& serial = "5",
                          const std::string& expires = kExpires,
                          const pack::SigningKey& key = TestKey()) {
    // Serial and expiry are signed as the raw strings given. A malformed one therefore still
    // carries a signature that matches it, and a test can show that its form alone gets it
    // refused.
    const Ed25519Signature signature = key.Sign(SignedText(body, serial, expires));
    return "SIGNATURE;" + serial + ";" + expires + ";" + EncodeBase64(signature) + "\r\n";
}

// The body has to end with CR LF, or the signature line would run on from its last line.
std::string Signed(const std::string& body) {
    return body + SignatureLine(body);
}

// Already has a SHA256 line for GAME_FILE, so a case that appends another one for that key makes a
// duplicate. It is built from kDigestHex, which must stay defined above it to be initialised
// first.
const std::string kBody =
    "VERSION_FILE;2.0;config.txt;config_tmp.txt;https://h/pc/config.txt\r\n"
    "GAME_FILE;2.0;game.zip;game.zip;https://h/pc/game.zip\r\n"
    "SHA256;GAME_FILE;" +
    kDigestHex + ";1234\r\n";

}  // namespace

// What is signed is a normalised form of the manifest, not its bytes. Each case gives a body and
// the exact text expected for it, so a change to how lines or fields are split shows up here and
// not merely as signatures that stop matching.
TEST(ManifestSignature, SignedTextIsWhatTheReaderSees) {
    // The signed text closes with the signature line cut off before its signature, so serial and
    // expiry are covered as well. It ends in LF like the other normalised lines.
    const std::string tail = std::string("SIGNATURE;5;") + kExpires + "\n";
    const struct {
        const char* what;
        std::string body;
        std::string text;
    } cases[] = {
        {"fields joined by ';', each line ended by LF", "A;1;l;t;u\r\nB;2;l;t;u\r\n",
         "A;1;l;t;u\nB;2;l;t;u\n"},
        {"blanks go from inside fields, as the scrambler's do", "A; 1 .0 ;my file;\tt;u\r\n",
         "A;1.0;myfile;t;u\n"},
        {"empty pieces are dropped", ";A;;1;l;t;u;\r\n", "A;1;l;t;u\n"},
        {"a field of blanks stays, empty", "A; ;l;t;u\r\n", "A;;l;t;u\n"},
        {"null is kept as written", "A;null;l;t;u\r\n", "A;null;l;t;u\n"},
        {"lines whose fields are all empty are left out",
         "\r\n \t\r\n;;\r\n; ;\r\nA;1;l;t;u\r\n\r\n", "A;1;l;t;u\n"},
        {"lines of fewer than five fields count", "X;y\r\n", "X;y\n"},
        // The reader's pieces after the first start with the separator's LF,
        // which becomes an empty field before a leading ';'.
        {"a later line's leading ';' makes an empty first field", "A;1\r\n;B;2\r\n", "A;1\n;B;2\n"},
        {"LF alone does not end a line", "A;1\nB;2\r\n", "A;1B;2\n"},
        {"no line end after the last line", "A;1;l;t;u", "A;1;l;t;u\n"},
        {"an empty body", "", ""},
    };
    // For the empty body the expected text is the tail alone: "SIGNATURE;5;2030-01-31T12:00:00Z"
    // and an LF.
    for (const auto& c : cases) {
        EXPECT_EQ(SignedText(c.body, "5", kExpires), c.text + tail) << c.what;
    }
}

// One manifest with each kind of line that the result has a field for, so that parsing and
// verification are checked together.
TEST(ManifestSignature, AGoodManifestVerifiesWithItsDigestsSerialAndExpiry) {
    // The added lines go inside Signed, so the signature covers them. Put after it, they would be
    // refused as lines that follow the signature line.
    const std::string text =
        Signed(kBody + "SHA256;LAUNCH_FILE;" + std::string(64, '0') + ";0\r\n" +
               "UNPACKED;GAME_FILE;5000\r\n" + "DIRECTORY;GAME_FILE;" + kDigestHex + ";77\r\n" +
               "MIRROR;https://h/pc/;https://m2/pc/\r\nMIRROR;https://h/pc/;http://m1:81/x/\r\n") +
        "\r\n \r\n";  // empty lines after the signature line are no lines
    const ManifestVerification result = VerifyManifest(text, TestKey().publicKey());
    ASSERT_TRUE(result.verified) << result.failure;
    EXPECT_EQ(result.serial, 5u);
    EXPECT_EQ(FormatUtcTime(result.expires), kExpires);
    // The digest lines hold 64 times 'a', which reads as 32 bytes of 0xAA. The LAUNCH_FILE line
    // holds 64 zeros and size 0, which equals a value-initialised digest and shows that a size of
    // zero is accepted.
    Sha256Digest aa;
    aa.fill(0xAA);
    EXPECT_EQ(result.digests,
              (std::map<std::string, FileDigest>{{"GAME_FILE", {aa, 1234}},
                                                 {"LAUNCH_FILE", {Sha256Digest{}, 0}}}));
    EXPECT_EQ(result.unpackedSizes, (std::map<std::string, std::uint64_t>{{"GAME_FILE", 5000}}));
    EXPECT_EQ(result.directories, (std::map<std::string, FileDigest>{{"GAME_FILE", {aa, 77}}}));
    // In the order of their lines, which is the order they are tried in.
    EXPECT_EQ(result.mirrors, (std::vector<ManifestMirror>{{"https://h/pc/", "https://m2/pc/"},
                                                           {"https://h/pc/", "http://m1:81/x/"}}));

    // The same well-formed text under a different key: just the signature check can fail, and the
    // message must say so instead of blaming a line.
    const auto other = pack::SigningKey::Generate();
    const ManifestVerification forged = VerifyManifest(text, other->publicKey());
    EXPECT_FALSE(forged.verified);
    EXPECT_NE(forged.failure.find("does not match"), std::string::npos) << forged.failure;
}

// Each case breaks one rule and names a fragment of the reason expected. Where the text comes from
// Signed or SignatureLine its signature matches, so the refusal has to come from the rule in
// question.
TEST(ManifestSignature, MalformedLinesAreRefusedWithAReason) {
    // Stops before the size, so a case completes it: "1;2" makes five fields, and "1" makes a
    // valid line that repeats the key already in kBody.
    const std::string line = "SHA256;GAME_FILE;" + kDigestHex + ";";
    // A well-formed signature, but of other text, for cases that must fail on the line's form. Its
    // 64 bytes encode to 88 characters ending in "==", so cutting two characters off removes just
    // the padding, and 85 characters plus one and "==" give the full length again.
    const std::string sig = EncodeBase64(TestKey().Sign("x"));
    const struct {
        const char* what;
        std::string text;
        // Looked for anywhere in the failure text, so it needs to be distinctive but not the whole
        // message.
        const char* reason;
    } cases[] = {
        {"no signature line", kBody, "not signed"},
        {"a line after the signature line", Signed(kBody) + "A;1;l;t;u\r\n", "follows"},
        {"a second signature line", Signed(Signed(kBody)), "follows"},
        {"a signature line of three fields", kBody + "SIGNATURE;5;" + kExpires + "\r\n",
         "fields instead of 4"},
        {"a signature line of five fields",
         kBody + "SIGNATURE;5;" + kExpires + ";" + sig + ";x\r\n", "fields instead of 4"},
        {"a SHA256 line of three fields", Signed(kBody + "SHA256;A;" + kDigestHex + "\r\n"),
         "fields instead of 4"},
        {"a SHA256 line of five fields", Signed(kBody + line + "1;2\r\n"), "fields instead of 4"},
        {"hex in capitals", Signed(kBody + "SHA256;A;" + std::string(64, 'A') + ";1\r\n"),
         "64 lowercase hex"},
        {"63 hex digits", Signed(kBody + "SHA256;A;" + std::string(63, 'a') + ";1\r\n"),
         "64 lowercase hex"},
        {"a non-hex digit", Signed(kBody + "SHA256;A;" + std::string(63, 'a') + "g;1\r\n"),
         "64 lowercase hex"},
        {"a negative size", Signed(kBody + "SHA256;A;" + kDigestHex + ";-1\r\n"), "size"},
        {"a size with a letter", Signed(kBody + "SHA256;A;" + kDigestHex + ";12k\r\n"), "size"},
        {"a size beyond 64 bits",
         Signed(kBody + "SHA256;A;" + kDigestHex + ";18446744073709551616\r\n"), "size"},
        {"two SHA256 lines for one key", Signed(kBody + line + "1\r\n"), "two SHA256 lines"},
        {"an UNPACKED line of four fields", Signed(kBody + "UNPACKED;GAME_FILE;1;2\r\n"),
         "fields instead of 3"},
        {"an UNPACKED size with a letter", Signed(kBody + "UNPACKED;GAME_FILE;1k\r\n"), "size"},
        {"a DIRECTORY line of three fields", Signed(kBody + "DIRECTORY;A;" + kDigestHex + "\r\n"),
         "fields instead of 4"},
        {"a DIRECTORY line without its size",
         Signed(kBody + "DIRECTORY;A;" + kDigestHex + ";x\r\n"), "size"},
        {"two DIRECTORY lines for one key",
         Signed(kBody + "DIRECTORY;A;" + kDigestHex + ";1\r\nDIRECTORY;A;" + kDigestHex + ";1\r\n"),
         "two DIRECTORY lines"},
        {"two UNPACKED lines for one key",
         Signed(kBody + "UNPACKED;GAME_FILE;1\r\nUNPACKED;GAME_FILE;2\r\n"), "two UNPACKED"},
        {"a MIRROR line without its base", Signed(kBody + "MIRROR;https://m/pc/\r\n"),
         "fields instead of 3"},
        {"a MIRROR line of four fields", Signed(kBody + "MIRROR;https://h/;https://m/;x\r\n"),
         "fields instead of 3"},
        {"a mirror of a file, not a folder",
         Signed(kBody + "MIRROR;https://h/pc/;https://m/pc/game.zip\r\n"), "ending in \"/\""},
        {"a base that is no folder", Signed(kBody + "MIRROR;https://h/pc;https://m/pc/\r\n"),
         "ending in \"/\""},
        {"a mirror of another scheme", Signed(kBody + "MIRROR;https://h/pc/;ftp://m/pc/\r\n"),
         "no http:// or https:// URL"},
        {"a mirror without a host", Signed(kBody + "MIRROR;https://h/pc/;https:///pc/\r\n"),
         "no http:// or https:// URL"},
        {"a relative mirror", Signed(kBody + "MIRROR;https://h/pc/;/pc/\r\n"),
         "no http:// or https:// URL"},
        {"a mirror that is its base", Signed(kBody + "MIRROR;https://h/pc/;https://h/pc/\r\n"),
         "the base itself"},
        {"two lines of one mirror",
         Signed(kBody + "MIRROR;https://h/;https://m/\r\nMIRROR;https://h/;https://m/\r\n"),
         "two MIRROR lines"},
        {"a serial with a sign", kBody + SignatureLine(kBody, "+5"), "serial"},
        {"a serial beyond 64 bits", kBody + SignatureLine(kBody, "18446744073709551616"), "serial"},
        {"a serial in hex", kBody + SignatureLine(kBody, "0x5"), "serial"},
        {"an expiry without its Z", kBody + SignatureLine(kBody, "5", "2030-01-31T12:00:00"),
         "expiry"},
        {"an expiry in local form", kBody + SignatureLine(kBody, "5", "2030-01-31T12:00:00+01"),
         "expiry"},
        {"month 13", kBody + SignatureLine(kBody, "5", "2030-13-01T12:00:00Z"), "expiry"},
        {"February 30", kBody + SignatureLine(kBody, "5", "2030-02-30T12:00:00Z"), "expiry"},
        {"hour 24", kBody + SignatureLine(kBody, "5", "2030-01-31T24:00:00Z"), "expiry"},
        {"a signature without its padding",
         kBody + "SIGNATURE;5;" + kExpires + ";" + sig.substr(0, sig.size() - 2) + "\r\n",
         "base64"},
        {"a signature of 63 bytes",
         kBody + "SIGNATURE;5;" + kExpires + ";" + EncodeBase64(std::vector<unsigned char>(63, 1)) +
             "\r\n",
         "base64"},
        {"a signature in URL-safe base64",
         kBody + "SIGNATURE;5;" + kExpires + ";" + std::string(85, '_') + "A==\r\n", "base64"},
        // The last character before "==" carries four bits that must be zero.
        {"a signature with stray bits after its end",
         kBody + "SIGNATURE;5;" + kExpires + ";" + std::string(85, 'A') + "B==\r\n", "base64"},
    };
    for (const auto& c : cases) {
        const ManifestVerification result = VerifyManifest(c.text, TestKey().publicKey());
        EXPECT_FALSE(result.verified) << c.what;
        // Without this a case could pass for the wrong reason, such as a typing error in its text
        // that trips an earlier check.
        EXPECT_NE(result.failure.find(c.reason), std::string::npos)
            << c.what << ": " << result.failure;
    }
}

// A signed manifest is still refused if an entry that leads to a download has no digest of its
// own. The cases mark out which entries those are: the key has to be one the launcher acts on, and
// both file name and URL have to be given.
TEST(ManifestSignature, EveryDownloadNeedsItsDigest) {
    // Complete enough to download, but without a SHA256 line. Placed after a LAUNCH_FILE line
    // whose URL is null, it is the one that counts, and so the manifest is refused.
    const std::string launch = "LAUNCH_FILE;2.0;launcher.zip;launcher.zip;https://h/l.zip\r\n";
    const struct {
        const char* what;
        std::string body;
        bool verified;
    } cases[] = {
        {"a package without a SHA256 line", kBody + launch, false},
        {"the launcher-update file without one",
         kBody + "LAUNCHUP_FILE;2.0;p.dat;p.dat;https://h/p.dat\r\n", false},
        {"a digest under another key", kBody + launch + "SHA256;OTHER;" + kDigestHex + ";1\r\n",
         false},
        {"the last line of a key counts", kBody + "LAUNCH_FILE;1;l;l;null\r\n" + launch, false},
        {"an entry without a URL downloads nothing", kBody + "LAUNCH_FILE;2.0;l;l;null\r\n", true},
        {"an entry without a file name downloads nothing",
         kBody + "LAUNCH_FILE;2.0;l;null;https://h/l.zip\r\n", true},
        {"keys outside the chain download nothing", kBody + "EXTRA;2.0;e;e;https://h/e\r\n", true},
    };
    for (const auto& c : cases) {
        // The signature matches in each case, which leaves the digest rule to decide.
        const ManifestVerification result = VerifyManifest(Signed(c.body), TestKey().publicKey());
        EXPECT_EQ(result.verified, c.verified) << c.what << ": " << result.failure;
        if (!c.verified) {
            EXPECT_NE(result.failure.find("no SHA256 line"), std::string::npos) << result.failure;
        }
    }
    // The publisher's tool refuses to sign what launchers would refuse.
    std::string error;
    // ParseUtcTime gives an optional; dereferencing it is fine here because kExpires is a valid
    // time.
    const pack::SignatureTerms terms{&TestKey(), 9, *ParseUtcTime(kExpires), {}};
    EXPECT_FALSE(pack::SignManifest(kBody + launch, terms, &error));
    // The error has to name the key, so that the publisher knows which entry lacks its digest.
    EXPECT_NE(error.find("\"LAUNCH_FILE\""), std::string::npos) << error;
}

// Covers the signature line too, so a changed serial, expiry or signature is tried as well as a
// changed body.
TEST(ManifestSignature, AChangeToAnyByteIsRefused) {
    const std::string text = Signed(kBody);
    // If the unchanged text did not verify, the refusals below would prove nothing.
    ASSERT_TRUE(VerifyManifest(text, TestKey().publicKey()).verified);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // 0x01 turns a digit or letter into a neighbour, such as '0' into '1'. 0x20 switches the
        // case of a letter, such as 'a' into 'A', which a comparison that ignores case would let
        // through.
        for (const char flip : {'\x01', '\x20'}) {
            std::string changed = text;
            changed[i] ^= flip;
            EXPECT_FALSE(VerifyManifest(changed, TestKey().publicKey()).verified)
                << "byte " << i << " ^ " << int(flip) << ":\n"
                << changed;
        }
    }
}

// Scrambling may add blanks to the text, so what a launcher reads back need not be byte for byte
// what was signed. This takes a signed manifest through scrambler, file and reader and expects the
// signature to hold.
TEST(ManifestSignature, BlanksThatTheScramblerPutsInChangeNothing) {
    // Every byte that a lowercase key can store as 0x1A, at every key
    // position, so that the scrambler has to put blanks in.
    std::string version;
    // 26 values, as many as there are lowercase letters: 0xA0 plus 'z' (0x7A) and 0xB9 plus 'a'
    // (0x61) both come to 0x11A, whose low byte is 0x1A.
    for (int b = 0xA0; b <= 0xB9; ++b) {
        version.push_back(static_cast<char>(b));
    }
    std::string body;
    for (int line = 0; line < 8; ++line) {
        // Dropping 0, 1 or 2 leading bytes gives lines of 39, 38 and 37 bytes before blanks go in.
        // None is a multiple of eight, the key's length, so the bytes shift against the key from
        // line to line.
        body += "KEY" + std::to_string(line) + ";" + version.substr(line % 3) + ";l;t;u\r\n";
    }
    // Signed before it is scrambled, so the signature knows nothing of the blanks.
    const std::string plain = Signed(body);
    std::string error;
    const std::optional<std::string> stored = pack::ScrambleText(plain, "qwertyui", &error);
    ASSERT_TRUE(stored) << error;
    test::TempDir dir;
    test::WriteFile(dir / "config.txt", *stored);
    const std::optional<std::string> text =
        ReadScrambledFile((dir / "config.txt").string(), "qwertyui");
    ASSERT_TRUE(text);
    ASSERT_NE(*text, plain);  // blanks went in
    // Verifies although the bytes differ, because SignedText drops blanks inside fields on both
    // sides.
    const ManifestVerification result = VerifyManifest(*text, TestKey().publicKey());
    EXPECT_TRUE(result.verified) << result.failure;
}

TEST(ManifestSignature, TimesAndNumbers) {
    using namespace std::chrono;
    // The epoch, the last second of a leap day, exactly 2^32 seconds after the epoch, which no
    // longer fits 32 bits, and the last second that a four-digit year can express.
    for (const char* time : {"1970-01-01T00:00:00Z", "2024-02-29T23:59:59Z", "2106-02-07T06:28:16Z",
                             "9999-12-31T23:59:59Z"}) {
        const std::optional<sys_seconds> parsed = ParseUtcTime(time);
        ASSERT_TRUE(parsed) << time;
        EXPECT_EQ(FormatUtcTime(*parsed), time);
    }
    // A round trip would miss an error that parsing and formatting share, so one value is fixed:
    // 2024-03-01 is day 19783, and 19783 * 86400 - 1 = 1709251199.
    EXPECT_EQ(ParseUtcTime("2024-02-29T23:59:59Z")->time_since_epoch().count(), 1709251199);
    // In order: no leap year, month 0, minute 60, second 60, a blank for the 'T', a one-digit
    // month, a sign in place of a digit with the length still right, and nothing at all.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-00-10T00:00:00Z", "2024-01-10T00:60:00Z",
                            "2024-01-10T00:00:60Z", "2024-01-10 00:00:00Z", "2024-1-10T00:00:00Z",
                            "+024-01-10T00:00:00Z", ""}) {
        EXPECT_FALSE(ParseUtcTime(bad)) << bad;
    }
    // The largest value that fits. The number one higher, refused below, has twenty digits too, so
    // counting digits cannot replace an overflow check.
    EXPECT_EQ(ParseDecimal("18446744073709551615"), UINT64_MAX);
    // Leading zeros are accepted and do not switch to octal.
    EXPECT_EQ(ParseDecimal("007"), 7u);
    for (const char* bad : {"", " 1", "1 ", "-0", "18446744073709551616", "99999999999999999999"}) {
        EXPECT_FALSE(ParseDecimal(bad)) << bad;
    }
    // The serial is the UTC time written as YYYYMMDDhhmmss and read as one number. Parts keep
    // their leading zeros, 09:05:01 giving 090501, so a later time gives a greater serial.
    EXPECT_EQ(pack::SerialOfTime(*ParseUtcTime("2031-07-04T09:05:01Z")), 20310704090501u);
}

TEST(ManifestSigner, SigningReplacesTheOldSignatureLineAndKeepsTheRest) {
    // Serial 9, where Signed uses 5, so an old signature line left in place would show.
    const pack::SignatureTerms terms{&TestKey(), 9, *ParseUtcTime(kExpires), {}};
    // Can be compared as text because Ed25519 is deterministic: the same key and text give the
    // same signature.
    const std::string fresh = SignatureLine(kBody, "9");
    const struct {
        const char* what;
        std::string plain;
        // The whole output, byte for byte. Body lines keep their blanks and empty lines, while the
        // expected signature is made over the body without them. A missing final line end is added
        // before the signature line, which does not alter the signature since SignedText ends each
        // line with LF anyway.
        std::string manifest;
    } cases[] = {
        {"an unsigned manifest", kBody, kBody + fresh},
        {"a signed one", Signed(kBody), kBody + fresh},
        {"a signed one with empty lines after its signature", Signed(kBody) + "\r\n ;\r\n\r\n",
         kBody + fresh},
        {"a signed one without a final line end",
         kBody + SignatureLine(kBody).substr(0, SignatureLine(kBody).size() - 2), kBody + fresh},
        {"an unsigned one without a final line end", kBody + "A;1;l;t;u",
         kBody + "A;1;l;t;u\r\n" + SignatureLine(kBody + "A;1;l;t;u", "9")},
        {"blanks and empty lines before the signature stay",
         "\r\nA; 1;l;t;u\r\n\r\n" + Signed(kBody),
         "\r\nA; 1;l;t;u\r\n\r\n" + kBody + SignatureLine("A;1;l;t;u\r\n" + kBody, "9")},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<std::string> manifest = pack::SignManifest(c.plain, terms, &error);
        ASSERT_TRUE(manifest) << c.what << ": " << error;
        EXPECT_EQ(*manifest, c.manifest) << c.what;
    }

    std::string error;
    // Only empty lines may come after an old signature line. Anything else makes the tool give up,
    // as it would be unclear what had been signed.
    EXPECT_FALSE(pack::SignManifest(Signed(kBody) + "A;1;l;t;u\r\n", terms, &error));
    EXPECT_NE(error.find("follows"), std::string::npos) << error;
    // Four fields, so the count is right and the digest "1" is what gets refused.
    EXPECT_FALSE(pack::SignManifest(kBody + "SHA256;A;1;2\r\n", terms, &error));
    EXPECT_NE(error.find("64 lowercase hex"), std::string::npos) << error;
}

TEST(ManifestSigner, KeyFilesHoldTheKeyAndNothingElseIsOne) {
    const std::string content = TestKey().FileContent();
    const std::optional<pack::SigningKey> read = pack::SigningKey::FromFileContent(content);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->publicKey(), TestKey().publicKey());
    std::string windows = content;
    // The insertion moves the LF to at + 1, so the search goes on from at + 2. From at + 1 it
    // would find the same LF for ever.
    for (std::size_t at = windows.find('\n'); at != std::string::npos;
         at = windows.find('\n', at + 2)) {
        windows.insert(at, "\r");
    }
    EXPECT_TRUE(pack::SigningKey::FromFileContent(windows));

    // Start of the second line. The bad contents are: nothing, the first line missing, the final
    // LF missing, an empty line too many, a second line that decodes to 3 bytes, and 32 bytes in
    // base64 with one '=' more than they need.
    const std::size_t seed_at = content.find('\n') + 1;
    for (const std::string& bad :
         {std::string(), content.substr(seed_at), content.substr(0, content.size() - 1),
          content + "\n", content.substr(0, seed_at) + "AAAA\n",
          content.substr(0, seed_at) + EncodeBase64(TestKey().publicKey()) + "=\n"}) {
        EXPECT_FALSE(pack::SigningKey::FromFileContent(bad)) << bad;
    }
}
