#include "tcg2-driver/digest/sha_accelerated.h"

#include <immintrin.h>

#include "tcg2-driver/digest/sha_bits.h"

// Written from the instruction descriptions in the Intel SDM (volume 2) and FIPS 180-4. In the
// SHA-1 and SHA-256 functions the message words and the working state live in XMM registers
// only: no copy of a block is left in memory.

#define SHA_EXTENSIONS __attribute__((target("sha,sse4.1,ssse3")))
#define AVX512_VL __attribute__((target("avx512f,avx512vl")))

namespace {

// pshufb masks: big-endian 32-bit words, or the whole 16 bytes reversed.
constexpr INT64 SWAP_WORDS32_LOW = 0x0405060700010203;
constexpr INT64 SWAP_WORDS32_HIGH = 0x0C0D0E0F08090A0B;
constexpr INT64 REVERSE_BYTES_LOW = 0x08090A0B0C0D0E0F;
constexpr INT64 REVERSE_BYTES_HIGH = 0x0001020304050607;
constexpr INT64 SWAP_WORDS64_LOW = 0x0001020304050607;
constexpr INT64 SWAP_WORDS64_HIGH = 0x08090A0B0C0D0E0F;

SHA_INLINE __attribute__((target("ssse3"))) __m128i LoadShuffled(const UINT8* Bytes, __m128i Mask) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Bytes)), Mask);
}

// --- SHA-1 ---
// sha1rnds4 keeps A, B, C, D in dwords 3..0 and takes the four message words of its steps in
// dwords 3..0 as well, E already added to the first. Message groups are therefore loaded with
// all 16 bytes reversed.

// Four steps of round function F. Previous holds ABCD as it was four steps ago: its A, rotated,
// is this group's E, which sha1nexte adds to the first message word.
template <int F>
SHA_INLINE SHA_EXTENSIONS VOID Sha1Steps4(__m128i& Abcd, __m128i& Previous, __m128i Words) {
  const __m128i wordsAndE = _mm_sha1nexte_epu32(Previous, Words);
  Previous = Abcd;
  Abcd = _mm_sha1rnds4_epu32(Abcd, wordsAndE, F);
}

// W[t..t+3] from the four groups before: M0 holds W[t-16..t-13] and is replaced, M1 W[t-12..],
// M2 W[t-8..], M3 W[t-4..t-1].
SHA_INLINE SHA_EXTENSIONS VOID Sha1Expand(__m128i& M0, __m128i M1, __m128i M2, __m128i M3) {
  M0 = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(M0, M1), M2), M3);
}

// --- SHA-256 ---
// sha256rnds2 works on the state split as {A, B, E, F} and {C, D, G, H} (dwords 3..0) and takes
// W[t] + K[t] for its two rounds in dwords 0 and 1.

alignas(16) constexpr UINT32 SHA256_ROUND_CONSTANTS[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

// Rounds T..T+3 with the message words W[T..T+3] in dwords 0..3. The two halves swap roles after
// each pair of rounds: the old {A, B, E, F} becomes the new {C, D, G, H}.
SHA_INLINE SHA_EXTENSIONS VOID Sha256Rounds4(__m128i& Abef, __m128i& Cdgh, __m128i Words, unsigned T) {
  const __m128i wk =
      _mm_add_epi32(Words, _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_ROUND_CONSTANTS + T)));
  Cdgh = _mm_sha256rnds2_epu32(Cdgh, Abef, wk);
  Abef = _mm_sha256rnds2_epu32(Abef, Cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// W[t..t+3] from the four groups before, as in Sha1Expand.
SHA_INLINE SHA_EXTENSIONS VOID Sha256Expand(__m128i& M0, __m128i M1, __m128i M2, __m128i M3) {
  M0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(M0, M1), _mm_alignr_epi8(M3, M2, 4)), M3);
}

// --- SHA-512 schedule ---

// W[t], W[t+1] from the pairs P8 = {W[t-16], W[t-15]}, P7 = {W[t-14], W[t-13]},
// P4 = {W[t-8], W[t-7]}, P3 = {W[t-6], W[t-5]} and P1 = {W[t-2], W[t-1]}.
SHA_INLINE AVX512_VL __m128i Sha512NextPair(__m128i P8, __m128i P7, __m128i P4, __m128i P3, __m128i P1) {
  constexpr int XOR3 = 0x96;
  const __m128i w15 = _mm_alignr_epi8(P7, P8, 8);
  const __m128i w7 = _mm_alignr_epi8(P3, P4, 8);
  const __m128i sigma0 = _mm_ternarylogic_epi64(_mm_ror_epi64(w15, 1), _mm_ror_epi64(w15, 8), _mm_srli_epi64(w15, 7), XOR3);
  const __m128i sigma1 = _mm_ternarylogic_epi64(_mm_ror_epi64(P1, 19), _mm_ror_epi64(P1, 61), _mm_srli_epi64(P1, 6), XOR3);
  return _mm_add_epi64(_mm_add_epi64(P8, w7), _mm_add_epi64(sigma0, sigma1));
}

SHA_INLINE AVX512_VL VOID StorePair(UINT64* W, __m128i Pair) { _mm_storeu_si128(reinterpret_cast<__m128i*>(W), Pair); }

}  // namespace

SHA_EXTENSIONS VOID Sha1BlocksShaExtensions(UINT32 H[5], const UINT8* Data, UINTN Count) {
  const __m128i reverse = _mm_set_epi64x(REVERSE_BYTES_HIGH, REVERSE_BYTES_LOW);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)), 0x1B);
  __m128i e = _mm_set_epi32(static_cast<INT32>(H[4]), 0, 0, 0);

  for (; Count != 0; --Count, Data += 64) {
    const __m128i abcdBefore = abcd;
    const __m128i eBefore = e;
    __m128i m0 = LoadShuffled(Data, reverse);
    __m128i m1 = LoadShuffled(Data + 16, reverse);
    __m128i m2 = LoadShuffled(Data + 32, reverse);
    __m128i m3 = LoadShuffled(Data + 48, reverse);

    // Steps 0..3 take E from the chaining value; every later group takes it from Previous.
    __m128i previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, m0), 0);
    Sha1Steps4<0>(abcd, previous, m1);
    Sha1Steps4<0>(abcd, previous, m2);
    Sha1Steps4<0>(abcd, previous, m3);
    Sha1Expand(m0, m1, m2, m3);
    Sha1Steps4<0>(abcd, previous, m0);  // steps 16..19
    Sha1Expand(m1, m2, m3, m0);
    Sha1Steps4<1>(abcd, previous, m1);
    Sha1Expand(m2, m3, m0, m1);
    Sha1Steps4<1>(abcd, previous, m2);
    Sha1Expand(m3, m0, m1, m2);
    Sha1Steps4<1>(abcd, previous, m3);
    Sha1Expand(m0, m1, m2, m3);
    Sha1Steps4<1>(abcd, previous, m0);
    Sha1Expand(m1, m2, m3, m0);
    Sha1Steps4<1>(abcd, previous, m1);  // steps 36..39
    Sha1Expand(m2, m3, m0, m1);
    Sha1Steps4<2>(abcd, previous, m2);
    Sha1Expand(m3, m0, m1, m2);
    Sha1Steps4<2>(abcd, previous, m3);
    Sha1Expand(m0, m1, m2, m3);
    Sha1Steps4<2>(abcd, previous, m0);
    Sha1Expand(m1, m2, m3, m0);
    Sha1Steps4<2>(abcd, previous, m1);
    Sha1Expand(m2, m3, m0, m1);
    Sha1Steps4<2>(abcd, previous, m2);  // steps 56..59
    Sha1Expand(m3, m0, m1, m2);
    Sha1Steps4<3>(abcd, previous, m3);
    Sha1Expand(m0, m1, m2, m3);
    Sha1Steps4<3>(abcd, previous, m0);
    Sha1Expand(m1, m2, m3, m0);
    Sha1Steps4<3>(abcd, previous, m1);
    Sha1Expand(m2, m3, m0, m1);
    Sha1Steps4<3>(abcd, previous, m2);
    Sha1Expand(m3, m0, m1, m2);
    Sha1Steps4<3>(abcd, previous, m3);  // steps 76..79

    // E after step 79 is A before step 76, rotated; sha1nexte adds it to the old E.
    e = _mm_sha1nexte_epu32(previous, eBefore);
    abcd = _mm_add_epi32(abcd, abcdBefore);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(H), _mm_shuffle_epi32(abcd, 0x1B));
  H[4] = static_cast<UINT32>(_mm_extract_epi32(e, 3));
}

SHA_EXTENSIONS VOID Sha256BlocksShaExtensions(UINT32 H[8], const UINT8* Data, UINTN Count) {
  const __m128i swap = _mm_set_epi64x(SWAP_WORDS32_HIGH, SWAP_WORDS32_LOW);
  // H0..H3 and H4..H7 (dword 0 first) into {A, B, E, F} and {C, D, G, H}.
  const __m128i badc = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)), 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);

  for (; Count != 0; --Count, Data += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i m0 = LoadShuffled(Data, swap);
    __m128i m1 = LoadShuffled(Data + 16, swap);
    __m128i m2 = LoadShuffled(Data + 32, swap);
    __m128i m3 = LoadShuffled(Data + 48, swap);

    Sha256Rounds4(abef, cdgh, m0, 0);
    Sha256Rounds4(abef, cdgh, m1, 4);
    Sha256Rounds4(abef, cdgh, m2, 8);
    Sha256Rounds4(abef, cdgh, m3, 12);
    Sha256Expand(m0, m1, m2, m3);
    Sha256Rounds4(abef, cdgh, m0, 16);
    Sha256Expand(m1, m2, m3, m0);
    Sha256Rounds4(abef, cdgh, m1, 20);
    Sha256Expand(m2, m3, m0, m1);
    Sha256Rounds4(abef, cdgh, m2, 24);
    Sha256Expand(m3, m0, m1, m2);
    Sha256Rounds4(abef, cdgh, m3, 28);
    Sha256Expand(m0, m1, m2, m3);
    Sha256Rounds4(abef, cdgh, m0, 32);
    Sha256Expand(m1, m2, m3, m0);
    Sha256Rounds4(abef, cdgh, m1, 36);
    Sha256Expand(m2, m3, m0, m1);
    Sha256Rounds4(abef, cdgh, m2, 40);
    Sha256Expand(m3, m0, m1, m2);
    Sha256Rounds4(abef, cdgh, m3, 44);
    Sha256Expand(m0, m1, m2, m3);
    Sha256Rounds4(abef, cdgh, m0, 48);
    Sha256Expand(m1, m2, m3, m0);
    Sha256Rounds4(abef, cdgh, m1, 52);
    Sha256Expand(m2, m3, m0, m1);
    Sha256Rounds4(abef, cdgh, m2, 56);
    Sha256Expand(m3, m0, m1, m2);
    Sha256Rounds4(abef, cdgh, m3, 60);

    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  // Back to H0..H3 and H4..H7.
  const __m128i abef0 = _mm_shuffle_epi32(abef, 0x1B);  // dwords A B E F
  const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);   // dwords G H C D
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H), _mm_blend_epi16(abef0, ghcd, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H + 4), _mm_alignr_epi8(ghcd, abef0, 8));
}

AVX512_VL VOID Sha512ScheduleAvx512(const UINT8* Block, UINT64 W[80]) {
  const __m128i swap = _mm_set_epi64x(SWAP_WORDS64_HIGH, SWAP_WORDS64_LOW);
  // The last sixteen words stay in eight registers, pair k of W in p[k mod 8].
  __m128i p0 = LoadShuffled(Block, swap);
  __m128i p1 = LoadShuffled(Block + 16, swap);
  __m128i p2 = LoadShuffled(Block + 32, swap);
  __m128i p3 = LoadShuffled(Block + 48, swap);
  __m128i p4 = LoadShuffled(Block + 64, swap);
  __m128i p5 = LoadShuffled(Block + 80, swap);
  __m128i p6 = LoadShuffled(Block + 96, swap);
  __m128i p7 = LoadShuffled(Block + 112, swap);
  StorePair(W, p0);
  StorePair(W + 2, p1);
  StorePair(W + 4, p2);
  StorePair(W + 6, p3);
  StorePair(W + 8, p4);
  StorePair(W + 10, p5);
  StorePair(W + 12, p6);
  StorePair(W + 14, p7);
  for (unsigned t = 16; t < 80; t += 16) {
    p0 = Sha512NextPair(p0, p1, p4, p5, p7);
    StorePair(W + t, p0);
    p1 = Sha512NextPair(p1, p2, p5, p6, p0);
    StorePair(W + t + 2, p1);
    p2 = Sha512NextPair(p2, p3, p6, p7, p1);
    StorePair(W + t + 4, p2);
    p3 = Sha512NextPair(p3, p4, p7, p0, p2);
    StorePair(W + t + 6, p3);
    p4 = Sha512NextPair(p4, p5, p0, p1, p3);
    StorePair(W + t + 8, p4);
    p5 = Sha512NextPair(p5, p6, p1, p2, p4);
    StorePair(W + t + 10, p5);
    p6 = Sha512NextPair(p6, p7, p2, p3, p5);
    StorePair(W + t + 12, p6);
    p7 = Sha512NextPair(p7, p0, p3, p4, p6);
    StorePair(W + t + 14, p7);
  }
}
