// Offers arbitrary bytes to the package stream as a download would, in pieces
// of random sizes (the first four bytes choose them, the rest is the
// package), twice: once ending as refused, after which the target folder must
// be exactly as it was, folders included; once ending as kept and unpacked,
// after which nothing may have landed beside the target folder and no
// symbolic link may appear in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "install/PackageStream.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "transfer/ZipExtractor.h"

namespace fs = std::filesystem;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// <work>/outer holds the package and the target folder and nothing else.
struct Place {
    Place() {
        work = fs::temp_directory_path() /
               ("quorvin-fuzz-stream-" + std::to_string(std::random_device()()));
        outer = work / "outer";
        package = outer / "package.zip";
        target = outer / "target";
    }
    fs::path work, outer, package, target;
};

// A small installed game for the packages to land in.
void Install(const fs::path& target) {
    fs::remove_all(target);
    fs::create_directories(target / "Data" / "empty");
    for (const char* name : {"Data/level1.dat", "config.txt"}) {
        const auto file = platform::File::Open(platform::Widen((target / name).string()),
                                               platform::File::Mode::CreateAlways);
        Check(file && file->Write(name, 4) && file->Close());
    }
}

// Every file and folder below `folder`, with the files' sizes.
std::map<std::string, std::uintmax_t> Tree(const fs::path& folder) {
    std::map<std::string, std::uintmax_t> tree;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        tree[item.path().string()] = item.is_directory() ? 0 : item.file_size() + 1;
    }
    return tree;
}

// Offers `package` to `stream` in pieces that `random` chooses, storing what
// it does not take over as the download does.
void Offer(CPackageStream& stream, const std::string& package, std::minstd_rand random,
           const fs::path& path) {
    const auto file =
        platform::File::Open(platform::Widen(path.string()), platform::File::Mode::CreateAlways);
    Check(file != nullptr);
    for (std::size_t at = 0; at < package.size();) {
        const std::size_t piece = std::min<std::size_t>(1 + random() % 3000, package.size() - at);
        for (std::size_t end = at + piece; at < end;) {
            const DownloadSink::Portion portion = stream.OnArrived(package.data() + at, end - at);
            Check(portion.size >= 1 && portion.size <= end - at);
            Check(portion.taken ? file->Skip(portion.size)
                                : file->Write(package.data() + at, portion.size));
            at += portion.size;
        }
    }
    Check(file->EndHere() && file->Close());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Place place;
    if (size < 4) {
        return 0;
    }
    const std::minstd_rand random(data[0] | data[1] << 8 | data[2] << 16 |
                                  static_cast<std::uint32_t>(data[3]) << 24);
    const std::string package(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::wstring packagePath = platform::Widen(place.package.string());
    const std::wstring target = platform::Widen(place.target.string());
    Install(place.target);
    const auto installed = Tree(place.target);
    {
        CPackageStream stream(packagePath, target);
        Offer(stream, package, random, place.package);
        stream.OnFinished(nullptr);
    }
    Check(Tree(place.target) == installed);

    // No digest to match: the download is only kept.
    DownloadVerifier verifier({});
    const VerifiedDownload kept = *verifier.Verify(packagePath);
    CPackageStream stream(packagePath, target);
    Offer(stream, package, random, place.package);
    stream.OnFinished(&kept);
    CZipExtractor::GetInstance()->Unzip(kept, target, &stream);
    for (const auto& item : fs::directory_iterator(place.work)) {
        Check(item.path() == place.outer);
    }
    for (const auto& item : fs::directory_iterator(place.outer)) {
        Check(item.path() == place.package || item.path() == place.target);
    }
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(place.target, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        Check(!it->is_symlink());
    }
    return 0;
}
