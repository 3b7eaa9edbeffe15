#pragma once
// A file's bytes, read at any offset.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/filesystem.h"

// Where the bytes of a file come from, read at any offset: the file itself,
// what is held of it in memory, or what a server sends of it by range.
class ByteSource {
public:
    // Up to `size` bytes from `offset`: how many, 0 past the end, -1 on failure.
    virtual std::int64_t ReadAt(void* buffer, std::size_t size, std::uint64_t offset) = 0;
    // Where the next reads fall (offset and size of each, in order): a
    // source that fetches its bytes may fetch them at once.
    virtual void WillRead(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans) {
        static_cast<void>(spans);
    }

protected:
    ~ByteSource() = default;
};

// Bytes held in memory, as a whole file.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : m_bytes(bytes) {}
    std::int64_t ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override;

private:
    std::string_view m_bytes;
};

// The bytes of an open file.
class FileSource final : public ByteSource {
public:
    explicit FileSource(platform::File& file) : m_file(file) {}
    std::int64_t ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override {
        return m_file.ReadAt(buffer, size, offset);
    }

private:
    platform::File& m_file;
};
