// One extraction through the launcher's archive extractor, for the
// benchmarks, without any window:
//
//   bench_extract ARCHIVE TARGET_FOLDER
//
// Exits with 0 when the extractor reported success, 1 otherwise.
#include <cstdio>

#include "platform/encoding.h"
#include "transfer/ZipExtractor.h"

int main(int argc, char** argv) {
    platform::InitLocale();
    if (argc != 3) {
        std::fputs("usage: bench_extract ARCHIVE TARGET_FOLDER\n", stderr);
        return 2;
    }
    // The archive stands for a package whose download passed its check.
    DownloadVerifier verifier({});
    const bool extracted = CZipExtractor::GetInstance()->Unzip(
        *verifier.Verify(platform::Widen(argv[1])), platform::Widen(argv[2]));
    CZipExtractor::ReleaseInstance();
    return extracted ? 0 : 1;
}
