// The memory routines are swept over sizes, alignments and overlaps against a byte-by-byte
// reference model, with guard bytes around every destination.
#include "tcg2-driver/lib/mem.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Large enough for the farthest copy: base 100 + offset 39 + length 255 = 394 bytes.
constexpr size_t kArena = 512;
// Every byte outside the written range must still hold this value afterwards.
constexpr UINT8 kGuard = 0xA5;
// The sizes fall on both sides of 8-byte multiples. This exercises the word loops and the byte
// tails of CopyMem's backward path and of SetMem64.
const size_t kSizes[] = {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 200, 255};

// Because 7 is odd, no value repeats within 256 bytes. A byte copied to the wrong place is
// therefore visible.
std::vector<UINT8> Pattern(size_t n) {
  std::vector<UINT8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<UINT8>(i * 7 + 3);
  return v;
}

// With both areas at base 100, dst below src takes the forward rep movsb path, and dst inside
// (src, src+len) takes the backward path. For example, len 16, src 5, dst 9 copies backward as two
// whole words with no tail.
TEST(CopyMem, MatchesReferenceForEveryOverlap) {
  for (size_t len : kSizes) {
    for (size_t src = 0; src < 20; ++src) {
      for (size_t dst = 0; dst < 40; dst += 3) {
        std::vector<UINT8> buf = Pattern(kArena);
        std::vector<UINT8> expect = buf;
        // Reference: copy through a temporary, which is what "safe for overlap" means.
        std::vector<UINT8> tmp(expect.begin() + 100 + src, expect.begin() + 100 + src + len);
        std::copy(tmp.begin(), tmp.end(), expect.begin() + 100 + dst);
        CopyMem(buf.data() + 100 + dst, buf.data() + 100 + src, len);
        ASSERT_EQ(buf, expect) << "len " << len << " src " << src << " dst " << dst;
      }
    }
  }
}

// The source starts at 7 - align and the destination at align, so the two start offsets differ for
// every align. The areas never overlap, so only the forward path runs.
TEST(CopyMem, DisjointAreasWithGuards) {
  for (size_t len : kSizes) {
    for (size_t align = 0; align < 8; ++align) {
      std::vector<UINT8> src = Pattern(len + 8);
      std::vector<UINT8> dst(len + 16, kGuard);
      CopyMem(dst.data() + align, src.data() + (7 - align), len);
      for (size_t i = 0; i < dst.size(); ++i) {
        const bool inside = i >= align && i < align + len;
        ASSERT_EQ(dst[i], inside ? src[i - align + 7 - align] : kGuard) << len << "/" << align << "/" << i;
      }
    }
  }
}

// Runs a fill at every alignment and size and checks each byte against Expected(i) inside the
// range and the guard outside it.
template <typename FILL, typename EXPECTED>
void SweepFill(FILL Fill, EXPECTED Expected) {
  for (size_t len : kSizes) {
    for (size_t align = 0; align < 8; ++align) {
      // With align at most 7, at least 9 guard bytes remain after the range.
      std::vector<UINT8> buf(len + 16, kGuard);
      Fill(buf.data() + align, len);
      for (size_t i = 0; i < buf.size(); ++i) {
        const bool inside = i >= align && i < align + len;
        ASSERT_EQ(buf[i], inside ? Expected(i - align) : kGuard) << "len " << len << " align " << align << " at " << i;
      }
    }
  }
}

TEST(Fills, ByteWordAndZeroFillsRespectTheirBounds) {
  SweepFill([](UINT8* p, size_t n) { SetMem(p, n, 0x3C); }, [](size_t) { return UINT8{0x3C}; });
  SweepFill([](UINT8* p, size_t n) { ZeroMem(p, n); }, [](size_t) { return UINT8{0}; });
  // Bytes follow the little-endian pattern through SetMem32's doubled 64-bit value. Byte 0 takes
  // the low byte and byte 5 takes Value >> 8, which also covers a short tail.
  SweepFill([](UINT8* p, size_t n) { SetMem32(p, n, 0x11223344u); },
            [](size_t i) { return static_cast<UINT8>(0x11223344u >> (8 * (i % 4))); });
  SweepFill([](UINT8* p, size_t n) { SetMem64(p, n, 0x0102030405060708ULL); },
            [](size_t i) { return static_cast<UINT8>(0x0102030405060708ULL >> (8 * (i % 8))); });
}

TEST(CompareMem, SignOfFirstDifference) {
  std::vector<UINT8> a = Pattern(64);
  for (size_t len : kSizes) {
    if (len > 64) continue;
    std::vector<UINT8> b = a;
    EXPECT_EQ(CompareMem(a.data(), b.data(), len), 0);
    if (len == 0) continue;
    // Only the last byte in range differs. Comparing len - 1 bytes leaves it out and must give 0.
    b[len - 1] = static_cast<UINT8>(a[len - 1] + 1);
    EXPECT_LT(CompareMem(a.data(), b.data(), len), 0);
    EXPECT_GT(CompareMem(b.data(), a.data(), len), 0);
    EXPECT_EQ(CompareMem(a.data(), b.data(), len - 1), 0);
  }
  // Compared as signed bytes, 0xFF would be below 0x01.
  const UINT8 hi[] = {0xFF}, lo[] = {0x01};
  EXPECT_GT(CompareMem(hi, lo, 1), 0) << "bytes compare unsigned";
}

TEST(Strings, Ucs2LengthAndByteSwaps) {
  EXPECT_EQ(StrLen16(u""), 0u);
  EXPECT_EQ(StrLen16(u"TPM Driver"), 10u);
  EXPECT_EQ(SwapBytes16(0x8001), 0x0180);
  EXPECT_EQ(SwapBytes32(0x00000145u), 0x45010000u);
  const UINT8 wire[] = {0x80, 0x01, 0x00, 0x00, 0x01, 0x45};
  EXPECT_EQ(ReadBigEndian16(wire), 0x8001);
  // The four bytes at wire + 2 are 00 00 01 45, read most significant first.
  EXPECT_EQ(ReadBigEndian32(wire + 2), 0x145u);
  UINT8 out[6] = {};
  WriteBigEndian16(out, 0x8002);
  WriteBigEndian32(out + 2, 0x0000017Eu);
  const UINT8 expect[] = {0x80, 0x02, 0x00, 0x00, 0x01, 0x7E};
  EXPECT_EQ(0, memcmp(out, expect, 6));
}

}  // namespace
