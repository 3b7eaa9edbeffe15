/*
 * Hands messages from any thread to the loop of the window they are for. PostMessages looks up the
 * queue by handle, pushes under g_lock and wakes the loop if it sleeps and wants that; the loop
 * fetches them with Take and brackets its waits with BeginSleep and EndSleep. While a running
 * loop's queue is full, other threads' posts are held back.
 */
#include "platform/window_queue.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

namespace platform {

namespace {

// A poster waiting for room goes on when the window has taken nothing for
// this long.
constexpr auto kFullQueueWait = std::chrono::milliseconds(100);

// Every live window's queue by handle. Handles are never reused, so a post to
// a window that is gone finds nothing.
std::mutex g_lock;
WindowHandle g_next_handle = 1;

std::map<WindowHandle, std::shared_ptr<MessageQueue>>& Queues() {
    static std::map<WindowHandle, std::shared_ptr<MessageQueue>> queues;
    return queues;
}

void DisposeAll(std::deque<PostedMessage>& messages) {
    for (PostedMessage& m : messages) {
        DisposePayload(m);
    }
    messages.clear();
}

}  // namespace

// The pointer is not cleared, so a second call for the same message would free its payload twice.
void DisposePayload(PostedMessage& message) {
    if (message.payload != nullptr && message.dispose != nullptr) {
        message.dispose(message.payload);
    }
}

MessageQueue::MessageQueue(std::shared_ptr<Waker> waker)
    : waker_(std::move(waker)),
      stats_(WindowStats::CreateIfWanted()),
      owner_(std::this_thread::get_id()) {}

WindowHandle MessageQueue::Register(std::shared_ptr<MessageQueue> queue) {
    std::lock_guard<std::mutex> lock(g_lock);
    const WindowHandle handle = g_next_handle++;
    Queues()[handle] = std::move(queue);
    return handle;
}

void MessageQueue::Unregister(WindowHandle handle) {
    std::deque<PostedMessage> pending;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        Queues().erase(handle);
        // Swapped out here but disposed of after the lock is released: a disposer that posts a
        // message would lock g_lock a second time and hang.
        pending.swap(messages_);
        if (stats_) {
            stats_->Report();
        }
    }
    DisposeAll(pending);
}

bool MessageQueue::MustWaitForRoom() const {
    return Full() && running_ && std::this_thread::get_id() != owner_;
}

void MessageQueue::WaitForRoom(std::unique_lock<std::mutex>& lock) {
    // A loop that sleeps without wanting a wake for each post must be woken now, or nothing makes
    // room until its timeout.
    WakeIfWanted();
    ++waiting_posters_;
    // The count at the last look: if it was 640 and is still 640 after 100 ms, the loop has
    // stalled; at 704 it is alive, and a poster facing a full queue waits on from there.
    std::uint64_t taken = taken_;
    while (Full() && running_ && !stalled_) {
        if (room_.wait_for(lock, kFullQueueWait) == std::cv_status::timeout) {
            // Nothing taken for a while: a handler may be waiting for this very
            // poster, so posts go in unchecked until the window takes one again.
            stalled_ = taken_ == taken;
            taken = taken_;
        }
    }
    --waiting_posters_;
}

void MessageQueue::Push(std::span<const PostedMessage> messages) {
    // Room was checked once for the whole call, so a long span may carry the queue past its limit.
    messages_.insert(messages_.end(), messages.begin(), messages.end());
    if (stats_) {
        stats_->OnQueued(messages_.size());
    }
    WakeIfWanted();
}

// One wake serves a whole sleep: of ten posts the first sets woken_ and the others skip the call,
// until BeginSleep clears it.
void MessageQueue::WakeIfWanted() {
    if (asleep_ && !woken_ && (wake_on_post_ || Full())) {
        woken_ = true;
        waker_->Wake();
    }
}

void MessageQueue::SetRunning(bool running) {
    std::lock_guard<std::mutex> lock(g_lock);
    running_ = running;
    if (!running) {
        room_.notify_all();
    }
}

bool MessageQueue::Empty() const {
    std::lock_guard<std::mutex> lock(g_lock);
    return messages_.empty();
}

std::size_t MessageQueue::Take(std::span<PostedMessage> batch) {
    std::lock_guard<std::mutex> lock(g_lock);
    const std::size_t count = std::min(batch.size(), messages_.size());
    std::copy_n(messages_.begin(), count, batch.begin());
    messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(count));
    taken_ += count;
    stalled_ = false;
    // Posters that wait for room go on once half the queue is free.
    if (waiting_posters_ > 0 && messages_.size() <= kPostedQueueLimit / 2) {
        room_.notify_all();
    }
    return count;
}

void MessageQueue::PutBack(std::span<const PostedMessage> messages) {
    std::lock_guard<std::mutex> lock(g_lock);
    messages_.insert(messages_.begin(), messages.begin(), messages.end());
}

bool MessageQueue::BeginSleep(bool wake_on_post) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Looked at and marked under one lock: a post comes either before, and prevents the sleep, or
    // after, and sees asleep_.
    if (!messages_.empty()) {
        return false;
    }
    asleep_ = true;
    woken_ = false;
    wake_on_post_ = wake_on_post;
    return true;
}

void MessageQueue::EndSleep() {
    std::lock_guard<std::mutex> lock(g_lock);
    asleep_ = false;
}

// False means that nothing was queued and no payload freed, so the payloads are still the
// caller's.
bool PostMessages(WindowHandle window, std::span<const PostedMessage> messages) {
    std::unique_lock<std::mutex> lock(g_lock);
    auto& queues = Queues();
    auto it = queues.find(window);
    if (it == queues.end()) {
        return false;
    }
    MessageQueue* queue = it->second.get();
    if (queue->MustWaitForRoom()) {
        // Keeps the queue while the lock is let go.
        const std::shared_ptr<MessageQueue> kept = it->second;
        kept->WaitForRoom(lock);
        // The window may have gone meanwhile.
        if (queues.find(window) == queues.end()) {
            return false;
        }
    }
    // Still valid after a wait: the handle was found again under the lock, and as handles are not
    // reused it stands for this same queue.
    queue->Push(messages);
    return true;
}

bool PostMessage(WindowHandle window, const PostedMessage& message) {
    return PostMessages(window, std::span<const PostedMessage>(&message, 1));
}

bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t param, void* payload,
                 PayloadDisposer dispose) {
    PostedMessage posted;
    posted.message = message;
    posted.param = param;
    posted.payload = payload;
    posted.dispose = dispose;
    return PostMessage(window, posted);
}

}  // namespace platform
