// The archive reader's checks of a directory, with archives written field by
// field (tests/helpers/make_archive.py); the extractor's tests unpack what
// real tools write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/ZipReader.h"
#include "python_archive.h"
#include "test_support.h"

TEST(ZipReader, DirectoriesThatDoNotHoldTogetherAreRefused) {
    const struct {
        const char* kind;
        const char* reason;
    } cases[] = {
        // Refused before any room is made for the entries.
        {"huge_count", "too small for its entry count"},
        {"outside", "lies outside the file"},
        {"wrapping", "lies outside the file"},
        {"cut_zip64", "zip64 end record is missing"},
        {"disks", "spans several disks"},
        {"name_overrun", "runs past the directory"},
        {"missing_zip64", "zip64 value is missing"},
        {"local_at_directory", "at or past the directory"},
        {"extra_header", "count differs"},
        {"overlap", "share a local header"},
    };
    const test::TempDir work;
    for (const auto& [kind, reason] : cases) {
        const std::string bytes = test::ReadFile(test::PythonArchive(work.path(), kind));
        MemorySource source(bytes);
        Error error;
        EXPECT_FALSE(ReadZipDirectory(source, bytes.size(), &error)) << kind;
        EXPECT_NE(error.message.find(reason), std::string::npos) << kind << ": " << error.message;
    }
}

// Records the lowest offset that a read of the archive reaches.
class WatchedSource final : public ByteSource {
public:
    explicit WatchedSource(std::string_view bytes) : m_source(bytes), m_nLowest(bytes.size()) {}
    std::int64_t ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override {
        m_nLowest = std::min(m_nLowest, offset);
        return m_source.ReadAt(buffer, size, offset);
    }
    std::uint64_t Lowest() const { return m_nLowest; }

private:
    MemorySource m_source;
    std::uint64_t m_nLowest;
};

TEST(ZipReader, TheEndRecordIsLookedForInTheLikelyTailFirst) {
    const test::TempDir work;
    // 60,000 bytes of comment follow the directory.
    const std::string bytes = test::ReadFile(test::PythonArchive(work.path(), "comment"));
    Error error;
    MemorySource whole(bytes);
    const std::optional<ZipDirectory> directory = ReadZipDirectory(whole, bytes.size(), &error);
    ASSERT_TRUE(directory) << error.message;
    const std::uint64_t tail = bytes.size() - directory->start;
    EXPECT_EQ(directory->size, tail - kZipEndSize - 60000);

    // A tail that holds the directory and the end records is all that is read.
    WatchedSource exact(bytes);
    ASSERT_TRUE(ReadZipDirectory(exact, bytes.size(), &error, tail)) << error.message;
    EXPECT_EQ(exact.Lowest(), directory->start);
    // One that is too short to hold the end record is not the last word.
    WatchedSource short_tail(bytes);
    const std::optional<ZipDirectory> found =
        ReadZipDirectory(short_tail, bytes.size(), &error, kZipEndSize);
    ASSERT_TRUE(found) << error.message;
    EXPECT_EQ(found->entries.size(), directory->entries.size());
    EXPECT_LT(short_tail.Lowest(), directory->start);
}
