#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "test_support.h"

// fontconfig keeps its configuration and caches for the life of the process;
// LeakSanitizer reads this in the sanitizer build.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
    // As the program does: narrow texts follow the locale (the tests run in C.UTF-8).
    platform::InitLocale();
    ::testing::InitGoogleTest(&argc, argv);
    // The dialog writes a desktop entry: keep it off the desktop of whoever
    // runs the tests.
    const test::TempDir home;
    const test::ScopedEnv home_env("HOME", home.path().string());
    const test::ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
    // Every dialog begins an update check. An empty manifest address in the
    // working folder's "testconfig.txt" makes it ask for nothing; tests that
    // want a download write their own.
    const test::InWorkingFolder work;
    test::WriteFile(work.folder() / "testconfig.txt", "");
    return RUN_ALL_TESTS();
}
