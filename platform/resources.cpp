/*
 * Finds a resource by walking the table in order up to the entry whose data is null; the first
 * match wins.
 */
#include "platform/resources.h"

#include "platform/resource_table.h"

namespace platform {

std::span<const std::uint8_t> FindResource(std::string_view type, int id) {
    for (const ResourceEntry* entry = kResourceTable; entry->data != nullptr; ++entry) {
        if (entry->type == type && entry->id == id) {
            return {entry->data, entry->size};
        }
    }
    return {};
}

}  // namespace platform
