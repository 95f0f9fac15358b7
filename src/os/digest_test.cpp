/*
 * Feeds fixed inputs through both digest types and compares the results, as hex text, with known
 * values. The long input is hashed once whole and once in uneven pieces against the same expected
 * digests, so the result must not depend on how the bytes were split.
 */
#include "os/digest.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace halvoren::os {
namespace {

// Adds `bytes` in pieces of the sizes given, taken in turn (one update when there are none).
template <class Digest>
std::string hex_digest(std::string_view bytes, const std::vector<std::size_t>& pieces) {
    Digest digest;
    EXPECT_TRUE(digest.ready());
    for (std::size_t i = 0; !bytes.empty(); ++i) {
        // The index wraps around, so the sizes repeat until the bytes run out. A size of 0 makes
        // an empty update and moves on; a list of zeros alone would never end.
        const std::size_t take = pieces.empty() ? bytes.size() : pieces[i % pieces.size()];
        EXPECT_TRUE(digest.update(bytes.substr(0, take)));
        // The last piece may be larger than what is left: substr cuts itself short, but
        // remove_prefix must not go past the end.
        bytes.remove_prefix(std::min(take, bytes.size()));
    }
    const auto result = digest.finish();
    // A failed finish gives empty text, which equals none of the expected digests.
    return result ? hex::encode_lower(*result) : "";
}

// The published values of each algorithm; pieces that straddle the blocks (64 bytes for SHA-256,
// 128 for BLAKE2b) show a backend that loses or repeats bytes between updates.
TEST(StreamDigest, GivesTheStandardDigestsHoweverTheBytesAreSplit) {
    std::string million(1'000'000, '\0');
    // The period of 251 does not divide evenly into 64 or 128, so neighbouring blocks differ and a
    // lost or swapped one changes the digest.
    for (std::size_t i = 0; i < million.size(); ++i) million[i] = static_cast<char>(i % 251);
    // The running totals are 1, 64, 128, 193, 320 and so on, so updates end just past, exactly on
    // and in the middle of a block.
    const std::vector<std::size_t> odd_pieces{1, 63, 64, 65, 127, 128, 129, 65'536, 0, 3};
    struct Case {
        const char* name;
        std::string_view bytes;
        std::vector<std::size_t> pieces;
        const char* sha256;
        const char* blake2b512;
    };
    const Case cases[] = {
        {"nothing",
         "",
         {},
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444"
         "934eb04b903a685b1448b755d56f701afe9be2ce"},
        {"abc",
         "abc",
         {},
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5"
         "de4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {"a million bytes at once",
         million,
         {},
         "2c030d49ec131bfbbb446ad21e7a2f12cdb4f2f4f3fda3ac709dd2e68a4646c7",
         "0fc0f49b5886b793067c8d54d2dc87a04905e94b0bbc714ed973bdcb2160ebc9655229ab2d977ca5751d55"
         "8c7fa5508b0d30f548bf959f499174dec615d4915d"},
        {"a million bytes in odd pieces", million, odd_pieces,
         "2c030d49ec131bfbbb446ad21e7a2f12cdb4f2f4f3fda3ac709dd2e68a4646c7",
         "0fc0f49b5886b793067c8d54d2dc87a04905e94b0bbc714ed973bdcb2160ebc9655229ab2d977ca5751d55"
         "8c7fa5508b0d30f548bf959f499174dec615d4915d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex_digest<Sha256>(c.bytes, c.pieces), c.sha256);
        EXPECT_EQ(hex_digest<Blake2b512>(c.bytes, c.pieces), c.blake2b512);
    }
}

}  // namespace
}  // namespace halvoren::os
