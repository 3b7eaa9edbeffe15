// What may change the game folder: the checks that a download, a staged file
// and an entry's name must pass, and the staging folder that holds what has
// not passed them yet.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "base/DriveRoom.h"
#include "base/FileUtils.h"
#include "install/Verification.h"
#include "platform/drives.h"
#include "test_support.h"
#include "transfer/ZipExtractor.h"

namespace fs = std::filesystem;

namespace {

std::wstring Wide(const fs::path& path) {
    return platform::Widen(path.string());
}

// 100-nanosecond units since 1601-01-01 UTC: 2011-03-13.
constexpr std::int64_t kOldTime = 129444444440000000;

Sha256Digest DigestOf(const std::string& text) {
    Sha256 sha256;
    sha256.Update(text);
    return sha256.Finish();
}

// A staged file holding `content` and the entry that it was decoded for.
struct Staged {
    StagedFile file;
    ZipEntryInfo entry;
};

// Makes a staged file and an entry that agree in each value ConfirmEntry is tested on, so a test
// can change one and know what caused a refusal. The values are made up: the content is written as
// it is despite the method, and the checksum is not computed from it.
Staged Stage(StagingFolder& staging, const std::string& content) {
    Staged staged;
    auto out = staging.NewFile(&staged.file.path);
    // An EXPECT because gtest's ASSERT macros return without a value, which a function returning
    // Staged does not allow.
    EXPECT_TRUE(out && out->Write(content.data(), content.size()) && out->Close());
    staged.file.localHeaderOffset = 40;
    staged.file.method = 8;
    staged.file.compressedSize = 7;
    staged.file.uncompressedSize = content.size();
    staged.file.crc = 0x1234;
    staged.file.crcChecked = true;
    staged.entry.localHeaderOffset = 40;
    staged.entry.method = 8;
    staged.entry.compressedSize = 7;
    staged.entry.uncompressedSize = content.size();
    staged.entry.crc = 0x1234;
    staged.entry.accessTime = staged.entry.modificationTime = kOldTime;
    // No write permission for the owner, which lets a test see that the entry's permissions reach
    // the committed file.
    staged.entry.permissions = 0444;
    return staged;
}

}  // namespace

TEST(Verification, ADownloadIsVerifiedOnlyWhenItMatchesItsDigest) {
    Sha256 sha256;
    sha256.Update(std::string_view("package"));
    // Two limits on the size: 100 bytes at most, and the 7 bytes that belong to the digest. The
    // digest's size is the one that refuses 8 below.
    const DownloadCheck check{100, FileDigest{sha256.Finish(), 7}};
    EXPECT_TRUE(DownloadVerifier(check).Admits(7));
    EXPECT_FALSE(DownloadVerifier(check).Admits(8));
    EXPECT_FALSE(DownloadVerifier({6, std::nullopt}).Admits(7));
    // The right bytes, one byte changed at the same length, one byte short and one too many. Each
    // gets a fresh verifier, since a verifier gathers the bytes it takes.
    for (const std::string_view body : {"package", "packagE", "packag", "packages"}) {
        DownloadVerifier verifier(check);
        const bool taken = verifier.Take(body.data(), body.size());
        // Only "packages" is stopped while it arrives, being 8 bytes. The changed and the short
        // body are taken in full and fail in Verify.
        EXPECT_EQ(taken, body.size() <= 7) << body;
        EXPECT_EQ(verifier.Verify(L"p").has_value(), body == "package") << body;
    }
    // Without a digest a kept download is all there is to check.
    EXPECT_EQ(DownloadVerifier({}).Verify(L"p")->Path(), L"p");
}

TEST(Verification, WhatIsStagedStaysWithinTheManifestAndTheDrive) {
    test::TempDir dir;
    // The limit holds for the sum of what was taken: 600 + 400 uses up the 1000 exactly. The
    // refused 401 in between must not count, or the 400 would no longer fit.
    StagingAllowance limited(Wide(dir.path()), 1000);
    EXPECT_FALSE(limited.Take(1001, 0));
    EXPECT_TRUE(limited.Take(600, 0));
    EXPECT_FALSE(limited.Take(401, 0));
    EXPECT_TRUE(limited.Take(400, 0));
    EXPECT_FALSE(limited.Take(1, 0));

    const std::optional<std::uint64_t> free = platform::SystemDrives().FreeBytes(Wide(dir.path()));
    ASSERT_TRUE(free);
    // MiB to bytes.
    const std::uint64_t kept = kRequiredFreeMiB << 20;
    StagingAllowance unlimited(Wide(dir.path()), std::nullopt);
    // Taking all free bytes would leave nothing of the room that has to stay free.
    EXPECT_FALSE(unlimited.Take(*free, 0));
    // Adding the room to keep free to this value would wrap round to a small number and let it
    // pass.
    EXPECT_FALSE(unlimited.Take(UINT64_MAX, 0));
    // Needs 64 MiB to spare beyond the kept room, because other programs can change the free space
    // between the reading above and the calls below. On a fuller drive these two checks are left
    // out.
    if (*free > kept + (64 << 20)) {
        // What entries still being written may write counts as taken.
        EXPECT_TRUE(unlimited.Take(1 << 20, 0));
        EXPECT_FALSE(unlimited.Take(1 << 20, *free - kept));
    }
}

TEST(Verification, OnlyAStagedFileOfTheSameDataTakesTheEntrysPlace) {
    test::TempDir dir;
    const VerifiedDownload package = test::Verified(dir / "package.zip");
    const fs::path place = dir / "file.txt";
    test::WriteFile(place, "old");
    // Read-only from the start, so the commit at the end has to replace a file that cannot be
    // written to.
    fs::permissions(place, fs::perms::owner_read);
    StagingFolder staging(Wide(dir.path()));
    ASSERT_TRUE(staging.Made());

    const struct {
        const char* what;
        void (*change)(StagedFile&);
    } others[] = {
        {"another local header", [](StagedFile& f) { f.localHeaderOffset = 41; }},
        {"another method", [](StagedFile& f) { f.method = 0; }},
        {"another compressed size", [](StagedFile& f) { f.compressedSize = 8; }},
        {"another size", [](StagedFile& f) { f.uncompressedSize = 4; }},
        {"another checksum", [](StagedFile& f) { f.crc = 0x4321; }},
        {"a checksum never checked", [](StagedFile& f) { f.crcChecked = false; }},
        {"nothing decoded", [](StagedFile& f) { f.path.clear(); }},
    };
    for (const auto& other : others) {
        // Staged anew for each case, because a refused file is deleted.
        Staged staged = Stage(staging, "new");
        // Copied before the change, since the last case clears the path.
        const std::wstring path = staged.file.path;
        other.change(staged.file);
        // With its path cleared, ConfirmEntry cannot know of the file, so in that case it is
        // expected to be still there.
        const bool named = !staged.file.path.empty();
        EXPECT_FALSE(ConfirmEntry(package, staged.entry, Wide(place), staged.file)) << other.what;
        // A staged file that is not confirmed goes at once.
        EXPECT_EQ(fs::exists(path), !named) << other.what;
    }
    // None of the refusals may have touched the file in place.
    EXPECT_EQ(test::ReadFile(place), "old");

    Staged staged = Stage(staging, "new");
    std::optional<ConfirmedEntry> confirmed =
        ConfirmEntry(package, staged.entry, Wide(place), staged.file);
    ASSERT_TRUE(confirmed);
    // A read-only file is replaced too, and the entry's own times and
    // permissions count.
    ASSERT_TRUE(CommitEntry(std::move(*confirmed)));
    EXPECT_EQ(test::ReadFile(place), "new");
    EXPECT_FALSE(fs::exists(platform::Narrow(staged.file.path)));
    // The entry's 0444 took effect, so the new file is read-only as well.
    EXPECT_EQ(fs::status(place).permissions() & fs::perms::owner_write, fs::perms::none);
}

// Two rules are told apart. If the package matched its digest and the entry has one, the decoded
// data's hash must equal it and a good CRC does not make up for that. Otherwise the checked CRC
// decides, whatever was hashed.
TEST(Verification, WhereTheVerifiedPackageGivesAnEntrysDigestTheDataMustHaveIt) {
    test::TempDir dir;
    StagingFolder staging(Wide(dir.path()));
    ASSERT_TRUE(staging.Made());
    const FileDigest digest{DigestOf("package"), 7};
    DownloadVerifier verifier({7, digest});
    ASSERT_TRUE(verifier.Take("package", 7));
    // The verifier took exactly the 7 bytes of its digest, so this package counts as having
    // matched one.
    const VerifiedDownload matched = *verifier.Verify(Wide(dir / "package.zip"));
    const VerifiedDownload unsigned_ = test::Verified(dir / "package.zip");
    const struct {
        const char* what;
        const VerifiedDownload& package;
        bool entryDigest;
        std::optional<std::string> hashed;  // what the decoding hashed, if anything
        bool crcChecked;
        bool confirmed;
    } cases[] = {
        {"its digest", matched, true, "new", false, true},
        {"a CRC alone", matched, true, std::nullopt, true, false},
        {"other data of that CRC", matched, true, "forged", true, false},
        {"no digest for the entry: the CRC", matched, false, std::nullopt, true, true},
        {"a package that matched no digest: the CRC", unsigned_, true, "forged", true, true},
        {"nothing checked", unsigned_, true, "new", false, false},
    };
    for (const auto& c : cases) {
        Staged staged = Stage(staging, "new");
        if (c.entryDigest) {
            // Always the digest of what is really staged; the cases vary what the decoding claims
            // to have hashed.
            staged.entry.sha256 = DigestOf("new");
        }
        if (c.hashed) {
            staged.file.sha256 = DigestOf(*c.hashed);
        }
        staged.file.crcChecked = c.crcChecked;
        const std::optional<ConfirmedEntry> confirmed =
            ConfirmEntry(c.package, staged.entry, Wide(dir / "file.txt"), staged.file);
        EXPECT_EQ(confirmed.has_value(), c.confirmed) << c.what;
        // A record may hold a digest only where the data was found to have it.
        const bool covered = c.package.MatchedDigest() && c.entryDigest;
        if (confirmed) {
            // With the package that matched no digest, the entry is confirmed by its CRC although
            // the hash is that of "forged". Digest() must then be empty, even though the entry
            // itself carries one.
            EXPECT_EQ(confirmed->Digest(), covered ? staged.entry.sha256 : std::nullopt) << c.what;
        }
    }
}

TEST(Verification, TheSweepOfStaleFilesLeavesWhatThisRunStagedWithOldTimes) {
    test::TempDir dir;
    const VerifiedDownload package = test::Verified(dir / "package.zip");
#ifndef _WIN32
    // What a run that was killed left: a staging folder with a file. (The
    // Windows build's C++ library cannot give a folder a time.)
    fs::create_directory(dir / ".quorvin-killed");
    test::WriteFile(dir / ".quorvin-killed" / "0", "left");
    fs::last_write_time(dir / ".quorvin-killed",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
#endif
    std::optional<ConfirmedEntry> confirmed;
    {
        // In a block of its own so that the staging folder is destroyed before the directory is
        // counted.
        StagingFolder staging(Wide(dir.path()));
        Staged staged = Stage(staging, "new");
        // Gives the staged file its entry's time from 2011 before the sweep runs. A sweep that
        // judged files by their own age would delete it.
        ASSERT_TRUE(platform::CompleteStagedFile(staged.file.path, {kOldTime, kOldTime}, 0644, 0));
        SweepStaleTemporaryFilesBelow(Wide(dir.path()), std::atomic<bool>(false));
        EXPECT_FALSE(fs::exists(dir / ".quorvin-killed"));
        // Confirming and committing after the sweep shows that the staged file survived it.
        confirmed = ConfirmEntry(package, staged.entry, Wide(dir / "file.txt"), staged.file);
        ASSERT_TRUE(confirmed && CommitEntry(std::move(*confirmed)));
    }
    EXPECT_EQ(test::ReadFile(dir / "file.txt"), "new");
    // The staging folder went with its object.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Verification, EntryFoldersAreMadeOnlyForNamesEverySystemCanHold) {
    test::TempDir dir;
    const VerifiedDownload package = test::Verified(dir / "package.zip");
    // Ends in a separator because the entry's name is appended to it directly.
    const std::wstring base = Wide(dir.path()) + platform::kPathSeparator;
    std::wstring path;
    Error error;
    ASSERT_TRUE(MakeEntryFolders(package, base, L"a/b/c.txt", false, &path, nullptr, &error));
    EXPECT_EQ(path, base + platform::ToSystemPath(L"a/b/c.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    // A name ending in '/' is a folder itself. The path, still set from the call before, must be
    // emptied, so that the caller has no file to write.
    ASSERT_TRUE(MakeEntryFolders(package, base, L"d/e/", false, &path, nullptr, &error));
    EXPECT_TRUE(path.empty());
    EXPECT_TRUE(fs::is_directory(dir / "d" / "e"));

    // LPT1 is a device name on Windows, so it is refused on Linux as well, and before a folder is
    // made.
    EXPECT_FALSE(MakeEntryFolders(package, base, L"lpt1/x.txt", false, &path, nullptr, &error));
    EXPECT_NE(error.message.find("LPT1"), std::string::npos) << error.message;
    EXPECT_FALSE(fs::exists(dir / "lpt1"));
}
