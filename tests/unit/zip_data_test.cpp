// Decoding an entry's data: taken up again at a point where it stopped, it
// gives what one decoding from the start gives.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "test_support.h"
#include "transfer/ZipData.h"

namespace {

// Stored bytes from memory, handed over in pieces of a few sizes.
class MemoryData final : public StoredData {
public:
    explicit MemoryData(std::string bytes) : m_bytes(std::move(bytes)) {}
    std::int64_t Read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min({size, m_bytes.size() - m_nAt, 1000 + m_nAt % 70000});
        std::copy_n(m_bytes.data() + m_nAt, n, buffer);
        m_nAt += n;
        return static_cast<std::int64_t>(n);
    }

private:
    std::string m_bytes;
    std::size_t m_nAt = 0;
};

std::string Deflated(const std::string& data, int level) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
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
    const std::string content = Content(3 << 19);
    Sha256 whole;
    whole.Update(content);
    const Sha256Digest expected = whole.Finish();
    for (const int level : {0, 1, 9}) {
        for (const unsigned method : {kMethodStored, kMethodDeflated}) {
            if (method == kMethodStored && level != 0) {
                continue;
            }
            SCOPED_TRACE("method " + std::to_string(method) + ", level " + std::to_string(level));
            const std::string stored = method == kMethodStored ? content : Deflated(content, level);
            ZipEntryInfo entry;
            entry.method = method;
            entry.compressedSize = stored.size();
            entry.uncompressedSize = content.size();
            std::vector<char> buffer(2 * kZipChunkSize);
            const std::atomic<bool> stop{false};

            // The first decoding notes where it could be taken up again.
            std::vector<DecodePoint> points;
            DecodeOptions first;
            Sha256 digest;
            first.digest = &digest;
            first.interval = 150000;
            first.onPoint = [&](const DecodePoint& point) { points.push_back(point); };
            const std::wstring path = platform::Widen((dir / "out").string());
            auto out = platform::File::Open(path, platform::File::Mode::CreateAlways);
            MemoryData data(stored);
            ASSERT_EQ(DecodeEntry(data, entry, buffer, *out, stop, first), kZipOk);
            EXPECT_EQ(digest.Finish(), expected);
            ASSERT_GT(points.size(), 5u);
            for (std::size_t i = 1; i < points.size(); ++i) {
                EXPECT_GE(points[i].in, points[i - 1].in + first.interval);
            }

            for (const DecodePoint& point : points) {
                SCOPED_TRACE("from " + std::to_string(point.in));
                const std::string done = content.substr(0, point.out);
                Sha256 resumed;
                resumed.Update(done);
                auto rest = platform::File::Open(path, platform::File::Mode::CreateAlways);
                ASSERT_TRUE(rest->Write(done.data(), done.size()));
                const std::string window =
                    done.substr(done.size() - std::min(done.size(), kDeflateWindow));
                DecodeOptions again;
                again.digest = &resumed;
                again.resume = &point;
                again.window = {reinterpret_cast<const unsigned char*>(window.data()),
                                window.size()};
                MemoryData tail(stored.substr(point.in));
                ASSERT_EQ(DecodeEntry(tail, entry, buffer, *rest, stop, again), kZipOk);
                ASSERT_TRUE(rest->Close());
                EXPECT_EQ(resumed.Finish(), expected);
                EXPECT_EQ(test::ReadFile(dir / "out"), content);
            }
        }
    }
}
