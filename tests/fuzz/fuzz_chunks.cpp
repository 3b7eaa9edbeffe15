// Feeds arbitrary bytes to the reader of chunk tables, as a whole archive
// held in memory, and checks that every table it gives lies within its
// entry: chunks one after another, within the chunker's sizes, adding up to
// the entry's sizes; and that each chunk of the first table it gives, in
// order, either inflates to its size or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "archive/ChunkTable.h"
#include "archive/ZipReader.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckTable(const ChunkTable& table, const ZipDirectoryEntry& entry) {
    std::uint64_t offset = 0;
    std::uint64_t compressed = 0;
    for (const ChunkRecord& chunk : table.chunks) {
        Check(chunk.offset == offset && chunk.compressedOffset == compressed);
        Check(chunk.size > 0 && chunk.size <= table.parameters.maximum &&
              table.parameters.maximum <= kLongestChunk);
        offset += chunk.size;
        compressed += chunk.compressedSize;
    }
    Check(offset == entry.uncompressedSize && compressed == entry.compressedSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
    Error error;
    const std::optional<ZipDirectory> directory = ReadZipDirectory(source, size, &error);
    if (!directory) {
        return 0;
    }
    bool inflated = false;
    for (const ZipDirectoryEntry& entry : directory->entries) {
        if (!HasChunkTable(entry)) {
            continue;
        }
        const std::optional<ChunkTable> table = ReadChunkTable(source, *directory, entry, &error);
        if (!table) {
            continue;
        }
        CheckTable(*table, entry);
        const std::optional<ZipLocalEntry> local = ReadLocalHeader(source, entry, &error);
        if (!local || inflated) {
            continue;
        }
        inflated = true;
        ChunkWindow window(table->windowed);
        for (std::size_t i = 0; i < table->chunks.size(); ++i) {
            const ChunkRecord& chunk = table->chunks[i];
            const std::span<const unsigned char> compressed(
                data + local->dataOffset + chunk.compressedOffset, chunk.compressedSize);
            std::vector<unsigned char> out(chunk.size);
            InflateChunk(compressed, chunk, i + 1 == table->chunks.size(), window.Bytes(), out,
                         &error);
            window.Add(out);
        }
    }
    return 0;
}
