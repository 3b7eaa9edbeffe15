/*
 * Turns a downloaded body or a package's directory into a proof, and lets a staged file into the
 * game folder only on the strength of one. The staged file always has one owner: ConfirmEntry
 * takes over its path and either deletes the file or passes it on in a ConfirmedEntry, whose
 * destructor deletes it unless CommitEntry has renamed it into place. Folders are made separately
 * and earlier, by MakeEntryFolders, which also yields the place that ConfirmEntry needs.
 */
#include "install/Verification.h"

#include <string_view>
#include <utility>

#include "archive/PortableName.h"
#include "platform/encoding.h"

namespace {

// Creates the base folder when missing, then each missing folder of
// `folders` (in the system's form) below it, outermost first. Every level
// below the base must be a folder of its own: a symbolic link there could
// lead out of the base.
bool MakeFolders(const std::wstring& base, const std::wstring& folders) {
    if (!platform::IsDirectory(base) && !platform::CreateDirectory(base)) {
        return false;
    }
    const std::wstring path = base + folders;
    // `base` must end with a separator. For the base "C:\g\" and the folders "a\b\", the levels
    // are "C:\g\a" and "C:\g\a\b"; the end of the path follows a separator and is passed over, as
    // is the second of two separators in a row. With no folders, only the base is made.
    for (std::size_t end = base.size(); end <= path.size(); ++end) {
        const bool levelEnds = end == path.size() || path[end] == platform::kPathSeparator;
        if (!levelEnds || path[end - 1] == platform::kPathSeparator) {
            continue;
        }
        const std::wstring level = path.substr(0, end);
        // Another thread may have made the level meanwhile.
        if (!platform::IsDirectoryNoFollow(level) && !platform::CreateDirectory(level) &&
            !platform::IsDirectoryNoFollow(level)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool DownloadVerifier::Admits(std::uint64_t length) const {
    // A known size must be met exactly here, while Take can refuse only what is too much, since a
    // body that is still arriving is short until its end. Verify settles that with an exact
    // comparison.
    return length <= m_check.maxSize && (!m_check.digest || length == m_check.digest->size);
}

bool DownloadVerifier::Take(const char* data, std::size_t size) {
    // The bytes are counted before the limits are tested, so a refused body stays over its limit.
    // Without a digest Verify looks at no count: a caller must give the body up once this returns
    // false.
    m_nReceived += size;
    if (m_nReceived > m_check.maxSize || (m_check.digest && m_nReceived > m_check.digest->size)) {
        return false;
    }
    if (m_check.digest) {
        m_digest.Update(std::string_view(data, size));
    }
    return true;
}

std::optional<VerifiedDownload> DownloadVerifier::Verify(std::wstring path) {
    const std::optional<FileDigest>& digest = m_check.digest;
    if (digest && (m_nReceived != digest->size || m_digest.Finish() != digest->sha256)) {
        return std::nullopt;
    }
    // A download without a digest still becomes a proof, but MatchedDigest() is false for it, and
    // ConfirmEntry then falls back to the CRC.
    return VerifiedDownload(std::move(path), digest.has_value());
}

std::optional<VerifiedDirectory> VerifyDirectory(ByteSource& source, std::uint64_t fileSize,
                                                 const FileDigest& expected, Error* error) {
    std::optional<ZipDirectory> directory =
        ReadZipDirectory(source, fileSize, error, DirectoryTail(expected.size));
    if (!directory) {
        return std::nullopt;
    }
    // The size is compared before the buffer is made, so the allocation below has the size that
    // the manifest gives, not one that the archive claims.
    if (directory->size != expected.size) {
        Fail(error, Error::Kind::Mismatch,
             "the directory has " + std::to_string(directory->size) +
                 " bytes, not the manifest's " + std::to_string(expected.size));
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(directory->size));
    // A read may bring fewer bytes than asked for, so each pass goes on where the last one ended.
    // A read of zero bytes counts as a failure; otherwise the loop would never end.
    for (std::size_t done = 0; done < bytes.size();) {
        const std::int64_t n =
            source.ReadAt(bytes.data() + done, bytes.size() - done, directory->start + done);
        if (n <= 0) {
            Fail(error, Error::Kind::Unreadable, "cannot read the directory");
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    Sha256 sha256;
    sha256.Update(bytes);
    if (sha256.Finish() != expected.sha256) {
        Fail(error, Error::Kind::Mismatch, "the directory's SHA-256 differs from the manifest's");
        return std::nullopt;
    }
    return VerifiedDirectory(std::move(*directory));
}

ConfirmedEntry::~ConfirmedEntry() {
    if (!m_strStaged.empty()) {
        platform::DeleteFile(m_strStaged);
    }
}

namespace {

// The name below the base in the system's form, checked as EntryPath says,
// and where its folders end in it.
std::optional<std::pair<std::wstring, std::size_t>> EntryName(const std::wstring& base,
                                                              const std::wstring& name, bool folder,
                                                              Error* error) {
    if (const std::optional<std::string> problem = WindowsNameProblem(name)) {
        Fail(error, Error::Kind::BadName, *problem);
        return std::nullopt;
    }
    // The length is measured on the converted name, because that is the one the files are made
    // under.
    std::wstring relative = platform::UnicodeFileName(platform::ToSystemPath(name));
    // Checked before any folder is made for it.
    if (!platform::FitsPathLimits(base + relative)) {
        Fail(error, Error::Kind::BadName, "the path is longer than the system allows");
        return std::nullopt;
    }
    // The split is where the folders end: "data\maps\a.pak" gives 10, so "data\maps\" is made and
    // "a.pak" is the file, while "a.pak" alone gives 0. For a folder entry the whole name is
    // folders. It must be worked out before `relative` is moved into the pair.
    const auto separator = relative.rfind(platform::kPathSeparator);
    const std::size_t split =
        folder ? relative.size() : (separator == std::wstring::npos ? 0 : separator + 1);
    return std::pair{std::move(relative), split};
}

}  // namespace

std::optional<std::wstring> EntryPath(const std::wstring& base, const std::wstring& name,
                                      bool folder, Error* error) {
    const auto entry = EntryName(base, name, folder, error);
    if (!entry) {
        return std::nullopt;
    }
    const auto& [relative, split] = *entry;
    // A name that ends with a separator names only folders.
    return split < relative.size() ? base + relative : std::wstring();
}

bool MakeEntryFolders(const PackageProof&, const std::wstring& base, const std::wstring& name,
                      bool folder, std::wstring* path, std::optional<std::wstring>* made,
                      Error* error) {
    // Cleared first, so that a failure does not leave the path of an earlier entry with the
    // caller.
    path->clear();
    const auto entry = EntryName(base, name, folder, error);
    if (!entry) {
        return false;
    }
    const auto& [relative, split] = *entry;
    std::wstring folders = relative.substr(0, split);
    // A `made` that holds nothing differs from every string, even the empty one, so the first
    // entry at the top level still gets the base folder made. It is set only after success, and it
    // does not record the base: one `made` must serve one base only.
    if (made == nullptr || folders != *made) {
        if (!MakeFolders(base, folders)) {
            return Fail(error, Error::Kind::Unwritable, "its folders cannot be made");
        }
        if (made != nullptr) {
            *made = std::move(folders);
        }
    }
    if (split < relative.size()) {
        *path = base + relative;
    }
    return true;
}

// Checks nothing itself: both forms of ConfirmEntry call it only after their comparisons. From
// here on the result's destructor answers for the staged file.
ConfirmedEntry ConfirmedEntry::Of(const ZipEntryInfo& entry, const std::wstring& place,
                                  StagedFile staged, std::optional<Sha256Digest> sha256) {
    ConfirmedEntry confirmed;
    confirmed.m_sha256 = sha256;
    confirmed.m_strStaged = std::move(staged.path);
    confirmed.m_strPlace = place;
    confirmed.m_times = {entry.accessTime, entry.modificationTime, entry.creationTime};
    confirmed.m_nPermissions = entry.permissions;
    confirmed.m_nAttributes = entry.attributes;
    return confirmed;
}

namespace {

// Removes a staged file that is not confirmed.
std::nullopt_t Unconfirmed(const StagedFile& staged) {
    if (!staged.path.empty()) {
        platform::DeleteFile(staged.path);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ConfirmedEntry> ConfirmEntry(const VerifiedDownload& package,
                                           const ZipEntryInfo& entry, const std::wstring& place,
                                           StagedFile staged) {
    // A CRC is easily forged: where the publisher's digest of the entry is
    // known, the data must have it.
    const std::optional<Sha256Digest> expected =
        package.MatchedDigest() ? entry.sha256 : std::nullopt;
    // A file staged with DataCheck::Crc has no SHA-256 and so never equals an expected one; one
    // staged with DataCheck::Sha256 has crcChecked false and fails where no digest is expected.
    // DataCheck::Both can pass either way.
    const bool data = expected ? staged.sha256 == expected : staged.crcChecked;
    const bool same = !staged.path.empty() && !place.empty() && data &&
                      staged.localHeaderOffset == entry.localHeaderOffset &&
                      staged.method == entry.method &&
                      staged.compressedSize == entry.compressedSize &&
                      staged.uncompressedSize == entry.uncompressedSize && staged.crc == entry.crc;
    if (!same) {
        return Unconfirmed(staged);
    }
    return ConfirmedEntry::Of(entry, place, std::move(staged), expected);
}

std::optional<ConfirmedEntry> ConfirmEntry(const VerifiedDirectory& directory, std::size_t index,
                                           const ZipEntryInfo& entry, const std::wstring& place,
                                           StagedFile staged) {
    const std::vector<ZipDirectoryEntry>& entries = directory.Directory().entries;
    // An index past the end gives no digest, and `expected` is tested below before entries[index]
    // is read again.
    const std::optional<Sha256Digest> expected =
        index < entries.size() ? EntryDigest(entries[index]) : std::nullopt;
    // `entry` is tied to the index by its local header offset. The staged file's own offset,
    // method and compressed size play no part, since the SHA-256 speaks for the decoded data
    // itself.
    const bool same = !staged.path.empty() && !place.empty() && expected &&
                      staged.sha256 == expected &&
                      staged.uncompressedSize == entries[index].uncompressedSize &&
                      entry.localHeaderOffset == entries[index].localHeaderOffset;
    if (!same) {
        return Unconfirmed(staged);
    }
    return ConfirmedEntry::Of(entry, place, std::move(staged), expected);
}

// Taking the entry by value uses it up: when either step fails, the parameter's destructor deletes
// the staged file. The rename comes last, so a file whose times or attributes could not be set
// never reaches its place.
bool CommitEntry(ConfirmedEntry entry) {
    // The directory's times and attributes count, whatever the file was
    // staged with; they are set in the staging folder, whose files no sweep
    // of stale temporary files takes while this run lives.
    const bool committed =
        platform::CompleteStagedFile(entry.m_strStaged, entry.m_times, entry.m_nPermissions,
                                     entry.m_nAttributes) &&
        platform::RenameReplacing(entry.m_strStaged, entry.m_strPlace);
    if (committed) {
        // The file now stands under its new name; without this the destructor would still try to
        // delete the old path.
        entry.m_strStaged.clear();
    }
    return committed;
}
