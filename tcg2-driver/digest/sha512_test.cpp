/*
 * Tests SHA-384 and SHA-512, which share one context record and one append, against FIPS example
 * digests and an OpenSSL reference, on the portable block function and on the BMI2 one. Further
 * tests cover three things: the record left after an end, the refusal of null pointers and
 * out-of-range Fill with no byte of state or digest changed, and how the next append compresses a
 * full block still waiting in Buffer.
 */
#include "tcg2-driver/digest/sha512.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/support/sha_reference.h"

namespace {

using BEGIN = INT32 (*)(SHA512_STATE*);
using END = INT32 (*)(SHA512_STATE*, UINT8*);

// One body serves both algorithms: Begin and End are template arguments, so each instantiation is
// a plain function with the same signature as the SHA-1 and SHA-256 helpers. Any -1 from Begin,
// Append or End fails the test, and DigestSize sizes the output to the 48 or 64 bytes End writes.
template <BEGIN Begin, END End, size_t DigestSize>
Bytes FamilyDigest(const UINT8* Data, const std::vector<size_t>& Pieces) {
  SHA512_STATE state;
  EXPECT_EQ(Begin(&state), 0);
  for (size_t piece : Pieces) {
    EXPECT_EQ(Sha512Append(&state, Data, static_cast<UINT32>(piece)), 0);
    Data += piece;
  }
  Bytes digest(DigestSize);
  EXPECT_EQ(End(&state, digest.data()), 0);
  return digest;
}

const EngineUnderTest SHA384 = {"SHA-384", 128, 16, EVP_sha384, FamilyDigest<Sha384Begin, Sha384End, 48>};
const EngineUnderTest SHA512 = {"SHA-512", 128, 16, EVP_sha512, FamilyDigest<Sha512Begin, Sha512End, 64>};

// Copies the whole record byte for byte, so a write anywhere in it, Buffer included, changes the
// result.
Bytes StateBytes(const SHA512_STATE& State) {
  return Bytes(reinterpret_cast<const UINT8*>(&State), reinterpret_cast<const UINT8*>(&State) + sizeof(State));
}

// The portable block function and the one on rorx with the schedule in XMM registers, each
// through the whole engine.
class Sha512FamilyOnEachPath : public EnginePathTest {};
// Each TEST_P below runs once per path, so both block functions are checked through Begin, Append
// and End.
INSTANTIATE_TEST_SUITE_P(, Sha512FamilyOnEachPath,
                         ::testing::Values(EnginePath{"Portable", 0}, EnginePath{"Bmi2", CPU_BMI2}),
                         EnginePathName);

TEST_P(Sha512FamilyOnEachPath, FipsExamples) {
  // The FIPS two-block example: 14 groups of 8 characters, 112 bytes. At End the 0x80 lands at
  // byte 112 and Fill becomes 113, above 112, so EndWith compresses one padding block and writes
  // the length in a second.
  const char* m896 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
      "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  ExpectKnownAnswers({
      {SHA384, "", 1,
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {SHA384, "abc", 1,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {SHA384, m896, 1,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {SHA384, "a", 1000000,
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
      {SHA512, "", 1,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {SHA512, "abc", 1,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {SHA512, m896, 1,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {SHA512, "a", 1000000,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  });
}

TEST_P(Sha512FamilyOnEachPath, MatchesOpenSslForEveryLengthAndSplit) {
  ExpectMatchesReference(SHA384);
  ExpectMatchesReference(SHA512);
}

// End keeps the last chaining value, the full bit count and Fill 120; a new begin brings the
// state back into use.
TEST(Sha512Family, StateAfterEnd) {
  struct Case {
    BEGIN Begin;
    END End;
    const EVP_MD* (*Reference)();
  } cases[] = {{Sha384Begin, Sha384End, EVP_sha384}, {Sha512Begin, Sha512End, EVP_sha512}};
  for (const Case& c : cases) {
    // Each length takes a different route. With 0 or 111 bytes, the 0x80 and the length fit in one
    // block. With 112, a second block is needed. With 128, the block goes straight from the data
    // and leaves Fill 0. With 300, two blocks go straight and 44 bytes wait.
    for (size_t length : {0, 111, 112, 128, 300}) {
      const Bytes m = Message(length);
      const Bytes expected = ReferenceDigest(c.Reference(), m.data(), length);
      SHA512_STATE state;
      c.Begin(&state);
      Sha512Append(&state, m.data(), static_cast<UINT32>(length));
      // Sized and filled for SHA-512, so the 16 bytes SHA-384 must leave alone keep their 0xEE.
      Bytes digest(64, 0xEE);
      ASSERT_EQ(c.End(&state, digest.data()), 0);
      EXPECT_EQ(ToHex(Bytes(digest.begin(), digest.begin() + expected.size())), ToHex(expected)) << length;
      // SHA-384 writes its 48 bytes and no more.
      EXPECT_EQ(Bytes(digest.begin() + expected.size(), digest.end()), Bytes(64 - expected.size(), 0xEE)) << length;
      EXPECT_EQ(state.Fill, 120u) << length;
      // End adds the Fill bytes before appending 0x80, so only message bits are counted. For 300
      // bytes that is 2 × 1024 + 44 × 8 = 2400.
      EXPECT_EQ(state.BitLength, length * 8) << length;
      // StoreBigEndian64 writes the most significant byte first, so the top byte of H[0] is digest
      // byte 0.
      EXPECT_EQ(state.H[0] >> 56, digest[0]) << length;

      // A fresh begin on the same record gives the same digest again.
      c.Begin(&state);
      Sha512Append(&state, m.data(), static_cast<UINT32>(length));
      c.End(&state, digest.data());
      EXPECT_EQ(ToHex(Bytes(digest.begin(), digest.begin() + expected.size())), ToHex(expected)) << length;
    }
  }
}

// Bad arguments give -1 and change nothing: no state byte, no digest byte.
TEST(Sha512Family, BadArgumentsAreRefusedWithoutChange) {
  const Bytes m = Message(300);
  // Fill is stored into the record before the call, so one setup serves both in-range and
  // out-of-range cases. Result is the expected return value.
  struct Case {
    const char* Name;
    UINT32 Fill;
    std::function<INT32(SHA512_STATE*, UINT8*)> Call;
    INT32 Result;
  } cases[] = {
      {"Sha512Begin(null)", 5, [](SHA512_STATE*, UINT8*) { return Sha512Begin(nullptr); }, -1},
      {"Sha384Begin(null)", 5, [](SHA512_STATE*, UINT8*) { return Sha384Begin(nullptr); }, -1},
      {"Append null state", 5, [&](SHA512_STATE*, UINT8*) { return Sha512Append(nullptr, m.data(), 10); }, -1},
      {"Append null data", 5, [](SHA512_STATE* s, UINT8*) { return Sha512Append(s, nullptr, 10); }, -1},
      {"Append null data, length 0", 5, [](SHA512_STATE* s, UINT8*) { return Sha512Append(s, nullptr, 0); }, -1},
      {"Append length 0", 5, [&](SHA512_STATE* s, UINT8*) { return Sha512Append(s, m.data(), 0); }, 0},
      {"Append Fill 129", 129, [&](SHA512_STATE* s, UINT8*) { return Sha512Append(s, m.data(), 10); }, -1},
      {"Append Fill max", 0xFFFFFFFF, [&](SHA512_STATE* s, UINT8*) { return Sha512Append(s, m.data(), 10); }, -1},
      {"Sha512End null state", 5, [](SHA512_STATE*, UINT8* d) { return Sha512End(nullptr, d); }, -1},
      {"Sha512End null digest", 5, [](SHA512_STATE* s, UINT8*) { return Sha512End(s, nullptr); }, -1},
      {"Sha512End Fill 128", 128, [](SHA512_STATE* s, UINT8* d) { return Sha512End(s, d); }, -1},
      {"Sha512End Fill 129", 129, [](SHA512_STATE* s, UINT8* d) { return Sha512End(s, d); }, -1},
      {"Sha384End null state", 5, [](SHA512_STATE*, UINT8* d) { return Sha384End(nullptr, d); }, -1},
      {"Sha384End null digest", 5, [](SHA512_STATE* s, UINT8*) { return Sha384End(s, nullptr); }, -1},
      {"Sha384End Fill 128", 128, [](SHA512_STATE* s, UINT8* d) { return Sha384End(s, d); }, -1},
  };
  // Appending 133 bytes compresses one block straight from m and leaves 5 bytes waiting, so the
  // Fill of 5 in most cases is the real one. The record is filled with 0x5A first so that its
  // untouched bytes have a known value. Even the Begin cases, which get no state, must leave this
  // record as it was.
  for (const Case& c : cases) {
    SHA512_STATE state;
    std::memset(&state, 0x5A, sizeof(state));
    Sha512Begin(&state);
    Sha512Append(&state, m.data(), 133);
    state.Fill = c.Fill;
    const Bytes before = StateBytes(state);
    Bytes digest(64, 0xEE);
    EXPECT_EQ(c.Call(&state, digest.data()), c.Result) << c.Name;
    EXPECT_EQ(StateBytes(state), before) << c.Name;
    EXPECT_EQ(digest, Bytes(64, 0xEE)) << c.Name;
  }
}

// Fill 128 is a full block still waiting: the next append compresses it before taking new bytes,
// and the digest covers both.
TEST(Sha512Family, WaitingFullBlockIsCompressedByTheNextAppend) {
  const Bytes m = Message(300);
  SHA512_STATE state;
  Sha512Begin(&state);
  std::memcpy(state.Buffer, m.data(), 128);
  state.Fill = 128;
  // Fill is 128, so the first pass copies nothing, compresses the waiting block and sets Fill to
  // 0. Of the 172 new bytes, 128 then go straight through and 44 wait, so all 300 bytes are
  // hashed.
  EXPECT_EQ(Sha512Append(&state, m.data() + 128, 172), 0);
  UINT8 digest[64];
  ASSERT_EQ(Sha512End(&state, digest), 0);
  EXPECT_EQ(ToHex(Bytes(digest, digest + 64)), ToHex(ReferenceDigest(EVP_sha512(), m.data(), m.size())));
}

}  // namespace
