#include "install/ResumeStore.h"

#include <algorithm>
#include <sstream>

#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace {

// The longest note: a digest, six numbers and another digest.
constexpr std::size_t kMostNoteBytes = 512;
constexpr std::size_t kReadChunk = 256 * 1024;

std::optional<std::string> ReadSmallFile(const std::wstring& path) {
    const auto file = platform::File::Open(path, platform::File::Mode::Read);
    if (!file) {
        return std::nullopt;
    }
    std::string text(kMostNoteBytes, '\0');
    const std::int64_t n = file->ReadAt(text.data(), text.size(), 0);
    if (n <= 0 || static_cast<std::size_t>(n) == text.size()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(n));
    return text;
}

}  // namespace

ResumeStore::ResumeStore(const std::wstring& folder, const std::string& key,
                         const Sha256Digest& release)
    : m_strFolder(folder + platform::kPathSeparator + platform::Widen(key)),
      m_strRelease(HexOf(release)) {}

bool ResumeStore::Make() const {
    // Another thread may make it meanwhile.
    return platform::IsDirectoryNoFollow(m_strFolder) || platform::CreateDirectory(m_strFolder) ||
           platform::IsDirectoryNoFollow(m_strFolder);
}

std::wstring ResumeStore::PartPath(std::uint64_t offset) const {
    return m_strFolder + platform::kPathSeparator + std::to_wstring(offset) + L".part";
}

std::wstring ResumeStore::ChunksPath(std::uint64_t offset) const {
    return m_strFolder + platform::kPathSeparator + std::to_wstring(offset) + L".chunks";
}

std::wstring ResumeStore::PointPath(std::uint64_t offset) const {
    return m_strFolder + platform::kPathSeparator + std::to_wstring(offset) + L".point";
}

bool ResumeStore::Note(std::uint64_t offset, std::uint64_t dataOffset, const DecodePoint& point,
                       const Sha256Digest& decoded) const {
    const std::string note = m_strRelease + ' ' + std::to_string(dataOffset) + ' ' +
                             std::to_string(point.in) + ' ' + std::to_string(point.out) + ' ' +
                             std::to_string(point.bits) + ' ' + std::to_string(point.byte) + ' ' +
                             HexOf(decoded) + '\n';
    const std::wstring path = PointPath(offset);
    std::wstring temporary;
    auto out = platform::CreateTemporaryFileBeside(path, &temporary);
    if (!out) {
        return false;
    }
    // A kill keeps what was written; after a power cut the digest tells
    // whether the part file still holds it.
    const bool noted = out->Write(note.data(), note.size()) && out->Close() &&
                       platform::RenameReplacing(temporary, path);
    if (!noted) {
        out.reset();
        platform::DeleteFile(temporary);
    }
    return noted;
}

std::optional<ResumeStore::Resumed> ResumeStore::Take(std::uint64_t offset,
                                                      std::uint64_t size) const {
    std::optional<Resumed> resumed = Read(offset, size);
    if (!resumed) {
        ForgetDecoding(offset);
    }
    return resumed;
}

std::optional<ResumeStore::Resumed> ResumeStore::Read(std::uint64_t offset,
                                                      std::uint64_t size) const {
    const std::optional<std::string> note = ReadSmallFile(PointPath(offset));
    if (!note) {
        return std::nullopt;
    }
    std::istringstream fields(*note);
    std::string release, decodedHex;
    Resumed resumed;
    unsigned byte = 0;
    fields >> release >> resumed.dataOffset >> resumed.point.in >> resumed.point.out >>
        resumed.point.bits >> byte >> decodedHex;
    resumed.point.byte = static_cast<unsigned char>(byte);
    const bool readable = fields && release == m_strRelease && resumed.point.bits < 8 &&
                          byte < 256 && resumed.point.out <= size && resumed.point.in > 0;
    const auto part =
        readable ? platform::File::Open(PartPath(offset), platform::File::Mode::Read) : nullptr;
    if (!part) {
        return std::nullopt;
    }
    // The decoded bytes must be there as they were.
    const std::uint64_t out = resumed.point.out;
    const std::uint64_t windowStart = out - std::min<std::uint64_t>(out, kDeflateWindow);
    std::vector<char> buffer(kReadChunk);
    for (std::uint64_t at = 0; at < out;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, out - at));
        const std::int64_t n = part->ReadAt(buffer.data(), want, at);
        if (n <= 0) {
            return std::nullopt;
        }
        const auto got = static_cast<std::size_t>(n);
        resumed.digest.Update(std::string_view(buffer.data(), got));
        // The window is the end of what was decoded.
        for (std::uint64_t i = std::max(at, windowStart); i < at + got; ++i) {
            resumed.window.push_back(static_cast<unsigned char>(buffer[i - at]));
        }
        at += got;
    }
    if (HexOf(resumed.digest.Peek()) != decodedHex) {
        return std::nullopt;
    }
    return resumed;
}

void ResumeStore::ForgetDecoding(std::uint64_t offset) const {
    platform::DeleteFile(PointPath(offset));
    platform::DeleteFile(PartPath(offset));
}

void ResumeStore::Forget(std::uint64_t offset) const {
    ForgetDecoding(offset);
    platform::DeleteFile(ChunksPath(offset));
    platform::RemoveEmptyFolder(m_strFolder);
}

void ResumeStore::Clear() const {
    platform::RemoveFolderWithFiles(m_strFolder);
}
