#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "install/InstallRecord.h"
#include "patch/InstalledFiles.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "test_support.h"

namespace {

Sha256Digest DigestOf(const std::string& text) {
    Sha256 sha256;
    sha256.Update(text);
    return sha256.Finish();
}

std::wstring Wide(const std::filesystem::path& path) {
    return platform::Widen(path.string());
}

}  // namespace

TEST(InstallRecord, AFileIsKnownOnlyByTheStampItWasRecordedWith) {
    test::TempDir dir;
    InstallRecord record;
    record.Set("Data/a name with spaces.txt",
               {"GAME_FILE", {5, 132000000000000000}, DigestOf("a")});
    // The negative time has to survive the text form too, so the reader must accept a minus sign.
    record.Set("old", {"LAUNCH_FILE", {1, -7}, DigestOf("old")});
    record.Set("gone", {"GAME_FILE", {2, 3}, DigestOf("gone")});
    record.Set("undigested", {"GAME_FILE", {4, 5}, std::nullopt});
    // The package no longer has "gone"; the other package's files stay.
    EXPECT_TRUE(record.Retain("GAME_FILE", {"Data/a name with spaces.txt", "undigested"}));
    // The same call again finds nothing more to drop, so the result tells whether the record
    // changed.
    EXPECT_FALSE(record.Retain("GAME_FILE", {"Data/a name with spaces.txt", "undigested"}));
    ASSERT_TRUE(record.Save(Wide(dir / "record.txt")));

    const InstallRecord loaded = InstallRecord::Load(Wide(dir / "record.txt"));
    EXPECT_EQ(loaded.Known("Data/a name with spaces.txt", {5, 132000000000000000}), DigestOf("a"));
    // "old" is not in the list given to Retain, but it belongs to LAUNCH_FILE and therefore stays.
    EXPECT_EQ(loaded.Known("old", {1, -7}), DigestOf("old"));
    // Another size or time means the file has to be read to be known.
    EXPECT_FALSE(loaded.Known("Data/a name with spaces.txt", {5, 132000000000000001}));
    EXPECT_FALSE(loaded.Known("Data/a name with spaces.txt", {6, 132000000000000000}));
    EXPECT_FALSE(loaded.Known("gone", {2, 3}));
    // An entry without a digest gives the same answer as an unknown name; only FilesOf below shows
    // that it was saved.
    EXPECT_FALSE(loaded.Known("undigested", {4, 5}));
    // A record that does not exist loads as an empty one, not as an error.
    EXPECT_FALSE(InstallRecord::Load(Wide(dir / "missing.txt")).Known("old", {1, -7}));
    const auto game = loaded.FilesOf("GAME_FILE");
    ASSERT_EQ(game.size(), 2u);
    // Index 1 relies on the order of the list: "Data/..." comes before "undigested".
    EXPECT_EQ(game[1].first, "undigested");
    EXPECT_EQ(game[1].second.stamp, (platform::FileStamp{4, 5}));
    EXPECT_FALSE(game[1].second.sha256);
    EXPECT_EQ(loaded.FilesOf("LAUNCH_FILE").size(), 1u);
    // Only the record is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(InstallRecord, LinesThatDoNotReadAreLeftOut) {
    test::TempDir dir;
    const std::string hex = HexOf(DigestOf("x"));
    // The last line has all its fields but no line end, so its name may be only the start of a
    // longer one; that alone makes it unusable.
    test::WriteFile(dir / "record.txt", "quorvin-record 2\n" +                                 //
                                            hex + " 1 2 GAME_FILE good\n" +                    //
                                            hex.substr(1) + " 1 2 GAME_FILE short-digest\n" +  //
                                            hex + " 1x 2 GAME_FILE bad-size\n" +               //
                                            hex + " 1 2 GAME_FILE\n" +  // no name
                                            hex + " 1 2 GAME_FILE cut-short");
    const InstallRecord loaded = InstallRecord::Load(Wide(dir / "record.txt"));
    // Bad lines cost only themselves: the good one is still known.
    EXPECT_EQ(loaded.Known("good", {1, 2}), DigestOf("x"));
    for (const char* name : {"short-digest", "bad-size", "cut-short"}) {
        EXPECT_FALSE(loaded.Known(name, {1, 2})) << name;
    }
}

TEST(InstallRecord, NamesThatNoEntryCouldHaveAreNeitherKeptNorLookedAt) {
    test::TempDir dir;
    const std::filesystem::path game = dir / "game";
    std::filesystem::create_directories(game / ".quorvin");
    std::filesystem::create_directories(game / "Data");
    test::WriteFile(dir / "outside.txt", "12345");
    test::WriteFile(game / "Data" / "inside.txt", "12345");
    // Each names a file of another size than the recorded one: a look at it
    // would find the package broken.
    const std::string hex = HexOf(DigestOf("x"));
    std::string text = "quorvin-record 2\n" + hex + " 5 2 GAME_FILE Data/inside.txt\n";
    const char* const names[] = {"../outside.txt",
                                 "Data/../../outside.txt",
                                 "/etc/hostname",
                                 "Data\\..\\..\\outside.txt",
                                 "C:/outside.txt",
                                 "Data//x",
                                 "./Data/inside.txt",
                                 "..",
                                 "Data/.."};
    for (const char* name : names) {
        text += hex + " 1 2 GAME_FILE " + name + "\n";
    }
    test::WriteFile(game / ".quorvin" / "installed.txt", text);
    const InstallRecord loaded = InstallRecord::Load(Wide(game / ".quorvin" / "installed.txt"));
    for (const char* name : names) {
        EXPECT_FALSE(loaded.Known(name, {1, 2})) << name;
    }
    EXPECT_EQ(loaded.FilesOf("GAME_FILE").size(), 1u);
    const std::atomic<bool> stop{false};
    EXPECT_TRUE(InstalledFilesIntact(Wide(game), "GAME_FILE", true, stop));
}

TEST(InstallRecord, ARecordOfTheFirstLaunchersKnowsFilesButNotTheirPackage) {
    test::TempDir dir;
    const std::string hex = HexOf(DigestOf("x"));
    // Without the header line there is no package field, so everything after the time is the name,
    // spaces included.
    test::WriteFile(dir / "record.txt", hex + " 1 2 Data/a name with spaces\n");
    InstallRecord loaded = InstallRecord::Load(Wide(dir / "record.txt"));
    EXPECT_EQ(loaded.Known("Data/a name with spaces", {1, 2}), DigestOf("x"));
    EXPECT_TRUE(loaded.FilesOf("GAME_FILE").empty());
    // Claim gives the entry its package and returns true for that change; repeating it changes
    // nothing and returns false.
    EXPECT_TRUE(loaded.Claim("Data/a name with spaces", "GAME_FILE"));
    EXPECT_FALSE(loaded.Claim("Data/a name with spaces", "GAME_FILE"));
    EXPECT_EQ(loaded.FilesOf("GAME_FILE").size(), 1u);
}

TEST(InstallRecord, AStampIsTheSizeAndTimeOfARegularFileItself) {
    test::TempDir dir;
    // The three times differ, so a stamp taken from the wrong one would not match.
    const platform::FileTimes times{133000000000000000, 133000000012345670, 0};
    {
        // The time is set after the write, because writing would move it again.
        auto file = platform::File::Open(Wide(dir / "file"), platform::File::Mode::CreateAlways);
        ASSERT_TRUE(file && file->Write("12345", 5) && file->SetTimes(times) && file->Close());
    }
    EXPECT_EQ(platform::StampOf(Wide(dir / "file")), (platform::FileStamp{5, times.modification}));
    EXPECT_FALSE(platform::StampOf(Wide(dir / "missing")));
    EXPECT_FALSE(platform::StampOf(Wide(dir.path())));
#ifndef _WIN32
    // The link's target has a stamp, so an empty result shows that the link is not followed.
    std::filesystem::create_symlink(dir / "file", dir / "link");
    EXPECT_FALSE(platform::StampOf(Wide(dir / "link")));
#endif
}
