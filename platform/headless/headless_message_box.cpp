/*
 * Writes each message to standard error and appends it to a list under a lock, without waiting for
 * a user; taking the texts empties that list, so each is handed out once.
 */
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/encoding.h"
#include "platform/headless/headless.h"
#include "platform/message_box.h"

namespace platform {

namespace {

std::mutex g_lock;
std::vector<std::wstring> g_texts;

}  // namespace

void ShowMessageBox(std::wstring_view text, WindowHandle) {
    std::fprintf(stderr, "%s\n", Narrow(text).c_str());
    std::lock_guard<std::mutex> lock(g_lock);
    g_texts.emplace_back(text);
}

namespace headless {

std::vector<std::wstring> TakeMessageBoxTexts() {
    std::lock_guard<std::mutex> lock(g_lock);
    return std::exchange(g_texts, {});
}

}  // namespace headless

}  // namespace platform
