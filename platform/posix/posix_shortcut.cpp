/*
 * Builds desktop entry files and finds the folder they are shown in. DesktopEntryText turns the
 * target, folder and actions into text, and WriteShortcut puts that text in place through a
 * temporary file and a rename, so a reader sees the old shortcut or the complete new one.
 * DesktopFolder takes the user's setting from user-dirs.dirs and falls back to Desktop in the home
 * folder.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>

#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "platform/posix/desktop_entry.h"
#include "platform/shortcut.h"

namespace platform {

const wchar_t kShortcutExtension[] = L".desktop";

namespace {

// A value of type string: backslash and control characters escaped.
std::string EscapeString(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One argument of an Exec value, quoted whole so that spaces and the other
// reserved characters belong to it; a percent sign would start a field code.
std::string QuoteExecArgument(std::string_view argument) {
    std::string out = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
        } else if (c == '%') {
            out += '%';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string ConfigHome(const std::string& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, as the base directory rules ask.
    if (config != nullptr && config[0] == '/') {
        return config;
    }
    return home + "/.config";
}

void SkipBlanks(std::string_view& text) {
    // For text of blanks alone the search gives npos; min turns that into the full length, since
    // removing more than the size is undefined.
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
}

// The folder of one user-dirs.dirs line `XDG_DESKTOP_DIR="..."`: "$HOME/..."
// or absolute, with backslash escapes; empty for any other line.
std::string DesktopOfLine(std::string_view line, const std::string& home) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
    SkipBlanks(line);
    if (!line.starts_with(kKey)) {
        return {};
    }
    line.remove_prefix(kKey.size());
    SkipBlanks(line);
    if (!line.starts_with('=')) {
        return {};
    }
    line.remove_prefix(1);
    SkipBlanks(line);
    if (!line.starts_with('"')) {
        return {};
    }
    line.remove_prefix(1);
    std::string path;
    // The character after $HOME must be a slash or the closing quote, so "$HOMEX/a" is refused.
    if (line.starts_with("$HOME/") || line.starts_with("$HOME\"")) {
        // Drops just "$HOME" and keeps the slash: with home "/home/u", "$HOME/Desk" becomes
        // "/home/u" plus "/Desk".
        line.remove_prefix(5);
        path = home;
    } else if (!line.starts_with('/')) {
        return {};
    }
    for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
        // The escaped character is taken as it is, so \" does not end the value.
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
        }
        path += line[i];
    }
    // "$HOME/" thus yields the home folder without its slash, while "/" alone stays whole.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The last valid XDG_DESKTOP_DIR of user-dirs.dirs, or empty.
std::string ConfiguredDesktop(const std::string& home) {
    std::ifstream dirs(ConfigHome(home) + "/user-dirs.dirs");
    std::string found;
    std::string line;
    // A missing file yields no lines, and so an empty result.
    while (std::getline(dirs, line)) {
        if (std::string folder = DesktopOfLine(line, home); !folder.empty()) {
            found = std::move(folder);
        }
    }
    return found;
}

}  // namespace

std::string DesktopEntryText(const std::wstring& target, const std::wstring& working_folder,
                             const std::vector<ShortcutAction>& actions) {
    // Quoted first as an argument, then escaped as a string, because a reader undoes the two in
    // the opposite order. a$b becomes "a\$b" and is written as "a\\$b"; one backslash in the
    // target ends up as four.
    const std::string exec = QuoteExecArgument(ToUtf8(target));
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=PellixTarnwick\n"
        "Exec=" +
        EscapeString(exec) +
        "\n"
        "Path=" +
        EscapeString(ToUtf8(working_folder)) + "\n";
    if (actions.empty()) {
        return text;
    }
    // Each name listed here must match a group written below: actions A and B give "Actions=A;B;"
    // and the groups "Desktop Action A" and "Desktop Action B".
    text += "Actions=";
    for (const ShortcutAction& action : actions) {
        text += ToUtf8(action.name) + ";";
    }
    text += "\n";
    for (const ShortcutAction& action : actions) {
        text += "\n[Desktop Action " + ToUtf8(action.name) + "]\nName=" + ToUtf8(action.name) +
                "\nExec=" + EscapeString(exec + " " + QuoteExecArgument(ToUtf8(action.argument))) +
                "\n";
    }
    return text;
}

std::wstring DesktopFolder() {
    const char* home = std::getenv("HOME");
    // Without HOME the result is empty, even if the desktop is configured with an absolute path.
    if (home == nullptr || home[0] == '\0') {
        return {};
    }
    const std::string configured = ConfiguredDesktop(home);
    return Widen(configured.empty() ? std::string(home) + "/Desktop" : configured);
}

bool WriteShortcut(const std::wstring& path, const std::wstring& target,
                   const std::wstring& working_folder, const std::vector<ShortcutAction>& actions) {
    const std::string text = DesktopEntryText(target, working_folder, actions);
    std::wstring temporary;
    auto file = CreateTemporaryFileBeside(path, &temporary, 0755);
    if (!file) {
        return false;
    }
    // Synced before the rename, so that after a crash the final name does not stand for content
    // that never reached the disk.
    bool ok = file->Write(text.data(), text.size()) && file->Sync();
    // Close comes first in the expression so that it runs even when writing failed; its own
    // failure counts too.
    ok = file->Close() && ok;
    if (ok && RenameReplacing(temporary, path)) {
        return true;
    }
    // Whatever stood at `path` is still untouched here; only the temporary file has to go.
    DeleteFile(temporary);
    return false;
}

}  // namespace platform
