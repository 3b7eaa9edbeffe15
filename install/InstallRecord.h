#pragma once
// What the launcher installed: for each file of its packages, the size,
// modification time and SHA-256 that the file had when the launcher put it in
// place. Whether an installed file still holds an entry's content then costs
// one look at its size and time; a file whose size or time differs from its
// record must be read.
//
// The record is a text file: a first line "quorvin-record 2", then one line
// per file, "HEX SIZE TIME KEY NAME" (the SHA-256 in lowercase hex, or "-"
// when no digest confirmed the package; the size; the modification time in
// 100-nanosecond units since 1601; the manifest key of the package the file
// came from; and the entry's name with "/" between folders). A record without
// the first line has lines without the key, as the first launchers wrote it.
// It is only ever replaced whole, so that a launcher that is killed leaves
// either the old record or the new one; whoever saves it must first have made
// the files it describes durable, so that it never stands for a file that a
// power cut took back.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Digest.h"
#include "platform/filesystem.h"

// The launcher's own folder in the game folder: the record of what it
// installed, and where the decoding of large entries of an update that was
// cut short stands (install/ResumeStore.h).
inline constexpr wchar_t kStateFolderName[] = L".quorvin";
inline constexpr wchar_t kInstallRecordName[] = L"installed.txt";

// The name in the record of the file of the entry `entryName` (after
// CleanEntryName): UTF-8, with "/" between folders.
std::string RecordName(const std::wstring& entryName);

class InstallRecord {
public:
    // What the record has for one file.
    struct File {
        std::string key;  // of its package; empty in a record of the first launchers
        platform::FileStamp stamp;
        std::optional<Sha256Digest> sha256;  // none when no digest confirmed the package
    };
    // A file that was put into place, as the record is told of it.
    struct Installed {
        std::string name;
        platform::FileStamp stamp;
        std::optional<Sha256Digest> sha256;
    };
    // Replaces what the record of the game folder `folder` (in its launcher's
    // folder) has for the package `key` with `files`: the package was
    // installed whole. False when it cannot be saved. Whoever calls it has
    // made the files durable.
    static bool Replace(const std::wstring& folder, const std::string& key,
                        const std::vector<Installed>& files);

    // The record at `path`; empty when there is none. Lines that do not read
    // are left out, so that their files are read again.
    static InstallRecord Load(const std::wstring& path);
    // Replaces the record at `path` with this one; false when that failed
    // (the old one then stays).
    bool Save(const std::wstring& path) const;

    // The SHA-256 of the installed file `name` when its stamp is the one
    // recorded; none when the file has to be read to know.
    std::optional<Sha256Digest> Known(const std::string& name,
                                      const platform::FileStamp& stamp) const;
    // The record of each file of the package `key`, by name.
    std::vector<std::pair<std::string, File>> FilesOf(const std::string& key) const;
    void Set(const std::string& name, const File& file);
    // Makes the file `name`, when the record has it, one of the package
    // `key`; whether that changed it.
    bool Claim(const std::string& name, const std::string& key);
    // Forgets the files of the package `key` that `names` does not hold: the
    // package has them no more. Whether any went.
    bool Retain(const std::string& key, const std::set<std::string>& names);

private:
    std::map<std::string, File> m_files;
};
