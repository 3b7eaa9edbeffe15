// Content-defined chunks and their tables: where the chunker cuts, what a
// table must hold to be read, and which chunk data inflates to its chunk.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "archive/ChunkTable.h"
#include "archive/ContentChunker.h"

namespace {

// Small sizes, so that a few mebibytes hold many chunks.
constexpr ChunkParameters kSmall{4 << 10, 12 << 10, 64 << 10};

// The same seed gives the same bytes on each run and platform, since the standard fixes mt19937's
// output. So cut positions and sizes in these tests are repeatable, and a failure can be run
// again. Noise hardly compresses, which keeps compressed chunks about as long as their bytes.
std::vector<unsigned char> Noise(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(size);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(rng());
    }
    return bytes;
}

// The chunks' ends, feeding the bytes `piece` at a time.
std::vector<std::size_t> Ends(std::span<const unsigned char> data, std::size_t piece,
                              const ChunkParameters& sizes = kSmall) {
    // One chunker runs over the whole data, so its state must carry over from one piece to the
    // next. `piece` must not be 0 unless the data is empty, or the outer loop would make no
    // progress.
    ContentChunker chunker(sizes);
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t end = std::min(data.size(), at + piece);
        while (at < end) {
            // Cut is offered the rest of the piece and returns how many bytes it took, which may
            // be fewer when a chunk ends inside the piece. Ended then tells a real boundary from a
            // piece that merely ran out, and only a boundary is recorded.
            at += chunker.Cut(data.subspan(at, end - at));
            if (chunker.Ended()) {
                ends.push_back(at);
            }
        }
    }
    // The data's end closes the last chunk even where the chunker found no boundary. The second
    // test avoids listing that end twice when a cut falls exactly on it. Empty data gives the
    // single end 0.
    if (ends.empty() || ends.back() != data.size()) {
        ends.push_back(data.size());
    }
    return ends;
}

Sha256Digest DigestOf(std::span<const unsigned char> bytes) {
    Sha256 sha256;
    sha256.Update(bytes);
    return sha256.Finish();
}

// `data` deflated in its chunks as the publisher's tool deflates them, with
// the table of them.
struct Deflated {
    // The chunks' compressed data back to back. Compressed offsets in the table count from the
    // start of this string, not from the start of an archive.
    std::string data;
    ChunkTable table;
};

// `bytes` deflated alone, or after `window` as the dictionary.
std::string DeflateAlone(std::span<const unsigned char> bytes, int flush,
                         std::span<const unsigned char> window = {}) {
    z_stream stream{};
    // Negative window bits select raw deflate, with no zlib header or checksum, which is the form
    // a zip entry holds.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The dictionary has to be set before the bytes are compressed, so that they can refer back
    // into it. It adds nothing to the output itself, so whoever inflates must supply the same
    // bytes.
    if (!window.empty()) {
        deflateSetDictionary(&stream, window.data(), static_cast<uInt>(window.size()));
    }
    // deflateBound allows for a stream finished in one call. The 64 bytes more leave room for the
    // empty block that a sync or full flush appends, so the one deflate call below can write
    // everything.
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    // avail_out is the room left over, so the subtraction leaves just the bytes written.
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// Each chunk after the bytes before it and ending in a sync flush (windowed),
// or from an empty state and ending in a full flush.
Deflated DeflateInChunks(std::span<const unsigned char> data, bool windowed = true) {
    Deflated result;
    result.table.parameters = kSmall;
    result.table.windowed = windowed;
    std::size_t begin = 0;
    const std::vector<std::size_t> ends = Ends(data, data.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const auto bytes = data.subspan(begin, ends[i] - begin);
        // The first chunk has nothing before it and gets an empty window. Later ones get as much
        // as precedes them, up to kChunkWindow. Without windowing the length is 0, so the subspan
        // below is empty.
        const std::size_t window = windowed ? std::min(begin, kChunkWindow) : 0;
        // Only the last chunk may hold the final block. The others end in a flush, which stops on
        // a byte boundary, so the pieces can be joined into one valid deflate stream and still be
        // inflated one by one.
        const int flush = i + 1 == ends.size() ? Z_FINISH : windowed ? Z_SYNC_FLUSH : Z_FULL_FLUSH;
        const std::string compressed =
            DeflateAlone(bytes, flush, data.subspan(begin - window, window));
        // The record has to be made before the data is appended: result.data.size() is at this
        // point the offset where this chunk's compressed bytes will begin. The digest is of the
        // uncompressed bytes.
        result.table.chunks.push_back(
            ChunkRecord{begin, static_cast<std::uint32_t>(bytes.size()), result.data.size(),
                        static_cast<std::uint32_t>(compressed.size()), DigestOf(bytes)});
        result.data += compressed;
        begin = ends[i];
    }
    return result;
}

// Method 8 is deflate in the zip format. The two sizes are what a chunk table's sums are checked
// against, so a test that changes a table leaves the entry as it was.
ZipDirectoryEntry EntryOf(const Deflated& deflated, std::uint64_t uncompressed) {
    ZipDirectoryEntry entry;
    entry.method = 8;
    entry.compressedSize = deflated.data.size();
    entry.uncompressedSize = uncompressed;
    return entry;
}

// A view, not a copy: the string has to outlive the span.
std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Writes `data`'s table, reads it back from an archive and inflates each
// chunk as a reader does.
void ReadsBackWhatItWrote(bool windowed) {
    const std::vector<unsigned char> data = Noise(1 << 20, 4);
    const Deflated deflated = DeflateInChunks(data, windowed);
    // A mebibyte in chunks of at most 64 KiB makes at least 16, so the loop below passes through
    // many windows.
    ASSERT_GT(deflated.table.chunks.size(), 10u);
    const std::string table = EncodeChunkTable(deflated.table);
    EXPECT_EQ(table.size(),
              kChunkTableHeaderSize + deflated.table.chunks.size() * kChunkRecordSize);

    // An archive of the entry's data, then the table, then a directory of
    // that one entry.
    const std::string archive = std::string(30, 'L') + deflated.data + table + "directory";
    // The 30 filler bytes keep the entry's data away from offset 0, so the table's place in the
    // archive differs from its distance from the data's start.
    const std::uint64_t tableAt = 30 + deflated.data.size();
    ZipDirectory directory;
    // The table ends exactly where the directory starts, the furthest it may reach; the nine bytes
    // are the word "directory".
    directory.start = tableAt + table.size();
    directory.size = 9;
    ZipDirectoryEntry entry = EntryOf(deflated, data.size());
    Sha256 sha256;
    sha256.Update(table);
    // The entry's extra field carries the table's offset, size and digest. That is how the reader
    // finds the table and can tell whether it was changed.
    const std::string place =
        EncodeChunkTablePlace({tableAt, FileDigest{sha256.Finish(), table.size()}});
    entry.extra.assign(place.begin(), place.end());
    directory.entries.push_back(entry);
    MemorySource source(archive);
    Error error;
    const std::optional<ChunkTable> read = ReadChunkTable(source, directory, entry, &error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(*read, deflated.table);

    // Each chunk inflates to its bytes, after those before it.
    ChunkWindow window(read->windowed);
    for (std::size_t i = 0; i < read->chunks.size(); ++i) {
        const ChunkRecord& chunk = read->chunks[i];
        std::vector<unsigned char> out(chunk.size);
        EXPECT_TRUE(
            InflateChunk(Bytes(deflated.data).subspan(chunk.compressedOffset, chunk.compressedSize),
                         chunk, i + 1 == read->chunks.size(), window.Bytes(), out, &error))
            << i << ": " << error.message;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + chunk.offset));
        // Added only after the chunk was inflated, since the next chunk's references reach back
        // into this one's output.
        window.Add(out);
        const std::size_t end = chunk.offset + chunk.size;
        // The window should hold the latest bytes up to kChunkWindow, or nothing when chunks stand
        // alone. Passing both ends of both ranges makes std::equal compare the lengths too.
        const std::size_t kept = windowed ? std::min(end, kChunkWindow) : 0;
        EXPECT_TRUE(std::equal(window.Bytes().begin(), window.Bytes().end(),
                               data.begin() + static_cast<std::ptrdiff_t>(end - kept),
                               data.begin() + static_cast<std::ptrdiff_t>(end)))
            << i;
    }

    // A table other than its digest, or one that lies past the directory.
    std::string changed = archive;
    // One bit flipped just past the table's header. The digest in the extra field no longer
    // matches, hence the Mismatch.
    changed[tableAt + kChunkTableHeaderSize + 9] ^= 1;
    MemorySource changedSource(changed);
    EXPECT_FALSE(ReadChunkTable(changedSource, directory, entry, &error));
    EXPECT_EQ(error.kind, Error::Kind::Mismatch);
    ZipDirectory shorter = directory;
    // The directory now starts one byte before the table ends, so the table overlaps it by that
    // byte.
    shorter.start -= 1;
    EXPECT_FALSE(ReadChunkTable(source, shorter, entry, &error));
    EXPECT_NE(error.message.find("past the directory"), std::string::npos) << error.message;
    ZipDirectoryEntry without = entry;
    without.extra.clear();
    EXPECT_FALSE(HasChunkTable(without));
    EXPECT_FALSE(ReadChunkTable(source, directory, without, &error));
    ZipDirectoryEntry cut = entry;
    cut.extra.pop_back();
    // A zip extra field opens with a two-byte id and a two-byte little-endian length, so index 2
    // is the length's low byte. Lowering it along with dropping the last byte keeps the field well
    // formed, and what is refused is the size of its contents.
    cut.extra[2] -= 1;
    EXPECT_FALSE(ReadChunkTable(source, directory, cut, &error));
    EXPECT_NE(error.message.find("wrong size"), std::string::npos) << error.message;
}

}  // namespace

TEST(ContentChunker, CutsAlikeHoweverTheBytesComeAndWithinItsSizes) {
    const std::vector<unsigned char> data = Noise(3 << 20, 1);
    const std::vector<std::size_t> whole = Ends(data, data.size());
    // 65537 is one byte more than the longest chunk, so a single piece can hold a whole chunk and
    // the start of the next. Pieces of one byte need a call for each byte and run over the first
    // 300000 only. Both sides take the same prefix, because the end of the data is itself an end.
    for (const std::size_t piece : {1, 63, 4096, 65537}) {
        EXPECT_EQ(Ends(std::span(data).first(piece == 1 ? 300000 : data.size()), piece),
                  Ends(std::span(data).first(piece == 1 ? 300000 : data.size()), data.size()))
            << piece;
    }
    std::size_t begin = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const std::size_t size = whole[i] - begin;
        EXPECT_LE(size, kSmall.maximum);
        // The last chunk is whatever remained and may be shorter than the minimum. The others are
        // strictly longer than it.
        if (i + 1 < whole.size()) {
            EXPECT_GT(size, kSmall.minimum);
        }
        begin = whole[i];
    }
    // Some 16 KiB on average.
    const double average = static_cast<double>(data.size()) / whole.size();
    // Minimum plus spacing is 4 + 12 = 16 KiB. For 3 MiB the two bounds allow from 154 to 255
    // chunks.
    EXPECT_GT(average, 12 << 10);
    EXPECT_LT(average, 20 << 10);
    // Bytes that repeat have one hash throughout: every chunk but the last
    // is as long as the first.
    const std::vector<unsigned char> zeros(300 << 10, 0);
    const std::vector<std::size_t> flat = Ends(zeros, zeros.size());
    ASSERT_GT(flat.size(), 2u);
    // The bound leaves out the last chunk. If each cut came at the 64 KiB maximum, the ends would
    // be 64, 128, 192, 256 and 300 KiB, and the 44 KiB tail would not be compared.
    for (std::size_t i = 0; i + 2 < flat.size(); ++i) {
        EXPECT_EQ(flat[i + 1] - flat[i], flat[1] - flat[0]);
    }
}

TEST(ContentChunker, AChangeMovesOnlyTheBoundariesNearIt) {
    const std::vector<unsigned char> data = Noise(2 << 20, 2);
    const std::vector<std::size_t> before = Ends(data, data.size());
    const std::size_t at = 100000;
    const std::vector<unsigned char> added = Noise(4096, 3);
    struct Change {
        const char* what;
        std::vector<unsigned char> data;
        // How far bytes after the change have moved, and so where an old boundary is expected in
        // the new data.
        std::ptrdiff_t shift;
    };
    std::vector<Change> changes;
    {
        std::vector<unsigned char> inserted = data;
        inserted.insert(inserted.begin() + at, added.begin(), added.end());
        changes.push_back({"inserted", inserted, 4096});
        std::vector<unsigned char> removed = data;
        removed.erase(removed.begin() + at, removed.begin() + at + 4096);
        changes.push_back({"removed", removed, -4096});
        std::vector<unsigned char> overwritten = data;
        std::copy(added.begin(), added.end(), overwritten.begin() + at);
        changes.push_back({"overwritten", overwritten, 0});
    }
    for (const Change& change : changes) {
        std::size_t kept = 0;
        std::size_t after = 0;
        const std::vector<std::size_t> ends = Ends(change.data, change.data.size());
        for (const std::size_t end : before) {
            // Boundaries up to the change lie in bytes that stayed the same and would only pad the
            // count.
            if (end <= at) {
                continue;
            }
            ++after;
            // Ends are distinct, so the count is 0 or 1. An old boundary at 150000 is looked for
            // at 154096 after the insertion, at 145904 after the removal and at 150000 after the
            // overwriting. The sum is signed because the shift can be negative.
            kept += std::count(
                ends.begin(), ends.end(),
                static_cast<std::size_t>(static_cast<std::ptrdiff_t>(end) + change.shift));
        }
        // All but the boundaries within a chunk or two of the change.
        EXPECT_GE(kept + 2, after) << change.what;
    }
}

TEST(ChunkTable, ReadsBackWhatItWroteWindowedOrNot) {
    for (const bool windowed : {true, false}) {
        // Names the mode in any failure inside the helper. A failed ASSERT there returns from the
        // helper only, so the other mode still runs.
        SCOPED_TRACE(windowed ? "windowed" : "full flushes");
        ReadsBackWhatItWrote(windowed);
    }
}

TEST(ChunkTable, ParametersGrowWithTheSquareRootOfTheFile) {
    // From 24 to 96 MiB the size grows fourfold and the average doubles, from 32 to 64 KiB. The
    // sizes 0 and 1 << 50 show the limits: the average stays at 16 KiB at the bottom and at 1 MiB
    // at the top.
    const struct {
        std::uint64_t size;
        std::uint32_t average;
    } cases[] = {
        {8 << 20, 16 << 10},       {24 << 20, 32 << 10},    {96 << 20, 64 << 10},
        {352ull << 20, 128 << 10}, {2ull << 30, 256 << 10}, {20ull << 30, 1 << 20},
        {1ull << 50, 1 << 20},     {0, 16 << 10},
    };
    for (const auto& [size, average] : cases) {
        const ChunkParameters parameters = ChunkParametersFor(size);
        // The average is the minimum plus the spacing. For 16 KiB that gives a minimum of 4, a
        // spacing of 12 and a maximum of 64 KiB, the values of kSmall.
        EXPECT_EQ(parameters.minimum + parameters.spacing, average) << size;
        EXPECT_EQ(parameters.minimum, average / 4) << size;
        EXPECT_EQ(parameters.maximum, average * 4) << size;
        EXPECT_TRUE(UsableChunkParameters(parameters)) << size;
    }
}

TEST(ChunkTable, TablesThatDoNotFitTheirEntryAreRefused) {
    const std::vector<unsigned char> data = Noise(256 << 10, 5);
    const Deflated deflated = DeflateInChunks(data);
    const ZipDirectoryEntry entry = EntryOf(deflated, data.size());
    ASSERT_GE(deflated.table.chunks.size(), 3u);
    // Each change is made to a fresh copy and then encoded, so the bytes are in the right format
    // and differ from the good table only by that change.
    const auto changed = [&](auto change) {
        ChunkTable table = deflated.table;
        change(table);
        return EncodeChunkTable(table);
    };
    const std::string good = EncodeChunkTable(deflated.table);
    // `reason` is a part of the expected message. It ties each row to the check it is meant for,
    // so a table refused on other grounds fails the test.
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"another format", "QCT\3" + good.substr(4), "not one of this format"},
        {"cut short", good.substr(0, good.size() - 1), "size is not that of its chunks"},
        {"no chunks", good.substr(0, 16) + std::string(4, '\0'), "size is not that of"},
        {"a minimum below the hash's window",
         changed([](ChunkTable& t) { t.parameters.minimum = 32; }), "cannot cut so"},
        {"a maximum past the longest chunk",
         changed([](ChunkTable& t) { t.parameters.maximum = kLongestChunk + 1; }), "cannot cut so"},
        {"a chunk past the maximum",
         changed([](ChunkTable& t) { t.parameters.maximum = t.parameters.minimum; }),
         "longer or shorter"},
        {"a chunk short of the minimum", changed([](ChunkTable& t) {
             t.chunks[1].size -= t.chunks[0].size;
             t.chunks[0].size = 100;
             t.chunks[1].size += t.chunks[0].size;
         }),
         "longer or shorter"},
        {"an empty last chunk", changed([](ChunkTable& t) { t.chunks.back().size = 0; }),
         "longer or shorter"},
        {"sizes past the file's", changed([](ChunkTable& t) { t.chunks.back().size += 1; }),
         "add up"},
        {"compressed sizes past the data's",
         changed([](ChunkTable& t) { t.chunks[0].compressedSize += 1; }), "add up"},
    };
    Error error;
    // The unchanged table has to pass first, or the refusals below would prove nothing about the
    // changes.
    ASSERT_TRUE(ParseChunkTable(Bytes(good), entry, &error)) << error.message;
    for (const auto& [what, bytes, reason] : cases) {
        EXPECT_FALSE(ParseChunkTable(Bytes(bytes), entry, &error)) << what;
        EXPECT_NE(error.message.find(reason), std::string::npos) << what << ": " << error.message;
    }
}

TEST(ChunkTable, OnlyDataThatInflatesToTheChunkPasses) {
    const std::vector<unsigned char> data = Noise(64 << 10, 6);
    const std::vector<unsigned char> text(64 << 10, 'a');
    const auto first = std::span(data).first(32 << 10);
    // The record describes the bytes that are expected, whatever the compressed data really holds.
    // Rows can thus pair a truthful digest with data that yields something else.
    const auto record = [](std::span<const unsigned char> bytes, const std::string& compressed) {
        return ChunkRecord{0, static_cast<std::uint32_t>(bytes.size()), 0,
                           static_cast<std::uint32_t>(compressed.size()), DigestOf(bytes)};
    };
    // What raw inflate needs the data before for: the second half of text,
    // deflated in one stream with the first.
    std::string shared;
    {
        z_stream stream{};
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        std::string out(1 << 20, '\0');
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        stream.next_in = const_cast<Bytef*>(text.data());
        stream.avail_in = 32 << 10;
        // A sync flush ends on a byte boundary, so the output can be split here, but unlike a full
        // flush it keeps the history. The second half may therefore refer back into the first.
        deflate(&stream, Z_SYNC_FLUSH);
        const std::size_t half = out.size() - stream.avail_out;
        // next_in is not set again: zlib has moved it on to the second half.
        stream.avail_in = 32 << 10;
        deflate(&stream, Z_SYNC_FLUSH);
        // Keeps the second half's output alone, without the first half it depends on.
        shared = out.substr(half, out.size() - stream.avail_out - half);
        deflateEnd(&stream);
    }
    const auto second = std::span(text).subspan(32 << 10);
    const std::string flushed = DeflateAlone(first, Z_FULL_FLUSH);
    const std::string finished = DeflateAlone(first, Z_FINISH);
    std::string damaged = flushed;
    // A flipped bit either breaks the stream or changes what it inflates to, and the digest
    // catches the latter.
    damaged[damaged.size() / 2] ^= 0x40;
    const auto before = std::span(text).first(32 << 10);
    // Two rows give the right bytes and still fail, because the stream must end in the last chunk
    // and nowhere earlier. With noise as the window, the references are in reach but copy the
    // wrong bytes, so the digest has to decide.
    const struct {
        const char* what;
        std::span<const unsigned char> bytes;
        std::string compressed;
        bool last;
        bool passes;
        std::span<const unsigned char> window = {};
    } cases[] = {
        {"a chunk that ends in a full flush", first, flushed, false, true},
        {"a chunk that ends in a sync flush", first, DeflateAlone(first, Z_SYNC_FLUSH), false,
         true},
        {"the last chunk, which ends the stream", first, finished, true, true},
        {"a chunk that ends the stream before the last", first, finished, false, false},
        {"a last chunk that does not end the stream", first, flushed, true, false},
        {"damaged data", first, damaged, false, false},
        {"data that needs what came before, without it", second, shared, false, false},
        {"data that needs what came before, after it", second, shared, false, true, before},
        {"data that needs what came before, after other bytes", second, shared, false, false,
         first},
        {"data that needs no window, after one", first, flushed, false, true, before},
        {"more bytes than the chunk's", first.first(first.size() - 1), flushed, false, false},
        {"fewer bytes than the chunk's", first, DeflateAlone(first.first(100), Z_FULL_FLUSH), false,
         false},
        {"data past the end of the stream", first, finished + "x", true, false},
    };
    for (const auto& [what, bytes, compressed, last, passes, window] : cases) {
        ChunkRecord chunk = record(bytes, compressed);
        if (std::string_view(what) == "more bytes than the chunk's" ||
            std::string_view(what) == "fewer bytes than the chunk's") {
            chunk.sha256 = DigestOf(bytes);
        }
        // The output has exactly the size in the record. In the row with too many bytes that is
        // 32767, while the data inflates to 32768.
        std::vector<unsigned char> out(chunk.size);
        Error error;
        EXPECT_EQ(InflateChunk(Bytes(compressed), chunk, last, window, out, &error), passes)
            << what << ": " << error.message;
        if (!passes) {
            // Broken streams, wrong lengths and wrong digests are all reported as the same kind of
            // error.
            EXPECT_EQ(error.kind, Error::Kind::Mismatch) << what;
        }
    }
}
