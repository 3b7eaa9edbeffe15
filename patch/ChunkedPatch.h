#pragma once
// Large entries patched by chunk: an installed file that holds some of the
// chunks of its new entry (archive/ChunkTable.h) keeps them, and only the
// others' deflated bytes are fetched. What the file holds is learnt by
// cutting it as the publisher's tool cut the entry, with the parameters its
// table gives, and hashing each piece; a chunk counts as held when its size
// and SHA-256 match. The new file is then built from both and checked whole
// against the entry's SHA-256 before it is confirmed, as every patched file
// is (patch/PatchRun.h). A build that stopped is taken up again from the
// chunks it built, found by cutting what it left alike.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/ChunkTable.h"
#include "base/ByteSource.h"
#include "base/Digest.h"
#include "patch/PatchPlan.h"

class ResumeStore;
class WorkerPool;

// A piece of an installed file, as the chunker cut it.
struct CutChunk {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    Sha256Digest sha256{};
};

// Cuts the file at `path` with `parameters` in one read, hashing each piece;
// none when it cannot be read, or changed while it was read.
std::optional<std::vector<CutChunk>> CutInstalledFile(
    const std::wstring& path, const ChunkParameters& parameters, std::vector<char>& buffer,
    const std::atomic<bool>& stop, const std::function<void(std::uint64_t)>& onRead);

// Where `cut` holds each chunk of `table`, when it does.
std::vector<std::optional<std::uint64_t>> HeldChunks(const ChunkTable& table,
                                                     const std::vector<CutChunk>& cut);

// How many chunks of `table`, from the first, `cut` holds in their places:
// what an earlier run built of the file.
std::size_t BuiltChunks(const ChunkTable& table, const std::vector<CutChunk>& cut);

// The deflated bytes to fetch of the chunks from `first` on that are not
// held, neighbours joined, for an entry whose data begins at `dataOffset` in
// the package.
std::vector<PackageSpan> MissingSpans(const ChunkTable& table,
                                      const std::vector<std::optional<std::uint64_t>>& held,
                                      std::size_t first, std::uint64_t dataOffset);

// Has each entry of `plan` with a chunk table whose file is installed fetch
// only the chunks that file lacks: its table and its local header are read
// from `package` (the package by range, whose verified directory is
// `directory`), its file is cut on the pool, and so is what an earlier run
// built of it in `resume`, whose first chunks are not built again. An entry
// whose table cannot be had, or whose files hold none of its chunks, is
// fetched whole. What was read is added to the plan's count.
void ChooseChunks(const VerifiedDirectory& directory, ByteSource& package, PatchPlan& plan,
                  const ResumeStore& resume, WorkerPool& pool, const std::atomic<bool>& stop,
                  const std::function<void(std::uint64_t read, std::uint64_t total)>& onRead);
