/*
 * Checks the conversions between byte strings and wide strings. The pair that follows the locale
 * must carry undecodable bytes through unchanged, while the UTF-8 pair puts U+FFFD in their place.
 */
#include "platform/encoding.h"

#include <gtest/gtest.h>

#include "test_support.h"

TEST(Encoding, WidenAndNarrowFollowTheLocale) {
    QUORVIN_LINUX_ONLY("the tests set the locale; Windows uses the system's ANSI code page");
    // The tests run in C.UTF-8.
    EXPECT_EQ(platform::Widen("\xe4\xb8\x8b\xe8\xbd\xbd"), L"下载");
    EXPECT_EQ(platform::Narrow(L"下载"), "\xe4\xb8\x8b\xe8\xbd\xbd");
}

TEST(Encoding, BytesThatDoNotDecodeSurviveARoundTrip) {
    // The explicit length 7 keeps the zero byte, which would otherwise end the string.
    const std::string bytes("a\xff\xfe\x00z\xe4\xb8", 7);
    EXPECT_EQ(platform::Narrow(platform::Widen(bytes)), bytes);
}

TEST(Encoding, Utf8ConversionsForFixedFormats) {
    EXPECT_EQ(platform::ToUtf8(L"Program Files/下载"), "Program Files/\xe4\xb8\x8b\xe8\xbd\xbd");
    EXPECT_EQ(platform::FromUtf8("\xe4\xb8\x8b\xe8\xbd\xbd"), L"下载");
    // The cut-off sequence gives one replacement for each of its two bytes.
    EXPECT_EQ(platform::FromUtf8("a\xff"
                                 "b\xe4\xb8"),
              L"a\xFFFD"
              L"b\xFFFD\xFFFD");
}
