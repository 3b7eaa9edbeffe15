#pragma once
// A window's queue of posted messages, and the table through which any
// thread finds it by the window's handle. Internal to platform/.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "platform/native_window.h"
#include "platform/window.h"
#include "platform/window_stats.h"

namespace platform {

// One lock guards the table and every queue's state, so that a post pushes
// while the window cannot go away underneath it.
class MessageQueue {
public:
    // A queue for a window made on this thread, whose loop waits for events
    // until `waker` is woken.
    explicit MessageQueue(std::shared_ptr<Waker> waker);

    // Enters the queue in the table under a new handle, never 0 and never
    // used before.
    static WindowHandle Register(std::shared_ptr<MessageQueue> queue);
    // Takes the queue out of the table, so that posts to it fail from here
    // on, and frees the payloads of the messages that still waited.
    void Unregister(WindowHandle handle);

    // Statistics for the benchmarks, or null; used by the loop unlocked.
    WindowStats* stats() const { return stats_.get(); }

    // What the window's loop does; each takes the lock.
    void SetRunning(bool running);
    bool Empty() const;
    // Takes up to batch.size() of the first messages; how many it took.
    std::size_t Take(std::span<PostedMessage> batch);
    // Puts messages back in front of those that wait, in their order.
    void PutBack(std::span<const PostedMessage> messages);
    // Marks the loop as waiting for events, to be woken for any post when
    // wake_on_post is set, otherwise only when the queue is full. False, and
    // nothing marked, when messages wait.
    bool BeginSleep(bool wake_on_post);
    void EndSleep();

private:
    friend bool PostMessages(WindowHandle window, std::span<const PostedMessage> messages);

    // Called with the lock held; WaitForRoom lets go of it while it waits.
    bool Full() const { return messages_.size() >= kPostedQueueLimit; }
    // The queue is full, its loop drains it, and the poster is not the
    // window's own thread.
    bool MustWaitForRoom() const;
    // Waits while the queue is full and its window's loop takes messages.
    void WaitForRoom(std::unique_lock<std::mutex>& lock);
    void Push(std::span<const PostedMessage> messages);
    void WakeIfWanted();

    // These never change.
    const std::shared_ptr<Waker> waker_;
    const std::unique_ptr<WindowStats> stats_;
    // The thread that made the window; its own posts never wait.
    const std::thread::id owner_;

    std::deque<PostedMessage> messages_;
    // The loop runs, so a full queue will be drained.
    bool running_ = false;
    // The loop waits for events; it wants a wake for any post when
    // wake_on_post_ is set, otherwise only when the queue is full.
    bool asleep_ = false;
    bool wake_on_post_ = false;
    bool woken_ = false;
    // Posters waiting for room, and how many messages the loop has taken.
    std::condition_variable room_;
    int waiting_posters_ = 0;
    std::uint64_t taken_ = 0;
    // The loop took nothing while a poster waited: posters do not wait.
    bool stalled_ = false;
};

// Frees the payload of a message that no handler takes over.
void DisposePayload(PostedMessage& message);

}  // namespace platform
