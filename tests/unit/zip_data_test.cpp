// Decoding an entry's data: taken up again at a point where it stopped, it
// gives what one decoding from the start gives.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "archive/ZipDecoder.h"
#include "platform/encoding.h"
#include "test_support.h"

namespace {

// Stored bytes from memory, handed over in pieces of a few sizes, or of
// `piece` bytes each.
class MemoryData final : public StoredData {
public:
    explicit MemoryData(std::string bytes, std::size_t piece = 0)
        : m_bytes(std::move(bytes)), m_nPiece(piece) {}
    std::int64_t Read(char* buffer, std::size_t size) override {
        const std::size_t piece = m_nPiece ? m_nPiece : 1000 + m_nAt % 70000;
        const std::size_t n = std::min({size, m_bytes.size() - m_nAt, piece});
        std::copy_n(m_bytes.data() + m_nAt, n, buffer);
        m_nAt += n;
        return static_cast<std::int64_t>(n);
    }

private:
    std::string m_bytes;
    const std::size_t m_nPiece;
    std::size_t m_nAt = 0;
};

// Deflated as the publisher's tool deflates: the output taken in pieces, the
// stream finished after the last input. Its last block then ends like the
// others, not with the stream.
std::string Deflated(const std::string& data, int level) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    std::vector<char> piece(256 * 1024);
    const auto drain = [&](int flush) {
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(piece.data());
            stream.avail_out = static_cast<uInt>(piece.size());
            status = deflate(&stream, flush);
            out.append(piece.data(), piece.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    };
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    drain(Z_NO_FLUSH);
    drain(Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// Text that deflates well, with stretches of noise that do not.
std::string Content(std::size_t size) {
    std::mt19937 random(7);
    std::string text;
    while (text.size() < size) {
        if (random() % 8 == 0) {
            for (int i = 0; i < 3000; ++i) {
                text.push_back(static_cast<char>(random()));
            }
        } else {
            text += "word" + std::to_string(random() % 500) + (random() % 9 ? " " : "\n");
        }
    }
    text.resize(size);
    return text;
}

}  // namespace

TEST(DecodeEntry, ADecodingTakenUpAtAnyPointEndsAsOneFromTheStart) {
    const test::TempDir dir;
    std::mt19937 noise(11);
    std::string random(1 << 20, '\0');
    for (char& c : random) {
        c = static_cast<char>(noise());
    }
    const std::wstring path = platform::Widen((dir / "out").string());
    for (const std::string& content : {Content(1 << 20), random}) {
        Sha256 whole;
        whole.Update(content);
        const Sha256Digest expected = whole.Finish();
        for (const int level : {0, 1, 6}) {
            for (const unsigned method : {kMethodStored, kMethodDeflated}) {
                if (method == kMethodStored && level != 0) {
                    continue;
                }
                SCOPED_TRACE("method " + std::to_string(method) + ", level " +
                             std::to_string(level));
                const std::string stored =
                    method == kMethodStored ? content : Deflated(content, level);
                ZipEntryInfo entry;
                entry.method = method;
                entry.compressedSize = stored.size();
                entry.uncompressedSize = content.size();
                std::vector<char> buffer(2 * kZipChunkSize);
                const std::atomic<bool> stop{false};
                // Decodes `data` into the file, as `options` say: whether
                // that worked.
                const auto decode = [&](StoredData& data, const DecodeOptions& options,
                                        const std::string& before = {}) {
                    auto out = platform::File::Open(path, platform::File::Mode::CreateAlways);
                    const bool written = out && out->Write(before.data(), before.size());
                    Error error;
                    const bool decoded =
                        written && DecodeEntry(data, entry, buffer, *out, stop, options, &error);
                    return out && out->Close() && decoded;
                };

                // The first decoding notes where it could be taken up again.
                std::vector<DecodePoint> points;
                DecodeOptions first;
                Sha256 digest;
                first.digest = &digest;
                first.checkCrc = false;
                first.interval = 4096;
                first.onPoint = [&](const DecodePoint& point) { points.push_back(point); };
                MemoryData data(stored, kZipChunkSize);
                ASSERT_TRUE(decode(data, first));
                EXPECT_EQ(digest.Finish(), expected);
                ASSERT_GT(points.size(), 5u);
                // Each comes at the first block's end after the interval,
                // whatever the pieces the data comes in.
                constexpr std::uint64_t kLongestBlock = 64 * 1024;
                for (std::size_t i = 1; i < points.size(); ++i) {
                    EXPECT_GE(points[i].in, points[i - 1].in + first.interval);
                    EXPECT_LE(points[i].in, points[i - 1].in + first.interval + kLongestBlock);
                }

                // A point that falls due where a piece of the data begins in
                // the last block, after which none comes, leaves the stream
                // to end.
                constexpr std::size_t kPiece = 4096;
                DecodeOptions late;
                Sha256 lateDigest;
                late.digest = &lateDigest;
                late.checkCrc = false;
                late.interval = (stored.size() - 1) / kPiece * kPiece;
                late.onPoint = [](const DecodePoint&) {};
                MemoryData pieces(stored, kPiece);
                EXPECT_TRUE(decode(pieces, late));
                EXPECT_EQ(lateDigest.Finish(), expected);

                // Some points, the last among them.
                for (std::size_t n = 0; n <= 8; ++n) {
                    const DecodePoint& point = points[n * (points.size() - 1) / 8];
                    SCOPED_TRACE("from " + std::to_string(point.in));
                    const std::string done = content.substr(0, point.out);
                    Sha256 resumed;
                    resumed.Update(done);
                    const std::string window =
                        done.substr(done.size() - std::min(done.size(), kDeflateWindow));
                    DecodeOptions again;
                    again.digest = &resumed;
                    again.checkCrc = false;
                    again.resume = &point;
                    again.window = {reinterpret_cast<const unsigned char*>(window.data()),
                                    window.size()};
                    MemoryData rest(stored.substr(point.in));
                    ASSERT_TRUE(decode(rest, again, done));
                    EXPECT_EQ(resumed.Finish(), expected);
                    EXPECT_EQ(test::ReadFile(dir / "out"), content);
                }
            }
        }
    }
}
