#include <gtest/gtest.h>

#include <random>
#include <string>

#include "manifest/ManifestReader.h"
#include "manifest/Settings.h"
#include "manifest_support.h"
#include "test_support.h"
#include "tools/Scrambler.h"
#include "update/UpdateManager.h"

namespace {

std::string Scramble(std::string_view plain, std::string_view key) {
    std::string error;
    const std::optional<std::string> stored = pack::ScrambleText(plain, key, &error);
    EXPECT_TRUE(stored) << error;
    return stored.value_or("");
}

// The text the launcher's reader makes of the stored form.
std::string ReadBack(const std::string& stored, std::string_view key) {
    test::TempDir dir;
    test::WriteFile(dir / "m.txt", stored);
    return ReadScrambledFile((dir / "m.txt").string(), key).value_or("<unreadable>");
}

std::string AllBytesExcept(unsigned char from, unsigned char to) {
    std::string text;
    for (int b = 1; b < 256; ++b) {
        if (b < from || b > to) {
            text.push_back(static_cast<char>(b));
        }
    }
    return text;
}

}  // namespace

TEST(Scrambler, KeysAreEightLowercaseLetters) {
    EXPECT_TRUE(pack::IsValidManifestKey("abcdefgh"));
    EXPECT_TRUE(pack::IsValidManifestKey(ManifestKey()));
    for (const char* bad : {"", "abcdefg", "abcdefghi", "Abcdefgh", "abcdefg1", "abcd efg"}) {
        EXPECT_FALSE(pack::IsValidManifestKey(bad)) << bad;
    }
}

TEST(Scrambler, EveryTextWithoutShiftedBytesReadsBackExactly) {
    // Bytes 0xA0 to 0xB9 are the only ones a lowercase key can store as 0x1A.
    const std::string bytes = AllBytesExcept(0xA0, 0xB9);
    std::string plain;
    for (int line = 0; line < 8; ++line) {
        plain += bytes.substr(line) + "\r\n";  // every byte at every key position
    }
    for (const std::string_view key :
         {ManifestKey(), std::string_view("qwertyui"), std::string_view("zzzzzzzz"),
          std::string_view("zyxzyxzy")}) {
        const std::string stored = Scramble(plain, key);
        // Scrambled line feeds are stored as CR LF; nothing is stored as 0x1A.
        EXPECT_GT(stored.size(), plain.size()) << key;
        EXPECT_EQ(stored.find('\x1A'), std::string::npos) << key;
        EXPECT_EQ(ReadBack(stored, key), plain) << key;
    }
}

TEST(Scrambler, BytesThatWouldEndTheInputAreShiftedByABlank) {
    // Every byte that can meet 0x1A, at every key position, inside fields.
    const std::string shifted = AllBytesExcept(0x00, 0x9F).substr(0, 0xBA - 0xA0);
    std::string plain;
    std::vector<std::string> versions;
    for (int line = 0; line < 8; ++line) {
        versions.push_back(shifted.substr(line % 3) + "v");
        plain += "KEY" + std::to_string(line) + ";" + versions.back() + ";l;t;https://h/u\r\n";
    }
    const std::string stored = Scramble(plain, ManifestKey());
    EXPECT_EQ(stored.find('\x1A'), std::string::npos);

    std::string text = ReadBack(stored, ManifestKey());
    EXPECT_GT(text.size(), plain.size());  // the key did need blanks
    RemoveBlanks(text);
    std::string compact = plain;
    RemoveBlanks(compact);
    EXPECT_EQ(text, compact);

    const test::ModuleFile file(stored);
    CUpdateManager::EntryMap map;
    ASSERT_TRUE(CUpdateManager::ParseConfigFile(file.name(), map));
    ASSERT_EQ(map.size(), versions.size());
    for (std::size_t line = 0; line < versions.size(); ++line) {
        const ConfigEntry* entry = CUpdateManager::FindEntry("KEY" + std::to_string(line), map);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(*entry, (ConfigEntry{entry->key, versions[line], "l", "t", "https://h/u"}));
    }
}

TEST(Scrambler, RefusesWhatCannotBeReadBack) {
    std::string error;
    // Every letter the same: no blank can move 0xB9 off 0x1A ('a' is 0x61).
    EXPECT_FALSE(pack::ScrambleText("A;\xB9;l;t;u", "aaaaaaaa", &error));
    EXPECT_NE(error.find("0xB9 at offset 2"), std::string::npos) << error;
    EXPECT_TRUE(pack::ScrambleText("A;\xB8;l;t;u", "aaaaaaaa", &error));

    EXPECT_FALSE(pack::ScrambleText(std::string("A;1\0;l;t;u", 10), ManifestKey(), &error));
    EXPECT_NE(error.find("zero byte"), std::string::npos) << error;
}

TEST(Scrambler, AWrongKeyGivesGarbageEntriesNotACrash) {
    const std::string plain =
        "VERSION_FILE;1.2;config.txt;config_tmp.txt;https://h/pc/config.txt\r\n"
        "LAUNCH_FILE;1.2;launcher.zip;launcher.zip;https://h/pc/launcher.zip\r\n"
        "GAME_FILE;1.2;game.zip;game.zip;https://h/pc/game.zip\r\n"
        "LAUNCHUP_FILE;1.2;Quorvin.exe;Quorvin.exe;https://h/pc/Quorvin.exe\r\n";
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string key(8, 'a');
        for (char& c : key) {
            c = static_cast<char>('a' + random() % 26);
        }
        if (key == ManifestKey()) {
            continue;
        }
        const test::ModuleFile file(Scramble(plain, key));
        CUpdateManager::EntryMap map;
        ASSERT_TRUE(CUpdateManager::ParseConfigFile(file.name(), map));
        for (const char* chain_key :
             {"VERSION_FILE", "LAUNCH_FILE", "GAME_FILE", "LAUNCHUP_FILE"}) {
            EXPECT_EQ(CUpdateManager::FindEntry(chain_key, map), nullptr) << key;
        }
    }
}
