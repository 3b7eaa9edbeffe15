// Answers to requests for ranges of a file, as servers send them, read in
// pieces of every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "net/RangedAnswer.h"

namespace {

using platform::ByteRange;

// The file that the answers are about: byte i is 'a' + i % 26.
const std::string kFile = [] {
    // The content depends on the offset, so bytes stored at a wrong place show unless they are off
    // by a multiple of 26. Byte 100, for example, is 'w', as 100 % 26 is 22.
    std::string file(1000, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<char>('a' + i % 26);
    }
    return file;
}();

// What arrived, by offset.
class Collected final : public RangeSink {
public:
    // Bytes are kept under their offset in the whole file, not in the order of the calls, so the
    // pieces in which they come leave no trace in the comparison.
    bool OnRangeBytes(std::uint64_t offset, const char* data, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i) {
            bytes[offset + i] = data[i];
        }
        return true;
    }
    // Whether exactly `ranges` arrived, each with the file's bytes.
    bool Holds(const std::vector<ByteRange>& ranges) const {
        // Each expected byte must be present and right, and the number of them must equal the
        // number stored, which rules out any extra byte. Both ends of a range are inclusive, so
        // {10, 19} counts 10. The ranges must not overlap, or shared bytes would be counted twice.
        std::size_t count = 0;
        for (const ByteRange& range : ranges) {
            for (std::uint64_t at = range.first; at <= range.last; ++at, ++count) {
                const auto found = bytes.find(at);
                if (found == bytes.end() || found->second != kFile[at]) {
                    return false;
                }
            }
        }
        return count == bytes.size();
    }
    // Whether all that arrived lies in `ranges`, with the file's bytes.
    bool Within(const std::vector<ByteRange>& ranges) const {
        // Missing bytes are allowed here, so an empty collection passes as well.
        return std::all_of(bytes.begin(), bytes.end(), [&](const auto& byte) {
            return byte.second == kFile[byte.first] &&
                   std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& range) {
                       return byte.first >= range.first && byte.first <= range.last;
                   });
        });
    }
    std::map<std::uint64_t, char> bytes;
};

// Builds one part of a multipart body. The line break in front belongs to the delimiter, not to
// the data of the part before. The last offset is inclusive, hence the + 1. Another `size` makes
// the part claim to come from a different file while its bytes stay the same.
std::string Part(const ByteRange& range, std::size_t size = kFile.size()) {
    return "\r\n--SEP\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
           std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
           std::to_string(size) + "\r\n\r\n" +
           kFile.substr(range.first, range.last - range.first + 1);
}

// A prepared answer: status, Content-Type, Content-Range and body. `result` is how the transfer
// ended, which differs from Complete just in the case that is cut short.
struct Answer {
    std::uint32_t status;
    std::string type;
    std::string range;
    std::string body;
    platform::HttpResult result = platform::HttpResult::Complete;
};

// The boundary must be the one that Part writes after the two dashes.
const std::string kMultipart = "multipart/byteranges; boundary=SEP";

}  // namespace

// Each answer, read in pieces of every size from one byte up: whether all
// that was asked for came, how the answer was shaped, and exactly which
// bytes were handed on.
TEST(RangedAnswer, HandsOnTheWantedBytesThatTheAnswerBrings) {
    const std::vector<ByteRange> one = {{100, 199}};
    const std::vector<ByteRange> two = {{10, 19}, {500, 999}};
    // The gap between 19 and 30 is small enough for a server to merge the first two ranges into
    // 10-39, which one of the cases does.
    const std::vector<ByteRange> three = {{10, 19}, {30, 39}, {500, 509}};
    using Shape = RangedAnswer::Shape;
    const std::string both = Part(two[0]) + Part(two[1]) + "\r\n--SEP--\r\n";
    // The cases show that bytes are handed on in the order of the wanted ranges and that a gap
    // stops it. For 100-199, an answer with 100-149 hands on those 50 bytes, while one with
    // 150-199 hands on none. Bytes between wanted ranges, as when 10-999 answers for 10-19 and
    // 500-999, are dropped.
    const struct {
        const char* what;
        // A reference to one of the vectors above, which therefore have to outlive the table.
        const std::vector<ByteRange>& wanted;
        // How many of the wanted ranges, from the first, the request asked for. With two wanted
        // and one asked for, the first range alone makes the answer complete. A whole file that is
        // welcome still serves the ranges beyond this count.
        std::size_t asked;
        bool wholeWanted;
        Answer answer;
        bool complete;
        Shape shape;
        std::vector<ByteRange> handed;
        // What came before the fault showed was handed on, as far as the
        // pieces went.
        bool handedAsFarAsPiecesWent = false;
    } cases[] = {
        {"one range",
         one,
         1,
         false,
         {206, "", "bytes 100-199/1000", kFile.substr(100, 100)},
         true,
         Shape::AsAsked,
         one},
        {"two ranges", two, 2, false, {206, kMultipart, "", both}, true, Shape::AsAsked, two},
        {"the first delimiter without its line end",
         two,
         2,
         false,
         {206, kMultipart, "", both.substr(2)},
         true,
         Shape::AsAsked,
         two},
        {"a quoted boundary and an epilogue",
         two,
         2,
         false,
         {206, "multipart/byteranges; boundary=\"SEP\"", "", both + "the end\r\n"},
         true,
         Shape::AsAsked,
         two},
        {"the first of two ranges asked for",
         two,
         1,
         false,
         {206, "", "bytes 10-19/1000", kFile.substr(10, 10)},
         true,
         Shape::AsAsked,
         {two[0]}},
        {"the whole file, wanted", two, 2, true, {200, "", "", kFile}, true, Shape::Whole, two},
        {"the whole file, wanted, brings what was not asked for",
         three,
         2,
         true,
         {200, "", "", kFile},
         true,
         Shape::Whole,
         three},
        {"the whole file, not wanted",
         two,
         2,
         false,
         {200, "", "", kFile},
         false,
         Shape::Whole,
         {}},
        {"one part merged over the gap",
         two,
         2,
         false,
         {206, "", "bytes 10-999/1000", kFile.substr(10, 990)},
         true,
         Shape::OtherParts,
         two},
        {"parts merged over one gap",
         three,
         3,
         false,
         {206, kMultipart, "", Part({10, 39}) + Part({500, 509}) + "\r\n--SEP--\r\n"},
         true,
         Shape::OtherParts,
         three},
        {"the first range alone",
         two,
         2,
         false,
         {206, "", "bytes 10-19/1000", kFile.substr(10, 10)},
         false,
         Shape::OtherParts,
         {two[0]}},
        {"a part missing",
         two,
         2,
         false,
         {206, kMultipart, "", Part(two[0]) + "\r\n--SEP--\r\n"},
         false,
         Shape::OtherParts,
         {two[0]}},
        {"the parts in another order",
         two,
         2,
         false,
         {206, kMultipart, "", Part(two[1]) + Part(two[0]) + "\r\n--SEP--\r\n"},
         false,
         Shape::OtherParts,
         {}},
        {"a shorter range",
         one,
         1,
         false,
         {206, "", "bytes 100-149/1000", kFile.substr(100, 50)},
         false,
         Shape::OtherParts,
         {{100, 149}}},
        {"a range that begins later",
         one,
         1,
         false,
         {206, "", "bytes 150-199/1000", kFile.substr(150, 50)},
         false,
         Shape::OtherParts,
         {}},
        {"another file's size",
         one,
         1,
         false,
         {206, "", "bytes 100-199/1001", kFile.substr(100, 100)},
         false,
         Shape::AsAsked,
         {}},
        {"no Content-Range",
         one,
         1,
         false,
         {206, "", "", kFile.substr(100, 100)},
         false,
         Shape::AsAsked,
         {}},
        {"no closing delimiter",
         two,
         2,
         false,
         {206, kMultipart, "", Part(two[0]) + Part(two[1])},
         true,
         Shape::AsAsked,
         two},
        {"bytes between the parts",
         two,
         2,
         false,
         {206, kMultipart, "", Part(two[0]) + "x" + Part(two[1]) + "\r\n--SEP--\r\n"},
         false,
         Shape::AsAsked,
         {two[0]}},
        {"a part of another file",
         two,
         2,
         false,
         {206, kMultipart, "", Part(two[0], 2000) + Part(two[1]) + "\r\n--SEP--\r\n"},
         false,
         Shape::AsAsked,
         {}},
        {"more bytes than the range",
         one,
         1,
         false,
         {206, "", "bytes 100-199/1000", kFile.substr(100, 101)},
         false,
         Shape::AsAsked,
         one,
         true},
        {"a whole file of another size",
         two,
         2,
         true,
         {200, "", "", kFile.substr(1)},
         false,
         Shape::Whole,
         {}},
        {"cut short",
         one,
         1,
         false,
         {206, "", "bytes 100-199/1000", kFile.substr(100, 50), platform::HttpResult::Cut},
         false,
         Shape::AsAsked,
         {{100, 149}}},
        {"not found", one, 1, false, {404, "", "", "missing"}, false, Shape::Status, {}},
        {"a range the server cannot serve",
         one,
         1,
         false,
         {416, "", "", ""},
         false,
         Shape::Status,
         {}},
    };
    for (const auto& c : cases) {
        // Pieces of one byte split every delimiter and header line, pieces of seven cut them at
        // shifting places, and 4096 is more than any body here, so it arrives in one call.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            Collected collected;
            // The reader is given the collector to hand bytes to, so the collector is declared
            // first and outlives it.
            RangedAnswer reader({c.wanted, c.asked, c.wholeWanted}, kFile.size(), collected);
            platform::HttpAnswer answer;
            answer.status = c.answer.status;
            answer.contentType = c.answer.type;
            answer.contentRange = c.answer.range;
            answer.length = c.answer.body.size();
            // The calls follow a download: the response once, then the body in pieces, then
            // Finish. As soon as the reader returns false, no further piece is offered.
            bool going = reader.OnResponse(answer);
            for (std::size_t at = 0; going && at < c.answer.body.size(); at += piece) {
                going = reader.OnBody(c.answer.body.data() + at,
                                      std::min(piece, c.answer.body.size() - at));
            }
            // When the reader itself declined to go on, the transfer ends as Stopped, whatever
            // result the case holds.
            const bool complete =
                reader.Finish(going ? c.answer.result : platform::HttpResult::Stopped);
            EXPECT_EQ(complete, c.complete) << reader.Failure().message;
            EXPECT_EQ(reader.Shaped(), c.shape);
            // With one byte too many, what was handed on depends on the pieces. In sevens, 14
            // pieces bring 98 good bytes, and the last piece mixes the final two with the extra
            // one. So these cases check that nothing wrong came through, not how much did.
            EXPECT_TRUE(c.handedAsFarAsPiecesWent ? collected.Within(c.handed)
                                                  : collected.Holds(c.handed));
            if (!complete) {
                // An answer that falls short must say why, whichever way it failed.
                EXPECT_FALSE(reader.Failure().message.empty());
            }
        }
    }
}

// What the caller asks for next begins where the handing on stopped.
TEST(RangedAnswer, TellsWhereTheNextWantedByteIs) {
    const std::vector<ByteRange> wanted = {{10, 19}, {500, 999}};
    Collected collected;
    RangedAnswer reader({wanted, 2, false}, kFile.size(), collected);
    platform::HttpAnswer answer;
    answer.status = 206;
    answer.contentType = kMultipart;
    // The first part is whole. The second is cut after 120 characters, which is past its header
    // lines and inside its data.
    const std::string body = Part(wanted[0]) + Part(wanted[1]).substr(0, 120);
    ASSERT_TRUE(reader.OnResponse(answer));
    ASSERT_TRUE(reader.OnBody(body.data(), body.size()));
    EXPECT_FALSE(reader.Finish(platform::HttpResult::Cut));
    // The connection's end is told as its own kind of failure, apart from an answer that is
    // malformed.
    EXPECT_EQ(reader.Failure().kind, Error::Kind::CutShort);
    EXPECT_EQ(reader.RangesDone(), 1u);
    // The second part without its 500 data bytes is its header, 86 characters, so 34 of the 120
    // are data. The next wanted byte is then 534, and 44 bytes were handed on in all, with the 10
    // of the first range.
    const std::uint64_t handed = 120 - (Part(wanted[1]).size() - 500);
    EXPECT_EQ(reader.NextWanted(), 500 + handed);
    EXPECT_EQ(reader.BytesHanded(), 10 + handed);
}

TEST(RangedAnswer, RetryAfterIsReadAsSeconds) {
    EXPECT_EQ(ParseDelaySeconds("3"), 3u);
    EXPECT_EQ(ParseDelaySeconds(" 120 "), 120u);
    // A sign, a fraction, a date and an empty text all yield no value rather than zero or a number
    // read from their beginning.
    for (const char* other : {"", "-1", "1.5", "Wed, 21 Oct 2015 07:28:00 GMT"}) {
        EXPECT_FALSE(ParseDelaySeconds(other)) << other;
    }
}

TEST(RangedAnswer, ContentRangeIsReadStrictly) {
    EXPECT_TRUE(ParseContentRange("bytes 0-0/1"));
    EXPECT_TRUE(ParseContentRange("Bytes 5-9/10"));
    // The last offset must lie below the size, so 5-9 of 10 is read and 5-10 of 10 is not. An
    // unknown size, an unknown range, another unit and anything after the size are refused too,
    // while the case of "bytes" does not matter.
    for (const char* bad : {"bytes 5-4/10", "bytes 5-10/10", "bytes 5-9/*", "bytes */10",
                            "bytes 5-9", "items 5-9/10", "bytes -5-9/10", "bytes 5-9/10x"}) {
        EXPECT_FALSE(ParseContentRange(bad)) << bad;
    }
}
