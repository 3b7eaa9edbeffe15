#pragma once
// Where the decoding of a package's large entries stands, kept in the game
// folder so that an update cut short (the window closed, the program killed,
// the power gone) takes each of them up again at the next start instead of
// fetching it from its beginning. For each entry, a file of what was decoded
// so far and a line that notes the last point its decoding reached
// (DecodePoint), with the SHA-256 of what was decoded before it: a file that
// lost bytes counts as nothing.
//
// Each package has a folder of its own in the launcher's folder, named by its
// manifest key; each entry's files are named by where its local header lies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ZipDecoder.h"

class ResumeStore {
public:
    // The store of the package `key` below the launcher's folder `folder`, of
    // the release whose directory has the SHA-256 `release`: what another
    // release left is never taken up.
    ResumeStore(const std::wstring& folder, const std::string& key, const Sha256Digest& release);

    // Where an earlier decoding of an entry stopped, ready to go on.
    struct Resumed {
        DecodePoint point;
        std::uint64_t dataOffset = 0;       // where the entry's data begins in the package
        Sha256 digest;                      // of the point's decoded bytes
        std::vector<unsigned char> window;  // the last of them, for the decoding
    };
    // What an earlier run left of the entry whose local header is at
    // `offset` and whose data decodes to `size` bytes, once its file was
    // read and found to hold the point's decoded bytes whole. None when
    // nothing usable was left: then nothing of the decoding is left (what
    // was built by chunk stays).
    std::optional<Resumed> Take(std::uint64_t offset, std::uint64_t size) const;

    // Makes the store's folder; false when it cannot be made.
    bool Make() const;
    // The file that the decoding of the entry at `offset` writes.
    std::wstring PartPath(std::uint64_t offset) const;
    // The file that the building of the entry at `offset` by chunk writes.
    // It needs no note: whoever takes it up checks each chunk it holds
    // against the entry's chunk table.
    std::wstring ChunksPath(std::uint64_t offset) const;
    // Notes that the decoding of the entry at `offset`, whose data begins at
    // `dataOffset`, has written everything before `point`, whose bytes have
    // the SHA-256 `decoded`. The note replaces the last in one step.
    bool Note(std::uint64_t offset, std::uint64_t dataOffset, const DecodePoint& point,
              const Sha256Digest& decoded) const;
    // Forgets the entry at `offset`: its files go, and the store's folder
    // once it holds nothing.
    void Forget(std::uint64_t offset) const;
    // Removes everything the store holds, of every release.
    void Clear() const;

private:
    std::wstring PointPath(std::uint64_t offset) const;
    // Forgets what a decoding left of the entry at `offset`, not what was
    // built of it by chunk.
    void ForgetDecoding(std::uint64_t offset) const;
    // Take without the forgetting: its files are closed again when it returns.
    std::optional<Resumed> Read(std::uint64_t offset, std::uint64_t size) const;

    const std::wstring m_strFolder;
    const std::string m_strRelease;  // hex of the directory's SHA-256
};
