// Archive extraction, with archives that Info-ZIP zip, bsdtar and Python's
// zipfile (tests/helpers/make_archive.py) write at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "python_archive.h"
#include "test_support.h"
#include "transfer/ZipExtractor.h"

namespace fs = std::filesystem;

namespace {

std::string Quote(const fs::path& path) {
    return "'" + path.string() + "'";
}

bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::wstring Wide(const fs::path& path) {
    return platform::Widen(path.string());
}

fs::perms Permissions(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

constexpr fs::perms Mode(unsigned bits) {
    return static_cast<fs::perms>(bits);
}

// Seconds from the modification time of `earlier` to that of `later`, which
// the file system's own epoch does not change.
long long SecondsBetween(const fs::path& earlier, const fs::path& later) {
    return std::chrono::duration_cast<std::chrono::seconds>(fs::last_write_time(later) -
                                                            fs::last_write_time(earlier))
        .count();
}

class ZipExtractorTest : public ::testing::Test {
protected:
    void TearDown() override { CZipExtractor::ReleaseInstance(); }

    bool Unzip(const fs::path& archive) {
        return CZipExtractor::GetInstance()->Unzip(test::Verified(archive), Wide(target));
    }

    fs::path PythonArchive(const std::string& kind) {
        return test::PythonArchive(work.path(), kind);
    }

    // The first line a shell command prints.
    std::string Output(const std::string& command) {
        const fs::path out = work / "output.txt";
        EXPECT_TRUE(Shell(command + " > " + Quote(out)));
        std::string text = test::ReadFile(out);
        return text.substr(0, text.find('\n'));
    }

    std::string ModificationSeconds(const fs::path& path) {
        return Output("stat -c %Y " + Quote(path));
    }
    std::string AccessSeconds(const fs::path& path) { return Output("stat -c %X " + Quote(path)); }
    // The DOS time that make_archive.py gives every entry, read as local time.
    std::string DosTimeSeconds() { return Output("date -d '2001-02-03 04:05:06' +%s"); }

    // A staging tree "tree" for the archiving tools, with its modes and times.
    fs::path StageTree() {
        const fs::path stage = work / "stage";
        fs::create_directories(stage / "tree/sub");
        test::WriteFile(stage / "tree/sub/a.txt", "a");
        test::WriteFile(stage / "tree/run.sh", "#!/bin/sh\n");
        test::WriteFile(stage / "tree/ro.txt", "read only");
        fs::create_symlink("sub/a.txt", stage / "tree/shortcut");
        fs::permissions(stage / "tree/run.sh", Mode(0755));
        fs::permissions(stage / "tree/ro.txt", Mode(0444));
        EXPECT_TRUE(Shell("touch -h -d @1234567890 " + Quote(stage / "tree/sub/a.txt") + " " +
                          Quote(stage / "tree/run.sh") + " " + Quote(stage / "tree/ro.txt")));
        return stage;
    }

    std::vector<std::string> EntriesBesideTarget() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(base.path())) {
            names.push_back(item.path().filename().string());
        }
        return names;
    }

    test::TempDir work;  // archives, staging trees and outside folders
    test::TempDir base;  // holds the target folder and nothing else
    fs::path target = base / "target";
};

}  // namespace

TEST(CleanEntryName, StripsWhatCouldLeadOutOfTheFolder) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"../x.txt", L"x.txt"},
        {L"C:\\Windows\\x.dll", L"Windows\\x.dll"},
        {L"a/../../b", L"b"},
        {L"/abs/y.txt", L"abs/y.txt"},
        {L"\\\\server\\share\\f", L"server\\share\\f"},
        {L"..\\..\\..//x", L"x"},
        {L"x/y/../z", L"z"},
        {L"a\\..\\b", L"b"},
        {L"a\\../b", L"b"},
        {L"a/..\\b", L"b"},
        {L"c:/../../z.txt", L"z.txt"},
        {L"C:", L""},
        {L"plain/name.txt", L"plain/name.txt"},
        {L"..file", L"..file"},
        {L"a/..", L"a/.."},
    };
    for (const auto& [name, cleaned] : cases) {
        EXPECT_EQ(CleanEntryName(name), cleaned) << platform::ToUtf8(name);
    }
}

TEST_F(ZipExtractorTest, HostileNamesStayInsideTheTargetFolder) {
    ASSERT_TRUE(Unzip(PythonArchive("names")));
    const std::pair<const char*, const char*> files[] = {
        {"x.txt", "../x.txt"},
        {"Windows/x.dll", "C:\\Windows\\x.dll"},
        {"b", "a/../../b"},
        {"abs/y.txt", "/abs/y.txt"},
        {"dir/sub/f.txt", "dir\\sub\\f.txt"},
        {"up.txt", "..\\..\\up.txt"},
        {"nested/deeper/c.txt", "nested/deeper/c.txt"},
        {"z.txt", "c:/../../z.txt"},
    };
    for (const auto& [path, name] : files) {
        EXPECT_EQ(test::ReadFile(target / path), name) << path;
    }
    // A name ending in a slash gives folders and no file.
    EXPECT_TRUE(fs::is_directory(target / "only/folders"));
    EXPECT_TRUE(fs::is_empty(target / "only/folders"));
    EXPECT_TRUE(fs::is_directory(target / "marked"));
    EXPECT_TRUE(fs::is_directory(target / "dos_folder"));
    EXPECT_EQ(EntriesBesideTarget(), std::vector<std::string>{"target"});
}

TEST_F(ZipExtractorTest, ArchivesOfEveryToolKeepModesTimesAndContent) {
    QUORVIN_LINUX_ONLY("archiving tools run at test time; Unix modes");
    const fs::path stage = StageTree();
    const std::pair<const char*, std::string> tools[] = {
        {"Info-ZIP", "cd " + Quote(stage) + " && zip -qry ARCHIVE tree"},
        {"Info-ZIP without folder entries", "cd " + Quote(stage) + " && zip -qryD ARCHIVE tree"},
        {"bsdtar", "bsdtar --format zip -cf ARCHIVE -C " + Quote(stage) + " tree"},
    };
    int made = 0;
    for (const auto& [tool, command] : tools) {
        SCOPED_TRACE(tool);
        const fs::path archive = work / ("tool" + std::to_string(++made) + ".zip");
        std::string line = command;
        line.replace(line.find("ARCHIVE"), 7, Quote(archive));
        ASSERT_TRUE(Shell(line));
        fs::remove_all(target);

        ASSERT_TRUE(Unzip(archive));
        EXPECT_EQ(test::ReadFile(target / "tree/sub/a.txt"), "a");
        EXPECT_EQ(Permissions(target / "tree/sub/a.txt"), Mode(0644));
        EXPECT_EQ(Permissions(target / "tree/run.sh"), Mode(0755));
        EXPECT_EQ(Permissions(target / "tree/ro.txt"), Mode(0444));
        EXPECT_EQ(ModificationSeconds(target / "tree/run.sh"), "1234567890");
        EXPECT_EQ(ModificationSeconds(target / "tree/sub/a.txt"), "1234567890");
        // A stored symbolic link arrives as a plain file holding the link's text.
        EXPECT_FALSE(fs::is_symlink(target / "tree/shortcut"));
        EXPECT_EQ(test::ReadFile(target / "tree/shortcut"), "sub/a.txt");
    }
}

TEST_F(ZipExtractorTest, AttributesBecomePermissionBits) {
    QUORVIN_LINUX_ONLY("Unix permission bits");
    ASSERT_TRUE(Unzip(PythonArchive("attributes")));
    const std::pair<const char*, unsigned> modes[] = {
        {"rw.txt", 0644},
        {"run.sh", 0755},
        {"ro.txt", 0444},
        {"suid", 0755},  // without setuid
        {"dos_ro.txt", 0444},
        {"dos.txt", 0644},
        {"dos_hidden.txt", 0644},
        {"dos_system.txt", 0644},
        {"nomode.txt", 0444},  // no bits at all: read-only, as its
                               // attributes say
        {"link", 0644},
    };
    for (const auto& [name, mode] : modes) {
        EXPECT_EQ(Permissions(target / name), Mode(mode)) << name;
    }
    EXPECT_FALSE(fs::is_symlink(target / "link"));
    EXPECT_EQ(test::ReadFile(target / "link"), "../outside");
}

TEST_F(ZipExtractorTest, DosAttributesBecomeFileAttributes) {
    QUORVIN_WINDOWS_ONLY("hidden, system and archive attributes");
    ASSERT_TRUE(Unzip(PythonArchive("attributes")));
    // The letters of the attributes that attrib prints before a file's path,
    // in order. Wine marks every file for archiving: an entry without the
    // archive bit is not asked about.
    const auto letters = [&](const char* name) {
        const fs::path out = work / "attrib.txt";
        const std::string command =
            "attrib \"" + (target / name).string() + "\" > \"" + out.string() + "\"";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        const std::string line = test::ReadFile(out);
        // Up to the path's drive letter.
        const std::string before = line.substr(0, line.find(":\\") - 1);
        std::string found;
        for (const char letter : std::string("AHRS")) {
            if (before.find(letter) != std::string::npos) {
                found += letter;
            }
        }
        return found;
    };
    const std::pair<const char*, const char*> cases[] = {
        {"rw.txt", "A"},      {"ro.txt", "AR"},         {"dos.txt", "A"},
        {"dos_ro.txt", "AR"}, {"dos_hidden.txt", "AH"}, {"dos_system.txt", "AS"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(letters(name), expected) << name;
    }
}

TEST_F(ZipExtractorTest, ExtendedTimeStampsReplaceTheDosTime) {
    QUORVIN_LINUX_ONLY("times are read with stat(1)");
    ASSERT_TRUE(Unzip(PythonArchive("times")));
    const std::string dos = DosTimeSeconds();
    struct Case {
        const char* name;
        std::string modified;
        std::string accessed;
    };
    const Case cases[] = {
        {"dos_only.txt", dos, dos},
        {"ut_modified.txt", "1000000000", dos},
        {"ut_both.txt", "1000000000", "1100000000"},
        {"ut_short.txt", "1000000000", dos},
    };
    for (const auto& [name, modified, accessed] : cases) {
        EXPECT_EQ(ModificationSeconds(target / name), modified) << name;
        EXPECT_EQ(AccessSeconds(target / name), accessed) << name;
    }
}

TEST_F(ZipExtractorTest, AReadOnlyFileIsReplacedByTheNextPackage) {
    QUORVIN_LINUX_ONLY("archiving tools run at test time");
    const fs::path stage = StageTree();
    const fs::path archive = work / "tree.zip";
    const std::string zip = "cd " + Quote(stage) + " && zip -qr " + Quote(archive) + " tree";
    ASSERT_TRUE(Shell(zip));
    ASSERT_TRUE(Unzip(archive));
    ASSERT_EQ(Permissions(target / "tree/ro.txt"), Mode(0444));

    fs::permissions(stage / "tree/ro.txt", Mode(0644));
    test::WriteFile(stage / "tree/ro.txt", "version 2");
    fs::permissions(stage / "tree/ro.txt", Mode(0444));
    fs::remove(archive);
    ASSERT_TRUE(Shell(zip));
    ASSERT_TRUE(Unzip(archive));
    EXPECT_EQ(test::ReadFile(target / "tree/ro.txt"), "version 2");
    EXPECT_EQ(Permissions(target / "tree/ro.txt"), Mode(0444));
}

// An entry that should be written and is not fails the whole package, so that
// it is fetched again; the entry's old file stays and the others are written.
TEST_F(ZipExtractorTest, AnEntryThatIsNotWrittenLeavesItsOldFileAndFailsThePackage) {
    fs::create_directories(target);
    test::WriteFile(target / "bad.bin", "old");
    test::WriteFile(target / "flipped.txt", "old flipped");
    test::WriteFile(target / "liar.txt", "old liar");
    ASSERT_FALSE(Unzip(PythonArchive("damaged")));
    EXPECT_EQ(test::ReadFile(target / "bad.bin"), "old");
    EXPECT_EQ(test::ReadFile(target / "flipped.txt"), "old flipped");
    EXPECT_EQ(test::ReadFile(target / "good.txt"), "good.txt");
    EXPECT_EQ(test::ReadFile(target / "after.txt"), "after.txt");

    // A directory header that understates the size, and a name that is not
    // UTF-8 (no guess at its meaning is written).
    fs::remove(target / "good.txt");
    EXPECT_FALSE(Unzip(PythonArchive("liar")));
    EXPECT_EQ(test::ReadFile(target / "liar.txt"), "old liar");
    EXPECT_EQ(test::ReadFile(target / "good.txt"), "good.txt");
    EXPECT_FALSE(Unzip(PythonArchive("badname")));

#ifdef _WIN32
    return;  // the encrypted archive below is made by Info-ZIP at test time
#endif
    // No password is ever given, so an encrypted entry cannot be decoded.
    const fs::path stage = work / "secret";
    fs::create_directories(stage);
    test::WriteFile(stage / "secret.txt", "new secret");
    test::WriteFile(stage / "plain.txt", "plain");
    const fs::path encrypted = work / "encrypted.zip";
    ASSERT_TRUE(Shell("cd " + Quote(stage) + " && zip -q -P password " + Quote(encrypted) +
                      " secret.txt && zip -q " + Quote(encrypted) + " plain.txt"));
    EXPECT_FALSE(Unzip(encrypted));
    EXPECT_FALSE(fs::exists(target / "secret.txt"));
    EXPECT_EQ(test::ReadFile(target / "plain.txt"), "plain");

    // Nothing else, and no temporary file, is left behind.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(target)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"after.txt", "bad.bin", "flipped.txt", "good.txt",
                                               "liar.txt", "plain.txt"}));
}

TEST_F(ZipExtractorTest, WhereThePackagesDigestCoversItsDirectoryEachEntryMustHaveItsSha256) {
    const fs::path archive = PythonArchive("digests");
    const std::string bytes = test::ReadFile(archive);
    Sha256 sha256;
    sha256.Update(bytes);
    DownloadVerifier verifier({bytes.size(), FileDigest{sha256.Finish(), bytes.size()}});
    ASSERT_TRUE(verifier.Take(bytes.data(), bytes.size()));
    const VerifiedDownload matched = *verifier.Verify(Wide(archive));
    CZipExtractor& extractor = *CZipExtractor::GetInstance();

    // The forged entry's data has its header's CRC-32 but not its SHA-256.
    std::vector<InstallRecord::Installed> installed;
    EXPECT_FALSE(extractor.Unzip(matched, Wide(target), nullptr, &installed));
    EXPECT_FALSE(fs::exists(target / "forged.bin"));
    EXPECT_TRUE(fs::exists(target / "genuine.bin"));
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].name, "genuine.bin");
    EXPECT_TRUE(installed[0].sha256);

    // A package that matched no digest has nothing but the CRC to go by,
    // and the record is given no digest of it.
    fs::remove_all(target);
    EXPECT_TRUE(extractor.Unzip(test::Verified(archive), Wide(target), nullptr, &installed));
    EXPECT_TRUE(fs::exists(target / "forged.bin"));
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_FALSE(installed[0].sha256 || installed[1].sha256);
}

TEST_F(ZipExtractorTest, DataOfAnySizeIsDecodedAndUnknownMethodsFailThePackage) {
    const fs::path archive = PythonArchive("large");
    EXPECT_FALSE(Unzip(archive));
    const fs::path expected = archive.string() + ".d";
    for (const char* name : {"text.txt", "noise.bin", "stored.bin"}) {
        EXPECT_TRUE(test::ReadFile(target / name) == test::ReadFile(expected / name)) << name;
    }
    EXPECT_FALSE(fs::exists(target / "bzip2.txt"));
}

TEST_F(ZipExtractorTest, EntriesThatShareTheirDataRefuseTheArchive) {
    EXPECT_FALSE(Unzip(PythonArchive("overlap")));
    EXPECT_FALSE(fs::exists(target) && !fs::is_empty(target));
}

TEST_F(ZipExtractorTest, DecodingStopsAtTheDeclaredSize) {
    const fs::path archive = PythonArchive("bomb");
    const std::optional<std::uint64_t> before = test::BytesWrittenByThisProcess();
    if (!before) {
        GTEST_SKIP() << "the system does not count the bytes a process writes";
    }
    EXPECT_FALSE(Unzip(archive));
    // The entry inflates to 64 MiB; no more than a decoding chunk past the
    // 4 KiB it declares is ever written.
    EXPECT_LT(*test::BytesWrittenByThisProcess() - *before, 2u << 20);
    EXPECT_FALSE(fs::exists(target / "bomb.bin"));
}

TEST_F(ZipExtractorTest, NamesKeepTheirCharactersWhateverTheLocale) {
    const fs::path archive = PythonArchive("unicode");
    const test::ScopedLocale plain("C");
    ASSERT_TRUE(Unzip(archive));
    EXPECT_EQ(test::ReadFile(target / fs::u8path("数据/a.dat")), "数据/a.dat");
    EXPECT_EQ(test::ReadFile(target / fs::u8path("资源/a.dat")), "资源/a.dat");
}

TEST_F(ZipExtractorTest, NamesUpToTheSystemsLimitAreWrittenAndLongerOnesFail) {
    EXPECT_FALSE(Unzip(PythonArchive("longnames")));
    // The path too long for the system made no folder at all.
    EXPECT_FALSE(fs::exists(target / "d"));
#ifndef _WIN32
    // A name as long as a Linux folder takes (Windows limits the whole path
    // to fewer characters than this name has).
    EXPECT_EQ(test::ReadFile(target / (std::string(251, 'n') + ".txt")), "long");
#endif
}

TEST_F(ZipExtractorTest, NothingIsWrittenThroughASymbolicLinkBelowTheTarget) {
    QUORVIN_LINUX_ONLY("symbolic links");
    const fs::path stage = StageTree();
    fs::create_directories(stage / "tree/linked");
    test::WriteFile(stage / "tree/linked/evil.txt", "evil");
    const fs::path archive = work / "tree.zip";
    ASSERT_TRUE(Shell("cd " + Quote(stage) + " && zip -qr " + Quote(archive) + " tree"));

    const fs::path outside = work / "outside";
    fs::create_directories(outside);
    test::WriteFile(outside / "victim", "victim");
    fs::create_directories(target / "tree");
    fs::create_directory_symlink(outside, target / "tree/linked");
    fs::create_symlink(outside / "victim", target / "tree/run.sh");

    // The entry below the link cannot be written, so the package fails.
    EXPECT_FALSE(Unzip(archive));
    EXPECT_FALSE(fs::exists(outside / "evil.txt"));
    EXPECT_EQ(test::ReadFile(outside / "victim"), "victim");
    EXPECT_TRUE(fs::is_symlink(target / "tree/linked"));
    // The link itself is replaced by the entry's file.
    EXPECT_FALSE(fs::is_symlink(target / "tree/run.sh"));
    EXPECT_EQ(test::ReadFile(target / "tree/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(test::ReadFile(target / "tree/sub/a.txt"), "a");
}

TEST_F(ZipExtractorTest, ArchivesThatCannotBeReadFail) {
    test::WriteFile(work / "empty.zip", "");
    test::WriteFile(work / "corrupt.zip", std::string(4096, 'x') + "PK\x05\x06 broken");
    EXPECT_FALSE(Unzip(work / "missing.zip"));
    EXPECT_FALSE(Unzip(work / "empty.zip"));
    EXPECT_FALSE(Unzip(work / "corrupt.zip"));
    EXPECT_FALSE(CZipExtractor::GetInstance()->Unzip(test::Verified(""), Wide(target)));
    EXPECT_FALSE(CZipExtractor::GetInstance()->Unzip(test::Verified(work / "empty.zip"), L""));

    // An archive without entries is fine and writes nothing.
    ASSERT_TRUE(Unzip(PythonArchive("empty")));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ZipExtractorTest, TheDirectoryIsFoundBehindALongComment) {
    // Of 60,000 bytes, and of 65,535, the longest a comment can be.
    for (const char* kind : {"comment", "maxcomment"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(target);
        ASSERT_TRUE(Unzip(PythonArchive(kind)));
        EXPECT_EQ(test::ReadFile(target / "first.txt"), "first.txt");
        EXPECT_EQ(test::ReadFile(target / "second.txt"), "second.txt");
    }
}

TEST_F(ZipExtractorTest, Zip64ArchivesUnpack) {
    // Python's zipfile keeps the sizes of its local headers in zip64 fields;
    // Info-ZIP's -fz also those of its directory headers, and adds a zip64
    // end record.
    std::vector<fs::path> archives{PythonArchive("zip64")};
#ifndef _WIN32
    const fs::path stage = work / "zip64";
    fs::create_directories(stage);
    test::WriteFile(stage / "first.txt", "first.txt");
    test::WriteFile(stage / "second.txt", "second.txt");
    archives.push_back(work / "infozip64.zip");
    ASSERT_TRUE(Shell("cd " + Quote(stage) + " && zip -q -fz " + Quote(archives.back()) +
                      " first.txt second.txt"));
#endif
    for (const fs::path& archive : archives) {
        SCOPED_TRACE(archive.filename().string());
        fs::remove_all(target);
        ASSERT_TRUE(Unzip(archive));
        EXPECT_EQ(test::ReadFile(target / "first.txt"), "first.txt");
        EXPECT_EQ(test::ReadFile(target / "second.txt"), "second.txt");
    }
}

// Bytes before an archive, such as a self-extracting stub, move its local
// headers away from the offsets of its directory, unless the offsets count
// them: either way, each local header's extra field, which holds the entry's
// "UT" time, is read where the header lies.
TEST_F(ZipExtractorTest, AnArchiveAfterAStubUnpacksWithItsEntriesTimes) {
    std::vector<fs::path> archives{PythonArchive("prefixed"), PythonArchive("prefixed_adjusted")};
#ifndef _WIN32
    // Info-ZIP's zip adjusts the offsets (-A) of a plain archive only.
    const fs::path stage = work / "timed";
    fs::create_directories(stage);
    test::WriteFile(stage / "early.txt", "early.txt");
    test::WriteFile(stage / "late.txt", "late.txt");
    test::WriteFile(work / "stub", std::string(1000, '#'));
    ASSERT_TRUE(Shell("cd " + Quote(stage) +
                      " && touch -d @1000000001 early.txt && touch -d @1100000000 late.txt"));
    for (const std::string options : {"", "-fz"}) {
        const fs::path plain = work / ("plain" + options + ".zip");
        const fs::path stubbed = work / ("stubbed" + options + ".zip");
        ASSERT_TRUE(Shell("cd " + Quote(stage) + " && zip -q " + options + " " + Quote(plain) +
                          " early.txt late.txt && cat ../stub " + Quote(plain) + " > " +
                          Quote(stubbed)));
        archives.push_back(stubbed);
    }
    archives.push_back(work / "adjusted.zip");
    ASSERT_TRUE(Shell("cp " + Quote(work / "stubbed.zip") + " " + Quote(archives.back()) +
                      " && zip -q -A " + Quote(archives.back())));
#endif
    for (const fs::path& archive : archives) {
        SCOPED_TRACE(archive.filename().string());
        fs::remove_all(target);
        ASSERT_TRUE(Unzip(archive));
        EXPECT_EQ(test::ReadFile(target / "early.txt"), "early.txt");
        EXPECT_EQ(test::ReadFile(target / "late.txt"), "late.txt");
        // The DOS times cannot hold an odd number of seconds between them.
        EXPECT_EQ(SecondsBetween(target / "early.txt", target / "late.txt"), 99999999);
    }
}

// The CRC that a data descriptor gives after an entry's data must be the
// directory's: an entry whose descriptor says otherwise is not written, as
// other readers refuse it too.
TEST_F(ZipExtractorTest, ADataDescriptorThatContradictsTheDirectoryFailsItsEntry) {
    fs::create_directories(target);
    test::WriteFile(target / "wrong_crc.txt", "old");
    EXPECT_FALSE(Unzip(PythonArchive("descriptor")));
    EXPECT_EQ(test::ReadFile(target / "wrong_crc.txt"), "old");
    // With the descriptor's signature and without it.
    for (const char* name : {"good.txt", "signed.txt", "unsigned.txt", "after.txt"}) {
        EXPECT_EQ(test::ReadFile(target / name), name);
    }
}

// An entry of 4 GiB and 1 byte, whose sizes only zip64 fields hold, packed by
// the publisher's tool (deflated, with its Unix mode) and stored by Info-ZIP's
// zip, so that the entry after it begins past 4 GiB as well. Under Wine, where
// neither tool runs, the build has Info-ZIP's zip deflate it.
TEST_F(ZipExtractorTest, AnEntryOfMoreThan4GiBUnpacks) {
    // An archive of 4 GiB and the file it unpacks, with room to spare.
    if (fs::space(work.path()).available < (std::uintmax_t{10} << 30)) {
        GTEST_SKIP() << "needs some 10 GiB free in " << work.path()
                     << " for an archive of 4 GiB and the file it unpacks";
    }
    constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
    std::vector<fs::path> archives;
#ifdef _WIN32
    archives.push_back(fs::path(QUORVIN_ARCHIVE_DIR) / "over4gib.zip");
#else
    // A sparse file, which takes next to no room.
    const fs::path source = work / "large";
    ASSERT_TRUE(Shell("python3 " +
                      Quote(fs::path(QUORVIN_SOURCE_DIR) / "tests/helpers/make_large_file.py") +
                      " " + Quote(source / "game")));
    fs::create_directories(source / "launcher");
    ASSERT_TRUE(Shell(Quote(QUORVIN_PACK) + " release --launcher " + Quote(source / "launcher") +
                      " --game " + Quote(source / "game") + " --version 1 --out " +
                      Quote(work / "release") + " > /dev/null"));
    archives.push_back(work / "release" / "game.zip");
    // Other readers take the package as it is meant, its entry's mode too.
    EXPECT_TRUE(Shell("unzip -tq " + Quote(archives.back()) + " > /dev/null"));
    EXPECT_TRUE(
        Shell("python3 -c 'import sys, zipfile; "
              "i = zipfile.ZipFile(sys.argv[1]).getinfo(\"big.bin\"); "
              "sys.exit(i.file_size != 4294967297 or i.external_attr >> 16 != 0o100755)' " +
              Quote(archives.back())));
    archives.push_back(work / "stored.zip");
    ASSERT_TRUE(Shell("cd " + Quote(source / "game") + " && zip -q -0 " + Quote(archives.back()) +
                      " big.bin after.txt"));
#endif
    for (const fs::path& archive : archives) {
        SCOPED_TRACE(archive.filename().string());
        ASSERT_TRUE(Unzip(archive));
#ifndef _WIN32
        fs::remove(archive);
        EXPECT_EQ(Permissions(target / "big.bin"), Mode(0755));
#endif
        EXPECT_EQ(fs::file_size(target / "big.bin"), k4GiB + 1);
        {
            std::ifstream big(target / "big.bin", std::ios::binary);
            const std::pair<std::uint64_t, char> marks[] = {
                {0, 'a'}, {k4GiB - 1, 'b'}, {k4GiB, 'c'}};
            for (const auto& [offset, mark] : marks) {
                big.seekg(static_cast<std::streamoff>(offset));
                EXPECT_EQ(big.get(), mark) << offset;
            }
        }
        EXPECT_EQ(test::ReadFile(target / "after.txt"), "after.txt");
        fs::remove_all(target);
    }
}

TEST_F(ZipExtractorTest, AnEntryWhoseDataRunsIntoTheNextFailsAlone) {
    EXPECT_FALSE(Unzip(PythonArchive("overrun")));
    EXPECT_FALSE(fs::exists(target / "overrun.txt"));
    EXPECT_EQ(test::ReadFile(target / "good.txt"), "good.txt");
    EXPECT_EQ(test::ReadFile(target / "after.txt"), "after.txt");
}

TEST_F(ZipExtractorTest, NamesThatWindowsCannotHoldFailTheirEntriesOnEverySystem) {
    EXPECT_FALSE(Unzip(PythonArchive("windowsnames")));
    std::vector<std::string> written;
    for (const auto& item : fs::recursive_directory_iterator(target)) {
        written.push_back(fs::relative(item.path(), target).generic_string());
    }
    EXPECT_EQ(written, std::vector<std::string>{"good.txt"});
}

TEST_F(ZipExtractorTest, AnEntryWhosePathJustFitsTheSystemsLimitIsUnpacked) {
    // The target's path with its separator takes 100 characters and the
    // entry's 159: 259 in all, the most that Windows takes. Nothing may be
    // staged beside the entry's place, where a longer name would not fit.
    target = base / std::string(99 - base.path().native().size() - 1, 'p');
    ASSERT_TRUE(Unzip(PythonArchive("nearlimit")));
    const std::string name = std::string(78, 'f') + "/" + std::string(78, 'g') + "/x";
    EXPECT_EQ(test::ReadFile(target / name), name);
}

TEST_F(ZipExtractorTest, AMissingTargetIsCreatedLevelByLevel) {
    fs::create_directories(base / "one");
    target = base / "one" / "two" / "three" / "four";
    EXPECT_FALSE(FolderExists(Wide(target)));
    ASSERT_TRUE(Unzip(PythonArchive("times")));
    EXPECT_EQ(test::ReadFile(target / "dos_only.txt"), "dos_only.txt");

    EXPECT_TRUE(FolderExists(Wide(target)));
    EXPECT_TRUE(FolderExists(Wide(target) + L"/"));
    EXPECT_FALSE(FolderExists(Wide(target / "dos_only.txt")));
    // Only the last level decides: an existing folder is not created again.
    EXPECT_FALSE(CreateFolderPath(Wide(target)));
    EXPECT_TRUE(CreateFolderPath(Wide(base / "x" / "y") + platform::kPathSeparator));
    EXPECT_TRUE(fs::is_directory(base / "x/y"));
}
