#include "tcg2-driver/digest/sha256.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/sha_reference.h"

namespace {

Bytes Sha256Digest(const UINT8* Data, const std::vector<size_t>& Pieces) {
  SHA256_STATE state;
  Sha256Begin(&state);
  for (size_t piece : Pieces) {
    EXPECT_EQ(Sha256Append(&state, Data, static_cast<UINT32>(piece)), 0);
    Data += piece;
  }
  Bytes digest(32);
  EXPECT_EQ(Sha256End(&state, digest.data()), 0);
  return digest;
}

const EngineUnderTest SHA256 = {"SHA-256", 64, 8, EVP_sha256, Sha256Digest};

Bytes StateBytes(const SHA256_STATE& State) {
  return Bytes(reinterpret_cast<const UINT8*>(&State), reinterpret_cast<const UINT8*>(&State) + sizeof(State));
}

// The portable rounds and the SHA extensions, each through the whole engine.
class Sha256OnEachPath : public EnginePathTest {};
INSTANTIATE_TEST_SUITE_P(, Sha256OnEachPath,
                         ::testing::Values(EnginePath{"Portable", 0}, EnginePath{"ShaExtensions", CPU_SHA_EXTENSIONS}),
                         EnginePathName);

TEST_P(Sha256OnEachPath, FipsExamples) {
  ExpectKnownAnswers({
      {SHA256, "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {SHA256, "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {SHA256, "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  });
}

TEST_P(Sha256OnEachPath, MatchesOpenSslForEveryLengthAndSplit) { ExpectMatchesReference(SHA256); }

// End keeps the last chaining value, the full bit count and Fill 56. A second End is accepted
// but means nothing; Begin brings the state back into use.
TEST(Sha256, StateAfterEnd) {
  for (size_t length : {0, 55, 56, 64, 100}) {
    const Bytes m = Message(length);
    SHA256_STATE state;
    Sha256Begin(&state);
    Sha256Append(&state, m.data(), static_cast<UINT32>(length));
    UINT8 digest[32];
    ASSERT_EQ(Sha256End(&state, digest), 0);
    EXPECT_EQ(state.Fill, 56u) << length;
    EXPECT_EQ(state.BitLength, length * 8) << length;
    for (unsigned i = 0; i < 8; ++i) {
      EXPECT_EQ(state.H[i], (UINT32{digest[4 * i]} << 24) | (digest[4 * i + 1] << 16) | (digest[4 * i + 2] << 8) |
                                digest[4 * i + 3])
          << length;
    }

    EXPECT_EQ(Sha256End(&state, digest), 0);
    Sha256Begin(&state);
    Sha256Append(&state, m.data(), static_cast<UINT32>(length));
    Sha256End(&state, digest);
    EXPECT_EQ(ToHex(Bytes(digest, digest + 32)), ToHex(ReferenceDigest(EVP_sha256(), m.data(), length))) << length;
  }
}

// A context whose Fill is out of range is refused and left as it was; no digest is written.
TEST(Sha256, OutOfRangeFillIsRefusedWithoutChange) {
  const Bytes m = Message(300);
  for (UINT32 fill : {64u, 65u, 0xFFFFFFFFu}) {
    SHA256_STATE state;
    std::memset(&state, 0x5A, sizeof(state));
    Sha256Begin(&state);
    Sha256Append(&state, m.data(), 70);
    state.Fill = fill;
    const Bytes before = StateBytes(state);

    UINT8 digest[32];
    std::memset(digest, 0xEE, sizeof(digest));
    EXPECT_EQ(Sha256End(&state, digest), -1) << fill;
    EXPECT_EQ(Bytes(digest, digest + 32), Bytes(32, 0xEE)) << fill;
    EXPECT_EQ(StateBytes(state), before) << fill;
    if (fill > 64) {
      EXPECT_EQ(Sha256Append(&state, m.data(), static_cast<UINT32>(m.size())), -1) << fill;
      EXPECT_EQ(StateBytes(state), before) << fill;
    }
  }
}

// Fill 64 is a full block still waiting: the next append compresses it before taking new bytes,
// and the digest covers both.
TEST(Sha256, WaitingFullBlockIsCompressedByTheNextAppend) {
  const Bytes m = Message(200);
  SHA256_STATE state;
  Sha256Begin(&state);
  std::memcpy(state.Buffer, m.data(), 64);
  state.Fill = 64;
  EXPECT_EQ(Sha256Append(&state, m.data() + 64, 0), 0);
  EXPECT_EQ(state.Fill, 64u);
  EXPECT_EQ(Sha256Append(&state, m.data() + 64, 136), 0);
  UINT8 digest[32];
  ASSERT_EQ(Sha256End(&state, digest), 0);
  EXPECT_EQ(ToHex(Bytes(digest, digest + 32)), ToHex(ReferenceDigest(EVP_sha256(), m.data(), m.size())));
}

}  // namespace
