#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "install/ResumeStore.h"
#include "platform/encoding.h"
#include "test_support.h"

namespace {

Sha256Digest DigestOf(const std::string& text) {
    Sha256 sha256;
    sha256.Update(text);
    return sha256.Finish();
}

}  // namespace

TEST(ResumeStore, WhatWasDecodedIsTakenUpOnlyWhileItHoldsUp) {
    const test::TempDir dir;
    const std::wstring folder = platform::Widen(dir.path().string());
    const ResumeStore store(folder, "GAME_FILE", DigestOf("release 1"));
    ASSERT_TRUE(store.Make());
    // What the decoding wrote, beyond the point it noted last.
    const std::string decoded(100000, 'd');
    // The file runs 15 bytes past the noted point, so the digest taken back must cover just the
    // first 100000 bytes.
    test::WriteFile(platform::Narrow(store.PartPath(77)), decoded + "after the point");
    const DecodePoint point{5000, decoded.size(), 3, 0xA5};
    ASSERT_TRUE(store.Note(77, 130, point, DigestOf(decoded)));

    std::optional<ResumeStore::Resumed> resumed = store.Take(77, 200000);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->dataOffset, 130u);
    EXPECT_EQ(resumed->point.in, 5000u);
    EXPECT_EQ(resumed->point.out, decoded.size());
    EXPECT_EQ(resumed->point.bits, 3u);
    EXPECT_EQ(resumed->point.byte, 0xA5);
    EXPECT_EQ(resumed->window.size(), kDeflateWindow);
    EXPECT_EQ(resumed->digest.Peek(), DigestOf(decoded));

    // Another release's store does not take it up, nor one whose decoded
    // bytes changed; what does not hold up goes.
    EXPECT_FALSE(ResumeStore(folder, "GAME_FILE", DigestOf("release 2")).Take(77, 200000));
    EXPECT_FALSE(std::filesystem::exists(platform::Narrow(store.PartPath(77))));
    test::WriteFile(platform::Narrow(store.PartPath(78)), std::string(100000, 'x'));
    // The part file has the noted length, but holds 'x' where the digest stands for 'd', so the
    // digest alone gives it away.
    ASSERT_TRUE(store.Note(78, 130, point, DigestOf(decoded)));
    EXPECT_FALSE(store.Take(78, 200000));
    EXPECT_FALSE(std::filesystem::exists(platform::Narrow(store.PartPath(78))));
    EXPECT_FALSE(store.Take(79, 200000));

    store.Clear();
    EXPECT_FALSE(std::filesystem::exists(dir / "GAME_FILE"));
}

// What was built by chunk needs no note: taking up a decoding leaves it, and
// forgetting the entry takes it, and the store's folder once it is empty.
TEST(ResumeStore, WhatWasBuiltByChunkStaysUntilTheEntryIsForgotten) {
    const test::TempDir dir;
    const std::wstring folder = platform::Widen(dir.path().string());
    const ResumeStore store(folder, "GAME_FILE", DigestOf("release 1"));
    ASSERT_TRUE(store.Make());
    test::WriteFile(platform::Narrow(store.ChunksPath(77)), "chunks built");
    test::WriteFile(platform::Narrow(store.PartPath(77)), "decoded, never noted");
    test::WriteFile(platform::Narrow(store.ChunksPath(78)), "another entry's chunks");
    EXPECT_FALSE(store.Take(77, 200000));
    EXPECT_FALSE(std::filesystem::exists(platform::Narrow(store.PartPath(77))));
    EXPECT_TRUE(std::filesystem::exists(platform::Narrow(store.ChunksPath(77))));
    store.Forget(77);
    EXPECT_FALSE(std::filesystem::exists(platform::Narrow(store.ChunksPath(77))));
    EXPECT_TRUE(std::filesystem::exists(dir / "GAME_FILE"));
    store.Forget(78);
    EXPECT_FALSE(std::filesystem::exists(dir / "GAME_FILE"));
}
