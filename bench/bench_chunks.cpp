// What content-defined chunks cost, for the benchmarks and for choosing the
// chunker's sizes:
//
//   bench_chunks FILE [MINIMUM SPACING MAXIMUM]...
//
// For each set of sizes (KiB; the tool's own for FILE's size without any)
// it prints how fast the chunker cuts FILE (MB/s, one core), how many chunks
// it cuts and their sizes, and the size of FILE deflated at level 6 in those
// chunks, each after the 32 KiB before it and ending in a sync flush, as the
// tool deflates them, beside one deflate stream of the whole file.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive/ChunkTable.h"
#include "archive/ContentChunker.h"

namespace {

// The size of `data` deflated at level 6, raw, after `window` as the
// dictionary; `finish` ends the stream, otherwise a sync flush ends it.
std::size_t Deflated(std::span<const unsigned char> data, bool finish,
                     std::span<const unsigned char> window = {}) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    const std::unique_ptr<z_stream, int (*)(z_stream*)> deflating(&stream, deflateEnd);
    if (!window.empty()) {
        deflateSetDictionary(&stream, window.data(), static_cast<uInt>(window.size()));
    }
    std::vector<unsigned char> out(deflateBound(&stream, data.size()) + 64);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, finish ? Z_FINISH : Z_SYNC_FLUSH);
    return out.size() - stream.avail_out;
}

std::vector<std::size_t> Cut(std::span<const unsigned char> data, const ChunkParameters& sizes,
                             double* seconds) {
    std::vector<std::size_t> ends;
    const auto start = std::chrono::steady_clock::now();
    ContentChunker chunker(sizes);
    std::size_t at = 0;
    while (at < data.size()) {
        at += chunker.Cut(data.subspan(at));
        if (chunker.Ended() || at == data.size()) {
            ends.push_back(at);
        }
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ends;
}

void Report(std::span<const unsigned char> data, const ChunkParameters& sizes, std::size_t whole) {
    double seconds = 0;
    const std::vector<std::size_t> ends = Cut(data, sizes, &seconds);
    std::size_t chunked = 0;
    std::size_t begin = 0;
    std::size_t shortest = data.size();
    std::size_t longest = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const std::size_t size = ends[i] - begin;
        shortest = std::min(shortest, size);
        longest = std::max(longest, size);
        const std::size_t window = std::min(begin, kChunkWindow);
        chunked += Deflated(data.subspan(begin, size), i + 1 == ends.size(),
                            data.subspan(begin - window, window));
        begin = ends[i];
    }
    std::printf(
        "sizes %u/%u/%u KiB: cut at %.0f MB/s, %zu chunks (%.0f KiB on average, %zu to %zu "
        "KiB); deflated %zu bytes in chunks vs %zu whole: %+.3f %%\n",
        sizes.minimum >> 10, sizes.spacing >> 10, sizes.maximum >> 10, data.size() / seconds / 1e6,
        ends.size(), data.size() / 1024.0 / ends.size(), shortest >> 10, longest >> 10, chunked,
        whole, 100.0 * (static_cast<double>(chunked) / whole - 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (argc - 2) % 3 != 0) {
        std::fputs("usage: bench_chunks FILE [MINIMUM SPACING MAXIMUM]...\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (!in.eof() && !in) {
        std::fprintf(stderr, "bench_chunks: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::size_t whole = Deflated(data, true);
    std::vector<ChunkParameters> sets;
    for (int i = 2; i + 2 < argc; i += 3) {
        sets.push_back(ChunkParameters{static_cast<std::uint32_t>(std::atoi(argv[i])) << 10,
                                       static_cast<std::uint32_t>(std::atoi(argv[i + 1])) << 10,
                                       static_cast<std::uint32_t>(std::atoi(argv[i + 2])) << 10});
        if (!UsableChunkParameters(sets.back())) {
            std::fputs("bench_chunks: sizes no chunker can use\n", stderr);
            return 2;
        }
    }
    if (sets.empty()) {
        sets.push_back(ChunkParametersFor(data.size()));
    }
    for (const ChunkParameters& sizes : sets) {
        Report(data, sizes, whole);
    }
    return 0;
}
