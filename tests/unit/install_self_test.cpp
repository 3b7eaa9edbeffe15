// Self-installation: which root is chosen, and what is shown when none is.
#include "setup/InstallSelf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/encoding.h"
#include "platform/headless/headless.h"
#include "platform/module.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1048576;

// Roots with fixed free-byte figures (nothing: the query fails), a per-user
// programs folder and the folders the system refuses; records every question
// in the order asked.
class FakeDrives final : public platform::DriveInfo {
public:
    // By default there is no per-user folder and no refusal, so tests that pass only drives
    // exercise the choice of a root alone. The order of the pairs is the order in which Roots
    // returns them.
    explicit FakeDrives(std::vector<std::pair<std::wstring, std::optional<std::uint64_t>>> drives,
                        std::wstring perUser = {}, std::vector<std::wstring> refused = {})
        : drives_(std::move(drives)), perUser_(std::move(perUser)), refused_(std::move(refused)) {}

    std::vector<std::wstring> Roots() const override {
        log.push_back(L"roots");
        std::vector<std::wstring> roots;
        for (const auto& drive : drives_) {
            roots.push_back(drive.first);
        }
        return roots;
    }

    // The question is logged before the lookup, so a failed query leaves its trace as well. A root
    // that is not listed gives the same empty answer as one listed without a figure.
    std::optional<std::uint64_t> FreeBytes(const std::wstring& root) const override {
        log.push_back(root);
        for (const auto& drive : drives_) {
            if (drive.first == root) {
                return drive.second;
            }
        }
        return std::nullopt;
    }

    // Leaves nothing in the log, so a test cannot tell from it whether or when this was asked.
    std::wstring PerUserProgramsFolder() const override { return perUser_; }

    // The whole text is compared, so a refused folder must be spelled just as InstallSelf builds
    // it, separators included. The prefix keeps these log entries apart from the bare roots that
    // FreeBytes writes.
    bool RefusesWriting(const std::wstring& folder) const override {
        log.push_back(L"refuses " + folder);
        return std::find(refused_.begin(), refused_.end(), folder) != refused_.end();
    }

    // Mutable because the interface's methods are const and still have to record their calls.
    mutable std::vector<std::wstring> log;

private:
    std::vector<std::pair<std::wstring, std::optional<std::uint64_t>>> drives_;
    std::wstring perUser_;
    std::vector<std::wstring> refused_;
};

// Nothing can be made below /proc/0, not even by root: the copy to a root
// there fails, and its message names the target, so nothing is started.
std::wstring CopyFailure(const std::wstring& target) {
    // The source of the copy is the running program, hence its own path in the text. The tests
    // compare the whole message, so the target in it proves which folder was chosen.
    return L"安装失败,源路径" + platform::ModulePath() + L",目标路径" + target;
}

}  // namespace

TEST(InstallSelf, ChoosesTheFirstRootWithMoreThan100MiBFree) {
    QUORVIN_LINUX_ONLY("roots where nothing can be made, below /proc/0");
    // The limits fit a count of whole MiB that must exceed 100. 105906175 bytes are one short of
    // 101 * 1048576 and round down to 100, which is refused; 105906176 bytes make 101, which is
    // enough.
    const struct {
        const char* what;
        std::vector<std::pair<std::wstring, std::optional<std::uint64_t>>> drives;
        std::wstring message;
    } cases[] = {
        {"a failed query and 50 MiB are passed over",
         {{L"/proc/0/A", std::nullopt}, {L"/proc/0/C", 50 * kMiB}, {L"/proc/0/D", 5120 * kMiB}},
         CopyFailure(L"/proc/0/D/Program Files/PellixTarnwick/Quorvin.exe")},
        {"exactly 100 MiB is not enough", {{L"/proc/0/C", 104857600}}, L"磁盘大小不足100M"},
        {"one byte short of 101 MiB is not enough",
         {{L"/proc/0/C", 105906175}},
         L"磁盘大小不足100M"},
        {"101 MiB is enough",
         {{L"/proc/0/C", 104857600}, {L"/proc/0/D", 105906176}},
         CopyFailure(L"/proc/0/D/Program Files/PellixTarnwick/Quorvin.exe")},
        {"no free space can be read", {{L"/proc/0/C", std::nullopt}}, L"磁盘大小不足100M"},
        {"no roots at all", {}, L"磁盘信息获取错误!!!"},
        {"a trailing separator is not doubled",
         {{L"/proc/0/E/", 200 * kMiB}},
         CopyFailure(L"/proc/0/E/Program Files/PellixTarnwick/Quorvin.exe")},
        {"a root is cut before its first backslash",
         {{L"/proc/0/F\\ignored", 200 * kMiB}},
         CopyFailure(L"/proc/0/F/Program Files/PellixTarnwick/Quorvin.exe")},
    };
    for (const auto& c : cases) {
        const FakeDrives drives(c.drives);
        // False in every case, even where a root is chosen, because the copy below /proc/0 fails.
        // Only the message tells the cases apart.
        EXPECT_FALSE(InstallSelf(drives)) << c.what;
        // Taking the texts also has to empty them, or the second case would find the first one's
        // message as well.
        EXPECT_EQ(platform::headless::TakeMessageBoxTexts(), std::vector<std::wstring>{c.message})
            << c.what;
    }
}

TEST(InstallSelf, InstallsForTheUserAloneWhenTheSystemRefusesTheInstallFolder) {
    QUORVIN_LINUX_ONLY("roots where nothing can be made, below /proc/0");
    // Must equal the root plus the path InstallSelf adds to it, since the fake refuses only an
    // exact match.
    const std::wstring folder = L"/proc/0/C/Program Files/PellixTarnwick";
    // Also below /proc/0, so the copy fails there too and the message names the per-user target.
    // That target has no "Program Files" part.
    const std::wstring perUser = L"/proc/0/Users/Local/Programs";
    const struct {
        const char* what;
        std::wstring perUser;
        std::vector<std::wstring> refused;
        std::wstring target;
    } cases[] = {
        {"refused, with a per-user folder",
         perUser,
         {folder},
         perUser + L"/PellixTarnwick/Quorvin.exe"},
        {"writable", perUser, {}, folder + L"/Quorvin.exe"},
        // Linux: every root is the user's own, and nothing changes.
        {"refused, without a per-user folder", L"", {folder}, folder + L"/Quorvin.exe"},
    };
    for (const auto& c : cases) {
        // 200 MiB is enough in each case, so the target depends only on the per-user folder and
        // the refusal.
        const FakeDrives drives({{L"/proc/0/C", 200 * kMiB}}, c.perUser, c.refused);
        EXPECT_FALSE(InstallSelf(drives)) << c.what;
        EXPECT_EQ(platform::headless::TakeMessageBoxTexts(),
                  std::vector<std::wstring>{CopyFailure(c.target)})
            << c.what;
    }
}

TEST(InstallSelf, CollectsEveryRootFirstAndStopsAtTheChosenOne) {
    // A fails its query and C is too small, so both are asked and passed over. E has as much room
    // as D and shows that the search ends at the first fit.
    const FakeDrives drives({{L"/proc/0/A", std::nullopt},
                             {L"/proc/0/C", 50 * kMiB},
                             {L"/proc/0/D", 5120 * kMiB},
                             {L"/proc/0/E", 5120 * kMiB}});
    EXPECT_FALSE(InstallSelf(drives));
    // Drops the message of the failed copy, which would otherwise be left for a later test to
    // find.
    platform::headless::TakeMessageBoxTexts();
    // No "refuses" entry follows D: with an empty per-user folder there is nowhere else to go, and
    // the question is not put.
    EXPECT_EQ(drives.log,
              (std::vector<std::wstring>{L"roots", L"/proc/0/A", L"/proc/0/C", L"/proc/0/D"}));
}

TEST(InstallSelf, ACopyMarkedAsThisVeryProgramGoesOnWithoutLookingForRoots) {
    {
        const test::ScopedEnv mark("QUORVIN_INSTALLED_AS", "marked");
        EXPECT_EQ(TakeInstallationMark(), L"marked");
        // Taken means gone.
        EXPECT_EQ(TakeInstallationMark(), L"");
    }

    test::TempDir dir;
    // A file that exists but is not this program: existence alone must not make a mark count.
    test::WriteFile(dir / "other", "");
    struct Case {
        const char* what;
        std::wstring mark;
        bool goes_on;
    };
    std::vector<Case> cases = {
        {"this program", platform::ModulePath(), true},
        {"another file", platform::Widen((dir / "other").string()), false},
        {"a missing file", platform::Widen((dir / "missing").string()), false},
    };
#ifndef _WIN32
    // The link's path differs from the program's, so this case passes only if the files are
    // compared and not their names.
    fs::create_symlink(test::ProgramPath(), dir / "link");
    cases.push_back(
        {"this program through a link", platform::Widen((dir / "link").string()), true});
#endif
    for (const Case& c : cases) {
        // With no roots, a run that does not accept the mark still asks for them and ends in the
        // message about missing disk information. An accepted mark leaves both the log and the
        // messages empty.
        const FakeDrives drives({});
        EXPECT_EQ(InstallSelf(drives, c.mark), c.goes_on) << c.what;
        // A mark that is not this program's changes nothing.
        EXPECT_EQ(platform::headless::TakeMessageBoxTexts(),
                  c.goes_on ? std::vector<std::wstring>{}
                            : std::vector<std::wstring>{L"磁盘信息获取错误!!!"})
            << c.what;
        EXPECT_EQ(drives.log.empty(), c.goes_on) << c.what;
    }
}

TEST(SystemDrives, HomeComesFirstWithLinksResolved) {
    QUORVIN_LINUX_ONLY("the home folder is a root");
    test::TempDir dir;
    fs::create_directory(dir / "home");
    fs::create_directory_symlink(dir / "home", dir / "link");
    // HOME is given as a link with a trailing slash, and the root must come out as the real folder
    // without either.
    const test::ScopedEnv home("HOME", (dir / "link").string() + "/");
    const std::vector<std::wstring> roots = platform::SystemDrives().Roots();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), platform::Widen(fs::canonical(dir / "home").string()));
}

TEST(SystemDrives, WithoutHomeOrMountsThereAreNoRoots) {
    QUORVIN_LINUX_ONLY("roots come from the home folder and the user's mounts");
    const test::ScopedEnv home("HOME", std::nullopt);
    // Both sources have to be cut off: HOME is unset, and the user name is one that should have no
    // mounts.
    const test::ScopedEnv user("USER", "quorvin-test-nobody");
    EXPECT_TRUE(platform::SystemDrives().Roots().empty());
}

TEST(SystemDrives, FreeBytesAreTheFileSystemsFreeBlocks) {
    test::TempDir dir;
    const auto free = platform::SystemDrives().FreeBytes(platform::Widen(dir.path().string()));
    ASSERT_TRUE(free.has_value());
    // Other programs write meanwhile; the figure only has to be the same one.
    const double expected = static_cast<double>(fs::space(dir.path()).free);
    // The allowance is 64 MiB either way. The figure is compared with `free`, which may be larger
    // than `available`, the part an ordinary user can fill.
    EXPECT_NEAR(static_cast<double>(*free), expected, 64.0 * kMiB);
    // A folder that is not there gives no figure, which is different from zero bytes free.
    EXPECT_FALSE(platform::SystemDrives().FreeBytes(platform::Widen((dir / "missing").string())));
}
