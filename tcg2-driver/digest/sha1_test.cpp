/*
 * Tests SHA-1 on its portable path and on the SHA extensions against FIPS digests and an OpenSSL
 * reference. It also checks that Sha1End zeroes the whole record and that the bit count carries
 * into its high word.
 */
#include "tcg2-driver/digest/sha1.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/sha_reference.h"

namespace {

// Feeds Data to one context in consecutive pieces of the given sizes, so one message can be hashed
// under any split.
Bytes Sha1Digest(const UINT8* Data, const std::vector<size_t>& Pieces) {
  SHA1_STATE state;
  Sha1Begin(&state);
  for (size_t piece : Pieces) {
    Sha1Append(&state, Data, static_cast<UINT32>(piece));
    Data += piece;
  }
  Bytes digest(20);
  Sha1End(digest.data(), &state);
  return digest;
}

const EngineUnderTest SHA1 = {"SHA-1", 64, 8, EVP_sha1, Sha1Digest};

// The portable steps and the SHA extensions, each through the whole engine.
class Sha1OnEachPath : public EnginePathTest {};
INSTANTIATE_TEST_SUITE_P(, Sha1OnEachPath,
                         ::testing::Values(EnginePath{"Portable", 0}, EnginePath{"ShaExtensions", CPU_SHA_EXTENSIONS}),
                         EnginePathName);

TEST_P(Sha1OnEachPath, FipsExamples) {
  ExpectKnownAnswers({
      {SHA1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {SHA1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {SHA1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  });
}

TEST_P(Sha1OnEachPath, MatchesOpenSslForEveryLengthAndSplit) { ExpectMatchesReference(SHA1); }

TEST(Sha1, EndClearsTheWholeState) {
  SHA1_STATE state;
  std::memset(&state, 0xA5, sizeof(state));  // Begin leaves Buffer as it was
  Sha1Begin(&state);
  const Bytes m = Message(100);
  Sha1Append(&state, m.data(), static_cast<UINT32>(m.size()));
  UINT8 digest[20];
  Sha1End(digest, &state);
  EXPECT_EQ(ToHex(Bytes(digest, digest + 20)), ToHex(ReferenceDigest(EVP_sha1(), m.data(), m.size())));
  const Bytes after(reinterpret_cast<UINT8*>(&state), reinterpret_cast<UINT8*>(&state) + sizeof(state));
  // All 92 bytes must be zero, Buffer included. The 0xA5 fill makes any byte that End skipped show
  // up here.
  EXPECT_EQ(after, Bytes(sizeof(state), 0));
}

// The bit count is two 32-bit words: the low word wraps into the high word.
TEST(Sha1, BitCountCarriesIntoTheHighWord) {
  SHA1_STATE state;
  Sha1Begin(&state);
  state.BitCountLow = 0xFFFFFE00u;  // 64 bytes short of the wrap, no bytes waiting
  const Bytes m = Message(100);
  Sha1Append(&state, m.data(), 100);
  // 0xFFFFFE00 + 800 bits wraps to 288, which is below 800, so Sha1Append adds one to the high
  // word.
  EXPECT_EQ(state.BitCountHigh, 1u);
  EXPECT_EQ(state.BitCountLow, 36u * 8);
  // 288 + 800 = 1088 does not wrap, and 100 >> 29 is 0, so the high word stays 1.
  Sha1Append(&state, m.data(), 100);
  EXPECT_EQ(state.BitCountHigh, 1u);
  EXPECT_EQ(state.BitCountLow, 136u * 8);
}

}  // namespace
