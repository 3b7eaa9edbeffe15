#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manifest/ManifestReader.h"
#include "manifest/ManifestSignature.h"
#include "manifest/Settings.h"
#include "manifest_support.h"
#include "test_support.h"
#include "update/UpdateManager.h"

namespace fs = std::filesystem;

namespace {

// A key whose letters all differ, for the tests of the text stream.
constexpr std::string_view kKey = "qwertyui";

// Stored bytes of a plain text under the build's key.
std::string Stored(std::string_view plain, std::size_t position = 0) {
    // A text that follows other stored bytes needs the position at which the reader will reach it,
    // or it descrambles to something else.
    return test::RawScramble(plain, ManifestKey(), position);
}

// Copies the entries out in the map's order, in which the expected lists must therefore be
// written, and checks on the way that each one is filed under its own key.
std::vector<ConfigEntry> Entries(const CUpdateManager::EntryMap& map) {
    std::vector<ConfigEntry> entries;
    for (const auto& [key, entry] : map) {
        EXPECT_EQ(key, entry->key);
        entries.push_back(*entry);
    }
    return entries;
}

// Turns entries into one text, such as "[B|2|l|t|u]", so that a failed comparison prints the
// fields themselves.
std::string Show(const std::vector<ConfigEntry>& entries) {
    std::string text;
    for (const ConfigEntry& e : entries) {
        text += "[" + e.key + "|" + e.version + "|" + e.localFile + "|" + e.tempFile + "|" + e.url +
                "]";
    }
    return text;
}

}  // namespace

TEST(ManifestReader, TextStreamRules) {
    const std::string ab = test::RawScramble("ab", kKey);
    // Starts at position 3: "ab" uses 0 and 1, and the stored control bytes between them use 2.
    const std::string cd = test::RawScramble("cd", kKey, 3);
    // The character a raw stored byte turns into at a key position. For LF at position 2 that is
    // 10 minus 'e' (101), so -91, which is the byte 0xA5.
    const auto at = [](char stored, std::size_t position) {
        return std::string(1, static_cast<char>(stored - kKey[position]));
    };
    // In "\r\r\n" the first CR takes position 2 and the pair position 3, so "d" is scrambled from
    // position 4. The zero case stores the key byte of position 2 itself, which leaves 0 when that
    // byte is subtracted.
    const struct {
        const char* what;
        std::string stored;
        std::string text;
    } cases[] = {
        {"a stored CR LF is one LF at one key position", ab + "\r\n" + cd,
         "ab" + at('\n', 2) + "cd"},
        {"a lone CR arrives as it is", ab + "\r" + cd, "ab" + at('\r', 2) + "cd"},
        {"a CR before a CR LF", ab + "\r\r\n" + test::RawScramble("d", kKey, 4),
         "ab" + at('\r', 2) + at('\n', 3) + "d"},
        {"a final CR", ab + "\r", "ab" + at('\r', 2)},
        {"0x1A ends the input", ab + "\x1A" + cd, "ab"},
        {"a descrambled zero byte ends the text", ab + std::string(1, kKey[2]) + cd, "ab"},
        {"the key repeats after eight bytes", test::RawScramble("0123456789abcdefXYZ", kKey),
         "0123456789abcdefXYZ"},
        {"an empty file", "", ""},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        test::WriteFile(dir / "m.txt", c.stored);
        const std::optional<std::string> text = ReadScrambledFile((dir / "m.txt").string(), kKey);
        // An empty file must give an empty text here, not the missing result that stands for a
        // file that cannot be read.
        ASSERT_TRUE(text) << c.what;
        EXPECT_EQ(*text, c.text) << c.what;
    }
}

TEST(ManifestReader, AFileThatCannotBeOpenedIsReportedOnStandardOutputOnly) {
    test::TempDir dir;
    // A folder is tried too, since on Linux opening one for reading can succeed and fail only at
    // the first read.
    for (const fs::path& path : {dir / "missing.txt", dir.path()}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ReadScrambledFile(path.string(), kKey));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot open in-file./n");
    }
}

TEST(ManifestReader, AFileLargerThanAnyManifestIsNotRead) {
    test::TempDir dir;
    // The limit itself is still allowed; one byte more is refused with the same message as a file
    // that cannot be opened.
    test::WriteFile(dir / "limit.txt", std::string(kMaxManifestBytes, 'x'));
    test::WriteFile(dir / "over.txt", std::string(kMaxManifestBytes + 1, 'x'));
    EXPECT_TRUE(ReadScrambledFile((dir / "limit.txt").string(), kKey));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadScrambledFile((dir / "over.txt").string(), kKey));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot open in-file./n");
}

TEST(ManifestReader, SplitStringKeepsTheSeparatorsTail) {
    // The text is cut where the whole separator stands, but only its first character is skipped.
    // "a\r\nb\r\n" gives "a", then goes on at "\nb\r\n" and gives "\nb", then "\n". Empty pieces
    // are left out, so ";;" gives none.
    const struct {
        std::string text;
        std::string separator;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a;b;;c;", ";", {"a", "b", "c"}},
        {";;", ";", {}},
        {"", ";", {}},
        {"abc", ";", {"abc"}},
        {"a\r\nb\r\n", "\r\n", {"a", "\nb", "\n"}},
        {"a\r\n\r\nb", "\r\n", {"a", "\n", "\nb"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitString(c.text, c.separator), c.pieces) << c.text;
    }
}

TEST(ManifestReader, RemoveBlanksRemovesEveryBlankAnywhere) {
    // Blanks at both ends and inside, of all four kinds, so that trimming the ends alone would not
    // pass.
    std::string field = " \tmy file\r\n.txt \n";
    RemoveBlanks(field);
    EXPECT_EQ(field, "myfile.txt");
}

TEST(ManifestParser, Lines) {
    // "R" ends in a byte that the build's key stores as LF, so the file holds
    // CR LF there; "S" decodes only if that pair took one key position.
    const std::string r_line = "R;1;l;t;u";
    // The text before it has 9 characters, so the LF stands at position 9 % 8 = 1. This is the
    // character it descrambles to there, which then belongs to the last field of "R".
    const char lf_byte = static_cast<char>('\n' - ManifestKey()[r_line.size() % 8]);
    // Begins with a line end because the stored CR LF before it is data and does not end the line
    // of "R".
    const std::string s_line = "\r\nS;1;l;t;u\r\n";

    // The split leaves an LF at the start of each later line, and removing blanks takes it away
    // again. Where a ';' follows directly, that LF is a field of its own and becomes the empty
    // key. With LF alone there is no split: "u\nJ" is the fifth field, and it turns into "uJ".
    const struct {
        const char* what;
        // Texts with a zero byte inside are made with an explicit length, since a plain literal
        // would end at the zero and leave nothing after it to ignore.
        std::string stored;
        // Fields are counted before blanks are removed, so " " counts as a field and "" does not.
        // "null" is compared after the removal, so " null " matches as well.
        std::vector<ConfigEntry> entries;
    } cases[] = {
        {"four fields are ignored, of six the first five count",
         Stored("A;1;l;t\r\nB;2;l;t;u;extra\r\n"),
         {{"B", "2", "l", "t", "u"}}},
        {"empty pieces are dropped before counting",
         Stored(";C;2;l;t;u\r\nD;;3;;l;t;u;\r\n"),
         {{"C", "2", "l", "t", "u"}, {"D", "3", "l", "t", "u"}}},
        // The LF left of the line separator is a piece of its own there.
        {"a leading ';' on a later line makes an empty key",
         Stored("A;1;l;t\r\n;E;4;l;t;u"),
         {{"", "E", "4", "l", "t"}}},
        {"null is the empty text, NULL is not",
         Stored("E; null ;\tnull;NULL;u\r\n"),
         {{"E", "", "", "NULL", "u"}}},
        {"blanks go from inside fields",
         Stored("F;1 .0;my file.txt;t m p;https://h/a b\r\n"),
         {{"F", "1.0", "myfile.txt", "tmp", "https://h/ab"}}},
        {"a field of blanks is empty but counts",
         Stored("G; ;l;t;u\r\n"),
         {{"G", "", "l", "t", "u"}}},
        {"the last line of a key wins",
         Stored("H;1;l;t;u\r\nH;2;l;t;u\r\n"),
         {{"H", "2", "l", "t", "u"}}},
        {"LF alone does not end a line",
         Stored("I;1;l;t;u\nJ;2;l;t;u\n"),
         {{"I", "1", "l", "t", "uJ"}}},
        {"empty lines and a missing final line end",
         Stored("K;1;l;t;u\r\n\r\n\r\nL;1;l;t;u"),
         {{"K", "1", "l", "t", "u"}, {"L", "1", "l", "t", "u"}}},
        {"a zero byte ends the text",
         Stored(std::string("M;1;l;t;u\r\n\0N;1;l;t;u\r\n", 24)),
         {{"M", "1", "l", "t", "u"}}},
        {"0x1A ends the input",
         Stored("O;1;l;t;u\r\n") + "\x1A" + Stored("P;1;l;t;u\r\n", 11),
         {{"O", "1", "l", "t", "u"}}},
        {"a stored CR LF takes one key position",
         Stored(r_line) + "\r\n" + Stored(s_line, r_line.size() + 1),
         {{"R", "1", "l", "t", std::string("u") + lf_byte}, {"S", "1", "l", "t", "u"}}},
        {"an empty file", "", {}},
    };
    for (const auto& c : cases) {
        // ParseConfigFile gets a bare name and looks for it beside the program, so a temporary
        // folder would not do.
        const test::ModuleFile file(c.stored);
        // A new map for each case, because parsing adds to what a map already holds.
        CUpdateManager::EntryMap map;
        ASSERT_TRUE(CUpdateManager::ParseConfigFile(file.name(), map)) << c.what;
        EXPECT_EQ(Show(Entries(map)), Show(c.entries)) << c.what;
    }
}

TEST(ManifestParser, AMissingManifestLeavesTheMapAsItWas) {
    CUpdateManager::EntryMap map;
    // The entry is there to show that a failed read neither empties nor changes the map.
    CUpdateManager::StoreEntryCopy({"A", "1", "l", "t", "u"}, map);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CUpdateManager::ParseConfigFile("no-such-manifest.txt", map));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot open in-file./n");
    EXPECT_EQ(Show(Entries(map)), "[A|1|l|t|u]");
}

TEST(ManifestParser, EntriesAreAddedToWhatTheMapHolds) {
    CUpdateManager::EntryMap map;
    CUpdateManager::StoreEntryCopy({"A", "1", "l", "t", "u"}, map);
    CUpdateManager::StoreEntryCopy({"B", "1", "l", "t", "u"}, map);
    const test::ModuleFile file(Stored("B;2;l;t;u\r\nC;2;l;t;u\r\n"));
    ASSERT_TRUE(CUpdateManager::ParseConfigFile(file.name(), map));
    // A is untouched, B is replaced and C is new: parsing merges into the map and does not start
    // it afresh.
    EXPECT_EQ(Show(Entries(map)), "[A|1|l|t|u][B|2|l|t|u][C|2|l|t|u]");
}

TEST(UpdateManager, StoreEntryCopyReplacesAndFindEntryFinds) {
    CUpdateManager::EntryMap map;
    ConfigEntry entry{"K", "1", "l", "t", "u"};
    CUpdateManager::StoreEntryCopy(entry, map);
    entry.version = "2";
    EXPECT_EQ(CUpdateManager::FindEntry("K", map)->version, "1");  // a copy was stored
    CUpdateManager::StoreEntryCopy(entry, map);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(CUpdateManager::FindEntry("K", map)->version, "2");
    // Keys are case-sensitive, and a key that is not found gives a null pointer, so callers have
    // to check before using the result.
    EXPECT_EQ(CUpdateManager::FindEntry("k", map), nullptr);
}

TEST(UpdateManager, UnchangedMeansEqualInEveryField) {
    const ConfigEntry base{"K", "1.0", "l", "t", "https://h/u"};
    // Each differing pair differs in a single field, so a comparison that skipped one would fail
    // in its own case. Versions are compared for equality, not order: a remote 0.9 against a local
    // 1.0 is a change too.
    const struct {
        const char* what;
        std::optional<ConfigEntry> local;
        std::optional<ConfigEntry> remote;
        bool unchanged;
    } cases[] = {
        {"equal", base, base, true},
        {"older version", base, ConfigEntry{"K", "0.9", "l", "t", "https://h/u"}, false},
        {"other local file", base, ConfigEntry{"K", "1.0", "x", "t", "https://h/u"}, false},
        {"other temporary file", base, ConfigEntry{"K", "1.0", "l", "x", "https://h/u"}, false},
        {"other URL", base, ConfigEntry{"K", "1.0", "l", "t", "https://h/x"}, false},
        {"missing locally", std::nullopt, base, false},
        {"missing remotely", base, std::nullopt, false},
    };
    for (const auto& c : cases) {
        CUpdateManager manager;
        // An absent entry leaves its map empty; a key missing on either side counts as changed.
        if (c.local) {
            CUpdateManager::StoreEntryCopy(*c.local, manager.m_localEntries);
        }
        if (c.remote) {
            CUpdateManager::StoreEntryCopy(*c.remote, manager.m_remoteEntries);
        }
        EXPECT_EQ(manager.IsUnchanged("K"), c.unchanged) << c.what;
    }
}

TEST(UpdateManager, GetInstanceStartsWithTheDefaultEntry) {
    // Has to come before GetInstance: the folder the tests start in holds an empty
    // "testconfig.txt", which would replace the default address expected below.
    const test::InWorkingFolder folder;
    CUpdateManager* manager = CUpdateManager::GetInstance();
    EXPECT_EQ(CUpdateManager::GetInstance(), manager);
    EXPECT_EQ(manager->m_hNotifyWnd, 0u);
    EXPECT_TRUE(manager->m_remoteEntries.empty());
    EXPECT_EQ(
        Show(Entries(manager->m_localEntries)),
        "[VERSION_FILE|1.0.0.0.|config.txt|config_tmp.txt|" + std::string(ManifestUrl()) + "]");
    EXPECT_TRUE(ManifestUrl().starts_with("https://"));
    EXPECT_TRUE(ManifestUrl().ends_with("/pc/Pellix/hot_update/config.txt"));

    // Marks the old object. The address would prove nothing after the release, since a new object
    // may get the same one; the empty map does.
    CUpdateManager::StoreEntryCopy({"A", "1", "l", "t", "u"}, manager->m_remoteEntries);
    CUpdateManager::ReleaseInstance();
    manager = CUpdateManager::GetInstance();
    EXPECT_TRUE(manager->m_remoteEntries.empty());
    // Releases the instance again, so that later tests do not get one set up in this folder.
    CUpdateManager::ReleaseInstance();
}

TEST(UpdateManager, ResetToDefaultsEmptiesBothMaps) {
    const test::InWorkingFolder folder;
    CUpdateManager manager;
    CUpdateManager::StoreEntryCopy({"A", "1", "l", "t", "u"}, manager.m_localEntries);
    // Stored under the default entry's own key with another version, so the reset has to replace
    // it and not merely add what is missing.
    CUpdateManager::StoreEntryCopy({"VERSION_FILE", "9", "l", "t", "u"}, manager.m_localEntries);
    CUpdateManager::StoreEntryCopy({"B", "1", "l", "t", "u"}, manager.m_remoteEntries);
    manager.ResetToDefaults();
    EXPECT_TRUE(manager.m_remoteEntries.empty());
    ASSERT_EQ(manager.m_localEntries.size(), 1u);
    EXPECT_EQ(CUpdateManager::FindEntry("VERSION_FILE", manager.m_localEntries)->version,
              "1.0.0.0.");
}

TEST(UpdateManager, TestConfigInTheWorkingFolderGivesTheUrlAsItStands) {
    // This file is not scrambled, but the stream rules still hold: CR LF becomes LF, and a zero
    // byte or 0x1A ends the text. Unlike manifest fields, the URL keeps its blanks and its line
    // end. The literal after \x1A is split because "b" would otherwise be read as another hex
    // digit.
    const struct {
        std::string content;
        std::string url;
    } cases[] = {
        {"https://127.0.0.1:8443/pc/config.txt\r\n", "https://127.0.0.1:8443/pc/config.txt\n"},
        {" https://h/a b\t", " https://h/a b\t"},
        {std::string("https://h/a\0b", 13), "https://h/a"},
        {"https://h/a\x1A"
         "b",
         "https://h/a"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const test::InWorkingFolder folder;
        test::WriteFile(folder.folder() / "testconfig.txt", c.content);
        CUpdateManager manager;
        // Reads the file, so it has to be written and the folder entered before this call.
        manager.ResetToDefaults();
        EXPECT_EQ(CUpdateManager::FindEntry("VERSION_FILE", manager.m_localEntries)->url, c.url);
    }
}

TEST(ManifestSettings, EachHostOfTheListGivesTheManifestsUrlInItsOrder) {
    const struct {
        std::string_view hosts;
        std::vector<std::string> urls;
    } cases[] = {
        {"updates.example.com", {"https://updates.example.com/pc/Pellix/hot_update/config.txt"}},
        {"cdn.example.com,[::1]:8443,10.0.0.2:443",
         {"https://cdn.example.com/pc/Pellix/hot_update/config.txt",
          "https://[::1]:8443/pc/Pellix/hot_update/config.txt",
          "https://10.0.0.2:443/pc/Pellix/hot_update/config.txt"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManifestUrlsOf(c.hosts), c.urls) << c.hosts;
    }
    EXPECT_EQ(ManifestUrls().front(), ManifestUrl());
}

TEST(ManifestMirrors, AFileBelowAMirrorsBaseIsFoundBelowTheMirrorToo) {
    const std::vector<ManifestMirror> mirrors = {
        {"https://cdn.example.com/pc/", "https://m1.example.net/copy/"},
        {"https://cdn.example.com/pc/Pellix/", "http://m2.example.org/"},
        {"https://other.example.com/", "https://m3.example.net/"},
        // The same place by two ways: tried once.
        {"https://cdn.example.com/pc/Pellix/", "https://m1.example.net/copy/Pellix/"},
    };
    const struct {
        const char* url;
        std::vector<std::string> places;
    } cases[] = {
        {"https://cdn.example.com/pc/Pellix/game.zip",
         {"https://cdn.example.com/pc/Pellix/game.zip",
          "https://m1.example.net/copy/Pellix/game.zip", "http://m2.example.org/game.zip"}},
        {"https://cdn.example.com/pc/launcher.zip",
         {"https://cdn.example.com/pc/launcher.zip", "https://m1.example.net/copy/launcher.zip"}},
        // A base is a folder: a name that merely begins like it lies elsewhere.
        {"https://cdn.example.com/pcx/game.zip", {"https://cdn.example.com/pcx/game.zip"}},
        {"https://cdn.example.com/pc", {"https://cdn.example.com/pc"}},
        {"http://cdn.example.com/pc/game.zip", {"http://cdn.example.com/pc/game.zip"}},
        {"https://other.example.com/a/b.zip",
         {"https://other.example.com/a/b.zip", "https://m3.example.net/a/b.zip"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MirroredUrls(c.url, mirrors), c.places) << c.url;
    }
    EXPECT_EQ(MirroredUrls("https://cdn.example.com/pc/a", {}),
              std::vector<std::string>{"https://cdn.example.com/pc/a"});
}
