/*
 * Worker threads make the data of a package's entries in parallel, while a writer takes it out one
 * entry at a time. A thread in Work draws the next index, and Make either copies the entry's data
 * from the previous package or deflates its source. Both ways hand pieces to Put, which keeps them
 * in the entry's slot, in memory or in a temporary file. Take passes them on to the writer's sink
 * and returns the sizes and digests once the entry is done. Slots, waiting bytes and the index
 * being written are guarded by lock_, and changed_ announces their changes.
 */
#include "tools/EntryPipeline.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/PackFiles.h"

namespace pack {

namespace {

constexpr std::size_t kDeflateChunk = 256 * 1024;
// Data waiting for the writer beyond this holds back every thread but the
// one whose entry is being written, which the writer is taking from: that one
// waits only while this much of its own is still there.
constexpr std::uint64_t kMostWaiting = 64 << 20;
// Checked before a piece is added, so one piece can pass it: at 8,388,607 bytes a deflated piece
// of 262,144 still goes in, making 8,650,751.
constexpr std::uint64_t kMostWaitingOfWritten = 8 << 20;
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

}  // namespace

// Every slot is made here and no method below adds or removes one, so a Slot& stays valid while
// lock_ is released.
EntryPipeline::EntryPipeline(const std::vector<PackageEntry>& entries,
                             const PreviousPackage& previous, Progress& progress)
    : entries_(entries), previous_(previous), progress_(progress), slots_(entries.size()) {}

void EntryPipeline::Work() {
    // Entries are taken in their order, so the one being written is always
    // taken already: no thread waits for one that is not.
    for (std::size_t index = next_++; index < entries_.size(); index = next_++) {
        std::string error;
        std::optional<EntryData> data = entries_[index].folder ? EntryData{} : Make(index, &error);
        // Put has no error argument, so a failed write to the temporary file arrives here as no
        // data and an empty text.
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
            // The slot is filled in even after a stop; the thread just takes no further entry.
            if (stopped_) {
                return;
            }
        }
        changed_.notify_all();
    }
}

std::optional<EntryData> EntryPipeline::Make(std::size_t index, std::string* error) {
    const PackageEntry& entry = entries_[index];
    if (!previous_.MayHold(entry)) {
        return Deflate(index, false, error);
    }
    // Hashing first costs a second read of the source when the entry turns out to differ, but lets
    // an unchanged one skip deflating.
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
    // Hash has already added this file's bytes to the progress, so `counted` keeps them from being
    // added twice.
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
        // Set under lock_, so a thread in Put cannot miss it between testing its condition and
        // going to sleep. Take does not look at it, so no entry should be asked for after a stop.
        stopped_ = true;
    }
    changed_.notify_all();
}

}  // namespace pack
