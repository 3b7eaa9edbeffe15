#include "tools/EntryPipeline.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "archive/ChunkTable.h"
#include "archive/ContentChunker.h"

#include "tools/PackFiles.h"

namespace pack {

namespace {

constexpr std::size_t kDeflateChunk = 256 * 1024;
// Data waiting for the writer beyond this holds back every thread but the
// one whose entry is being written, which the writer is taking from: that one
// waits only while this much of its own is still there.
constexpr std::uint64_t kMostWaiting = 64 << 20;
constexpr std::uint64_t kMostWaitingOfWritten = 8 << 20;
// The chunks of large files that are queued or wait to be passed on: enough
// for every thread to deflate a few at once.
constexpr std::uint64_t kMostChunksHeld = 24 << 20;
// How often the writer draws the progress while it waits.
constexpr auto kDrawEvery = std::chrono::milliseconds(100);

// The CRC-32, SHA-256 and size of a file's bytes, as they are read.
class ContentDigests {
public:
    void Add(std::string_view chunk) {
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
        sha256_.Update(chunk);
        size_ += chunk.size();
    }
    void Into(EntryData& data) {
        data.crc = static_cast<std::uint32_t>(crc_);
        data.sha256 = sha256_.Finish();
        data.uncompressed = size_;
    }

private:
    uLong crc_ = crc32_z(0, nullptr, 0);
    Sha256 sha256_;
    std::uint64_t size_ = 0;
};

// Deflates the chunk at the package's level, with the bytes before it as
// deflate's dictionary, as one stream of the whole file would; a sync flush
// ends it, byte-aligned, unless it is the last, which ends the stream.
bool DeflateChunk(ChunkJob& job) {
    z_stream stream{};
    constexpr int kMemoryLevel = 8;  // zlib's default
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> deflating(&stream, deflateEnd);
    if (!job.window.empty() &&
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(job.window.data()),
                             static_cast<uInt>(job.window.size())) != Z_OK) {
        return false;
    }
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    // Room for what deflate may make of incompressible data, and the flush.
    constexpr std::size_t kFlushRoom = 64;
    job.output.resize(deflateBound(&stream, job.input.size()) + kFlushRoom);
    stream.next_in = reinterpret_cast<Bytef*>(job.input.data());
    stream.avail_in = static_cast<uInt>(job.input.size());
    stream.next_out = reinterpret_cast<Bytef*>(job.output.data());
    stream.avail_out = static_cast<uInt>(job.output.size());
    int status = deflate(&stream, flush);
    while (status == Z_OK && stream.avail_out == 0) {
        const std::size_t made = job.output.size();
        job.output.resize(made * 2);
        stream.next_out = reinterpret_cast<Bytef*>(job.output.data() + made);
        stream.avail_out = static_cast<uInt>(job.output.size() - made);
        status = deflate(&stream, flush);
    }
    job.output.resize(job.output.size() - stream.avail_out);
    job.output.shrink_to_fit();
    return stream.avail_in == 0 && status == (job.last ? Z_STREAM_END : Z_OK);
}

// The bytes of the file before the chunk after `job`: the end of its window
// and its input.
std::string WindowAfter(const ChunkJob& job) {
    const std::string_view input = job.input;
    if (input.size() >= kChunkWindow) {
        return std::string(input.substr(input.size() - kChunkWindow));
    }
    const std::string_view window = job.window;
    return std::string(window.substr(window.size() -
                                     std::min(window.size(), kChunkWindow - input.size()))) +
           std::string(input);
}

}  // namespace

EntryPipeline::EntryPipeline(const std::vector<PackageEntry>& entries,
                             const PreviousPackage& previous, Progress& progress)
    : entries_(entries),
      previous_(previous),
      progress_(progress),
      chunks_([this](ChunkJob& job) { RunChunk(job); }, kMostChunksHeld,
              static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), IsChunked))),
      slots_(entries.size()) {}

void EntryPipeline::Work() {
    // Entries are taken in their order, so the one being written is always
    // taken already: no thread waits for one that is not. The chunks of large
    // files come first, so that one such file is deflated on every thread.
    for (;;) {
        while (chunks_.RunOne()) {
        }
        const std::size_t index = next_++;
        if (index >= entries_.size()) {
            break;
        }
        std::string error;
        std::optional<EntryData> data = entries_[index].folder ? EntryData{} : Make(index, &error);
        if (!data && error.empty()) {
            error = "cannot keep the data of " + Quoted(entries_[index].source) +
                    " in a temporary file";
        }
        {
            const std::lock_guard<std::mutex> lock(lock_);
            Slot& slot = slots_[index];
            slot.done = true;
            slot.data = data;
            slot.error = std::move(error);
            if (stopped_) {
                return;
            }
        }
        changed_.notify_all();
    }
    chunks_.HelpWhileReading();
}

std::optional<EntryData> EntryPipeline::Make(std::size_t index, std::string* error) {
    const PackageEntry& entry = entries_[index];
    if (IsChunked(entry)) {
        return Chunked(index, error);
    }
    if (!previous_.MayHold(entry)) {
        return Deflate(index, false, error);
    }
    std::optional<EntryData> data = Hash(entry, error);
    if (!data) {
        return std::nullopt;
    }
    // Anything that does not match is deflated afresh.
    if (previous_.Matches(entry, &*data) && previous_.Check(entry, *data)) {
        ++copied_;
        const bool copied = previous_.Copy(
            entry, [this, index](std::string_view piece) { return Put(index, piece); }, error);
        return copied ? data : std::nullopt;
    }
    return Deflate(index, true, error);
}

std::optional<EntryData> EntryPipeline::Hash(const PackageEntry& entry, std::string* error) {
    ContentDigests digests;
    const bool read = ReadInChunks(
        entry.source,
        [&](std::string_view chunk) {
            digests.Add(chunk);
            progress_.AddBytes(chunk.size());
            return true;
        },
        error);
    if (!read) {
        return std::nullopt;
    }
    EntryData data;
    digests.Into(data);
    return data;
}

namespace {

// The chunks that a reader of a large file queued, in the file's order, and
// what their data came to.
class ChunkedFile {
public:
    ChunkedFile(ChunkJobs& jobs, const ChunkParameters& parameters,
                std::function<bool(std::string_view)> put)
        : jobs_(jobs), put_(std::move(put)), table_{parameters, {}, true} {}
    // Gives up what it queued.
    ~ChunkedFile() {
        for (const std::shared_ptr<ChunkJob>& job : queued_) {
            job->cancelled = true;
            jobs_.Release(job->size);
        }
        jobs_.EndReading();
    }
    ChunkedFile(const ChunkedFile&) = delete;
    ChunkedFile& operator=(const ChunkedFile&) = delete;

    // Queues the chunk once there is room for it, passing on the data of the
    // chunks done before it meanwhile; false once the jobs stop or a chunk
    // fails.
    bool Queue(std::shared_ptr<ChunkJob> job) {
        job->size = job->input.size();
        for (;;) {
            const std::uint64_t generation = jobs_.Generation();
            if (!PassOn(false)) {
                return false;
            }
            if (queued_.empty() || jobs_.HasRoom(job->size)) {
                break;
            }
            if (!Help(generation)) {
                return false;
            }
        }
        jobs_.Add(job);
        queued_.push_back(std::move(job));
        return true;
    }

    // Passes on the data of the chunks done, in order; with `all`, waits for
    // each and helps with any queued meanwhile.
    bool PassOn(bool all) {
        while (!queued_.empty()) {
            const std::uint64_t generation = jobs_.Generation();
            ChunkJob& job = *queued_.front();
            if (!jobs_.IsDone(job)) {
                if (!all) {
                    return true;
                }
                if (!Help(generation)) {
                    return false;
                }
                continue;
            }
            if (job.failed || !put_(job.output)) {
                failed_ = job.failed;
                return false;
            }
            Note(job);
            jobs_.Release(job.size);
            queued_.pop_front();
        }
        return true;
    }

    // Whether a chunk failed to deflate (else the sink failed).
    bool ChunkFailed() const { return failed_; }
    void Into(EntryData& data) const {
        data.crc = static_cast<std::uint32_t>(crc_);
        data.compressed = compressed_;
        // Deflate judges a stream by its first block, which a chunk copied
        // from the previous package does not show: large files are taken
        // as binary.
        data.text = false;
        data.chunk_table = EncodeChunkTable(table_);
        data.chunks = table_.chunks.size();
        data.copied_chunks = copied_;
    }

private:
    bool Help(std::uint64_t generation) {
        if (!jobs_.RunOne()) {
            jobs_.WaitPast(generation);
        }
        return !jobs_.Stopped();
    }

    void Note(const ChunkJob& job) {
        ChunkRecord& chunk = table_.chunks.emplace_back();
        chunk.offset = size_;
        chunk.size = static_cast<std::uint32_t>(job.size);
        chunk.compressedOffset = compressed_;
        chunk.compressedSize = static_cast<std::uint32_t>(job.output.size());
        chunk.sha256 = job.sha256;
        crc_ = crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.size));
        size_ += job.size;
        compressed_ += job.output.size();
        copied_ += job.copied ? 1 : 0;
    }

    ChunkJobs& jobs_;
    const std::function<bool(std::string_view)> put_;
    std::deque<std::shared_ptr<ChunkJob>> queued_;
    ChunkTable table_;
    uLong crc_ = crc32_z(0, nullptr, 0);
    std::uint64_t size_ = 0;
    std::uint64_t compressed_ = 0;
    std::size_t copied_ = 0;
    bool failed_ = false;
};

}  // namespace

std::optional<EntryData> EntryPipeline::Chunked(std::size_t index, std::string* error) {
    const PackageEntry& entry = entries_[index];
    const ChunkParameters parameters = ChunkParametersFor(entry.size);
    ChunkedFile file(chunks_, parameters,
                     [this, index](std::string_view piece) { return Put(index, piece); });
    ContentChunker chunker(parameters);
    Sha256 sha256;
    std::uint64_t size = 0;
    // Whether a chunk ends the file shows only once the next one begins.
    std::shared_ptr<ChunkJob> cut;
    const auto next = [&parameters](const ChunkJob* before) {
        auto job = std::make_shared<ChunkJob>();
        job->input.reserve(parameters.maximum);
        if (before != nullptr) {
            job->window = WindowAfter(*before);
        }
        return job;
    };
    std::shared_ptr<ChunkJob> current = next(nullptr);
    const bool read = ReadInChunks(
        entry.source,
        [&](std::string_view piece) {
            sha256.Update(piece);
            size += piece.size();
            progress_.AddBytes(piece.size());
            while (!piece.empty()) {
                const std::size_t taken = chunker.Cut(
                    std::span(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()));
                current->input.append(piece.substr(0, taken));
                piece.remove_prefix(taken);
                if (chunker.Ended()) {
                    if (cut && !file.Queue(std::move(cut))) {
                        return false;
                    }
                    // What waits holds no more than its bytes.
                    current->input.shrink_to_fit();
                    cut = std::move(current);
                    current = next(cut.get());
                }
            }
            return true;
        },
        error);
    if (read && !current->input.empty()) {
        if (cut && !file.Queue(std::move(cut))) {
            return std::nullopt;
        }
        current->input.shrink_to_fit();
        cut = std::move(current);
    }
    if (read && !cut) {
        *error = Quoted(entry.source) + " became empty while it was packed";
    }
    if (!read || !cut) {
        return std::nullopt;
    }
    cut->last = true;
    if (!file.Queue(std::move(cut)) || !file.PassOn(true)) {
        if (file.ChunkFailed()) {
            *error = "cannot deflate " + Quoted(entry.source);
        }
        return std::nullopt;
    }
    EntryData data;
    file.Into(data);
    data.uncompressed = size;
    data.sha256 = sha256.Finish();
    if (data.copied_chunks == data.chunks) {
        ++copied_;
    }
    return data;
}

void EntryPipeline::RunChunk(ChunkJob& job) const {
    Sha256 sha256;
    sha256.Update(job.input);
    job.sha256 = sha256.Finish();
    job.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(job.input.data()), job.input.size()));
    const auto size = static_cast<std::uint32_t>(job.input.size());
    if (std::optional<std::string> copied =
            previous_.CopyChunk(job.sha256, size, job.last, job.window)) {
        job.output = std::move(*copied);
        job.copied = true;
    } else {
        job.failed = !DeflateChunk(job);
    }
    job.input = std::string();
    job.window = std::string();
}

std::optional<EntryData> EntryPipeline::Deflate(std::size_t index, bool counted,
                                                std::string* error) {
    const PackageEntry& entry = entries_[index];
    const std::string failure = "cannot deflate " + Quoted(entry.source);
    z_stream stream{};
    constexpr int kMemoryLevel = 8;  // zlib's default
    // Negative window bits give raw deflate data, without zlib's header and trailer.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        *error = failure;
        return std::nullopt;
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> deflating(&stream, deflateEnd);
    std::vector<char> output(kDeflateChunk);
    EntryData data;
    ContentDigests digests;
    // Deflates what `stream` holds, until `flush` is done with it. A false
    // Put means that the writer stopped, and gave the reason.
    const auto drain = [&](int flush) {
        int status = Z_OK;
        // A full buffer may mean that more output is pending, so deflate runs again. If nothing
        // was left, it makes 0 bytes, Put ignores the empty piece and the loop ends; the
        // Z_BUF_ERROR this can give is no failure. Room left over also means that the input is
        // used up, so the chunk need not outlive its callback.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) {
                *error = failure;
                return false;
            }
            const std::size_t made = output.size() - stream.avail_out;
            if (!Put(index, std::string_view(output.data(), made))) {
                return false;
            }
            data.compressed += made;
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        return true;
    };
    const bool read = ReadInChunks(
        entry.source,
        [&](std::string_view chunk) {
            digests.Add(chunk);
            if (!counted) {
                progress_.AddBytes(chunk.size());
            }
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
            stream.avail_in = static_cast<uInt>(chunk.size());
            return drain(Z_NO_FLUSH);
        },
        error);
    if (!read || !drain(Z_FINISH)) {
        return std::nullopt;
    }
    digests.Into(data);
    data.text = stream.data_type == Z_TEXT;
    return data;
}

bool EntryPipeline::Put(std::size_t index, std::string_view piece) {
    if (piece.empty()) {
        return true;
    }
    std::FILE* spill = nullptr;
    {
        std::unique_lock<std::mutex> lock(lock_);
        Slot& slot = slots_[index];
        // Once a slot has a temporary file, all its later pieces go there, even when its turn to
        // be written comes. That keeps the order: memory first, then the file.
        if (!slot.spill && index != writing_ && waiting_ >= kMostWaiting) {
            slot.spill.reset(std::tmpfile());
        }
        spill = slot.spill.get();
        if (spill == nullptr) {
            // Reached by the entry being written, or when no temporary file could be made. The
            // written entry is measured by its own bytes alone: if later entries filled the whole
            // allowance, it would otherwise wait for room that the writer cannot free before
            // finishing it.
            changed_.wait(lock, [&] {
                return stopped_ || (index == writing_ ? slot.waiting < kMostWaitingOfWritten
                                                      : waiting_ < kMostWaiting);
            });
            if (stopped_) {
                return false;
            }
            slot.pieces.emplace_back(piece);
            slot.waiting += piece.size();
            waiting_ += piece.size();
        }
    }
    // Written without lock_, so a slow disk does not hold up the others. Take leaves the file
    // alone until the slot is done, which comes after the last Put.
    if (spill != nullptr) {
        return std::fwrite(piece.data(), 1, piece.size(), spill) == piece.size();
    }
    changed_.notify_all();
    return true;
}

bool EntryPipeline::TakeSpilled(std::FILE* spill, const std::function<bool(std::string_view)>& sink,
                                std::string* error) {
    // The flush brings out write errors still held in the buffer, and C requires a reposition or
    // flush between writing and reading a stream.
    if (std::fflush(spill) != 0 || std::fseek(spill, 0, SEEK_SET) != 0) {
        *error = "cannot read back the data kept in a temporary file";
        return false;
    }
    std::vector<char> buffer(kDeflateChunk);
    for (;;) {
        const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), spill);
        if (read > 0 && !sink(std::string_view(buffer.data(), read))) {
            return false;
        }
        // A short read is the end or an error, told apart by ferror below. A file of 600 KiB comes
        // as 256, 256 and 88 KiB.
        if (read < buffer.size()) {
            break;
        }
    }
    if (std::ferror(spill) != 0) {
        *error = "cannot read back the data kept in a temporary file";
        return false;
    }
    progress_.Draw();
    return true;
}

// Call it once for each entry, as it moves the pieces and the file out of the slot. When the sink
// fails, `error` is not set here.
std::optional<EntryData> EntryPipeline::Take(
    std::size_t index, const std::function<bool(std::string_view piece)>& sink,
    std::string* error) {
    std::unique_lock<std::mutex> lock(lock_);
    writing_ = index;
    changed_.notify_all();
    Slot& slot = slots_[index];
    for (;;) {
        // The wait also ends after kDrawEvery with nothing to take; the loop then goes round with
        // no pieces, just to draw the progress.
        changed_.wait_for(lock, kDrawEvery, [&] { return slot.done || !slot.pieces.empty(); });
        // Done alone is not enough, since the last pieces may have come in along with it.
        if (slot.pieces.empty() && slot.done) {
            break;
        }
        std::vector<std::string> pieces = std::move(slot.pieces);
        slot.pieces.clear();
        // The room is given back before the sink runs, so the threads can go on making data while
        // the writer is busy.
        waiting_ -= slot.waiting;
        slot.waiting = 0;
        lock.unlock();
        changed_.notify_all();
        for (const std::string& piece : pieces) {
            if (!sink(piece)) {
                return std::nullopt;
            }
        }
        progress_.Draw();
        lock.lock();
    }
    // A failure shows only now, when the sink may already have received part of the entry.
    if (!slot.data) {
        *error = slot.error;
        return std::nullopt;
    }
    // The rest of its data, behind what waited in memory.
    if (slot.spill) {
        const auto spill = std::move(slot.spill);
        lock.unlock();
        if (!TakeSpilled(spill.get(), sink, error)) {
            return std::nullopt;
        }
        lock.lock();
    }
    return slot.data;
}

void EntryPipeline::Stop() {
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stopped_ = true;
    }
    changed_.notify_all();
    chunks_.Stop();
}

}  // namespace pack
