#include "install/InstallRecord.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "archive/ZipEntry.h"
#include "base/Digest.h"
#include "platform/encoding.h"

namespace {

// The largest record read: some million files.
constexpr std::uint64_t kMostRecordBytes = 256 << 20;

// The first line of a record whose files carry their package's key.
constexpr std::string_view kHeader = "quorvin-record 2\n";
// In place of the SHA-256 of a file of a package that no digest confirmed.
constexpr std::string_view kNoDigest = "-";

// The next field of `line`, up to a space; the line keeps what follows.
std::string_view NextField(std::string_view& line) {
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(std::min(end + 1, line.size()));
    return field;
}

std::optional<std::int64_t> ParseSigned(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::optional<std::uint64_t> value = ParseDecimal(text.substr(negative ? 1 : 0));
    if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
}

// Whether `name` is one that RecordName gives for an entry's cleaned name:
// the record's names become paths in the game folder, and a damaged or
// forged record must not lead them anywhere else.
bool IsRecordName(std::string_view name) {
    const std::optional<std::wstring> wide = DecodeName(std::string(name));
    if (!wide || name.find('\\') != std::string_view::npos || CleanEntryName(*wide) != *wide) {
        return false;
    }
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view level = name.substr(start, end - start);
        if (level.empty() || level == "." || level == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string RecordName(const std::wstring& entryName) {
    std::string name = platform::ToUtf8(entryName);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

bool InstallRecord::Replace(const std::wstring& folder, const std::string& key,
                            const std::vector<Installed>& files) {
    const std::wstring state = folder + platform::kPathSeparator + kStateFolderName;
    if (!platform::IsDirectoryNoFollow(state) && !platform::CreateDirectory(state)) {
        return false;
    }
    const std::wstring path = state + platform::kPathSeparator + kInstallRecordName;
    InstallRecord record = Load(path);
    std::set<std::string> names;
    for (const Installed& file : files) {
        record.Set(file.name, {key, file.stamp, file.sha256});
        names.insert(file.name);
    }
    record.Retain(key, names);
    return record.Save(path);
}

InstallRecord InstallRecord::Load(const std::wstring& path) {
    InstallRecord record;
    const auto file = platform::File::Open(path, platform::File::Mode::Read);
    const std::optional<std::uint64_t> size = file ? file->Size() : std::nullopt;
    if (!size || *size > kMostRecordBytes) {
        return record;
    }
    std::string text(static_cast<std::size_t>(*size), '\0');
    if (file->ReadAt(text.data(), text.size(), 0) != static_cast<std::int64_t>(text.size())) {
        return record;
    }
    std::size_t start = 0;
    const bool keyed = text.starts_with(kHeader);
    if (keyed) {
        start = kHeader.size();
    }
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A line without its end was cut short.
        if (end == std::string::npos) {
            break;
        }
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const std::string_view hex = NextField(line);
        const auto sha256 = ParseHexDigest(hex);
        const auto fileSize = ParseDecimal(NextField(line));
        const auto modification = ParseSigned(NextField(line));
        const std::string_view key = keyed ? NextField(line) : std::string_view();
        if ((sha256 || hex == kNoDigest) && fileSize && modification && IsRecordName(line) &&
            (!keyed || !key.empty())) {
            record.m_files[std::string(line)] = {
                std::string(key), {*fileSize, *modification}, sha256};
        }
    }
    return record;
}

bool InstallRecord::Save(const std::wstring& path) const {
    std::string text(kHeader);
    for (const auto& [name, file] : m_files) {
        text += (file.sha256 ? HexOf(*file.sha256) : std::string(kNoDigest)) + ' ' +
                std::to_string(file.stamp.size) + ' ' + std::to_string(file.stamp.modification) +
                ' ' + file.key + ' ' + name + '\n';
    }
    std::wstring temporary;
    auto out = platform::CreateTemporaryFileBeside(path, &temporary);
    if (!out) {
        return false;
    }
    const bool saved = out->Write(text.data(), text.size()) && out->Sync() && out->Close() &&
                       platform::RenameReplacing(temporary, path);
    if (!saved) {
        out.reset();
        platform::DeleteFile(temporary);
    }
    return saved;
}

std::optional<Sha256Digest> InstallRecord::Known(const std::string& name,
                                                 const platform::FileStamp& stamp) const {
    const auto found = m_files.find(name);
    if (found == m_files.end() || !(found->second.stamp == stamp)) {
        return std::nullopt;
    }
    return found->second.sha256;
}

std::vector<std::pair<std::string, InstallRecord::File>> InstallRecord::FilesOf(
    const std::string& key) const {
    std::vector<std::pair<std::string, File>> files;
    for (const auto& [name, file] : m_files) {
        if (file.key == key) {
            files.emplace_back(name, file);
        }
    }
    return files;
}

void InstallRecord::Set(const std::string& name, const File& file) {
    m_files[name] = file;
}

bool InstallRecord::Claim(const std::string& name, const std::string& key) {
    const auto found = m_files.find(name);
    if (found == m_files.end() || found->second.key == key) {
        return false;
    }
    found->second.key = key;
    return true;
}

bool InstallRecord::Retain(const std::string& key, const std::set<std::string>& names) {
    return std::erase_if(m_files, [&](const auto& file) {
               return file.second.key == key && !names.contains(file.first);
           }) > 0;
}
