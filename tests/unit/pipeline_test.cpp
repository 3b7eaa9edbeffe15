// The update pipeline's own checks of what a manifest asks for.
#include <gtest/gtest.h>

#include <string>

#include "manifest/ManifestSignature.h"
#include "manifest/Settings.h"
#include "manifest_support.h"
#include "platform/encoding.h"
#include "platform/window.h"
#include "update/UpdateManager.h"
#include "window/QuorvinDlg.h"

namespace {

// Each test gets its own dialog, while the manager comes from GetInstance and is not owned here.
// SetUp gives the manager the dialog's window and nothing else, so a test that depends on a known
// set of entries prepares them itself, by ResetToDefaults or by storing and clearing entries
// directly.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test's body, so no test goes on with a
        // window that was not created.
        ASSERT_TRUE(dlg.Create());
        manager = CUpdateManager::GetInstance();
        // The handle has to be read after Create. Tests that request downloads overwrite it with 0
        // later.
        manager->m_hNotifyWnd = dlg.GetSafeHwnd();
    }

    // The status line once every text posted so far has been shown.
    std::wstring StatusAfterPosts() {
        // The quit message is queued behind the texts posted before it, so the loop handles those
        // first and then returns. Without it nothing here would end the loop.
        platform::PostMessage(dlg.GetSafeHwnd(), platform::kQuitMessage, 0);
        dlg.RunModalLoop();
        return dlg.m_strStatus;
    }

    CQuorvinDlg dlg;
    CUpdateManager* manager = nullptr;
};

}  // namespace

TEST_F(PipelineTest, AnEntryIsAdoptedOnlyWhenItsFilesStayInTheProgramsFolder) {
    // The result of following the path counts, not whether it contains "..": "\Data\..\game.zip"
    // goes one folder down and one up and stays inside, while "\Data\..\..\x" ends one above. "\."
    // names the folder itself rather than a file in it. For VERSION_FILE a bad local name or a bad
    // temporary name is each enough for a refusal.
    const struct {
        const char* key;
        const char* localFile;
        const char* tempFile;
        // Expected both as the result of ReplaceFromRemote and as the presence of version 2 among
        // the local entries.
        bool adopted;
    } cases[] = {
        {"GAME_FILE", "null", "game.zip", true},
        {"GAME_FILE", "null", "\\Data\\game.zip", true},
        {"GAME_FILE", "null", "\\Data\\..\\game.zip", true},
        {"GAME_FILE", "null", "\\..\\escaped.zip", false},
        // Joined without a separator: a folder beside the program's.
        {"LAUNCHUP_FILE", "null", "_x\\patch.dat", false},
        {"LAUNCHUP_FILE", "null", "..\\patch.dat", false},
        {"GAME_FILE", "null", "\\.", false},
        {"GAME_FILE", "null", "\\Data\\..\\..\\x", false},
        {"VERSION_FILE", "\\..\\config.txt", "config_tmp.txt", false},
        {"VERSION_FILE", "config.txt", "\\..\\config_tmp.txt", false},
        // Only the manifest's own entry uses its local name.
        {"LAUNCH_FILE", "\\..\\unused", "launcher.zip", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.localFile + " " + c.tempFile);
        // The first three cases adopt GAME_FILE at version 2. If that entry were still there, the
        // fourth case, which expects a refusal of the same key, would find it and fail.
        manager->ResetToDefaults();
        CUpdateManager::StoreEntryCopy({c.key, "2", c.localFile, c.tempFile, "https://x/y"},
                                       manager->m_remoteEntries);
        EXPECT_EQ(manager->ReplaceFromRemote(c.key), c.adopted);
        // The key may be absent from the local entries or present with another version, and both
        // count as not adopted. The null test has to come first, since the version is read through
        // the pointer.
        EXPECT_EQ(CUpdateManager::FindEntry(c.key, manager->m_localEntries) != nullptr &&
                      CUpdateManager::FindEntry(c.key, manager->m_localEntries)->version == "2",
                  c.adopted);
        if (!c.adopted) {
            // The message names the key of the refused entry, so a text left by an earlier case
            // with another key does not match.
            EXPECT_EQ(StatusAfterPosts(), L"文件路径不在游戏目录中, 主键" + platform::Widen(c.key) +
                                              L",\r\n请从官方下载最新客户端");
        }
    }
}

TEST_F(PipelineTest, WithoutAKeyTheDigestsOfAManifestAreTakenAndMalformedOnesRefused) {
    // 64 hex digits stand for the 32 bytes of a SHA-256 digest. They are lower case because the
    // text from HexOf is compared with them as it is.
    const std::string digest(64, 'a');
    // Well formed, but checked by nobody in a build without a key.
    const std::string signature = std::string(86, 'A') + "==";
    // The signature has the length of 64 bytes in base64: 86 characters and two of padding make 22
    // groups of four, of which the last holds a single byte.
    const std::string good =
        "GAME_FILE;1;null;game.zip;https://x/game.zip\r\n"
        "SHA256;GAME_FILE;" +
        digest +
        ";12\r\n"
        "SIGNATURE;1;2001-01-01T00:00:00Z;" +
        signature + "\r\n";
    ASSERT_TRUE(manager->AcceptRemoteManifest(good));
    // The count is asserted before the lookups below, because operator[] would insert an empty
    // digest for a missing key and hide that it was missing.
    ASSERT_EQ(manager->m_remoteDigests.count("GAME_FILE"), 1u);
    EXPECT_EQ(HexOf(manager->m_remoteDigests["GAME_FILE"].sha256), digest);
    EXPECT_EQ(manager->m_remoteDigests["GAME_FILE"].size, 12u);

    // One line has a size that is not a number, the other a digest of three digits instead of 64.
    // The second is spelled out as std::string because the braced list needs one element type.
    for (const std::string& bad : {"SHA256;GAME_FILE;" + digest + ";twelve\r\n",
                                   std::string("SHA256;GAME_FILE;abc;12\r\n")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(manager->AcceptRemoteManifest(bad));
        EXPECT_EQ(StatusAfterPosts(), L"版本文件校验失败,\r\n请从官方下载最新客户端");
    }
}

TEST_F(PipelineTest, EachManifestReplacesTheEntriesAndDigestsOfTheOneBefore) {
    const std::string digest(64, 'a');
    // The first manifest fills each collection that the second must empty: two entries, a digest
    // and an unpacked size.
    const test::ModuleFile first(
        test::RawScramble("GAME_FILE;1;null;game.zip;https://x/game.zip\r\n"
                          "OTHER;1;null;other.zip;https://x/other.zip\r\n"
                          "SHA256;GAME_FILE;" +
                              digest +
                              ";12\r\n"
                              "UNPACKED;GAME_FILE;40\r\n",
                          ManifestKey()));
    // Names the next place of the manifest and leaves the game package out.
    const test::ModuleFile second(test::RawScramble(
        "VERSION_FILE;2;config.txt;next.txt;https://x/next.txt\r\n", ManifestKey()));
    // The file to read is passed as the temporary name of the local VERSION_FILE entry, which is
    // where LoadRemoteManifest finds it. The entry is stored anew for each load so that it names
    // the file meant for that step.
    const auto load = [&](const std::string& name) {
        CUpdateManager::StoreEntryCopy({"VERSION_FILE", "1", "config.txt", name, "https://x/y"},
                                       manager->m_localEntries);
        return manager->LoadRemoteManifest();
    };

    ASSERT_TRUE(load(first.name()));
    EXPECT_NE(CUpdateManager::FindEntry("GAME_FILE", manager->m_remoteEntries), nullptr);
    EXPECT_EQ(manager->m_remoteDigests.count("GAME_FILE"), 1u);
    EXPECT_EQ(manager->m_remoteUnpackedSizes["GAME_FILE"], 40u);

    ASSERT_TRUE(load(second.name()));
    EXPECT_EQ(CUpdateManager::FindEntry("GAME_FILE", manager->m_remoteEntries), nullptr);
    EXPECT_EQ(CUpdateManager::FindEntry("OTHER", manager->m_remoteEntries), nullptr);
    EXPECT_NE(CUpdateManager::FindEntry("VERSION_FILE", manager->m_remoteEntries), nullptr);
    // Emptiness is checked rather than a lookup by key, since operator[] would itself add an
    // element.
    EXPECT_TRUE(manager->m_remoteDigests.empty());
    EXPECT_TRUE(manager->m_remoteUnpackedSizes.empty());

    // A manifest that cannot be read leaves no entry to adopt: the check stops.
    testing::internal::CaptureStdout();
    // The result is true even though the file does not exist, so it does not tell a missing
    // manifest from a loaded one. The emptied entries do: the VERSION_FILE entry of the second
    // manifest is gone too.
    ASSERT_TRUE(load("no-such-manifest.txt"));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(manager->m_remoteEntries.empty());
    EXPECT_FALSE(manager->ReplaceFromRemote("VERSION_FILE"));
}

TEST_F(PipelineTest, AnItemIsTriedAtEachPlaceOfItsManifestAndTheBuildInTurn) {
    const std::string digest(64, 'a');
    ASSERT_TRUE(
        manager->AcceptRemoteManifest("GAME_FILE;1;null;game.zip;https://h/pc/game.zip\r\n"
                                      "LAUNCHUP_FILE;1;null;p.dat;https://h/pc/p.dat\r\n"
                                      "MIRROR;https://h/pc/;https://m1/copy/\r\n"
                                      "MIRROR;https://h/pc/;http://m2/\r\n"
                                      "SHA256;GAME_FILE;" +
                                      digest + ";12\r\n"));
    const std::vector<std::string> game = {"https://h/pc/game.zip", "https://m1/copy/game.zip",
                                           "http://m2/game.zip"};
    EXPECT_EQ(manager->PlacesFor("GAME_FILE", "https://h/pc/game.zip"), game);
    // Nothing would check what a mirror serves of a file without a digest.
    EXPECT_EQ(manager->PlacesFor("LAUNCHUP_FILE", "https://h/pc/p.dat"),
              std::vector<std::string>{"https://h/pc/p.dat"});
    // The manifest comes from the build's hosts, never from a mirror.
    EXPECT_EQ(manager->PlacesFor("VERSION_FILE", std::string(ManifestUrl())), ManifestUrls());
    // This address lies below the mirrored prefix, yet it gets neither the mirrors nor the build's
    // list, which belongs to the build's own manifest address.
    EXPECT_EQ(manager->PlacesFor("VERSION_FILE", "https://h/pc/config.txt"),
              std::vector<std::string>{"https://h/pc/config.txt"});

    // Each failure moves on to the next place, until there is none. Without
    // a window nothing is fetched.
    manager->m_hNotifyWnd = 0;
    // The request is accepted without a window and becomes the current item, which the steps below
    // move along its places.
    ASSERT_TRUE(manager->RequestDownload(game[0], "game.zip", "GAME_FILE"));
    // The request starts at place 0, so three places allow two moves, and the third call to
    // TryNextPlace returns false. The error output is captured anew in each round, so the address
    // found belongs to that move.
    for (std::size_t place = 1; place < game.size(); ++place) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(manager->TryNextPlace());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("trying " + game[place]),
                  std::string::npos);
        EXPECT_EQ(manager->m_currentItem->places[manager->m_currentItem->place], game[place]);
    }
    EXPECT_FALSE(manager->TryNextPlace());

    // The mirrors belong to their manifest: the next one brings its own.
    ASSERT_TRUE(manager->AcceptRemoteManifest("SHA256;GAME_FILE;" + digest + ";12\r\n"));
    // This manifest still has a digest for GAME_FILE, so the missing digest cannot be the reason
    // that a single place is left; the mirrors are gone.
    EXPECT_EQ(manager->PlacesFor("GAME_FILE", game[0]), std::vector<std::string>{game[0]});
}

TEST_F(PipelineTest, AManifestThatNamesWhereItWasJustFetchedIsNotFetchedAgain) {
    const std::string url = "https://h/pc/config.txt";
    // The first two cases name the address and file just requested, so the check passes on to
    // LAUNCH_FILE. The second shows that a space before the address and a carriage return after it
    // do not make it another place.
    const struct {
        const char* url;
        const char* tempFile;
        const char* askedNext;
    } cases[] = {
        {"https://h/pc/config.txt", "config_tmp.txt", "LAUNCH_FILE"},
        {" https://h/pc/config.txt\r", "config_tmp.txt", "LAUNCH_FILE"},
        // Another place or another file: the manifest is fetched there.
        {"https://h/pc/next.txt", "config_tmp.txt", "VERSION_FILE"},
        {"https://h/pc/config.txt", "next_tmp.txt", "VERSION_FILE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.tempFile);
        manager->ResetToDefaults();
        manager->m_hNotifyWnd = 0;
        CUpdateManager::StoreEntryCopy({"VERSION_FILE", "1", "config.txt", "config_tmp.txt", url},
                                       manager->m_localEntries);
        // This makes the manifest's address and temporary file the current item, the fetch that
        // the new entry is compared with.
        ASSERT_TRUE(manager->RequestDownload(url, "config_tmp.txt", "VERSION_FILE"));
        manager->m_remoteEntries.clear();
        manager->ParseConfigText(std::string("VERSION_FILE;2;config.txt;") + c.tempFile + ";" +
                                     c.url +
                                     "\r\nLAUNCH_FILE;2;null;launcher.zip;https://h/pc/"
                                     "launcher.zip\r\n",
                                 manager->m_remoteEntries);
        // The remote entry has version 2 and the local one version 1, so the versions alone would
        // call for a fetch. The second argument is the key that the check goes on to.
        manager->CheckKey("VERSION_FILE", "LAUNCH_FILE");
        ASSERT_TRUE(manager->m_currentItem);
        EXPECT_EQ(manager->m_currentItem->key, c.askedNext);
    }
}
