// The archive reader's checks of a directory, with archives written field by
// field (tests/helpers/make_archive.py); the extractor's tests unpack what
// real tools write.
#include <gtest/gtest.h>

#include <string>

#include "python_archive.h"
#include "test_support.h"
#include "transfer/ZipReader.h"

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
        std::string error;
        EXPECT_FALSE(ReadZipDirectory(source, bytes.size(), &error)) << kind;
        EXPECT_NE(error.find(reason), std::string::npos) << kind << ": " << error;
    }
}
