// Feeds arbitrary bytes to the manifest reader as a stored manifest beside
// the program, the way the launcher reads "config.txt".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "base/FileUtils.h"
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
    platform::DeleteFile(path);
    return 0;
}
