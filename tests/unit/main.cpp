#include <gtest/gtest.h>

#include "platform/encoding.h"

int main(int argc, char** argv) {
    // As the program does: narrow texts follow the locale (the tests run in C.UTF-8).
    platform::InitLocale();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
