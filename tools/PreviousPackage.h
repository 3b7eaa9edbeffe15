#pragma once
// A package of an earlier release, from which a new release copies the
// compressed data of each file that did not change instead of deflating it
// again.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "archive/ChunkTable.h"
#include "archive/ZipReader.h"
#include "platform/filesystem.h"
#include "tools/PackageRecords.h"

namespace pack {

class PreviousPackage {
public:
    // Empty: it holds no entry.
    PreviousPackage() = default;
    // Its records point into its own copy of the directory.
    PreviousPackage(const PreviousPackage&) = delete;
    PreviousPackage& operator=(const PreviousPackage&) = delete;

    // The package at `path`; none with the reason in *error when it cannot be
    // read or its directory is not a sound ZIP directory.
    static std::unique_ptr<PreviousPackage> Open(const std::filesystem::path& path,
                                                 std::string* error);

    // Whether the package holds a file of the entry's name and size: only
    // then may it match.
    bool MayHold(const PackageEntry& entry) const;

    // Whether the package holds `entry` exactly as a new package would: its
    // directory header, with the CRC, size and SHA-256 of `data`, is the one
    // the new package writes (name, time, attributes, method and its level,
    // digest). Then fills in the compressed size and deflate's judgment of
    // the data. Several threads may ask at once, as for Check and Copy.
    bool Matches(const PackageEntry& entry, EntryData* data) const;

    // Whether the entry's stored data inflates to exactly the file's bytes:
    // `data.uncompressed` of them with the SHA-256 `data.sha256`. Only such
    // data is copied: the package is outside input, and a CRC is easily
    // forged.
    bool Check(const PackageEntry& entry, const EntryData& data) const;

    // Hands the entry's stored data to `sink` piece by piece. False, with the
    // reason in *error, when it cannot be read or the sink returns false.
    bool Copy(const PackageEntry& entry, const std::function<bool(std::string_view piece)>& sink,
              std::string* error) const;

    // The compressed data of a chunk of a large file (one with a chunk table)
    // of the package, any file's, whose bytes have `sha256` and `size` and
    // that ends its file when `last`, once it inflates after `window` (the
    // bytes before it in the new file) to exactly those bytes; none when the
    // package holds no such chunk. Several threads may ask at once.
    std::optional<std::string> CopyChunk(const Sha256Digest& sha256, std::uint32_t size, bool last,
                                         std::string_view window) const;

private:
    // A chunk by its bytes' digest and size, and whether it ends its file.
    using ChunkKey = std::tuple<Sha256Digest, std::uint32_t, bool>;
    struct StoredChunk {
        ChunkRecord record;
        std::uint64_t dataOffset = 0;  // of its entry, in the file
    };

    // Notes the chunks of each entry whose chunk table reads sound; those of
    // another entry are never copied.
    void NoteChunks(ByteSource& source);

    struct Stored {
        const ZipDirectoryEntry* entry = nullptr;
        std::string_view header;  // its directory header, in directory_
    };

    // Where the entry's data lies in the file, after a check of its local
    // header.
    bool DataRange(const Stored& stored, std::uint64_t* offset, std::string* error) const;
    // Hands the `size` bytes at `offset` to `sink` piece by piece.
    bool Read(std::uint64_t offset, std::uint64_t size,
              const std::function<bool(std::string_view piece)>& sink) const;

    std::filesystem::path path_;
    std::unique_ptr<platform::File> file_;
    ZipDirectory directory_;
    std::string directory_bytes_;
    std::map<std::string, Stored, std::less<>> stored_;  // by name
    std::map<ChunkKey, StoredChunk> chunks_;
};

}  // namespace pack
