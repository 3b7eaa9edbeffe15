// Feeds arbitrary bytes to the archive extractor as a downloaded package, and
// checks that nothing lands beside the target folder and that no symbolic
// link appears inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/encoding.h"
#include "transfer/ZipExtractor.h"

namespace fs = std::filesystem;

namespace {

// <work>/outer holds the archive and the target folder and nothing else; an
// entry that climbs out of the target would show up there or in <work>.
struct Place {
    Place() {
        work =
            fs::temp_directory_path() / ("quorvin-fuzz-" + std::to_string(std::random_device()()));
        outer = work / "outer";
        fs::create_directories(outer);
        archive = outer / "archive.zip";
        target = outer / "target";
    }
    fs::path work, outer, archive, target;
};

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Place place;
    {
        std::ofstream out(place.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // As a package that passed its check: one without a digest.
    DownloadVerifier verifier({});
    CZipExtractor::GetInstance()->Unzip(*verifier.Verify(platform::Widen(place.archive.string())),
                                        platform::Widen(place.target.string()));
    for (const auto& item : fs::directory_iterator(place.work)) {
        Check(item.path() == place.outer);
    }
    for (const auto& item : fs::directory_iterator(place.outer)) {
        Check(item.path() == place.archive || item.path() == place.target);
    }
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(place.target, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        Check(!it->is_symlink());
    }
    fs::remove_all(place.target);
    return 0;
}
