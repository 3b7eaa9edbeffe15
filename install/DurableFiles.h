#pragma once
// The files that an update put into place, made durable together before
// anything vouches for them: the record of what is installed, and the local
// manifest that names their version. Each file is synced in its place, then
// each folder from its own up to the game folder, so that the names that
// lead to it outlive a power cut too, those of new folders included. Only
// what the update wrote is waited for, never what other programs left
// unwritten on the same drive; an update that wrote nothing syncs nothing.
//
// The syncs come after the renames, not one before each: the file system
// then writes all the renames at once, where a sync before each rename has
// it write each file's changes on their own (several times slower for
// thousands of files), and the files' data, on its way to the disk since it
// was decoded (File::StartWriteBack), leaves each sync little to wait for.
#include <string>
#include <vector>

#include "base/Error.h"

class DurableFiles {
public:
    // The files added lie below the game folder `folder`, the last folder
    // synced.
    explicit DurableFiles(std::wstring folder);

    // The file at `path` was put into place. Not for several threads at once.
    void Add(std::wstring path);
    bool Empty() const { return m_files.empty(); }
    // What was added so far, which this one then no longer holds.
    DurableFiles Take();

    // Syncs every file added, then every folder that leads to one below the
    // game folder and the game folder itself, each once, on several threads
    // where there are many. False, with the reason in *error, when one could
    // not be synced: it may then be lost with the next power cut.
    bool MakeDurable(Error* error = nullptr) const;

private:
    std::wstring m_strFolder;
    std::vector<std::wstring> m_files;
};
