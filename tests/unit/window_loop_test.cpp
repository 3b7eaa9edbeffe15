// The window's loop under a flood of posts: the queue stays bounded, a
// handler that waits for its poster does not hang the two, and the window is
// still painted while messages keep waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"

namespace {

using Clock = std::chrono::steady_clock;

void BusyFor(std::chrono::microseconds time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
    }
}

// Counts the posts it handles, taking `handling` for each; the loop ends with
// the last one.
class Counter : public platform::WindowEvents {
public:
    Counter(int expected, std::chrono::microseconds handling)
        : expected_(expected), handling_(handling) {}

    void OnPaint() override { ++paints; }
    void OnCommand(int) override {}
    void OnPosted(const platform::PostedMessage&) override {
        BusyFor(handling_);
        if (++handled == expected_) {
            window->EndModal(0);
        }
    }

    platform::Window* window = nullptr;
    std::atomic<int> handled{0};
    std::atomic<int> paints{0};

private:
    const int expected_;
    const std::chrono::microseconds handling_;
};

std::unique_ptr<platform::Window> MakeWindow(platform::WindowEvents& events) {
    std::string error;
    auto window = platform::Window::Create(events, {0, 0, 10, 10}, &error);
    EXPECT_TRUE(window) << error;
    return window;
}

}  // namespace

TEST(WindowLoop, AWindowThatFallsBehindHoldsItsPosterBack) {
    constexpr int kPosts = 2 * static_cast<int>(platform::kPostedQueueLimit) + 5000;
    Counter counter(kPosts, std::chrono::microseconds(20));
    auto window = MakeWindow(counter);
    ASSERT_TRUE(window);
    counter.window = window.get();
    int most_ahead = 0;
    std::thread poster([&] {
        // Posts before the loop runs never wait: the flood starts once it does.
        platform::PostMessage(window->Handle(), platform::kUserMessage, 0);
        while (counter.handled == 0) {
            std::this_thread::yield();
        }
        for (int i = 2; i <= kPosts; ++i) {
            platform::PostMessage(window->Handle(), platform::kUserMessage, 0);
            most_ahead = std::max(most_ahead, i - counter.handled.load());
        }
    });
    window->RunModal();
    poster.join();
    EXPECT_EQ(counter.handled, kPosts);
    // The poster got well ahead, and no further than the queue holds and the
    // few messages that the loop has taken out to handle next.
    EXPECT_GT(most_ahead, static_cast<int>(platform::kPostedQueueLimit / 2));
    EXPECT_LE(most_ahead, static_cast<int>(platform::kPostedQueueLimit) + 100);
}

TEST(WindowLoop, AHandlerThatWaitsForItsPosterDoesNotHang) {
    constexpr int kPosts = static_cast<int>(platform::kPostedQueueLimit) + 100;
    struct Waiter final : platform::WindowEvents {
        void OnPaint() override {}
        void OnCommand(int) override {}
        void OnPosted(const platform::PostedMessage&) override {
            // The first message waits until the poster has made every post.
            if (++handled == 1) {
                waiting = true;
                const auto deadline = Clock::now() + std::chrono::seconds(10);
                while (!posted && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                saw_all_posted = posted.load();
            }
            if (handled == 1 + kPosts) {
                window->EndModal(0);
            }
        }
        platform::Window* window = nullptr;
        std::atomic<bool> waiting{false};
        std::atomic<bool> posted{false};
        int handled = 0;
        bool saw_all_posted = false;
    } waiter;
    auto window = MakeWindow(waiter);
    ASSERT_TRUE(window);
    waiter.window = window.get();
    platform::PostMessage(window->Handle(), platform::kUserMessage, 0);
    std::thread poster([&] {
        while (!waiter.waiting) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kPosts; ++i) {
            platform::PostMessage(window->Handle(), platform::kUserMessage, 0);
        }
        waiter.posted = true;
    });
    window->RunModal();
    poster.join();
    EXPECT_TRUE(waiter.saw_all_posted);
    EXPECT_EQ(waiter.handled, 1 + kPosts);
}

TEST(WindowLoop, MessagesLeftWhenTheLoopEndsWaitInOrderForTheNextLoop) {
    struct Recorder final : platform::WindowEvents {
        void OnPaint() override {}
        void OnCommand(int) override {}
        void OnPosted(const platform::PostedMessage& message) override {
            seen.push_back(static_cast<int>(message.param));
            if (message.param == 3) {
                window->EndModal(0);
            }
        }
        platform::Window* window = nullptr;
        std::vector<int> seen;
    } recorder;
    auto window = MakeWindow(recorder);
    ASSERT_TRUE(window);
    recorder.window = window.get();
    for (int i = 1; i <= 8; ++i) {
        platform::PostMessage(window->Handle(), platform::kUserMessage, i);
        if (i == 5) {
            platform::PostMessage(window->Handle(), platform::kQuitMessage, 0);
        }
    }
    window->RunModal();  // ends after 3
    EXPECT_EQ(recorder.seen, (std::vector<int>{1, 2, 3}));
    window->RunModal();  // ends at the quit message
    EXPECT_EQ(recorder.seen, (std::vector<int>{1, 2, 3, 4, 5}));
    platform::PostMessage(window->Handle(), platform::kUserMessage, 3);
    window->RunModal();
    EXPECT_EQ(recorder.seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 3}));
}

TEST(WindowLoop, MessagesThatKeepWaitingDoNotShutOutThePaint) {
    // The window handles each post more slowly than the poster makes them,
    // so the queue is never empty while the poster runs.
    struct Slow final : platform::WindowEvents {
        void OnPaint() override {
            if (!*done) {
                ++paints_while_posting;
            }
        }
        void OnCommand(int) override {}
        void OnPosted(const platform::PostedMessage& message) override {
            if (message.message == platform::kUserMessage + 1) {
                window->EndModal(0);
                return;
            }
            window->SetControlText(1, std::to_wstring(++handled));
            BusyFor(std::chrono::microseconds(20));
        }
        const std::atomic<bool>* done = nullptr;
        platform::Window* window = nullptr;
        int handled = 0;
        int paints_while_posting = 0;
    } slow;
    std::atomic<bool> done{false};
    slow.done = &done;
    auto window = MakeWindow(slow);
    ASSERT_TRUE(window);
    slow.window = window.get();
    window->AddControl(1, platform::ControlKind::Text, {0, 0, 10, 10});
    std::thread poster([&] {
        const auto end = Clock::now() + std::chrono::milliseconds(500);
        while (Clock::now() < end) {
            platform::PostMessage(window->Handle(), platform::kUserMessage, 0);
        }
        done = true;
        platform::PostMessage(window->Handle(), platform::kUserMessage + 1, 0);
    });
    window->RunModal();
    poster.join();
    // Some 25 a second (every 40 ms), and never more than 50.
    EXPECT_GE(slow.paints_while_posting, 4);
    EXPECT_LE(slow.paints_while_posting, 30);
}
