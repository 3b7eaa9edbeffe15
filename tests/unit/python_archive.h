#pragma once
// The archives that tests/helpers/make_archive.py writes field by field, for
// the tests of the extractor and of the stream that unpacks while downloading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test {

// The archive of `kind`: the one the build made where the tests run without
// Python (Windows), else one made now in `folder`.
inline std::filesystem::path PythonArchive(const std::filesystem::path& folder,
                                           const std::string& kind) {
#ifdef QUORVIN_ARCHIVE_DIR
    static_cast<void>(folder);
    return std::filesystem::path(QUORVIN_ARCHIVE_DIR) / (kind + ".zip");
#else
    const std::filesystem::path archive = folder / (kind + ".zip");
    const std::filesystem::path script =
        std::filesystem::path(QUORVIN_SOURCE_DIR) / "tests/helpers/make_archive.py";
    const std::string command =
        "python3 '" + script.string() + "' " + kind + " '" + archive.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return archive;
#endif
}

}  // namespace test
