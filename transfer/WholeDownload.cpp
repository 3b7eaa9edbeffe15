#include "transfer/WholeDownload.h"

#include <algorithm>
#include <utility>

#include "base/DriveRoom.h"
#include "base/Report.h"
#include "install/DurableFiles.h"
#include "platform/encoding.h"

namespace {

// The body is reported in chunks of this size, each with its own counter and
// percentage.
constexpr std::size_t kChunkSize = 8192;
// A body of unknown length looks at the free space again after this many bytes.
constexpr std::uint64_t kSpaceCheckInterval = 4 << 20;
// The body goes to the file in writes of up to this size: the client hands
// it over in pieces of a few kilobytes, and the system takes far more time
// for each small write than for the bytes. Larger writes cost more again.
constexpr std::size_t kWriteSize = 256 * 1024;

// The URL's part after its last slash.
std::wstring FileNameOf(const std::wstring& url) {
    const auto slash = url.rfind(L'/');
    return slash == std::wstring::npos ? url : url.substr(slash + 1);
}

}  // namespace

WholeDownload::WholeDownload(const DownloadRequest& request, DownloadEvents& events)
    : m_request(request),
      m_events(events),
      m_strFileName(FileNameOf(request.url)),
      m_rate(request.terms.minimumRate),
      m_verifier(request.terms.check) {}

WholeDownload::~WholeDownload() {
    m_file.reset();
    if (!m_strTempPath.empty()) {
        platform::DeleteFile(m_strTempPath);
    }
}

std::optional<VerifiedDownload> WholeDownload::Run(platform::HttpClient& client,
                                                   const std::atomic<bool>& stop) {
    return Finish(client.Get(m_request.url, *this, stop));
}

std::optional<VerifiedDownload> WholeDownload::Finish(platform::HttpResult result) {
    if (!m_bBegun) {
        return std::nullopt;
    }
    // The server closed the connection before the announced length.
    const bool cut = result == platform::HttpResult::Cut && m_announced.has_value();
    if (result != platform::HttpResult::Complete && !cut) {
        m_nStatus = kStatusNotStored;
        return std::nullopt;
    }
    // The last chunk, shorter than the others.
    if (m_nReceived < m_nDelivered) {
        m_nReceived = m_nDelivered;
        m_events.OnProgress(m_nReceived, m_announced);
    }
    // What arrived of a body cut short is of no use, and the length it
    // claims could be anything: the destination stays as it was.
    if (cut) {
        m_nStatus = kStatusNotStored;
        m_events.OnCutShort(m_strFileName, *m_announced, m_nReceived);
        return std::nullopt;
    }
    // Not what the manifest says it must be: never kept.
    std::optional<VerifiedDownload> verified = m_verifier.Verify(m_request.savePath);
    const bool endsInGap = m_nGap > 0;
    const bool stored = verified && SkipGap() && WritePending() &&
                        (!endsInGap || m_file->EndHere()) && m_file->Commit() && m_file->Close() &&
                        platform::RenameReplacing(m_strTempPath, m_request.savePath);
    if (!stored) {
        m_nStatus = kStatusNotStored;
        return std::nullopt;
    }
    m_strTempPath.clear();
    if (m_request.terms.durable && !MakeDurable()) {
        m_nStatus = kStatusNotStored;
        return std::nullopt;
    }
    return verified;
}

bool WholeDownload::MakeDurable() const {
    const std::wstring& path = m_request.savePath;
    DurableFiles kept(path.substr(0, path.find_last_of(platform::kPathSeparators)));
    kept.Add(path);
    Error error;
    if (!kept.MakeDurable(&error)) {
        Report(platform::Narrow(m_request.url) + " was not kept", error);
        return false;
    }
    return true;
}

bool WholeDownload::OnResponse(const platform::HttpAnswer& answer) {
    m_nStatus = answer.status;
    if (answer.status != kStatusOk) {
        return false;
    }
    const std::optional<std::uint64_t> length = answer.length;
    m_bBegun = true;
    m_events.OnConnected();
    m_announced = length;
    m_rate.Begin();
    // A body announced larger than allowed, or than the drive can take,
    // or of another size than it must have, is not begun.
    if (length && (!m_verifier.Admits(*length) || !HasRoomFor(*length))) {
        return false;
    }
    // The new file keeps the permissions of the one it replaces (a
    // program stays runnable).
    const unsigned mode = platform::PermissionBits(m_request.savePath).value_or(0644);
    m_file = platform::CreateTemporaryFileBeside(m_request.savePath, &m_strTempPath, mode);
    m_pending.reserve(kWriteSize);
    return m_file != nullptr;
}

bool WholeDownload::OnBody(const char* data, std::size_t bytes) {
    m_nDelivered += bytes;
    if (!m_verifier.Take(data, bytes) || !m_rate.Keeps(bytes)) {
        return false;
    }
    if (!m_announced && m_nDelivered >= m_nNextSpaceCheck) {
        if (!HasRoomFor(kSpaceCheckInterval)) {
            return false;
        }
        m_nNextSpaceCheck = m_nDelivered + kSpaceCheckInterval;
    }
    // The bytes go to the file as the client hands them over, but for
    // those that the sink takes over, and the events are told of every whole
    // chunk among them.
    if (!Store(data, bytes)) {
        return false;
    }
    while (m_nDelivered - m_nReceived >= kChunkSize) {
        m_nReceived += kChunkSize;
        m_events.OnProgress(m_nReceived, m_announced);
    }
    return true;
}

bool WholeDownload::Store(const char* data, std::size_t bytes) {
    DownloadSink* const sink = m_request.terms.sink.get();
    if (sink == nullptr) {
        return Write(data, bytes);
    }
    while (bytes > 0) {
        const DownloadSink::Portion portion = sink->OnArrived(data, bytes);
        const std::size_t size = std::clamp<std::size_t>(portion.size, 1, bytes);
        // A gap grows until the next bytes to write: one move past it
        // instead of one for each piece of the body.
        if (portion.taken) {
            m_nGap += size;
        } else if (!SkipGap() || !Write(data, size)) {
            return false;
        }
        data += size;
        bytes -= size;
    }
    return true;
}

bool WholeDownload::Write(const char* data, std::size_t size) {
    if (m_pending.size() + size > kWriteSize && !WritePending()) {
        return false;
    }
    if (size >= kWriteSize) {
        return m_file->Write(data, size);
    }
    m_pending.insert(m_pending.end(), data, data + size);
    return true;
}

bool WholeDownload::WritePending() {
    const bool written = m_pending.empty() || m_file->Write(m_pending.data(), m_pending.size());
    m_pending.clear();
    return written;
}

// What waits to be written comes before the gap.
bool WholeDownload::SkipGap() {
    const std::uint64_t gap = std::exchange(m_nGap, 0);
    return gap == 0 || (WritePending() && m_file->Skip(gap));
}

// Whether the drive of the destination keeps the room the program never
// takes after `bytes` more are written; the publisher reads why not.
bool WholeDownload::HasRoomFor(std::uint64_t bytes) const {
    const std::wstring& path = m_request.savePath;
    const std::wstring folder = path.substr(0, path.rfind(platform::kPathSeparator));
    const std::optional<std::string> problem = NoRoomFor(folder, bytes);
    if (problem) {
        Report(platform::Narrow(m_request.url) + " cannot be downloaded: " + *problem);
    }
    return !problem;
}
