// A stand-in program for tests: records that it ran, then waits until a file
// "<its path>.stop" appears (at most a minute) and ends.
#include <chrono>
#include <string>
#include <thread>

#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "platform/module.h"

int main() {
    platform::InitLocale();
    const std::wstring self = platform::ModulePath();
    if (auto ran = platform::File::Open(self + L".ran", platform::File::Mode::CreateAlways)) {
        ran->Write("ran\n", 4);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!platform::PathExists(self + L".stop") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
