#pragma once
// What may change the game folder, and when: the rule of every update, in one
// place.
//
// A package comes from the network and unpacks while it arrives, before its
// digest can be known. Until the whole of it has matched the digest that the
// accepted manifest gives for it, everything its unpacking writes lies in a
// staging folder of its own (StagingFolder), which a refused package leaves
// without a trace, and no more than the manifest and the drive allow
// (StagingAllowance). Then each step asks for what only the step before it
// makes:
//
//   DownloadVerifier::Verify  makes a VerifiedDownload: the body arrived whole
//                             and matched the size and SHA-256 of its
//                             manifest's SHA256 line (with a key built in,
//                             every download has one; without a key, a
//                             download that has none is only kept);
//   MakeEntryFolders          given one, makes the folders of an entry whose
//                             name stays in the game folder and can be held
//                             on every system;
//   ConfirmEntry              given one, makes a ConfirmedEntry: a file staged
//                             from exactly the data that the verified
//                             package's directory describes for the entry
//                             (the same local header, method, sizes and CRC;
//                             its size checked as it was decoded, and its
//                             SHA-256 where the directory of a package that
//                             matched its digest gives one, else its CRC);
//   CommitEntry               given one, puts the file in the entry's place.
//
// A patch update fetches only some entries of a package, by range, and never
// has the whole package to check. Its proof is the package's directory:
//
//   VerifyDirectory           makes a VerifiedDirectory: the directory's bytes
//                             matched the size and SHA-256 of the manifest's
//                             DIRECTORY line, so the SHA-256 of each entry's
//                             data that it carries is the publisher's;
//   MakeEntryFolders          as above, given one;
//   ConfirmEntry              given one, makes a ConfirmedEntry of a file
//                             whose decoded data hashed to exactly the SHA-256
//                             and size that the directory gives for the entry;
//   CommitEntry               as above.
//
// These are all that change the game folder's tree while a package unpacks.
// Besides them only the downloads write there, each into a temporary file
// beside its destination that takes its place once its check has passed.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "archive/ZipEntry.h"
#include "archive/ZipReader.h"
#include "base/Digest.h"
#include "base/Error.h"
#include "install/Staging.h"
#include "platform/filesystem.h"

// What a download must be for its file to be kept.
struct DownloadCheck {
    std::uint64_t maxSize = std::numeric_limits<std::uint64_t>::max();
    // The size and SHA-256 that the whole body must have, when known.
    std::optional<FileDigest> digest;
};

// What the entries of a package are confirmed against.
class PackageProof {
protected:
    PackageProof() = default;
};

// A download that was kept: it arrived whole and matched its check.
class VerifiedDownload : public PackageProof {
public:
    // Where it is stored.
    const std::wstring& Path() const { return m_strPath; }
    // Whether it matched the SHA-256 of its manifest's SHA256 line: then the
    // digests in a package's directory are the publisher's too.
    bool MatchedDigest() const { return m_bDigest; }

private:
    friend class DownloadVerifier;
    VerifiedDownload(std::wstring path, bool digest)
        : m_strPath(std::move(path)), m_bDigest(digest) {}
    std::wstring m_strPath;
    bool m_bDigest = false;
};

// Checks a download's body against its DownloadCheck as the bytes arrive: a
// package of gigabytes is not read a second time.
class DownloadVerifier {
public:
    explicit DownloadVerifier(const DownloadCheck& check) : m_check(check) {}

    // Whether a body announced as `length` bytes may be begun.
    bool Admits(std::uint64_t length) const;
    // The next bytes of the body; false once there are more than allowed.
    bool Take(const char* data, std::size_t size);
    // The body has ended whole: a VerifiedDownload for the file it is stored
    // in at `path`, when it matched.
    std::optional<VerifiedDownload> Verify(std::wstring path);

private:
    const DownloadCheck m_check;
    std::uint64_t m_nReceived = 0;
    Sha256 m_digest;
};

// The directory of a package that is not downloaded whole, once its bytes
// matched the DIRECTORY line of the package's manifest.
class VerifiedDirectory : public PackageProof {
public:
    const ZipDirectory& Directory() const { return m_directory; }

private:
    friend std::optional<VerifiedDirectory> VerifyDirectory(ByteSource&, std::uint64_t,
                                                            const FileDigest&, Error*);
    explicit VerifiedDirectory(ZipDirectory directory) : m_directory(std::move(directory)) {}
    ZipDirectory m_directory;
};

// Reads the directory of the archive of `fileSize` bytes that `source` holds
// and checks its bytes against `expected`, the DIRECTORY line of its
// manifest. None, with the reason in *error, when it cannot be read or does
// not match.
std::optional<VerifiedDirectory> VerifyDirectory(ByteSource& source, std::uint64_t fileSize,
                                                 const FileDigest& expected, Error* error);

// A staged file that may take the place of an entry of a verified package.
class ConfirmedEntry {
public:
    ConfirmedEntry(ConfirmedEntry&&) = default;
    ConfirmedEntry& operator=(ConfirmedEntry&&) = default;
    // Removes the staged file when it was not committed.
    ~ConfirmedEntry();

    // The SHA-256 that the staged data was found to have, when the proof
    // gives the entry one: the only digest a record of the file may hold.
    const std::optional<Sha256Digest>& Digest() const { return m_sha256; }

private:
    friend std::optional<ConfirmedEntry> ConfirmEntry(const VerifiedDownload&, const ZipEntryInfo&,
                                                      const std::wstring&, StagedFile);
    friend std::optional<ConfirmedEntry> ConfirmEntry(const VerifiedDirectory&, std::size_t,
                                                      const ZipEntryInfo&, const std::wstring&,
                                                      StagedFile);
    static ConfirmedEntry Of(const ZipEntryInfo& entry, const std::wstring& place,
                             StagedFile staged, std::optional<Sha256Digest> sha256);
    friend bool CommitEntry(ConfirmedEntry);
    ConfirmedEntry() = default;

    std::wstring m_strStaged;
    std::wstring m_strPlace;
    platform::FileTimes m_times;
    unsigned m_nPermissions = 0;
    std::uint32_t m_nAttributes = 0;
    std::optional<Sha256Digest> m_sha256;
};

// Makes the folders of the entry `name` (after CleanEntryName) of `package`
// below `base`, which ends with a separator; *path is then where its file
// goes, or empty when the entry names folders only. False, with the reason in
// *error, when the name cannot be held on every system or leads through
// something that is no folder. `made`, when given, holds the folders of the
// last entry that one caller placed below `base`: the entries of one folder,
// which mostly come one after the other, look at its levels once.
bool MakeEntryFolders(const PackageProof& package, const std::wstring& base,
                      const std::wstring& name, bool folder, std::wstring* path,
                      std::optional<std::wstring>* made, Error* error);

// The staged file for the entry of `package` that its directory describes as
// `entry`, whose file goes to `place` (from MakeEntryFolders); none when it
// was decoded from other data. Where the package matched its digest and the
// directory gives the entry a SHA-256, the staged data must have hashed to
// it; elsewhere it must have matched the CRC. The staged file is removed
// when it is not confirmed.
std::optional<ConfirmedEntry> ConfirmEntry(const VerifiedDownload& package,
                                           const ZipEntryInfo& entry, const std::wstring& place,
                                           StagedFile staged);

// The staged file for the `index`th entry of the verified `directory`,
// described as `entry`, whose file goes to `place`: one whose data hashed to
// the SHA-256 that the directory gives for the entry, and has its size; none
// otherwise. The staged file is removed then.
std::optional<ConfirmedEntry> ConfirmEntry(const VerifiedDirectory& directory, std::size_t index,
                                           const ZipEntryInfo& entry, const std::wstring& place,
                                           StagedFile staged);

// Where the file of the entry `name` (after CleanEntryName) goes below
// `base`, which ends with a separator: empty when the entry names folders
// only. None, with the reason in *error, when the name cannot be held on
// every system. Nothing is made.
std::optional<std::wstring> EntryPath(const std::wstring& base, const std::wstring& name,
                                      bool folder, Error* error);

// Gives the confirmed file the entry's times, permissions and attributes and
// puts it in the entry's place, replacing what stood there. False when that
// fails: what stood there stays, and the staged file goes.
bool CommitEntry(ConfirmedEntry entry);
