#include <gtest/gtest.h>

#include "platform/encoding.h"

// fontconfig keeps its configuration and caches for the life of the process;
// LeakSanitizer reads this in the sanitizer build.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
    // As the program does: narrow texts follow the locale (the tests run in C.UTF-8).
    platform::InitLocale();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
