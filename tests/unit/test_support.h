#pragma once
// Helpers shared by the unit tests.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "install/Verification.h"
#include "platform/encoding.h"
#include "platform/module.h"

// Ends the running test on Windows, saying why it holds for Linux alone.
#ifdef _WIN32
#define QUORVIN_LINUX_ONLY(why) GTEST_SKIP() << "Linux only: " << (why)
#else
#define QUORVIN_LINUX_ONLY(why) static_cast<void>(0)
#endif

// Ends the running test elsewhere, saying why it holds for Windows alone.
#ifdef _WIN32
#define QUORVIN_WINDOWS_ONLY(why) static_cast<void>(0)
#else
#define QUORVIN_WINDOWS_ONLY(why) GTEST_SKIP() << "Windows only: " << (why)
#endif

namespace test {

// The archive at `path` as a download that was kept after its check (one
// without a digest to match), the way the extractor takes its packages.
inline VerifiedDownload Verified(const std::filesystem::path& path) {
    DownloadVerifier verifier({});
    return *verifier.Verify(platform::Widen(path.string()));
}

// The running test program's path. On Linux it is read apart from the
// program's own way of finding it.
inline std::filesystem::path ProgramPath() {
#ifdef _WIN32
    return platform::ModulePath();
#else
    return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes away.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("quorvin-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    ~TempDir() {
        std::error_code ignored;
        // Read-only files and folders made by a test must not stop the clean-up.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls `condition` until it holds or `timeout` passes.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Sets an environment variable (or removes it, given nothing) until the object
// goes away.
// A fresh working folder for the object's life.
class InWorkingFolder {
public:
    InWorkingFolder() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder_.path());
    }
    ~InWorkingFolder() { std::filesystem::current_path(previous_); }
    InWorkingFolder(const InWorkingFolder&) = delete;
    InWorkingFolder& operator=(const InWorkingFolder&) = delete;

    const TempDir& folder() const { return folder_; }

private:
    TempDir folder_;
    std::filesystem::path previous_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes the variable.
        ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
#endif
    }

    std::string name_;
    std::optional<std::string> old_;
};

// Narrow texts follow another locale while the object lives.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
        std::setlocale(LC_ALL, name);
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    std::string previous_;
};

// The bytes this process has handed to the system to write so far, where the
// system counts them.
inline std::optional<std::uint64_t> BytesWrittenByThisProcess() {
    std::ifstream io("/proc/self/io");
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value) {
        if (field == "wchar:") {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace test
