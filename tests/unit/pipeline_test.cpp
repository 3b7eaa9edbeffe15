// The update pipeline's own checks of what a manifest asks for.
#include <gtest/gtest.h>

#include <string>

#include "platform/encoding.h"
#include "platform/window.h"
#include "update/UpdateManager.h"
#include "window/QuorvinDlg.h"

namespace {

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dlg.Create());
        manager = CUpdateManager::GetInstance();
        manager->m_hNotifyWnd = dlg.GetSafeHwnd();
    }

    // The status line once every text posted so far has been shown.
    std::wstring StatusAfterPosts() {
        platform::PostMessage(dlg.GetSafeHwnd(), platform::kQuitMessage, 0);
        dlg.RunModalLoop();
        return dlg.m_strStatus;
    }

    CQuorvinDlg dlg;
    CUpdateManager* manager = nullptr;
};

}  // namespace

TEST_F(PipelineTest, AnEntryIsAdoptedOnlyWhenItsFilesStayInTheProgramsFolder) {
    const struct {
        const char* key;
        const char* localFile;
        const char* tempFile;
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
        manager->ResetToDefaults();
        CUpdateManager::StoreEntryCopy({c.key, "2", c.localFile, c.tempFile, "https://x/y"},
                                       manager->m_remoteEntries);
        EXPECT_EQ(manager->ReplaceFromRemote(c.key), c.adopted);
        EXPECT_EQ(CUpdateManager::FindEntry(c.key, manager->m_localEntries) != nullptr &&
                      CUpdateManager::FindEntry(c.key, manager->m_localEntries)->version == "2",
                  c.adopted);
        if (!c.adopted) {
            EXPECT_EQ(StatusAfterPosts(), L"文件路径不在游戏目录中, 主键" + platform::Widen(c.key) +
                                              L",\r\n请从官方下载最新客户端");
        }
    }
}
