// Unpacking a package while it downloads: the stream is fed an archive's bytes
// as a download stores them, and the extraction that follows takes what it
// staged. The outcome must be the extraction's own, whatever the archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install/PackageStream.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "python_archive.h"
#include "test_support.h"
#include "transfer/ZipExtractor.h"

namespace fs = std::filesystem;

namespace {

std::wstring Wide(const fs::path& path) {
    return platform::Widen(path.string());
}

// Every file below `folder`: its content, permission bits and modification time.
std::map<std::string, std::string> Tree(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) {
        return files;
    }
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(item.path(), folder).generic_string();
        if (item.is_directory()) {
            files[name] = "folder";
            continue;
        }
        const auto perms = static_cast<unsigned>(item.status().permissions() & fs::perms::mask);
        const auto time = item.last_write_time().time_since_epoch().count();
        files[name] = test::ReadFile(item.path()) + " mode " + std::to_string(perms) + " time " +
                      std::to_string(time);
    }
    return files;
}

// The files that wait in staging folders below `folder`.
std::vector<std::string> StagedFiles(const fs::path& folder) {
    std::vector<std::string> staged;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file() &&
            item.path().parent_path().filename().string().rfind(".quorvin-", 0) == 0) {
            staged.push_back(item.path().string());
        }
    }
    return staged;
}

// Temporary files and folders anywhere below `folder`.
std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.path().filename().string().rfind(".quorvin-", 0) == 0) {
            found.push_back(item.path().string());
        }
    }
    return found;
}

class PackageStreamTest : public ::testing::Test {
protected:
    void TearDown() override { CZipExtractor::ReleaseInstance(); }

    fs::path PythonArchive(const std::string& kind) {
        return test::PythonArchive(work.path(), kind);
    }

    // Old files where the package's entries go, so that replacing them shows.
    // Their time is set in the system's own units: the C runtime under Wine
    // does not always give two files the same time for the same value.
    void PlaceOldFiles(const fs::path& folder) {
        fs::create_directories(folder);
        const std::int64_t time = 130000000000000000;  // 100-nanosecond units since 1601
        for (const char* name : {"good.txt", "bad.bin", "liar.txt", "text.txt", "a.bin"}) {
            const auto file =
                platform::File::Open(Wide(folder / name), platform::File::Mode::CreateAlways);
            ASSERT_TRUE(file && file->Write("old", 3) && file->SetTimes({time, time}) &&
                        file->Close());
        }
    }

    // Offers `size` bytes to the stream as a download does, and writes what
    // it does not take over to `package`, with gaps for the rest.
    static void Offer(CPackageStream& stream, const char* data, std::size_t size,
                      platform::File* package) {
        while (size > 0) {
            const DownloadSink::Portion portion = stream.OnArrived(data, size);
            ASSERT_GT(portion.size, 0u);
            ASSERT_LE(portion.size, size);
            if (package != nullptr) {
                ASSERT_TRUE(portion.taken ? package->Skip(portion.size)
                                          : package->Write(data, portion.size));
            }
            data += portion.size;
            size -= portion.size;
        }
    }

    // Downloads the archive to `package` through a stream, in pieces of
    // `piece` bytes that cut headers and data anywhere, and ends it as kept.
    static void Download(CPackageStream& stream, const fs::path& archive, const fs::path& package,
                         std::size_t piece) {
        const std::string bytes = test::ReadFile(archive);
        const auto file = platform::File::Open(Wide(package), platform::File::Mode::CreateAlways);
        ASSERT_TRUE(file);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            Offer(stream, bytes.data() + at, std::min(piece, bytes.size() - at), file.get());
        }
        ASSERT_TRUE(file->EndHere() && file->Close());
        const VerifiedDownload kept = test::Verified(package);
        stream.OnFinished(&kept);
    }

    test::TempDir work;
};

}  // namespace

TEST_F(PackageStreamTest, AStreamedPackageUnpacksAsTheExtractorAloneUnpacksIt) {
    for (const char* kind :
         {"names", "attributes", "times", "damaged", "large", "unicode", "comment", "overlap",
          "bomb", "liar", "badname", "longnames", "empty", "maxcomment", "zip64", "prefixed",
          "prefixed_adjusted", "descriptor"}) {
        SCOPED_TRACE(kind);
        const fs::path archive = PythonArchive(kind);
        const fs::path alone = work / kind / "alone";
        const fs::path streamed = work / kind / "streamed";
        PlaceOldFiles(alone);
        PlaceOldFiles(streamed);
        const bool unpacked =
            CZipExtractor::GetInstance()->Unzip(test::Verified(archive), Wide(alone));

        const fs::path package = work / kind / "package.zip";
        CPackageStream stream(Wide(package), Wide(streamed));
        Download(stream, archive, package, 1000);
        ASSERT_TRUE(stream.Delivered(test::Verified(package), Wide(streamed)));
        EXPECT_EQ(fs::file_size(package), fs::file_size(archive));
        EXPECT_EQ(
            CZipExtractor::GetInstance()->Unzip(test::Verified(package), Wide(streamed), &stream),
            unpacked);
        EXPECT_EQ(Tree(streamed), Tree(alone));
        EXPECT_EQ(Leftovers(streamed), std::vector<std::string>{});
    }
}

TEST_F(PackageStreamTest, EntriesAreStagedApartUntilTheDirectoryConfirmsThem) {
    const fs::path archive = PythonArchive("large");
    const fs::path package = work / "package.zip";
    const fs::path target = work / "target";
    PlaceOldFiles(target);
    CPackageStream stream(Wide(package), Wide(target));
    Download(stream, archive, package, 64 * 1024);
    // Each of the three entries that the stream can decode is staged in a
    // folder of its own while the old file stays, and the package's file
    // keeps none of their data.
    EXPECT_TRUE(test::WaitFor([&] { return StagedFiles(target).size() == 3; }));
    EXPECT_EQ(test::ReadFile(target / "text.txt"), "old");
    const std::string kept = test::ReadFile(package);
    EXPECT_LT(kept.size() - std::count(kept.begin(), kept.end(), '\0'), kept.size() / 50);

    EXPECT_FALSE(
        CZipExtractor::GetInstance()->Unzip(test::Verified(package), Wide(target), &stream));
    const fs::path expected = archive.string() + ".d";
    for (const char* name : {"text.txt", "noise.bin", "stored.bin"}) {
        EXPECT_TRUE(test::ReadFile(target / name) == test::ReadFile(expected / name)) << name;
    }
    EXPECT_EQ(Leftovers(target), std::vector<std::string>{});
}

TEST_F(PackageStreamTest, APackageThatIsNotKeptLeavesEveryOldFileAndNothingStaged) {
    const fs::path archive = PythonArchive("large");
    const std::size_t size = fs::file_size(archive);
    // Never fetched (its files were all in place), cut short, or whole but
    // not kept (it did not match its digest).
    for (const std::size_t arrived : {std::size_t{0}, size / 2, size}) {
        SCOPED_TRACE(arrived);
        const fs::path target = work / std::to_string(arrived);
        PlaceOldFiles(target);
        const auto before = Tree(target);
        {
            CPackageStream stream(Wide(archive), Wide(target));
            const std::string bytes = test::ReadFile(archive);
            Offer(stream, bytes.data(), arrived, nullptr);
            // Nothing to stage makes no staging folder.
            if (arrived == 0) {
                EXPECT_EQ(Tree(target), before);
            }
            stream.OnFinished(nullptr);
            EXPECT_FALSE(stream.Delivered(test::Verified(archive), Wide(target)));
            EXPECT_EQ(Leftovers(target), std::vector<std::string>{});
        }
        EXPECT_EQ(Tree(target), before);
    }
}
