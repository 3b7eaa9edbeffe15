#pragma once
// Helpers of the manifest and packing tests.
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "test_support.h"

namespace test {

// Plain bytes scrambled one by one, as stored when no byte meets the text
// stream's special cases; `position` is the key position of the first byte.
inline std::string RawScramble(std::string_view plain, std::string_view key,
                               std::size_t position = 0) {
    std::string stored;
    for (const char c : plain) {
        stored.push_back(static_cast<char>(c + key[position++ % 8]));
    }
    return stored;
}

// A file beside the test program, where the manifest reader looks, removed
// when the object goes away.
class ModuleFile {
public:
    explicit ModuleFile(const std::string& content) {
        std::random_device random;
        name_ = "manifest-test-" + std::to_string(random()) + ".txt";
        WriteFile(path(), content);
    }
    ~ModuleFile() {
        std::error_code ignored;
        std::filesystem::remove(path(), ignored);
    }
    ModuleFile(const ModuleFile&) = delete;
    ModuleFile& operator=(const ModuleFile&) = delete;

    const std::string& name() const { return name_; }
    std::filesystem::path path() const { return ProgramPath().parent_path() / name_; }

private:
    std::string name_;
};

}  // namespace test
