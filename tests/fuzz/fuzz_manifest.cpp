// Feeds arbitrary bytes to the manifest reader as a stored manifest beside
// the program, the way the launcher reads "config.txt", and its text to the
// certificate reader and check, whose lines must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "base/FileUtils.h"
#include "manifest/Certificates.h"
#include "manifest/ManifestReader.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "update/UpdateManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string name =
        "fuzz-manifest-" + std::to_string(std::random_device()()) + ".txt";
    static const std::wstring path = MakeModulePath(platform::Widen(name));
    {
        const auto file = platform::File::Open(path, platform::File::Mode::CreateAlways);
        if (!file || !file->Write(data, size)) {
            std::abort();
        }
    }
    CUpdateManager::EntryMap entries;
    CUpdateManager::ParseConfigFile(name, entries);
    for (const auto& [key, entry] : entries) {
        if (key != entry->key) {
            std::abort();
        }
    }
    if (const std::optional<std::string> text = ReadScrambledFile(platform::Narrow(path))) {
        std::string error;
        if (const std::optional<CertificateLines> lines = ReadCertificateLines(*text, &error)) {
            std::string written = lines->release ? CertificateText(*lines->release) : "";
            for (const RootCertificate& root : lines->roots) {
                written += RootText(root);
            }
            const std::optional<CertificateLines> again = ReadCertificateLines(written, &error);
            if (!again || again->roots.size() != lines->roots.size() ||
                again->release.has_value() != lines->release.has_value()) {
                std::abort();
            }
        }
        VerifyCertifiedManifest(*text, RootKeys{1, 1, {Ed25519PublicKey{}}});
    }
    platform::DeleteFile(path);
    return 0;
}
