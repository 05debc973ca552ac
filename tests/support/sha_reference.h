// Shared checks for the SHA engine tests: OpenSSL as the reference, one sweep of message lengths
// and append patterns that every engine must pass, and a fixture that runs a test once on each
// code path of the engines.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tcg2-driver/digest/cpu_features.h"
#include "uefi/uefi_types.h"

using Bytes = std::vector<UINT8>;

// One engine seen from outside: its block geometry, its reference and a way to hash a message
// appended in pieces of the given sizes.
struct EngineUnderTest {
  const char* Name;
  size_t BlockSize;        // 64 or 128
  size_t LengthFieldSize;  // 8 or 16: a last partial block this close to full needs a second one
  const EVP_MD* (*Reference)();
  Bytes (*Digest)(const UINT8* Data, const std::vector<size_t>& Pieces);
};

inline std::string ToHex(const Bytes& Data) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string s;
  for (UINT8 b : Data) {
    s += DIGITS[b >> 4];
    s += DIGITS[b & 15];
  }
  return s;
}

inline Bytes ReferenceDigest(const EVP_MD* Md, const UINT8* Data, size_t Length) {
  Bytes out(EVP_MD_get_size(Md));
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(Data, Length, out.data(), &size, Md, nullptr), 1);
  EXPECT_EQ(size, out.size());
  return out;
}

// Pseudo-random message bytes, the same on every run.
inline Bytes Message(size_t Length, UINT32 Seed = 1) {
  std::mt19937 rng(Seed);
  Bytes m(Length);
  for (UINT8& b : m) b = static_cast<UINT8>(rng());
  return m;
}

// Piece sizes of one way to append Length bytes.
struct SplitPattern {
  std::string Name;
  std::vector<size_t> Pieces;
};

inline std::vector<size_t> Chunks(size_t Length, size_t Chunk) {
  std::vector<size_t> pieces;
  for (size_t done = 0; done < Length; done += Chunk) pieces.push_back(Length - done < Chunk ? Length - done : Chunk);
  return pieces;
}

// One append; byte by byte; runs of pieces ending just before, at and just after the padding
// boundary and the block boundary; random pieces, zero-length appends among them.
inline std::vector<SplitPattern> SplitPatterns(size_t Length, const EngineUnderTest& Engine) {
  const size_t b = Engine.BlockSize;
  const size_t pad = b - Engine.LengthFieldSize;
  std::vector<SplitPattern> patterns = {{"one append", {Length}}, {"byte by byte", Chunks(Length, 1)}};
  for (size_t chunk : {pad - 1, pad, b - 1, b, b + 1}) {
    patterns.push_back({"pieces of " + std::to_string(chunk), Chunks(Length, chunk)});
  }
  std::mt19937 rng(static_cast<UINT32>(Length));
  std::uniform_int_distribution<size_t> size(0, 3 * b);
  SplitPattern random{"random pieces", {}};
  for (size_t done = 0; done < Length;) {
    size_t piece = std::min(size(rng), Length - done);
    random.Pieces.push_back(piece);
    done += piece;
  }
  patterns.push_back(random);
  return patterns;
}

// Every length from 0 to 2560 bytes and one of a few megabytes, each in every split pattern,
// against OpenSSL.
inline void ExpectMatchesReference(const EngineUnderTest& Engine) {
  constexpr size_t BIG = 3 * 1024 * 1024 + 17;
  const Bytes data = Message(BIG);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 2560; ++n) lengths.push_back(n);
  lengths.push_back(BIG);

  for (size_t length : lengths) {
    const std::string expected = ToHex(ReferenceDigest(Engine.Reference(), data.data(), length));
    for (const SplitPattern& pattern : SplitPatterns(length, Engine)) {
      ASSERT_EQ(ToHex(Engine.Digest(data.data(), pattern.Pieces)), expected)
          << Engine.Name << ", " << length << " bytes, " << pattern.Name;
    }
  }
}

// A FIPS 180-4 example: Text repeated Repeat times, digested by Engine in one append.
struct KnownAnswer {
  const EngineUnderTest& Engine;
  const char* Text;
  size_t Repeat;
  const char* Expected;
};

inline void ExpectKnownAnswers(const std::vector<KnownAnswer>& Cases) {
  for (const KnownAnswer& c : Cases) {
    const std::string text = c.Text;
    Bytes m;
    m.reserve(1);  // a valid data pointer for the empty message too
    for (size_t i = 0; i < c.Repeat; ++i) m.insert(m.end(), text.begin(), text.end());
    EXPECT_EQ(ToHex(c.Engine.Digest(m.data(), {m.size()})), c.Expected)
        << c.Engine.Name << " \"" << text << "\" x " << c.Repeat;
  }
}

// A code path of the engines: the portable one (Features 0), or the one the extensions in
// Features open.
struct EnginePath {
  const char* Name;
  UINT32 Features;
};

inline void PrintTo(const EnginePath& Path, std::ostream* Out) { *Out << Path.Name; }

// Parameterised by EnginePath. The engines see only the path's extensions, and choose that path
// by themselves; on a processor that lacks one of them the path's tests are skipped.
class EnginePathTest : public ::testing::TestWithParam<EnginePath> {
 protected:
  void SetUp() override {
    if ((DigestCpuFeatures() & GetParam().Features) != GetParam().Features) {
      GTEST_SKIP() << "the processor lacks what the " << GetParam().Name << " path needs";
    }
    LimitDigestCpuFeatures(GetParam().Features);
  }
  void TearDown() override { LimitDigestCpuFeatures(~0u); }
};

inline std::string EnginePathName(const ::testing::TestParamInfo<EnginePath>& Info) { return Info.param.Name; }
