#pragma once
// File handling of the publisher's tool: every output is written under a
// temporary name and moved into place only when complete.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pack {

// The wide form of a path, for the platform layer.
std::wstring WidePath(const std::filesystem::path& path);

// A path for messages, in quotes.
std::string Quoted(const std::filesystem::path& path);

// An output file written under a temporary name beside `target`. Whoever
// writes the output writes it to path(); Commit moves it over the target.
// Until then the temporary file is removed when the object goes away, so a
// failure leaves nothing behind. `mode_bits` are the new file's permission
// bits.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path target, unsigned mode_bits = 0644);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file; false with the reason in *error.
    bool Open(std::string* error);

    const std::filesystem::path& path() const { return temporary_; }
    const std::filesystem::path& target() const { return target_; }

    // Writes `content`, or a copy of the file `source`, as the whole file.
    bool WriteAll(std::string_view content, std::string* error);
    bool WriteCopyOf(const std::filesystem::path& source, std::string* error);
    bool Commit(std::string* error);

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    unsigned mode_bits_;
    bool committed_ = false;
};

// Hands the file's bytes to `sink` piece by piece. False when reading fails,
// with the reason in *error, or when the sink returns false (the sink then
// gives the reason).
bool ReadInChunks(const std::filesystem::path& path,
                  const std::function<bool(std::string_view chunk)>& sink, std::string* error);

// The whole content of a file.
bool ReadWholeFile(const std::filesystem::path& path, std::string* content, std::string* error);

}  // namespace pack
