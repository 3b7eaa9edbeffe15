#include "patch/ChunkedPatch.h"

#include <algorithm>
#include <map>
#include <utility>

#include "archive/ContentChunker.h"
#include "archive/ZipReader.h"
#include "base/WorkerPool.h"
#include "install/ResumeStore.h"
#include "patch/FileReading.h"
#include "platform/filesystem.h"

namespace {

// A chunked entry and what is learnt of it.
struct Candidate {
    PatchEntry* entry = nullptr;
    ChunkTable table;
    std::uint64_t dataOffset = 0;
    std::optional<std::vector<CutChunk>> cut;
    std::wstring built;  // what an earlier run built of it, if it left any
    std::optional<std::vector<CutChunk>> builtCut;
};

bool ReadFully(ByteSource& source, std::uint64_t offset, std::vector<unsigned char>& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const std::int64_t n =
            source.ReadAt(bytes.data() + done, bytes.size() - done, offset + done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// How much of the entry's local header to read first: most often it holds
// the name and no more extra bytes than the directory header.
std::uint64_t LocalHeaderGuess(const ZipDirectoryEntry& header) {
    return std::min<std::uint64_t>(kZipLocalHeaderSize + header.name.size() + header.extra.size(),
                                   header.limit - header.localHeaderOffset);
}

// Where the entry's data begins, by its local header, checked against the
// directory as the fetch of a whole entry checks it.
std::optional<std::uint64_t> DataOffset(ByteSource& package, const ZipDirectoryEntry& header) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(
        std::max<std::uint64_t>(kZipLocalHeaderSize, LocalHeaderGuess(header))));
    if (!ReadFully(package, header.localHeaderOffset, bytes)) {
        return std::nullopt;
    }
    const std::optional<std::size_t> size =
        LocalHeaderSize(std::span(bytes).first(kZipLocalHeaderSize));
    if (!size) {
        return std::nullopt;
    }
    const std::size_t read = bytes.size();
    bytes.resize(*size);
    if (*size > read && !ReadFully(package, header.localHeaderOffset, bytes)) {
        return std::nullopt;
    }
    Error error;
    const std::optional<ZipLocalHeader> local = ParseLocalHeader(bytes, &error);
    return local ? LocalDataOffset(*local, header, &error) : std::nullopt;
}

// The table and the data's offset of an entry worth cutting the file for.
std::optional<Candidate> CandidateOf(const ZipDirectory& directory, ByteSource& package,
                                     PatchEntry& entry) {
    const ZipDirectoryEntry& header = directory.entries[entry.index];
    // A decoding that an earlier run took far is taken up instead.
    if (entry.replaced == 0 || entry.resumed || !HasChunkTable(header)) {
        return std::nullopt;
    }
    Error error;
    std::optional<ChunkTable> table = ReadChunkTable(package, directory, header, &error);
    if (!table) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> dataOffset = DataOffset(package, header);
    if (!dataOffset) {
        return std::nullopt;
    }
    return Candidate{&entry, std::move(*table), *dataOffset, std::nullopt, {}, std::nullopt};
}

// Which chunks `candidate`'s files hold: none when it is fetched whole.
std::optional<ChunkedFetch> ChunksOf(Candidate& candidate) {
    if (!candidate.cut) {
        return std::nullopt;
    }
    // One chunk at least comes, to begin the building.
    const std::size_t first = candidate.builtCut
                                  ? std::min(BuiltChunks(candidate.table, *candidate.builtCut),
                                             candidate.table.chunks.size() - 1)
                                  : 0;
    std::vector<std::optional<std::uint64_t>> held = HeldChunks(candidate.table, *candidate.cut);
    const auto begin = held.begin() + static_cast<std::ptrdiff_t>(first);
    std::fill(held.begin(), begin, std::nullopt);
    if (first == 0 &&
        std::none_of(begin, held.end(), [](const auto& at) { return at.has_value(); })) {
        return std::nullopt;
    }
    // Files that hold every chunk left, in another order or with more
    // besides, are built all the same: the last chunk comes to begin it.
    if (std::all_of(begin, held.end(), [](const auto& at) { return at.has_value(); })) {
        held.back().reset();
    }
    std::vector<PackageSpan> missing =
        MissingSpans(candidate.table, held, first, candidate.dataOffset);
    return ChunkedFetch{std::move(candidate.table), candidate.dataOffset, first, std::move(held),
                        std::move(missing)};
}

// What ChooseChunks reads of the package for each entry it may fetch by
// chunk: its table and its local header.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ReadsOf(const ZipDirectory& directory,
                                                             const PatchPlan& plan) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const PatchEntry& entry : plan.fetch) {
        const ZipDirectoryEntry& header = directory.entries[entry.index];
        const std::optional<ChunkTablePlace> place = entry.replaced == 0 || entry.resumed
                                                         ? std::nullopt
                                                         : FindChunkTablePlace(header, nullptr);
        if (place) {
            spans.emplace_back(directory.prefix + place->offset, place->digest.size);
            spans.emplace_back(header.localHeaderOffset, LocalHeaderGuess(header));
        }
    }
    std::sort(spans.begin(), spans.end());
    return spans;
}

}  // namespace

std::optional<std::vector<CutChunk>> CutInstalledFile(
    const std::wstring& path, const ChunkParameters& parameters, std::vector<char>& buffer,
    const std::atomic<bool>& stop, const std::function<void(std::uint64_t)>& onRead) {
    std::vector<CutChunk> cut;
    ContentChunker chunker(parameters);
    Sha256 sha256;
    std::uint64_t at = 0;
    const auto end = [&] {
        // Finish starts the next chunk's hash afresh.
        cut.push_back({at - chunker.Taken(), chunker.Taken(), sha256.Finish()});
    };
    const std::optional<platform::FileStamp> stamp =
        ReadFile(path, buffer, stop, [&](const char* data, std::size_t size) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(data);
            for (std::size_t left = size; left > 0;) {
                const std::size_t n = chunker.Cut({bytes, left});
                sha256.Update(std::span<const unsigned char>(bytes, n));
                at += n;
                if (chunker.Ended()) {
                    end();
                }
                bytes += n;
                left -= n;
            }
            if (onRead) {
                onRead(size);
            }
        });
    if (!stamp) {
        return std::nullopt;
    }
    if (chunker.Taken() > 0 && !chunker.Ended()) {
        end();
    }
    return cut;
}

std::vector<std::optional<std::uint64_t>> HeldChunks(const ChunkTable& table,
                                                     const std::vector<CutChunk>& cut) {
    std::map<std::pair<Sha256Digest, std::uint64_t>, std::uint64_t> where;
    for (const CutChunk& chunk : cut) {
        where.emplace(std::pair{chunk.sha256, chunk.size}, chunk.offset);
    }
    std::vector<std::optional<std::uint64_t>> held(table.chunks.size());
    for (std::size_t i = 0; i < table.chunks.size(); ++i) {
        const ChunkRecord& chunk = table.chunks[i];
        if (const auto found = where.find({chunk.sha256, chunk.size}); found != where.end()) {
            held[i] = found->second;
        }
    }
    return held;
}

std::size_t BuiltChunks(const ChunkTable& table, const std::vector<CutChunk>& cut) {
    std::size_t built = 0;
    while (built < std::min(table.chunks.size(), cut.size())) {
        const ChunkRecord& chunk = table.chunks[built];
        const CutChunk& piece = cut[built];
        if (piece.offset != chunk.offset || piece.size != chunk.size ||
            piece.sha256 != chunk.sha256) {
            break;
        }
        ++built;
    }
    return built;
}

std::vector<PackageSpan> MissingSpans(const ChunkTable& table,
                                      const std::vector<std::optional<std::uint64_t>>& held,
                                      std::size_t first, std::uint64_t dataOffset) {
    std::vector<PackageSpan> spans;
    for (std::size_t i = first; i < table.chunks.size(); ++i) {
        if (held[i]) {
            continue;
        }
        const ChunkRecord& chunk = table.chunks[i];
        const std::uint64_t from = dataOffset + chunk.compressedOffset;
        if (!spans.empty() && spans.back().limit == from) {
            spans.back().limit += chunk.compressedSize;
        } else {
            spans.push_back({from, from + chunk.compressedSize});
        }
    }
    return spans;
}

void ChooseChunks(const VerifiedDirectory& directory, ByteSource& package, PatchPlan& plan,
                  const ResumeStore& resume, WorkerPool& pool, const std::atomic<bool>& stop,
                  const std::function<void(std::uint64_t read, std::uint64_t total)>& onRead) {
    std::vector<Candidate> candidates;
    std::uint64_t total = 0;
    // One request for what is read of each entry, where the host allows.
    package.WillRead(ReadsOf(directory.Directory(), plan));
    for (PatchEntry& entry : plan.fetch) {
        if (stop.load()) {
            return;
        }
        if (std::optional<Candidate> candidate =
                CandidateOf(directory.Directory(), package, entry)) {
            total += entry.replaced;
            const std::wstring built = resume.ChunksPath(entry.info.localHeaderOffset);
            if (const std::optional<platform::FileStamp> stamp = platform::StampOf(built)) {
                candidate->built = built;
                total += stamp->size;
            }
            candidates.push_back(std::move(*candidate));
        }
    }
    std::vector<std::vector<char>> buffers(pool.Size());
    ReadCounter counter(onRead, total);
    for (Candidate& candidate : candidates) {
        pool.Submit([&buffers, &stop, &counter, each = &candidate](std::size_t worker) {
            each->cut = CutInstalledFile(each->entry->place, each->table.parameters,
                                         buffers[worker], stop, std::ref(counter));
            if (!each->built.empty()) {
                each->builtCut = CutInstalledFile(each->built, each->table.parameters,
                                                  buffers[worker], stop, std::ref(counter));
            }
        });
    }
    pool.Wait();
    plan.read += total;
    for (Candidate& candidate : candidates) {
        candidate.entry->chunked = ChunksOf(candidate);
    }
}
