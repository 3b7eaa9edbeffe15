/*
 * Checks how trust passes from a fixed first root to later roots, from a root to a release key,
 * and from that key to a manifest. The helpers build real signed lines from a small pool of keys
 * named by index, so a case is wrong in just the respect its name tells. The tests go from reading
 * the lines, through walking the chain of roots, to the object that remembers roots and versions.
 * That object is taught with Learn or Adopt first, because what it has seen decides what a later
 * Check accepts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "manifest/Certificates.h"
#include "manifest/TrustedKeys.h"
#include "tools/Signing.h"

namespace {

using std::chrono::days;
using Clock = std::chrono::system_clock;

// A fixed moment instead of the real clock, so that expiry cases give the same result on any day.
// The manifests built below expire on 2031-01-01, after this moment, so the expiry of the manifest
// itself refuses none of them.
const std::chrono::sys_seconds kNow = *ParseUtcTime("2030-06-01T00:00:00Z");
// 2031-06-01, the default expiry of certificates. It is computed from kNow and must stay below it,
// since constants in one file are initialised in the order they are written.
const std::chrono::sys_seconds kLater = kNow + days(365);

pack::SigningKey NewKey(pack::KeyKind kind = pack::KeyKind::Root) {
    return pack::SigningKey::Generate(kind).value();
}

// Root keys made once for every test: a few of them give every root here.
const std::vector<pack::SigningKey>& Keys() {
    // Made at the first call and kept until the program ends, so index 3 is the same key in every
    // helper and every test. The tests use indices 0 to 5; a new test that needs index 6 must
    // raise the count in the loop, as the lookups by index are not checked.
    static const std::vector<pack::SigningKey> keys = [] {
        std::vector<pack::SigningKey> made;
        for (int i = 0; i < 6; ++i) {
            made.push_back(NewKey());
        }
        return made;
    }();
    return keys;
}

// Describes a root unsigned and without checking it. The version and threshold go in as given, and
// `which` picks the public keys from Keys().
RootKeys RootOf(std::uint64_t version, std::size_t threshold, std::vector<int> which) {
    RootKeys root{version, threshold, {}};
    for (const int i : which) {
        root.keys.push_back(Keys()[i].publicKey());
    }
    return root;
}

// Gives one signature for each index, in order, repeats included. With {1, 2, 2} there are three
// signatures by two keys, which is how a test offers one key's vote twice.
std::vector<Ed25519Signature> SignedBy(const std::string& bytes, std::vector<int> which) {
    std::vector<Ed25519Signature> signatures;
    for (const int i : which) {
        signatures.push_back(Keys()[i].Sign(bytes));
    }
    return signatures;
}

// `signers` has to hold enough keys of the previous root and enough of `next` for the step to be
// accepted. Nothing is checked here, so that tests can leave out either side.
RootCertificate Rotated(const RootKeys& next, std::vector<int> signers) {
    return {next, SignedBy(RootBytes(next), signers)};
}

ReleaseCertificate Certified(const pack::SigningKey& release, std::uint64_t version,
                             std::vector<int> signers, std::chrono::sys_seconds expires = kLater) {
    // The certificate is filled in completely before it is signed, as the signatures cover its
    // bytes. A field changed afterwards leaves the signatures behind, which the tests use on
    // purpose with the version.
    ReleaseCertificate certificate{version, expires, release.publicKey(), {}};
    certificate.signatures = SignedBy(CertificateBytes(certificate), signers);
    return certificate;
}

// The key that signs manifests unless a test passes another. It is one object for the whole run,
// so certificates and manifests built in separate calls name the same key.
const pack::SigningKey& ReleaseKey() {
    static const pack::SigningKey key = NewKey(pack::KeyKind::Release);
    return key;
}

// A manifest with the lines `certificates`, signed by `key`.
std::string Manifest(const std::string& certificates, const pack::SigningKey& key = ReleaseKey()) {
    // The certificate lines belong to the signed body, ahead of the SIGNATURE line, so the
    // manifest's signature covers them together with the serial and the expiry.
    const std::string body =
        "VERSION_FILE;1.0;config.txt;config_tmp.txt;https://h/pc/config.txt\r\n" + certificates;
    // The serial that SerialOf is later expected to give back as 5.
    const std::string serial = "5";
    const std::string expires = "2031-01-01T00:00:00Z";
    return body + "SIGNATURE;" + serial + ";" + expires + ";" +
           EncodeBase64(key.Sign(SignedText(body, serial, expires))) + "\r\n";
}

// Joins the roots in the order given, which must be ascending by version for a walk to follow
// them.
std::string Chain(const std::vector<RootCertificate>& roots) {
    std::string text;
    for (const RootCertificate& root : roots) {
        text += RootText(root);
    }
    return text;
}

TEST(Certificates, TheirLinesReadBackAsWritten) {
    // Only reading is tested here: no trusted root is passed in, so whether the signatures suffice
    // plays no part. The two parts use different versions, 2 and 7, so that a mix-up between them
    // would show.
    const RootCertificate root = Rotated(RootOf(2, 2, {1, 2, 3}), {0, 1, 2});
    const ReleaseCertificate release = Certified(ReleaseKey(), 7, {1, 2});
    std::string error;
    const auto lines = ReadCertificateLines(RootText(root) + CertificateText(release), &error);
    ASSERT_TRUE(lines) << error;
    ASSERT_EQ(lines->roots.size(), 1u);
    EXPECT_EQ(lines->roots[0].root, root.root);
    EXPECT_EQ(lines->roots[0].signatures, root.signatures);
    ASSERT_TRUE(lines->release);
    EXPECT_EQ(lines->release->version, 7u);
    EXPECT_EQ(lines->release->expires, kLater);
    EXPECT_EQ(lines->release->key, ReleaseKey().publicKey());
    EXPECT_EQ(lines->release->signatures, release.signatures);
    // Each has fewer than five fields, so that launchers without root keys
    // skip them.
    for (const auto& fields : ManifestLines(RootText(root) + CertificateText(release))) {
        EXPECT_LT(fields.size(), 5u);
    }
}

std::string Repeated(const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += line + "\r\n";
    }
    return text;
}

TEST(Certificates, MalformedLinesAreRefused) {
    // An Ed25519 public key has 32 bytes and a signature 64. That makes the key usable as a
    // signature that is well encoded but too short.
    const std::string key = EncodeBase64(Keys()[0].publicKey());
    const std::string signature = EncodeBase64(Keys()[0].Sign("x"));
    const std::string cert = "CERT;3;2031-01-01T00:00:00Z;" + key + "\r\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"two certificates", cert + cert},
        {"a version 0", "CERT;0;2031-01-01T00:00:00Z;" + key + "\r\n"},
        {"a bad expiry", "CERT;3;2031-01-01;" + key + "\r\n"},
        {"a short key", "CERT;3;2031-01-01T00:00:00Z;AAAA\r\n"},
        {"a signature without its certificate", "CERTSIG;" + signature + "\r\n"},
        {"a short signature", cert + "CERTSIG;" + key + "\r\n"},
        {"a root of version 1", "ROOT;1;1;" + key + "\r\n"},
        {"a threshold above the keys", "ROOT;2;2;" + key + "\r\n"},
        {"a threshold of 0", "ROOT;2;0;" + key + "\r\n"},
        {"a key twice", "ROOT;2;1;" + key + "," + key + "\r\n"},
        {"a root twice", "ROOT;2;1;" + key + "\r\nROOT;2;1;" + key + "\r\n"},
        {"a root signature without its root", "ROOTSIG;2;" + signature + "\r\n"},
        {"a missing field", "ROOTSIG;" + signature + "\r\n"},
        {"more signatures than two roots' keys", cert + Repeated("CERTSIG;" + signature, 33)},
        {"more root signatures than two roots' keys",
         "ROOT;2;1;" + key + "\r\n" + Repeated("ROOTSIG;2;" + signature, 33)},
    };
    // A refusal must also say why, so an empty error fails the case even when the lines were
    // refused.
    for (const auto& [name, text] : cases) {
        std::string error;
        EXPECT_FALSE(ReadCertificateLines(text, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

// A step needs the old root's threshold and the new root's threshold, each counted over its own
// keys. From the second root (key 1, one needed) to the third (keys 2, 3 and 4, two needed), {1,
// 2, 3} passes, while {1, 2} has only one of the new keys. From the third to the fourth, {2, 5}
// fails on the old side.
TEST(Certificates, RootsAreWalkedOneVersionAtATimeEachSignedByTheOldAndTheNew) {
    const RootKeys first = RootOf(1, 1, {0});
    const RootKeys second = RootOf(2, 1, {1});
    const RootKeys third = RootOf(3, 2, {2, 3, 4});
    const RootKeys fourth = RootOf(4, 1, {5});
    // The signature that certifies a release key, put where a root's must be.
    RootCertificate crossed{second, {}};
    // Keys 0 and 1 would be enough for this step, and the version is 2 as well. Only the kind of
    // bytes they signed differs, so a refusal shows that a signature for a certificate cannot be
    // passed off as one for a root.
    crossed.signatures = SignedBy(CertificateBytes({2, kLater, Keys()[1].publicKey(), {}}), {0, 1});
    const struct {
        const char* name;
        std::vector<RootCertificate> chain;
        std::uint64_t reached;  // 0: refused
    } cases[] = {
        {"none", {}, 1},
        {"two versions", {Rotated(second, {0, 1}), Rotated(third, {1, 2, 3})}, 3},
        {"three, the second of several keys",
         {Rotated(second, {0, 1}), Rotated(third, {1, 2, 4}), Rotated(fourth, {2, 3, 5})},
         4},
        {"a gap", {Rotated(third, {1, 2, 3})}, 0},
        {"a gap after the first", {Rotated(second, {0, 1}), Rotated(fourth, {2, 3, 5})}, 0},
        {"by the new root alone", {Rotated(second, {1})}, 0},
        {"by the old root alone", {Rotated(second, {0})}, 0},
        {"by another key", {Rotated(second, {3, 1})}, 0},
        {"below the new root's threshold", {Rotated(second, {0, 1}), Rotated(third, {1, 2})}, 0},
        // One key signing twice counts once.
        {"one key twice",
         {Rotated(second, {0, 1}), RootCertificate{third, SignedBy(RootBytes(third), {1, 2, 2})}},
         0},
        {"below the old root's threshold",
         {Rotated(second, {0, 1}), Rotated(third, {1, 2, 3}), Rotated(fourth, {2, 5})},
         0},
        {"a signature of another kind", {crossed}, 0},
    };
    for (const auto& [name, chain, reached] : cases) {
        std::string failure;
        const auto walked = WalkRoots(first, chain, &failure);
        if (reached == 0) {
            EXPECT_FALSE(walked) << name;
            EXPECT_FALSE(failure.empty()) << name;
            continue;
        }
        ASSERT_TRUE(walked) << name << ": " << failure;
        EXPECT_EQ(walked->back().version, reached) << name;
        // The walk gives back the starting root too. As versions begin at 1 and rise by one, the
        // number of roots equals the last version: two steps from the first give three roots,
        // ending at version 3.
        EXPECT_EQ(walked->size(), reached) << name;
    }
}

TEST(Certificates, AManifestIsTakenOnlyUnderACurrentCertificateOfItsKey) {
    const RootKeys first = RootOf(1, 1, {0});
    const RootCertificate second = Rotated(RootOf(2, 1, {1}), {0, 1});
    const pack::SigningKey other = NewKey(pack::KeyKind::Release);
    const ReleaseCertificate current = Certified(ReleaseKey(), 2, {0});
    // The copy keeps the signatures made for version 2, so they no longer fit once the version
    // says 9.
    ReleaseCertificate raised = current;
    raised.version = 9;  // changed after it was signed
    const struct {
        const char* name;
        std::string manifest;
        bool taken;
    } cases[] = {
        {"certified", Manifest(CertificateText(current)), true},
        {"of the same version as seen", Manifest(CertificateText(Certified(ReleaseKey(), 2, {0}))),
         true},
        {"no certificate", Manifest(""), false},
        {"signed by a key the certificate does not name", Manifest(CertificateText(current), other),
         false},
        {"certified by a key that is no root",
         Manifest(CertificateText(Certified(ReleaseKey(), 2, {3}))), false},
        {"a certificate whose version was raised", Manifest(CertificateText(raised)), false},
        {"a lower version than one seen",
         Manifest(CertificateText(Certified(ReleaseKey(), 1, {0}))), false},
        {"an expired certificate",
         Manifest(CertificateText(Certified(ReleaseKey(), 3, {0}, kNow - days(1)))), false},
        {"certified by the next root, with its certificate",
         Manifest(RootText(second) + CertificateText(Certified(ReleaseKey(), 2, {1}))), true},
        {"certified by the next root, without its certificate",
         Manifest(CertificateText(Certified(ReleaseKey(), 2, {1}))), false},
        {"certified by the old root beside the next one",
         Manifest(RootText(second) + CertificateText(Certified(ReleaseKey(), 2, {0}))), false},
    };
    for (const auto& [name, manifest, taken] : cases) {
        // A new object for each case, so that a root or version from one manifest cannot influence
        // the next.
        TrustedKeys trusted(first);
        // Sets the mark that the cases are measured against: version 2 has been seen, so another
        // certificate of version 2 is accepted and one of version 1 is refused.
        trusted.Learn(CertificateText(current));
        ASSERT_EQ(trusted.HighestVersion(), 2u);
        const CertifiedManifest checked = trusted.Check(manifest, Clock::time_point(kNow));
        EXPECT_EQ(checked.verified, taken) << name << ": " << checked.failure;
        if (!taken) {
            EXPECT_FALSE(checked.failure.empty()) << name;
        }
    }
}

TEST(Certificates, WhatIsKeptCountsOnlyWhereItVerifiesFromTheBuiltInRoot) {
    const RootKeys first = RootOf(1, 1, {0});
    const RootCertificate second = Rotated(RootOf(2, 1, {1}), {0, 1});
    const RootCertificate third = Rotated(RootOf(3, 1, {2}), {1, 2});
    // Signed by key 1, the second root's key, though the chain goes on to the third, and expired
    // nine days before kNow. Its version must count all the same.
    const std::string kept =
        Chain({second, third}) + CertificateText(Certified(ReleaseKey(), 4, {1}, kNow - days(9)));
    TrustedKeys trusted(first);
    trusted.Learn(kept);
    // An expired certificate still tells which keys it replaced.
    EXPECT_EQ(trusted.NewestRoot().version, 3u);
    EXPECT_EQ(trusted.HighestVersion(), 4u);
    EXPECT_EQ(trusted.KeptText(), kept);
    // The old root's certificates are refused once the chain was walked,
    // also when the manifest no longer carries it.
    EXPECT_FALSE(trusted
                     .Check(Manifest(CertificateText(Certified(ReleaseKey(), 5, {0}))),
                            Clock::time_point(kNow))
                     .verified);
    // Version 5 is above the 4 already seen and key 2 belongs to the third root. The refused
    // certificate before it differs only in its signer, so the signer is what decides.
    EXPECT_TRUE(trusted
                    .Check(Manifest(CertificateText(Certified(ReleaseKey(), 5, {2}))),
                           Clock::time_point(kNow))
                    .verified);

    // Changed, the same text teaches nothing: a higher version, a root that
    // the one before did not sign.
    ReleaseCertificate raised = Certified(ReleaseKey(), 4, {1});
    raised.version = 40;
    // Signed by its own key 4 and by key 5, but not by key 0 of the first root. The walk therefore
    // stops at once, and the third root behind it is not reached either.
    const RootCertificate foreign = Rotated(RootOf(2, 1, {4}), {4, 5});
    for (const std::string& changed :
         {Chain({second, third}) + CertificateText(raised), Chain({foreign, third})}) {
        TrustedKeys fresh(first);
        fresh.Learn(changed);
        EXPECT_EQ(fresh.HighestVersion(), 0u);
        // The text with the raised certificate still has a good chain, so its roots are learned up
        // to version 3 and only the certificate is dropped. The text with the foreign root has no
        // certificate line and leaves the first root in place.
        EXPECT_EQ(fresh.NewestRoot().version, changed.find("CERT;") == std::string::npos ? 1u : 3u);
    }
}

TEST(Certificates, AcceptedManifestsRaiseWhatIsTrustedAndTheirSerialsCount) {
    const RootKeys first = RootOf(1, 1, {0});
    const RootCertificate second = Rotated(RootOf(2, 1, {1}), {0, 1});
    const std::string manifest =
        Manifest(RootText(second) + CertificateText(Certified(ReleaseKey(), 3, {1})));
    TrustedKeys trusted(first);
    const CertifiedManifest checked = trusted.Check(manifest, Clock::time_point(kNow));
    ASSERT_TRUE(checked.verified) << checked.failure;
    // The result of Check is handed over explicitly. The assertion before it ends the test on a
    // refused manifest, so only a verified result is adopted.
    trusted.Adopt(checked);
    EXPECT_EQ(trusted.NewestRoot().version, 2u);
    EXPECT_EQ(trusted.HighestVersion(), 3u);
    EXPECT_EQ(trusted.SerialOf(manifest), 5u);
    // A manifest signed by another key than its certificate's has no serial
    // that counts.
    const pack::SigningKey other = NewKey(pack::KeyKind::Release);
    // The certificate is as good as before and only the manifest's signer differs, so the serial 5
    // written in the text is not reported.
    EXPECT_FALSE(trusted.SerialOf(
        Manifest(RootText(second) + CertificateText(Certified(ReleaseKey(), 3, {1})), other)));
}

TEST(Certificates, TheBuildsRootsNeedTheirThreshold) {
    const std::string keys = EncodeKeyList({Keys()[0].publicKey(), Keys()[1].publicKey()});
    const auto two = RootKeysOf(keys, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->version, 1u);
    EXPECT_FALSE(IsCertifiedBy(Certified(ReleaseKey(), 1, {0}), *two));
    EXPECT_TRUE(IsCertifiedBy(Certified(ReleaseKey(), 1, {0, 1}), *two));
    EXPECT_FALSE(RootKeysOf("", 1));
    // A malformed setting lets nothing verify.
    const auto broken = RootKeysOf(keys, 3);
    // The setting asks for three signatures but lists two keys. It still yields a root, one whose
    // threshold cannot be met, so even a certificate signed by both keys is refused below.
    ASSERT_TRUE(broken);
    EXPECT_FALSE(IsCertifiedBy(Certified(ReleaseKey(), 1, {0, 1}), *broken));
}

}  // namespace
