// What an update put into place is made durable before the record of what is
// installed names it; a file that cannot be made durable is never named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/DurableFiles.h"
#include "install/InstallRecord.h"
#include "patch/RecordKeeper.h"
#include "platform/encoding.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::wstring Wide(const fs::path& path) {
    return platform::Widen(path.string());
}

// `count` files in folders of a few levels below `folder`, which makes them.
std::vector<fs::path> PlaceFiles(const fs::path& folder, int count) {
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
        const fs::path path = folder / "Data" / ("set" + std::to_string(i % 5)) / "new" /
                              ("item" + std::to_string(i));
        fs::create_directories(path.parent_path());
        test::WriteFile(path, "item");
        files.push_back(path);
    }
    return files;
}

}  // namespace

TEST(DurableFiles, AFileThatCannotBeSyncedFailsTheWholeAndIsNamed) {
    QUORVIN_LINUX_ONLY("Windows flushes each file as it commits it");
    // A few files are synced on this thread, many on several.
    for (const int count : {3, 300}) {
        for (const bool gone : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (gone ? " with one gone" : ""));
            const test::TempDir work;
            DurableFiles placed(Wide(work.path()));
            const std::vector<fs::path> files = PlaceFiles(work.path(), count);
            for (const fs::path& file : files) {
                placed.Add(Wide(file));
            }
            if (gone) {
                fs::remove(files[count / 2]);
            }
            Error error;
            EXPECT_EQ(placed.MakeDurable(&error), !gone);
            EXPECT_EQ(error.message.find(files[count / 2].string()) != std::string::npos, gone);
            // What was taken is no longer there to sync.
            EXPECT_FALSE(placed.Take().Empty());
            EXPECT_TRUE(placed.Empty());
        }
    }
}

TEST(RecordKeeper, NoRecordIsSavedThatNamesAFileThatCouldNotBeMadeDurable) {
    QUORVIN_LINUX_ONLY("Windows flushes each file as it commits it");
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "one gone" : "all there");
        const test::TempDir work;
        const fs::path state = work.path() / ".quorvin";
        fs::create_directory(state);
        const fs::path path = state / "installed.txt";
        const std::vector<fs::path> files = PlaceFiles(work.path(), 2);
        if (gone) {
            fs::remove(files[0]);
        }
        InstallRecord record;
        RecordKeeper keeper(record, Wide(path), Wide(work.path()), "GAME_FILE", false, {});
        keeper.Add("first", Wide(files[0]), {4, 1}, Sha256Digest{});
        keeper.Add("second", Wide(files[1]), {4, 1}, Sha256Digest{});
        EXPECT_EQ(keeper.Finish(), !gone);
        EXPECT_EQ(InstallRecord::Load(Wide(path)).FilesOf("GAME_FILE").size(), gone ? 0u : 2u);
    }
}
