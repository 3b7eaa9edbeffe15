#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive/ChunkTable.h"
#include "archive/ZipReader.h"
#include "manifest/ManifestReader.h"
#include "manifest/Settings.h"
#include "manifest_support.h"
#include "test_support.h"
#include "tools/PackageWriter.h"
#include "tools/PreviousPackage.h"
#include "tools/Scrambler.h"
#include "update/UpdateManager.h"

namespace {

std::string Scramble(std::string_view plain, std::string_view key) {
    std::string error;
    const std::optional<std::string> stored = pack::ScrambleText(plain, key, &error);
    // A refusal is recorded as a failure and the caller goes on with an empty text; ASSERT cannot
    // be used in a function that returns a value.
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
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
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
    // The plain text goes through RemoveBlanks too, so the comparison holds whichever bytes that
    // function drops.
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
        // The key needs no check of its own, as the lookup has matched it; the version must come
        // back without any blank that the scrambling put in.
        EXPECT_EQ(*entry, (ConfigEntry{entry->key, versions[line], "l", "t", "https://h/u"}));
    }
}

TEST(Scrambler, RefusesWhatCannotBeReadBack) {
    std::string error;
    // Every letter the same: no blank can move 0xB9 off 0x1A ('a' is 0x61).
    EXPECT_FALSE(pack::ScrambleText("A;\xB9;l;t;u", "aaaaaaaa", &error));
    EXPECT_NE(error.find("0xB9 at offset 2"), std::string::npos) << error;
    // 0xB8 + 0x61 is 0x119, stored as 0x19, so one byte lower the same key works; 0xB9 gives 0x11A
    // and so 0x1A.
    EXPECT_TRUE(pack::ScrambleText("A;\xB8;l;t;u", "aaaaaaaa", &error));

    // The length of 10 is given because the literal alone would end at its zero byte and arrive as
    // just A;1.
    EXPECT_FALSE(pack::ScrambleText(std::string("A;1\0;l;t;u", 10), ManifestKey(), &error));
    EXPECT_NE(error.find("zero byte"), std::string::npos) << error;
}

TEST(Scrambler, AWrongKeyGivesGarbageEntriesNotACrash) {
    const std::string plain =
        "VERSION_FILE;1.2;config.txt;config_tmp.txt;https://h/pc/config.txt\r\n"
        "LAUNCH_FILE;1.2;launcher.zip;launcher.zip;https://h/pc/launcher.zip\r\n"
        "GAME_FILE;1.2;game.zip;game.zip;https://h/pc/game.zip\r\n"
        "LAUNCHUP_FILE;1.2;Quorvin.exe;Quorvin.exe;https://h/pc/Quorvin.exe\r\n";
    // The fixed seed gives the same keys in each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string key(8, 'a');
        for (char& c : key) {
            c = static_cast<char>('a' + random() % 26);
        }
        if (key == ManifestKey()) {
            continue;
        }
        // The manifest is plain ASCII, below 0xA0, so no lowercase key makes the scrambling refuse
        // it. Parsing garbage still reports success; what counts is that none of the four names is
        // found.
        const test::ModuleFile file(Scramble(plain, key));
        CUpdateManager::EntryMap map;
        ASSERT_TRUE(CUpdateManager::ParseConfigFile(file.name(), map));
        for (const char* chain_key :
             {"VERSION_FILE", "LAUNCH_FILE", "GAME_FILE", "LAUNCHUP_FILE"}) {
            EXPECT_EQ(CUpdateManager::FindEntry(chain_key, map), nullptr) << key;
        }
    }
}

namespace {

// A package of `folder` written on `jobs` threads, from `previous`; how
// many chunks came from there in *copied.
std::string PackageOf(const std::filesystem::path& folder, const std::filesystem::path& target,
                      std::size_t jobs, const pack::PreviousPackage& previous,
                      std::size_t* copied = nullptr) {
    std::string error;
    const auto entries = pack::ListPackage(folder, &error);
    EXPECT_TRUE(entries) << error;
    pack::Progress progress(stderr, false, entries->size(), 0);
    const std::optional<pack::PackageSummary> summary =
        pack::WritePackage(*entries, target, jobs, previous, progress, &error);
    EXPECT_TRUE(summary) << error;
    if (copied != nullptr && summary) {
        *copied = summary->copied_chunks;
    }
    return test::ReadFile(target);
}

// The data of the package's entry `index`, inflated chunk by chunk in order
// as a launcher that builds the file does; the number of chunks in *chunks.
std::string InflatedByChunk(const std::string& package, std::size_t index,
                            std::size_t* chunks = nullptr) {
    MemorySource source(package);
    Error reason;
    const std::optional<ZipDirectory> directory = ReadZipDirectory(source, package.size(), &reason);
    const std::optional<ChunkTable> table =
        directory ? ReadChunkTable(source, *directory, directory->entries.at(index), &reason)
                  : std::nullopt;
    const std::optional<ZipLocalEntry> local =
        table ? ReadLocalHeader(source, directory->entries.at(index), &reason) : std::nullopt;
    EXPECT_TRUE(local) << reason.message;
    if (!local) {
        return {};
    }
    EXPECT_TRUE(table->windowed);
    if (chunks != nullptr) {
        *chunks = table->chunks.size();
    }
    const auto* data = reinterpret_cast<const unsigned char*>(package.data()) + local->dataOffset;
    ChunkWindow window(table->windowed);
    std::string file;
    for (std::size_t i = 0; i < table->chunks.size(); ++i) {
        const ChunkRecord& chunk = table->chunks[i];
        std::vector<unsigned char> out(chunk.size);
        EXPECT_TRUE(InflateChunk({data + chunk.compressedOffset, chunk.compressedSize}, chunk,
                                 i + 1 == table->chunks.size(), window.Bytes(), out, &reason))
            << i << ": " << reason.message;
        window.Add(out);
        file.append(out.begin(), out.end());
    }
    return file;
}

}  // namespace

// The threads of the publisher's tool deflate a large file's chunks side by
// side (also under the sanitizers): the package is the same whatever their
// number, each chunk inflates after the ones before it, and a package made
// from the previous one copies the chunks that did not change. (Its bytes
// may differ from those made from scratch: a chunk copied after a change was
// deflated after other bytes before it, which it does not refer to.)
TEST(ChunkedPackage, TheThreadsGiveTheSameChunksAndThePreviousOneIsReused) {
    const test::TempDir work;
    std::mt19937 rng(8);
    std::string large;
    for (int block = 0; block < 12; ++block) {
        for (int i = 0; i < (1 << 20); ++i) {
            // Text first: deflate's judgment of it must not tell a copied
            // first chunk from a deflated one.
            large.push_back(block % 2 ? static_cast<char>(rng())
                                      : static_cast<char>('a' + rng() % 4));
        }
    }
    const std::filesystem::path game = work.path() / "game";
    std::filesystem::create_directories(game / "Data");
    test::WriteFile(game / "Data" / "world.pak", large);
    test::WriteFile(game / "Data" / "small.txt", "small");
    const pack::PreviousPackage none;
    const std::string one = PackageOf(game, work.path() / "one.zip", 1, none);
    EXPECT_TRUE(PackageOf(game, work.path() / "six.zip", 6, none) == one);

    MemorySource source(one);
    Error reason;
    const std::optional<ZipDirectory> directory = ReadZipDirectory(source, one.size(), &reason);
    ASSERT_TRUE(directory) << reason.message;
    ASSERT_EQ(directory->entries.at(2).name, "Data/world.pak");
    EXPECT_FALSE(HasChunkTable(directory->entries.at(1)));
    EXPECT_TRUE(InflatedByChunk(one, 2) == large);

    // A mebibyte changed in the middle: from scratch, and from the previous
    // package.
    for (std::size_t at = 5 << 20; at < (6 << 20); ++at) {
        large[at] = static_cast<char>(rng());
    }
    test::WriteFile(game / "Data" / "world.pak", large);
    const std::string scratch = PackageOf(game, work.path() / "scratch.zip", 1, none);
    std::string error;
    const auto previous = pack::PreviousPackage::Open(work.path() / "one.zip", &error);
    ASSERT_TRUE(previous) << error;
    std::size_t copied = 0;
    const std::string again = PackageOf(game, work.path() / "again.zip", 4, *previous, &copied);
    std::size_t chunks = 0;
    EXPECT_TRUE(InflatedByChunk(again, 2, &chunks) == large);
    EXPECT_GE(copied, chunks * 3 / 4);
    EXPECT_LT(copied, chunks);
    EXPECT_LE(again.size(), scratch.size() + scratch.size() / 1000);
}
