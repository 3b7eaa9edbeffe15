/*
 * Copies out what a read asks for, cut where the bytes end: offset 8 of 10 yields at most 2.
 */
#include "base/ByteSource.h"

#include <algorithm>
#include <cstring>

std::int64_t MemorySource::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) {
    if (offset >= m_bytes.size()) {
        return 0;
    }
    const std::size_t n = std::min<std::size_t>(size, m_bytes.size() - offset);
    std::memcpy(buffer, m_bytes.data() + offset, n);
    return static_cast<std::int64_t>(n);
}
