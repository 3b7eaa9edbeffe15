// The desktop shortcut: where it goes, what it says, and what it replaces.
#include "setup/DesktopShortcut.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/FileUtils.h"
#include "platform/encoding.h"
#include "platform/posix/desktop_entry.h"
#include "platform/shortcut.h"
#include "test_support.h"

namespace fs = std::filesystem;

TEST(DesktopEntry, QuotesTheTargetAndEscapesWhatTheFormatReserves) {
    // Exec is a command line, so the target is quoted on account of its space. Path is a plain
    // string value and stays without quotes.
    EXPECT_EQ(platform::DesktopEntryText(L"/h/Program Files/PellixTarnwick/Quorvin.exe",
                                         L"/h/Program Files/PellixTarnwick"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=PellixTarnwick\n"
              "Exec=\"/h/Program Files/PellixTarnwick/Quorvin.exe\"\n"
              "Path=/h/Program Files/PellixTarnwick\n");

    // A quote in the folder becomes \" inside the quotes and then \\" as a string value. A
    // backslash goes from one to two to four in Exec, but only to two in Path, which skips the
    // quoting step.
    const struct {
        std::wstring folder;
        std::string exec;
        std::string path;
    } cases[] = {
        // Inside the quotes ", `, $ and \ take a backslash, and % doubles; then
        // every backslash is doubled once more as in any string value.
        {L"/g/a\"b", R"("/g/a\\"b/Quorvin.exe")", R"(/g/a"b)"},
        {L"/g/`id`", R"("/g/\\`id\\`/Quorvin.exe")", R"(/g/`id`)"},
        {L"/g/$HOME", R"("/g/\\$HOME/Quorvin.exe")", R"(/g/$HOME)"},
        {L"/g/a\\b", R"("/g/a\\\\b/Quorvin.exe")", R"(/g/a\\b)"},
        {L"/g/100%", R"("/g/100%%/Quorvin.exe")", R"(/g/100%)"},
        // A line break must not start a key of its own.
        {L"/g/a\nExec=x\tb", R"("/g/a\nExec=x\tb/Quorvin.exe")", R"(/g/a\nExec=x\tb)"},
        {L"/g/程序 x", "\"/g/\xe7\xa8\x8b\xe5\xba\x8f x/Quorvin.exe\"",
         "/g/\xe7\xa8\x8b\xe5\xba\x8f x"},
    };
    for (const auto& c : cases) {
        const std::string text = platform::DesktopEntryText(c.folder + L"/Quorvin.exe", c.folder);
        // The line breaks on both sides make the whole line match, so nothing may follow the value
        // and a raw line break inside it would fail.
        EXPECT_NE(text.find("\nExec=" + c.exec + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nPath=" + c.path + "\n"), std::string::npos) << text;
    }
}

TEST(DesktopEntry, AnActionStartsTheTargetWithItsArgument) {
    // The action gets a group of its own, and its argument is quoted apart from the target. The
    // main Exec has no argument. Name stays the same although the folder is called "P T", so it is
    // not taken from the folder.
    EXPECT_EQ(
        platform::DesktopEntryText(L"/h/P T/Quorvin.exe", L"/h/P T", {{L"Repair", L"--repair"}}),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=PellixTarnwick\n"
        "Exec=\"/h/P T/Quorvin.exe\"\n"
        "Path=/h/P T\n"
        "Actions=Repair;\n"
        "\n"
        "[Desktop Action Repair]\n"
        "Name=Repair\n"
        "Exec=\"/h/P T/Quorvin.exe\" \"--repair\"\n");
}

TEST(DesktopFolder, ComesFromUserDirsOrElseIsDesktopInHome) {
    test::TempDir home;
    const test::ScopedEnv home_env("HOME", home.path().string());
    // Both variables point into the temporary folder, so the settings of whoever runs the test
    // play no part.
    const test::ScopedEnv config_env("XDG_CONFIG_HOME", (home / "config").string());
    fs::create_directory(home / "config");
    const std::string h = home.path().string();
    // A commented line is passed over, the last of several settings wins, and a trailing slash is
    // dropped, so "$HOME/" is the home folder itself.
    const struct {
        const char* dirs;  // nothing: no user-dirs.dirs
        std::string expected;
    } cases[] = {
        {nullptr, h + "/Desktop"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", h + "/Desktop"},
        {"# XDG_DESKTOP_DIR=\"$HOME/Commented\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         h + "/Schreibtisch"},
        {"  XDG_DESKTOP_DIR = \"/srv/desk/\"\n", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME/\"\n", h},
        {"XDG_DESKTOP_DIR=\"$HOME/My\\\"Desk\"\n", h + "/My\"Desk"},
        // Neither "$HOME/..." nor absolute: not a folder the format allows.
        {"XDG_DESKTOP_DIR=\"Desktop\"\n", h + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/One\"\nXDG_DESKTOP_DIR=\"$HOME/Two\"\n", h + "/Two"},
    };
    for (const auto& c : cases) {
        // Clears the file of the row before, so that a row without one really has none. Removing a
        // file that is not there is no error.
        fs::remove(home / "config" / "user-dirs.dirs");
        if (c.dirs != nullptr) {
            test::WriteFile(home / "config" / "user-dirs.dirs", c.dirs);
        }
        EXPECT_EQ(platform::DesktopFolder(), platform::Widen(c.expected))
            << (c.dirs ? c.dirs : "no user-dirs.dirs");
    }
    // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
    const test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directory(home / ".config");
    test::WriteFile(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/D\"\n");
    EXPECT_EQ(platform::DesktopFolder(), platform::Widen(h + "/D"));

    const test::ScopedEnv no_home("HOME", std::nullopt);
    // With no HOME there is nothing to build a path from, and the empty string says that there is
    // no desktop folder.
    EXPECT_EQ(platform::DesktopFolder(), L"");
}

// Points HOME at an empty temporary folder and unsets XDG_CONFIG_HOME, so the desktop is "Desktop"
// in that folder. Members are initialised in the order declared, so `home` has to come before
// those that use its path. The folder itself is not created: each test that wants one makes it.
class DesktopShortcutTest : public ::testing::Test {
protected:
    test::TempDir home;
    const test::ScopedEnv home_env{"HOME", home.path().string()};
    const test::ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
    const fs::path entry = home / "Desktop" / "PellixTarnwick.desktop";
};

TEST_F(DesktopShortcutTest, ReplacesAnyOlderEntryWithOneForQuorvinInTheProgramsFolder) {
    fs::create_directory(home / "Desktop");
    test::WriteFile(entry, "[Desktop Entry]\nExec=/elsewhere/Other.exe\n");
    // Narrower than the 0755 expected below, so the new entry cannot simply have kept the old
    // one's permissions.
    fs::permissions(entry, fs::perms(0600));

    // The first run replaces a foreign entry, the second one that the call wrote itself. Both must
    // end in the same state.
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(CreateDesktopShortcut(L"Quorvin.exe"));
        EXPECT_EQ(test::ReadFile(entry),
                  platform::DesktopEntryText(MakeModulePath(L"Quorvin.exe"), GetModuleDirectory(),
                                             {{L"Repair", L"--repair"}}));
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0755));
        // The running file is not called Quorvin.exe: the target still is.
        EXPECT_NE(test::ReadFile(entry).find("/Quorvin.exe\"\n"), std::string::npos);
        // A single file in the folder means that no temporary file and no second shortcut were
        // left.
        EXPECT_EQ(std::distance(fs::directory_iterator(home / "Desktop"), fs::directory_iterator()),
                  1);
    }
}

TEST_F(DesktopShortcutTest, ASymbolicLinkIsReplacedNotFollowed) {
    fs::create_directory(home / "Desktop");
    test::WriteFile(home / "precious", "keep");
    fs::create_symlink(home / "precious", entry);
    EXPECT_TRUE(CreateDesktopShortcut(L"Quorvin.exe"));
    EXPECT_FALSE(fs::is_symlink(entry));
    // Writing through the link would have overwritten this file.
    EXPECT_EQ(test::ReadFile(home / "precious"), "keep");
}

TEST_F(DesktopShortcutTest, AMissingDesktopIsNotCreated) {
    // A missing desktop counts as success, with nothing to do. The home folder stays empty.
    EXPECT_TRUE(CreateDesktopShortcut(L"Quorvin.exe"));
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 0);
}

TEST_F(DesktopShortcutTest, AFolderInTheEntrysPlaceStaysAndNothingIsLeftBeside) {
    // Makes "Desktop" and, inside it, a folder with the entry's own name, which a file cannot
    // replace.
    fs::create_directories(entry);
    // The call still reports success, although no shortcut could be put there.
    EXPECT_TRUE(CreateDesktopShortcut(L"Quorvin.exe"));
    EXPECT_TRUE(fs::is_directory(entry));
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "Desktop"), fs::directory_iterator()), 1);
}
