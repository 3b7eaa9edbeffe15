/*
 * Reads files in bounded pieces and puts outputs in place by renaming finished temporary files. An
 * OutputFile is used in order: Open makes the temporary file and keeps its name, a write opens it
 * again by that name and replaces its content, and Commit renames it over the target. ReadInChunks
 * is the one read loop, shared by ReadWholeFile and WriteCopyOf.
 */
#include "tools/PackFiles.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace pack {

namespace {

// A path's own form, wide on Windows: widening its narrow form there would
// take the calling thread's code page, which is not always UTF-8.
template <typename Native>
std::wstring WideForm(const Native& native) {
    // The choice is made at compile time, and in a template the other branch is not instantiated,
    // so Widen need not accept a std::wstring where paths are already wide.
    if constexpr (std::is_same_v<Native, std::wstring>) {
        return native;
    } else {
        return platform::Widen(native);
    }
}

}  // namespace

std::wstring WidePath(const std::filesystem::path& path) {
    return WideForm(path.native());
}

std::string Quoted(const std::filesystem::path& path) {
    return "\"" + path.string() + "\"";
}

OutputFile::OutputFile(std::filesystem::path target, unsigned mode_bits)
    : target_(std::move(target)), mode_bits_(mode_bits) {}

OutputFile::~OutputFile() {
    // The name is empty until Open succeeds, and after Commit the renamed file is the output
    // itself, so neither case leaves anything to delete.
    if (!temporary_.empty() && !committed_) {
        platform::DeleteFile(WidePath(temporary_));
    }
}

bool OutputFile::Open(std::string* error) {
    std::wstring temporary;
    if (!platform::CreateTemporaryFileBeside(WidePath(target_), &temporary, mode_bits_)) {
        *error = "cannot create a file beside " + Quoted(target_);
        return false;
    }
    temporary_ = platform::Narrow(temporary);
    return true;
}

bool OutputFile::WriteAll(std::string_view content, std::string* error) {
    const auto file =
        platform::File::Open(WidePath(temporary_), platform::File::Mode::CreateAlways);
    if (!file || !file->Write(content.data(), content.size()) || !file->Close()) {
        *error = "cannot write " + Quoted(target_);
        return false;
    }
    return true;
}

bool OutputFile::WriteCopyOf(const std::filesystem::path& source, std::string* error) {
    const auto file =
        platform::File::Open(WidePath(temporary_), platform::File::Mode::CreateAlways);
    const std::string failure = "cannot write " + Quoted(target_);
    if (!file) {
        *error = failure;
        return false;
    }
    // Two kinds of failure share *error: ReadInChunks names the source when reading fails, the
    // sink names the target when writing does.
    const bool copied = ReadInChunks(
        source,
        [&file, &failure, error](std::string_view chunk) {
            if (file->Write(chunk.data(), chunk.size())) {
                return true;
            }
            *error = failure;
            return false;
        },
        error);
    if (copied && !file->Close()) {
        *error = failure;
        return false;
    }
    return copied;
}

bool OutputFile::Commit(std::string* error) {
    if (!platform::RenameReplacing(WidePath(temporary_), WidePath(target_))) {
        *error = "cannot move the finished file to " + Quoted(target_);
        return false;
    }
    committed_ = true;
    return true;
}

bool ReadInChunks(const std::filesystem::path& path,
                  const std::function<bool(std::string_view chunk)>& sink, std::string* error) {
    const auto file = platform::File::Open(WidePath(path), platform::File::Mode::Read);
    if (!file) {
        *error = "cannot open " + Quoted(path);
        return false;
    }
    // Most files of a game are small: a buffer of their size, not one of the
    // most that is read at a time, saves zeroing it for each of thousands.
    constexpr std::uint64_t kMostAtATime = 1 << 20;
    // At least one byte, because a read into an empty buffer would return 0 and pass for the end
    // of the file. A file of 300 bytes gets a buffer of 300; one of 5 MiB gets 1 MiB and takes
    // several reads.
    std::vector<char> buffer(static_cast<std::size_t>(
        std::clamp<std::uint64_t>(file->Size().value_or(0), 1, kMostAtATime)));
    for (;;) {
        const std::int64_t n = file->Read(buffer.data(), buffer.size());
        if (n < 0) {
            *error = "cannot read " + Quoted(path);
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return false;
        }
    }
}

// A failed read leaves in *content whatever came before it.
bool ReadWholeFile(const std::filesystem::path& path, std::string* content, std::string* error) {
    content->clear();
    return ReadInChunks(
        path,
        [content](std::string_view chunk) {
            content->append(chunk);
            return true;
        },
        error);
}

}  // namespace pack
