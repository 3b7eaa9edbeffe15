/*
 * Decodes the entries of a package into numbered files of a temporary folder and limits how many
 * bytes may go there. StageEntry takes a fresh file from the folder, decodes into it, and returns
 * its path with the header values that the decoding went by, so that a confirmation can compare
 * them later. An entry that fails to decode or to close leaves no file behind.
 */
#include "install/Staging.h"

#include <limits>

#include "base/DriveRoom.h"

StagingFolder::StagingFolder(const std::wstring& folder) {
    if (!platform::CreateTemporaryFolder(folder, &m_strPath)) {
        // An empty path is what Made() reads as failure, and it keeps the destructor from removing
        // anything.
        m_strPath.clear();
    }
}

StagingFolder::~StagingFolder() {
    if (Made()) {
        platform::RemoveFolderWithFiles(m_strPath);
    }
}

std::unique_ptr<platform::File> StagingFolder::NewFile(std::wstring* path) {
    if (!Made()) {
        return nullptr;
    }
    // Short names: a staged file's path is as long as the game folder's, and
    // no longer, whatever the entry's name.
    *path = m_strPath + platform::kPathSeparator + std::to_wstring(m_nNext.fetch_add(1));
    return platform::File::Open(*path, platform::File::Mode::CreateNew, 0600);
}

bool StagingAllowance::Take(std::uint64_t bytes, std::uint64_t pending) {
    // The difference cannot wrap, since m_nTaken grows only after this test. With 100 bytes
    // unpacked and 70 taken, 30 more pass and 31 are refused.
    if (m_unpacked && bytes > *m_unpacked - m_nTaken) {
        return false;
    }
    // The drive is asked each time: the download and the entries still being
    // decoded write to it meanwhile.
    if (pending > std::numeric_limits<std::uint64_t>::max() - bytes ||
        NoRoomFor(m_strFolder, bytes + pending)) {
        return false;
    }
    m_nTaken += bytes;
    return true;
}

std::optional<StagedFile> StageEntry(StagingFolder& staging, const ZipEntryInfo& entry,
                                     StoredData& data, std::vector<char>& buffer,
                                     const std::atomic<bool>& stop, DataCheck check, Error* error) {
    StagedFile staged{{},
                      entry.localHeaderOffset,
                      entry.method,
                      entry.compressedSize,
                      entry.uncompressedSize,
                      entry.crc,
                      std::nullopt,
                      check != DataCheck::Sha256};
    auto file = staging.NewFile(&staged.path);
    if (!file) {
        Fail(error, Error::Kind::Unwritable, "no file can be staged for it");
        return std::nullopt;
    }
    if (buffer.empty()) {
        // The buffer is the caller's, so its size is set for the first entry and kept for those
        // after it.
        buffer.resize(2 * kZipChunkSize);
    }
    std::optional<Sha256> digest;
    DecodeOptions options;
    if (check != DataCheck::Crc) {
        options.digest = &digest.emplace();
    }
    options.checkCrc = staged.crcChecked;
    const bool decoded = DecodeEntry(data, entry, buffer, *file, stop, options, error);
    if (decoded) {
        // The disk starts on it now, while the rest is decoded.
        file->StartWriteBack();
    }
    const bool closed = file->Close();
    if (!closed || !decoded) {
        file.reset();
        platform::DeleteFile(staged.path);
        if (decoded) {
            // Only a failed close is reported here; a failed decode was handed `error` itself, and
            // its reason must not be overwritten.
            Fail(error, Error::Kind::Unwritable, "its staged file cannot be written");
        }
        return std::nullopt;
    }
    if (digest) {
        staged.sha256 = digest->Finish();
    }
    return staged;
}
