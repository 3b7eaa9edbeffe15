// Feeds arbitrary bytes to the archive reader as a whole file held in
// memory, and checks that every entry it gives, local header, data and data
// descriptor, lies inside the file, before its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "archive/ZipReader.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
    Error error;
    // The stream parses local headers from whatever a download brings.
    ParseLocalHeader({data, size}, &error);
    const std::optional<ZipDirectory> directory = ReadZipDirectory(source, size, &error);
    if (!directory) {
        return 0;
    }
    Check(directory->start <= size);
    for (const ZipDirectoryEntry& entry : directory->entries) {
        Check(entry.localHeaderOffset < entry.limit && entry.limit <= directory->start);
        const std::optional<ZipLocalEntry> local = ReadLocalHeader(source, entry, &error);
        if (!local) {
            continue;
        }
        Check(local->dataOffset <= entry.limit &&
              entry.compressedSize <= entry.limit - local->dataOffset);
        CheckDataDescriptor(source, entry, local->dataOffset, &error);
    }
    return 0;
}
