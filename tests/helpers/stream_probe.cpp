// Unpacks an archive the way an update does, without a network: its bytes are
// offered to the extractor's package stream as a download offers them, and
// stored in the package's file with gaps for what the stream took over; then
// the download counts as kept and the extractor unpacks the package.
//
//   stream_probe ARCHIVE PACKAGE TARGET_FOLDER
//
// Prints, one line each:
//
//   streamed 0|1   whether the package unpacked while it arrived
//   unpacked 0|1   what the extractor returned
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "install/PackageStream.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "transfer/ZipExtractor.h"

namespace {

constexpr std::size_t kPiece = 16 * 1024;

// Stores `archive` in `package` as a download with `sink` does; false when a
// file fails.
bool Download(const std::wstring& archive, const std::wstring& package, DownloadSink* sink) {
    const auto in = platform::File::Open(archive, platform::File::Mode::Read);
    const auto out = platform::File::Open(package, platform::File::Mode::CreateAlways);
    if (!in || !out) {
        return false;
    }
    std::vector<char> piece(kPiece);
    for (std::int64_t n = in->Read(piece.data(), piece.size()); n != 0;
         n = in->Read(piece.data(), piece.size())) {
        if (n < 0) {
            return false;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            const std::size_t left = static_cast<std::size_t>(n) - at;
            const DownloadSink::Portion portion =
                sink ? sink->OnArrived(piece.data() + at, left) : DownloadSink::Portion{left};
            const bool stored = portion.taken ? out->Skip(portion.size)
                                              : out->Write(piece.data() + at, portion.size);
            if (!stored) {
                return false;
            }
            at += portion.size;
        }
    }
    return out->EndHere() && out->Close();
}

}  // namespace

int main(int argc, char** argv) {
    platform::InitLocale();
    if (argc != 4) {
        std::fputs("usage: stream_probe ARCHIVE PACKAGE TARGET_FOLDER\n", stderr);
        return 2;
    }
    const std::wstring archive = platform::Widen(argv[1]);
    const std::wstring package = platform::Widen(argv[2]);
    const std::wstring target = platform::Widen(argv[3]);
    CZipExtractor& extractor = *CZipExtractor::GetInstance();
    const std::shared_ptr<DownloadSink> sink = extractor.BeginStream(package, target, std::nullopt);
    if (!Download(archive, package, sink.get())) {
        std::fputs("stream_probe: cannot store the package\n", stderr);
        return 1;
    }
    // The probe has no digest to match: the download is only kept.
    DownloadVerifier verifier({});
    const VerifiedDownload kept = *verifier.Verify(package);
    if (sink) {
        sink->OnFinished(&kept);
    }
    const bool unpacked = extractor.Unzip(kept, target, static_cast<CPackageStream*>(sink.get()));
    std::printf("streamed %d\nunpacked %d\n", sink ? 1 : 0, unpacked ? 1 : 0);
    CZipExtractor::ReleaseInstance();
    return 0;
}
