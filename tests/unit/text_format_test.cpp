/*
 * Checks that FormatText fills %d and %s from left to right.
 */
#include "base/TextFormat.h"

#include <gtest/gtest.h>

TEST(TextFormat, FillsPlacesInOrder) {
    EXPECT_EQ(FormatText(L"磁盘大小不足%dM", {100}), L"磁盘大小不足100M");
    EXPECT_EQ(FormatText(L"安装失败,源路径%s,目标路径%s", {L"/a/Quorvin", L"/b/Quorvin.exe"}),
              L"安装失败,源路径/a/Quorvin,目标路径/b/Quorvin.exe");
    // Both numbers exceed 32 bits, so a narrower conversion would show.
    EXPECT_EQ(FormatText(L"%d/%d", {5368709120ULL, 5368709121ULL}), L"5368709120/5368709121");
    // "%%" uses up no argument, and a place without one stays as written.
    EXPECT_EQ(FormatText(L"100%% %s %s", {L"x"}), L"100% x %s");
}
