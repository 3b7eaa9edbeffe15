/*
 * Checks the incremental hash against fixed SHA-256 digests, whether input comes whole or in
 * pieces and whether the object is peeked at or moved midway.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "manifest/ManifestSignature.h"

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    Sha256 sha256;
    EXPECT_EQ(HexOf(sha256.Finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The text is 56 bytes, so 1 and 7 split it while 64 passes it in one piece, substr stopping
    // at its end. Each round relies on Finish having reset the object.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, text.size()}) {
        for (std::size_t at = 0; at < text.size(); at += piece) {
            sha256.Update(std::string_view(text).substr(at, piece));
        }
        sha256.Update("");
        EXPECT_EQ(HexOf(sha256.Finish()),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1")
            << piece;
    }
}

TEST(Sha256, APeekLeavesTheHashGoingAndAMoveTakesItAlong) {
    Sha256 sha256;
    sha256.Update("abc");
    EXPECT_EQ(HexOf(sha256.Peek()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // "abc" and the rest make up the 56-byte text above, hence the same digest.
    Sha256 moved = std::move(sha256);
    moved.Update("dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(HexOf(moved.Finish()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}
