// Answers to requests for ranges of a file, as servers send them, read in
// pieces of every size.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/RangedAnswer.h"

namespace {

using platform::ByteRange;

// The file that the answers are about: byte i is 'a' + i % 26.
const std::string kFile = [] {
    std::string file(1000, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<char>('a' + i % 26);
    }
    return file;
}();

// What arrived, by offset.
class Collected final : public RangeSink {
public:
    bool OnRangeBytes(std::uint64_t offset, const char* data, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i) {
            bytes[offset + i] = data[i];
        }
        return true;
    }
    // Whether exactly `ranges` arrived, each with the file's bytes.
    bool Holds(const std::vector<ByteRange>& ranges) const {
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
    std::map<std::uint64_t, char> bytes;
};

std::string Part(const ByteRange& range, std::size_t size = kFile.size()) {
    return "\r\n--SEP\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
           std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
           std::to_string(size) + "\r\n\r\n" +
           kFile.substr(range.first, range.last - range.first + 1);
}

struct Case {
    std::uint32_t status;
    std::string type;
    std::string range;
    std::string body;
    RangedAnswer::Outcome outcome;
    platform::HttpResult result = platform::HttpResult::Complete;
};

}  // namespace

TEST(RangedAnswer, OnlyWhatWasAskedForIsTaken) {
    const std::vector<ByteRange> one = {{100, 199}};
    const std::vector<ByteRange> two = {{10, 19}, {500, 999}};
    const std::string multipart = "multipart/byteranges; boundary=SEP";
    using Outcome = RangedAnswer::Outcome;
    const std::string whole = kFile;
    const std::string both = Part(two[0]) + Part(two[1]) + "\r\n--SEP--\r\n";
    const struct {
        const char* what;
        const std::vector<ByteRange>& asked;
        Case answer;
    } cases[] = {
        {"one range",
         one,
         {206, "", "bytes 100-199/1000", kFile.substr(100, 100), Outcome::Ranges}},
        {"two ranges", two, {206, multipart, "", both, Outcome::Ranges}},
        {"two ranges, the first delimiter without its line end",
         two,
         {206, multipart, "", both.substr(2), Outcome::Ranges}},
        {"a quoted boundary and an epilogue",
         two,
         {206, "multipart/byteranges; boundary=\"SEP\"", "", both + "the end\r\n",
          Outcome::Ranges}},
        {"a server without ranges", two, {200, "", "", whole, Outcome::Whole}},
        {"another range",
         one,
         {206, "", "bytes 100-198/1000", kFile.substr(100, 99), Outcome::Refused}},
        {"another file's size",
         one,
         {206, "", "bytes 100-199/1001", kFile.substr(100, 100), Outcome::Refused}},
        {"no Content-Range", one, {206, "", "", kFile.substr(100, 100), Outcome::Refused}},
        {"one part for two ranges",
         two,
         {206, "", "bytes 10-999/1000", kFile.substr(10, 990), Outcome::Refused}},
        {"the parts in another order",
         two,
         {206, multipart, "", Part(two[1]) + Part(two[0]) + "\r\n--SEP--\r\n", Outcome::Refused}},
        {"a part missing",
         two,
         {206, multipart, "", Part(two[0]) + "\r\n--SEP--\r\n", Outcome::Refused}},
        {"no closing delimiter",
         two,
         {206, multipart, "", Part(two[0]) + Part(two[1]), Outcome::Refused}},
        {"bytes between the parts",
         two,
         {206, multipart, "", Part(two[0]) + "x" + Part(two[1]) + "\r\n--SEP--\r\n",
          Outcome::Refused}},
        {"a part of another file",
         two,
         {206, multipart, "", Part(two[0], 2000) + Part(two[1]) + "\r\n--SEP--\r\n",
          Outcome::Refused}},
        {"more bytes than asked",
         one,
         {206, "", "bytes 100-199/1000", kFile.substr(100, 101), Outcome::Refused}},
        {"a whole file of another size", two, {200, "", "", kFile.substr(1), Outcome::Refused}},
        {"cut short",
         one,
         {206, "", "bytes 100-199/1000", kFile.substr(100, 50), Outcome::Refused,
          platform::HttpResult::Cut}},
        {"not found", one, {404, "", "", "missing", Outcome::Refused}},
        {"a range the server cannot serve", one, {416, "", "", "", Outcome::Refused}},
    };
    for (const auto& c : cases) {
        // Every piece size, from one byte up.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            Collected collected;
            RangedAnswer reader(c.asked, kFile.size(), collected);
            platform::HttpAnswer answer;
            answer.status = c.answer.status;
            answer.contentType = c.answer.type;
            answer.contentRange = c.answer.range;
            answer.length = c.answer.body.size();
            bool going = reader.OnResponse(answer);
            for (std::size_t at = 0; going && at < c.answer.body.size(); at += piece) {
                going = reader.OnBody(c.answer.body.data() + at,
                                      std::min(piece, c.answer.body.size() - at));
            }
            const RangedAnswer::Outcome outcome =
                reader.Finish(going ? c.answer.result : platform::HttpResult::Stopped);
            EXPECT_EQ(outcome, c.answer.outcome) << reader.Failure().message;
            if (outcome == Outcome::Ranges) {
                EXPECT_TRUE(collected.Holds(c.asked));
            } else if (outcome == Outcome::Whole) {
                EXPECT_TRUE(collected.Holds({{0, kFile.size() - 1}}));
            } else {
                EXPECT_FALSE(reader.Failure().message.empty());
            }
        }
    }
}

TEST(RangedAnswer, ContentRangeIsReadStrictly) {
    EXPECT_TRUE(ParseContentRange("bytes 0-0/1"));
    EXPECT_TRUE(ParseContentRange("Bytes 5-9/10"));
    for (const char* bad : {"bytes 5-4/10", "bytes 5-10/10", "bytes 5-9/*", "bytes */10",
                            "bytes 5-9", "items 5-9/10", "bytes -5-9/10", "bytes 5-9/10x"}) {
        EXPECT_FALSE(ParseContentRange(bad)) << bad;
    }
}
