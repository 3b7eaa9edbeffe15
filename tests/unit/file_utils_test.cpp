#include "base/FileUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::wstring W(const fs::path& path) {
    return platform::Widen(path.string());
}

// Taken from the test support and not from GetModuleDirectory, so that the function under test is
// not compared with itself.
fs::path ModuleFolder() {
    return test::ProgramPath().parent_path();
}

}  // namespace

TEST(FileUtils, ModuleDirectoryIsTheProgramsFolderWithoutSeparator) {
    EXPECT_EQ(GetModuleDirectory(), W(ModuleFolder()));
}

TEST(FileUtils, MakeModulePathPutsASeparatorOnlyBeforeNamesWithoutBackslash) {
    const std::wstring folder = W(ModuleFolder());
    // Expected paths go through ToSystemPath, so one table serves both kinds of separator. With a
    // program folder /t, "Lauch.exe" gives /t/Lauch.exe, but "Bin\Dunvel.exe" gives
    // /tBin/Dunvel.exe: a name with a backslash has to bring its own leading one.
    const struct {
        std::wstring name;
        std::wstring expected;
    } cases[] = {
        {L"Lauch.exe", folder + platform::ToSystemPath(L"/Lauch.exe")},
        {L"", folder + platform::ToSystemPath(L"/")},
        {L"\\Bin\\Release.win32\\Dunvel.exe",
         folder + platform::ToSystemPath(L"/Bin/Release.win32/Dunvel.exe")},
        // A name holding a backslash is appended as it is, with nothing between.
        {L"Bin\\Dunvel.exe", folder + platform::ToSystemPath(L"Bin/Dunvel.exe")},
        // A slash is no backslash: the separator is still put in.
        {L"sub/x.txt", folder + platform::ToSystemPath(L"/sub/x.txt")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeModulePath(c.name), c.expected) << platform::Narrow(c.name);
    }
}

TEST(FileUtils, CreateFolderTreeMakesEveryMissingLevel) {
    test::TempDir dir;
    const fs::path deep = dir / "a" / "b" / "c";
    CreateFolderTree(W(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    // An existing folder is left as it is.
    test::WriteFile(deep / "keep.txt", "x");
    CreateFolderTree(W(deep));
    EXPECT_TRUE(fs::exists(deep / "keep.txt"));
#ifndef _WIN32
    // Where nothing can be made, the recursion still ends at the topmost part.
    CreateFolderTree(L"/proc/0/a/b");
    EXPECT_FALSE(fs::exists("/proc/0/a"));
#endif
}

TEST(FileUtils, TryCopyFileReplacesTheTargetAndKeepsPermissions) {
    test::TempDir dir;
    test::WriteFile(dir / "source", "new content");
    fs::permissions(dir / "source", fs::perms(0755));
    // The mode is read back instead of being taken as 0755, because Windows does not store all of
    // these bits.
    const fs::perms mode = fs::status(dir / "source").permissions();
    // The old content is longer than the new, so a target that was overwritten without being
    // shortened would show a leftover tail.
    test::WriteFile(dir / "target", "old content that is longer");
    ASSERT_TRUE(TryCopyFile(W(dir / "source"), W(dir / "target")));
    EXPECT_EQ(test::ReadFile(dir / "target"), "new content");
    EXPECT_EQ(fs::status(dir / "target").permissions(), mode);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    // A missing source must fail before the target is touched, which still holds the content of
    // the first copy.
    EXPECT_FALSE(TryCopyFile(W(dir / "missing"), W(dir / "target")));
    EXPECT_EQ(test::ReadFile(dir / "target"), "new content");
    EXPECT_FALSE(TryCopyFile(W(dir / "source"), W(dir.path())));
}

TEST(FileUtils, HoldSameBytesReadsBothFilesToTheirEnds) {
    test::TempDir dir;
    // More than one piece of the comparison.
    const std::string content(200000, 'x');
    test::WriteFile(dir / "file", content);
    const std::map<std::string, std::optional<std::string>> cases = {
        {"the same bytes", content},
        {"one byte other in the last piece", content.substr(0, 199999) + "y"},
        {"one byte more", content + "x"},
        {"no other file", std::nullopt},
    };
    for (const auto& [name, other] : cases) {
        SCOPED_TRACE(name);
        fs::remove(dir / "other");
        if (other) {
            test::WriteFile(dir / "other", *other);
        }
        EXPECT_EQ(HoldSameBytes(W(dir / "file"), W(dir / "other")), other == content);
        EXPECT_EQ(HoldSameBytes(W(dir / "other"), W(dir / "file")), other == content);
    }
}

TEST(FileUtils, TryDeleteFileDeletesFilesOnly) {
    test::TempDir dir;
    test::WriteFile(dir / "f", "x");
    fs::create_directory(dir / "d");
    EXPECT_TRUE(TryDeleteFile(W(dir / "f")));
    EXPECT_FALSE(fs::exists(dir / "f"));
    // Deleting a file that is already gone counts as a failure, not as done.
    EXPECT_FALSE(TryDeleteFile(W(dir / "f")));
    EXPECT_FALSE(TryDeleteFile(W(dir / "d")));
    EXPECT_TRUE(fs::is_directory(dir / "d"));
}

TEST(FileUtils, IsSameFileLooksAtTheFileNotAtItsName) {
    test::TempDir dir;
    test::WriteFile(dir / "file", "x");
    test::WriteFile(dir / "copy", "x");
    // A hard link is a second name for the same file, while the copy has equal content but is a
    // file of its own. Comparing names or content would get one of the two wrong.
    fs::create_hard_link(dir / "file", dir / "hard");
    struct Case {
        const char* what;
        fs::path a;
        fs::path b;
        bool same;
    };
    // Two equal names of a missing file do not count as the same file, since there is no file to
    // look at.
    std::vector<Case> cases = {
        {"one name", dir / "file", dir / "file", true},
        {"another spelling", dir / "file", dir.path() / "." / "file", true},
        {"a second name", dir / "file", dir / "hard", true},
        {"a copy", dir / "file", dir / "copy", false},
        {"nothing", dir / "missing", dir / "missing", false},
    };
#ifndef _WIN32
    fs::create_directory_symlink(dir.path(), dir / "folder-link");
    fs::create_symlink(dir / "file", dir / "file-link");
    cases.push_back(
        {"a linked folder on the way", dir / "file", dir / "folder-link" / "file", true});
    cases.push_back({"a link to the file", dir / "file-link", dir / "file", true});
#endif
    for (const Case& c : cases) {
        EXPECT_EQ(platform::IsSameFile(W(c.a), W(c.b)), c.same) << c.what;
    }
}

TEST(FileUtils, AFileOpenedForWritingIsNeverWhatALinkInItsPlaceLeadsTo) {
    QUORVIN_LINUX_ONLY("Wine makes no links of its own to test with");
    test::TempDir dir;
    test::WriteFile(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    for (const auto mode : {platform::File::Mode::CreateAlways, platform::File::Mode::CreateNew,
                            platform::File::Mode::Existing}) {
        for (const char* name : {"link", "dangling"}) {
            EXPECT_EQ(platform::File::Open(W(dir / name), mode), nullptr)
                << name << " in mode " << static_cast<int>(mode);
        }
    }
    EXPECT_EQ(test::ReadFile(dir / "target"), "kept");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A file is swept only if it has the program's prefix and is older than this run. The first sweep
// stays in the given folder, the second also goes below it: sub/deeper/.quorvin-z survives the
// first and is gone after the second.
TEST(FileUtils, StaleTemporaryFilesOfTheProgramAreSwept) {
    test::TempDir dir;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // An hour ahead of now, so these files count as newer than the start of the run, however that
    // is measured.
    const auto fresh = fs::file_time_type::clock::now() + std::chrono::hours(1);
    fs::create_directories(dir / "sub/deeper");
    const struct {
        const char* name;
        bool stale;       // swept from its own folder
        bool sweptBelow;  // by the sweep of the folder and everything below it
    } files[] = {
        {".quorvin-a1b2c3", true, true},      {".quorvin-x", true, true},
        {".quorvin-young", false, false},  // written during this run
        {".other-temp", false, false},        {"quorvin-a1b2c3", false, false},
        {"game.dat", false, false},           {"sub/deeper/.quorvin-z", false, true},
        {"sub/.quorvin-young", false, false},
    };
    for (const auto& f : files) {
        test::WriteFile(dir / f.name, "x");
        // The time is set after the content, because writing the file would move it to now again.
        fs::last_write_time(dir / f.name,
                            std::string(f.name).find("young") != std::string::npos ? fresh : old);
    }
    // A folder can carry the prefix too, but the sweep takes files only.
    fs::create_directory(dir / ".quorvin-folder");
#ifndef _WIN32
    // Nothing is swept through a link.
    test::TempDir outside;
    test::WriteFile(outside / ".quorvin-outside", "x");
    // The outside file is made old enough to be swept, so that only the link on the way to it can
    // be what keeps it.
    fs::last_write_time(outside / ".quorvin-outside", old);
    fs::create_directory_symlink(outside.path(), dir / "link");
    fs::create_symlink(dir / "game.dat", dir / ".quorvin-link");
#endif

    SweepStaleTemporaryFiles(W(dir.path()));
    for (const auto& f : files) {
        EXPECT_EQ(fs::exists(dir / f.name), !f.stale) << f.name;
    }
    // The flag stays false, so the sweep runs to its end.
    const std::atomic<bool> stop{false};
    SweepStaleTemporaryFilesBelow(W(dir.path()), stop);
    for (const auto& f : files) {
        EXPECT_EQ(fs::exists(dir / f.name), !f.sweptBelow) << f.name;
    }
    EXPECT_TRUE(fs::is_directory(dir / ".quorvin-folder"));
#ifndef _WIN32
    EXPECT_TRUE(fs::exists(outside / ".quorvin-outside"));
    EXPECT_TRUE(fs::is_symlink(dir / ".quorvin-link"));
#endif
}

// Keeps a copy of the idle program running under a chosen path from construction to destruction.
// The two sides talk through files beside the program: NAME.ran appears when it runs, and
// NAME.stop asks it to end. In a test it must be declared after the temporary folder, so that the
// program ends before the folder is removed.
class RunningProgram {
public:
    explicit RunningProgram(const fs::path& path) : path_(path) {
        fs::create_directories(path.parent_path());
        fs::copy_file(QUORVIN_IDLE_PROGRAM, path);
        // Wine, busy with the programs of tests running beside this one, now
        // and then refuses a start that succeeds a moment later; what is
        // tested here is finding the program once it runs.
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            // The pause comes before the second and third attempt only; a first start that
            // succeeds costs no waiting.
            if (attempt > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            started_ = platform::StartProgram(W(path));
        }
        fs::path ran = path;
        // The suffix is appended to the full name, giving DUNVEL.EXE.ran, and does not replace the
        // extension.
        ran += ".ran";
        test::WaitFor([&] { return fs::exists(ran); });
    }
    ~RunningProgram() {
        fs::path stop = path_;
        stop += ".stop";
        test::WriteFile(stop, "");
        // Writing the stop file is only a request. The destructor waits until no process has this
        // path, or the next search could still find the old program. If the start had failed, the
        // first look at the list ends the wait.
        test::WaitFor([&] {
            for (const auto& p : platform::ListProcesses()) {
                if (p.executable == W(path_)) {
                    return false;
                }
            }
            return true;
        });
    }
    bool started() const { return started_; }

private:
    fs::path path_;
    bool started_ = false;
};

TEST(FileUtils, FindRunningProcessMatchesTheNameOrItsLowercaseForm) {
    test::TempDir dir;
    {
        // The inner block ends this program before the others start. Its all-capitals name must
        // not be found: the search accepts the name as given or in lowercase, but does not ignore
        // case in general.
        RunningProgram upper(dir / "upper" / "DUNVEL.EXE");
        ASSERT_TRUE(upper.started());
        EXPECT_EQ(FindRunningProcess(L"Dunvel.exe"), 0u);
    }
    // In folders of their own: some file systems do not tell the two names apart.
    int folder = 0;
    for (const char* name : {"Dunvel.exe", "dunvel.exe"}) {
        // The program of each pass has ended before the next pass begins, so the second search can
        // find only the lowercase name.
        RunningProgram game(dir / std::to_string(++folder) / name);
        ASSERT_TRUE(game.started());
        EXPECT_NE(FindRunningProcess(L"Dunvel.exe"), 0u) << name;
    }
    RunningProgram launcher(dir / "game" / "Lauch.exe");
    // The name may also be given without its .exe extension.
    EXPECT_NE(FindRunningProcess(L"Lauch"), 0u);
    EXPECT_EQ(FindRunningProcess(L"NoSuchProgramAnywhere.exe"), 0u);
}

TEST(FileUtils, CopyFromAppendsTheBytesOfAnotherFileAtAnyOffset) {
    test::TempDir dir;
    // Past the plain copy's buffer of a mebibyte, bytes that differ at every
    // offset.
    std::string content(3 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    test::WriteFile(dir / "source", content);
    const auto source = platform::File::Open(W(dir / "source"), platform::File::Mode::Read);
    ASSERT_TRUE(source);
    auto out = platform::File::Open(W(dir / "out"), platform::File::Mode::CreateAlways);
    ASSERT_TRUE(out);
    // The pieces in another order than the source's, with written bytes
    // between them, as a file is built from held chunks and new ones.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces = {
        {2 << 20, 1 << 20}, {0, 1}, {12345, (1 << 20) + 3}, {0, 0}, {(3 << 20) - 5, 5}};
    std::string expected;
    std::vector<char> buffer;
    for (const auto& [offset, size] : pieces) {
        ASSERT_TRUE(out->CopyFrom(*source, offset, size, buffer)) << offset;
        ASSERT_TRUE(out->Write("new", 3));
        expected += content.substr(offset, size) + "new";
    }
    // Bytes past the source's end never come.
    EXPECT_FALSE(out->CopyFrom(*source, (3 << 20) - 2, 4, buffer));
    ASSERT_TRUE(out->Close());
    EXPECT_EQ(test::ReadFile(dir / "out").substr(0, expected.size()), expected);
}
