#include "tcg2-driver/digest/sha_accelerated.h"

#include <immintrin.h>

#include "tcg2-driver/digest/sha_bits.h"
#include "tcg2-driver/digest/sha_round_constants.h"

// Written from the instruction descriptions in the Intel SDM (volume 2) and FIPS 180-4. In the
// SHA-1 and SHA-256 functions the message words and the working state live in XMM registers
// only: no copy of a block is left in memory.

#define SHA_EXTENSIONS __attribute__((target("sha,sse4.1,ssse3")))
#define BMI2_SSSE3 __attribute__((target("bmi,bmi2,ssse3")))

namespace {

// pshufb masks: big-endian 32-bit words, or the whole 16 bytes reversed.
constexpr INT64 SWAP_WORDS32_LOW = 0x0405060700010203;
constexpr INT64 SWAP_WORDS32_HIGH = 0x0C0D0E0F08090A0B;
constexpr INT64 REVERSE_BYTES_LOW = 0x08090A0B0C0D0E0F;
constexpr INT64 REVERSE_BYTES_HIGH = 0x0001020304050607;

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

// Rounds T..T+3 with the message words W[T..T+3] in dwords 0..3. The two halves swap roles after
// each pair of rounds: the old {A, B, E, F} becomes the new {C, D, G, H}.
SHA_INLINE SHA_EXTENSIONS VOID Sha256Rounds4(__m128i& Abef, __m128i& Cdgh, __m128i Words, unsigned T) {
  const __m128i wk =
      _mm_add_epi32(Words, _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + T)));
  Cdgh = _mm_sha256rnds2_epu32(Cdgh, Abef, wk);
  Abef = _mm_sha256rnds2_epu32(Abef, Cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// W[t..t+3] from the four groups before, as in Sha1Expand.
SHA_INLINE SHA_EXTENSIONS VOID Sha256Expand(__m128i& M0, __m128i M1, __m128i M2, __m128i M3) {
  M0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(M0, M1), _mm_alignr_epi8(M3, M2, 4)), M3);
}

// --- SHA-512 ---
// The rounds run on general-purpose registers, with rorx and andn, eight per slice of the block;
// the message schedule runs beside them in XMM registers, two words per step, sixteen words ahead
// of the rounds, and leaves W[t] + K[t] in memory for them. GCC and clang vector types keep the
// schedule free of instruction-set intrinsics, so that it compiles to whatever the calling
// function's target allows.

typedef UINT64 U64X2 __attribute__((vector_size(16)));
typedef UINT64 U64X2_UNALIGNED __attribute__((vector_size(16), aligned(1)));
typedef UINT8 U8X16 __attribute__((vector_size(16)));

SHA_INLINE U64X2 RotateRight64x2(U64X2 Value, int Count) { return (Value >> Count) | (Value << (64 - Count)); }

// Two big-endian message words.
SHA_INLINE U64X2 LoadWordPair(const UINT8* Bytes) {
  const U8X16 b = reinterpret_cast<U8X16>(*reinterpret_cast<const U64X2_UNALIGNED*>(Bytes));
  return reinterpret_cast<U64X2>(__builtin_shufflevector(b, b, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
}

// W[t], W[t+1] from the pairs P8 = {W[t-16], W[t-15]}, P7 = {W[t-14], W[t-13]},
// P4 = {W[t-8], W[t-7]}, P3 = {W[t-6], W[t-5]} and P1 = {W[t-2], W[t-1]}.
SHA_INLINE U64X2 NextWordPair(U64X2 P8, U64X2 P7, U64X2 P4, U64X2 P3, U64X2 P1) {
  const U64X2 w15 = __builtin_shufflevector(P8, P7, 1, 2);
  const U64X2 w7 = __builtin_shufflevector(P4, P3, 1, 2);
  return P8 + w7 + (RotateRight64x2(w15, 1) ^ RotateRight64x2(w15, 8) ^ (w15 >> 7)) +
         (RotateRight64x2(P1, 19) ^ RotateRight64x2(P1, 61) ^ (P1 >> 6));
}

// Stores Pair + {K[0], K[1]} at Out.
SHA_INLINE VOID StoreWk(UINT64* Out, U64X2 Pair, const UINT64* K) {
  *reinterpret_cast<U64X2*>(Out) = Pair + *reinterpret_cast<const U64X2*>(K);
}

// One round (FIPS 180-4 section 6.4.2); the working variables rotate by renaming. Maj(A, B, C)
// is B ^ ((A ^ B) & (B ^ C)), where B ^ C is the previous round's A ^ B, carried in AB. Ch(E,
// F, G) is (E & F) + (~E & G): the two terms share no bit. The sums are grouped so that the
// Sigma functions, the longest chains, come last.
SHA_INLINE VOID Sha512Round(UINT64 A, UINT64 B, UINT64& D, UINT64 E, UINT64 F, UINT64 G, UINT64& H, UINT64& AB,
                            UINT64 KW) {
  const UINT64 T1 = H + KW + ((E & F) + (~E & G)) + (RotateRight64(E, 14) ^ RotateRight64(E, 18) ^ RotateRight64(E, 41));
  const UINT64 BC = AB;
  AB = A ^ B;
  D += T1;
  H = T1 + (B ^ (AB & BC)) + (RotateRight64(A, 28) ^ RotateRight64(A, 34) ^ RotateRight64(A, 39));
}

// --- SHA-512 beside SHA-1 or SHA-256 ---
// A 128-byte chunk is one SHA-512 block and two SHA-1 or SHA-256 blocks. The SHA-512 rounds run
// in ten slices of eight, and each slice also runs a fifth of a SHA-1 block or a quarter of a
// SHA-256 block: the SHA instructions and the general-purpose rounds are then close enough in
// the instruction stream for the out-of-order core to run them side by side. Without a second
// lane the same code is the SHA-512 engine's own block function.

// The state of a SHA-1 lane between slices: the working variables, the message groups, and the
// chaining value of the block under way.
struct SHA1_LANE {
  __m128i Abcd, E, Previous, M0, M1, M2, M3, AbcdBefore, EBefore;
};

// Slice Part (0..4) of the SHA-1 block at Block: four groups of four steps.
SHA_INLINE SHA_EXTENSIONS VOID Sha1Slice(SHA1_LANE& L, const UINT8* Block, unsigned Part) {
  switch (Part) {
    case 0: {
      const __m128i reverse = _mm_set_epi64x(REVERSE_BYTES_HIGH, REVERSE_BYTES_LOW);
      L.AbcdBefore = L.Abcd;
      L.EBefore = L.E;
      L.M0 = LoadShuffled(Block, reverse);
      L.M1 = LoadShuffled(Block + 16, reverse);
      L.M2 = LoadShuffled(Block + 32, reverse);
      L.M3 = LoadShuffled(Block + 48, reverse);
      // Steps 0..3 take E from the chaining value; every later group takes it from Previous.
      L.Previous = L.Abcd;
      L.Abcd = _mm_sha1rnds4_epu32(L.Abcd, _mm_add_epi32(L.E, L.M0), 0);
      Sha1Steps4<0>(L.Abcd, L.Previous, L.M1);
      Sha1Steps4<0>(L.Abcd, L.Previous, L.M2);
      Sha1Steps4<0>(L.Abcd, L.Previous, L.M3);
      break;
    }
    case 1:
      Sha1Expand(L.M0, L.M1, L.M2, L.M3);
      Sha1Steps4<0>(L.Abcd, L.Previous, L.M0);  // steps 16..19
      Sha1Expand(L.M1, L.M2, L.M3, L.M0);
      Sha1Steps4<1>(L.Abcd, L.Previous, L.M1);
      Sha1Expand(L.M2, L.M3, L.M0, L.M1);
      Sha1Steps4<1>(L.Abcd, L.Previous, L.M2);
      Sha1Expand(L.M3, L.M0, L.M1, L.M2);
      Sha1Steps4<1>(L.Abcd, L.Previous, L.M3);
      break;
    case 2:
      Sha1Expand(L.M0, L.M1, L.M2, L.M3);
      Sha1Steps4<1>(L.Abcd, L.Previous, L.M0);
      Sha1Expand(L.M1, L.M2, L.M3, L.M0);
      Sha1Steps4<1>(L.Abcd, L.Previous, L.M1);  // steps 36..39
      Sha1Expand(L.M2, L.M3, L.M0, L.M1);
      Sha1Steps4<2>(L.Abcd, L.Previous, L.M2);
      Sha1Expand(L.M3, L.M0, L.M1, L.M2);
      Sha1Steps4<2>(L.Abcd, L.Previous, L.M3);
      break;
    case 3:
      Sha1Expand(L.M0, L.M1, L.M2, L.M3);
      Sha1Steps4<2>(L.Abcd, L.Previous, L.M0);
      Sha1Expand(L.M1, L.M2, L.M3, L.M0);
      Sha1Steps4<2>(L.Abcd, L.Previous, L.M1);
      Sha1Expand(L.M2, L.M3, L.M0, L.M1);
      Sha1Steps4<2>(L.Abcd, L.Previous, L.M2);  // steps 56..59
      Sha1Expand(L.M3, L.M0, L.M1, L.M2);
      Sha1Steps4<3>(L.Abcd, L.Previous, L.M3);
      break;
    default:
      Sha1Expand(L.M0, L.M1, L.M2, L.M3);
      Sha1Steps4<3>(L.Abcd, L.Previous, L.M0);
      Sha1Expand(L.M1, L.M2, L.M3, L.M0);
      Sha1Steps4<3>(L.Abcd, L.Previous, L.M1);
      Sha1Expand(L.M2, L.M3, L.M0, L.M1);
      Sha1Steps4<3>(L.Abcd, L.Previous, L.M2);
      Sha1Expand(L.M3, L.M0, L.M1, L.M2);
      Sha1Steps4<3>(L.Abcd, L.Previous, L.M3);  // steps 76..79
      // E after step 79 is A before step 76, rotated; sha1nexte adds it to the old E.
      L.E = _mm_sha1nexte_epu32(L.Previous, L.EBefore);
      L.Abcd = _mm_add_epi32(L.Abcd, L.AbcdBefore);
      break;
  }
}

// The state of a SHA-256 lane between slices, as for SHA-1.
struct SHA256_LANE {
  __m128i Abef, Cdgh, M0, M1, M2, M3, AbefBefore, CdghBefore;
};

// Slice Part (0..3) of the SHA-256 block at Block: rounds 16 Part .. 16 Part + 15.
SHA_INLINE SHA_EXTENSIONS VOID Sha256Slice(SHA256_LANE& L, const UINT8* Block, unsigned Part) {
  if (Part == 0) {
    const __m128i swap = _mm_set_epi64x(SWAP_WORDS32_HIGH, SWAP_WORDS32_LOW);
    L.AbefBefore = L.Abef;
    L.CdghBefore = L.Cdgh;
    L.M0 = LoadShuffled(Block, swap);
    L.M1 = LoadShuffled(Block + 16, swap);
    L.M2 = LoadShuffled(Block + 32, swap);
    L.M3 = LoadShuffled(Block + 48, swap);
  } else {
    Sha256Expand(L.M0, L.M1, L.M2, L.M3);
    Sha256Expand(L.M1, L.M2, L.M3, L.M0);
    Sha256Expand(L.M2, L.M3, L.M0, L.M1);
    Sha256Expand(L.M3, L.M0, L.M1, L.M2);
  }
  Sha256Rounds4(L.Abef, L.Cdgh, L.M0, 16 * Part);
  Sha256Rounds4(L.Abef, L.Cdgh, L.M1, 16 * Part + 4);
  Sha256Rounds4(L.Abef, L.Cdgh, L.M2, 16 * Part + 8);
  Sha256Rounds4(L.Abef, L.Cdgh, L.M3, 16 * Part + 12);
  if (Part == 3) {
    L.Abef = _mm_add_epi32(L.Abef, L.AbefBefore);
    L.Cdgh = _mm_add_epi32(L.Cdgh, L.CdghBefore);
  }
}

// Chaining values in and out of the lanes. The rest of a lane is set by the first slice of each
// block; it starts at zero only so that compilers can see it set.
SHA_INLINE SHA_EXTENSIONS VOID LoadSha1Lane(SHA1_LANE& L, const UINT32* H) {
  L = SHA1_LANE{};
  L.Abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)), 0x1B);
  L.E = _mm_set_epi32(static_cast<INT32>(H[4]), 0, 0, 0);
}

SHA_INLINE SHA_EXTENSIONS VOID StoreSha1Lane(const SHA1_LANE& L, UINT32* H) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H), _mm_shuffle_epi32(L.Abcd, 0x1B));
  H[4] = static_cast<UINT32>(_mm_extract_epi32(L.E, 3));
}

SHA_INLINE SHA_EXTENSIONS VOID LoadSha256Lane(SHA256_LANE& L, const UINT32* H) {
  L = SHA256_LANE{};
  // H0..H3 and H4..H7 (dword 0 first) into {A, B, E, F} and {C, D, G, H}.
  const __m128i badc = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)), 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H + 4)), 0x1B);
  L.Abef = _mm_alignr_epi8(badc, hgfe, 8);
  L.Cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);
}

SHA_INLINE SHA_EXTENSIONS VOID StoreSha256Lane(const SHA256_LANE& L, UINT32* H) {
  const __m128i abef = _mm_shuffle_epi32(L.Abef, 0x1B);  // dwords A B E F
  const __m128i ghcd = _mm_shuffle_epi32(L.Cdgh, 0xB1);  // dwords G H C D
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H), _mm_blend_epi16(abef, ghcd, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H + 4), _mm_alignr_epi8(ghcd, abef, 8));
}

// Schedule pair K (W[t], W[t+1]) in the window P of the last sixteen words, pair j of W in
// P[j mod 8]; W[t] + K[t] goes to Out, with K[t] and K[t+1] from RoundK.
template <unsigned K>
SHA_INLINE VOID NextScheduled(U64X2 (&P)[8], UINT64* Out, const UINT64* RoundK) {
  P[K] = NextWordPair(P[K], P[(K + 1) % 8], P[(K + 4) % 8], P[(K + 5) % 8], P[(K + 7) % 8]);
  StoreWk(Out, P[K], RoundK);
}

// Eight rounds from W[t] + K[t] at WK; the working variables come back to their own names.
// Between the rounds, the schedule pairs FIRST_PAIR..FIRST_PAIR + 3 of the window, sixteen words
// on, go to Next, with their constants from NextK.
template <unsigned FIRST_PAIR>
SHA_INLINE VOID Sha512Rounds8(UINT64& A, UINT64& B, UINT64& C, UINT64& D, UINT64& E, UINT64& F, UINT64& G, UINT64& H,
                              UINT64& AB, const UINT64* WK, U64X2 (&P)[8], UINT64* Next, const UINT64* NextK) {
  Sha512Round(A, B, D, E, F, G, H, AB, WK[0]);
  Sha512Round(H, A, C, D, E, F, G, AB, WK[1]);
  NextScheduled<FIRST_PAIR>(P, Next, NextK);
  Sha512Round(G, H, B, C, D, E, F, AB, WK[2]);
  Sha512Round(F, G, A, B, C, D, E, AB, WK[3]);
  NextScheduled<FIRST_PAIR + 1>(P, Next + 2, NextK + 2);
  Sha512Round(E, F, H, A, B, C, D, AB, WK[4]);
  Sha512Round(D, E, G, H, A, B, C, AB, WK[5]);
  NextScheduled<FIRST_PAIR + 2>(P, Next + 4, NextK + 4);
  Sha512Round(C, D, F, G, H, A, B, AB, WK[6]);
  Sha512Round(B, C, E, F, G, H, A, AB, WK[7]);
  NextScheduled<FIRST_PAIR + 3>(P, Next + 6, NextK + 6);
}

// A lane beside the SHA-512 rounds: Slice runs slice 0..9 of the lane's work on the 128-byte
// chunk at Chunk. Called, not inlined: the kernel below then holds no SHA instruction and runs
// on processors without them, and there is one kernel in the driver image, not one per lane.
// The lane's state waits in memory between slices, off the general-purpose rounds' path.
using LANE_SLICE = VOID (*)(VOID* Lane, const UINT8* Chunk, unsigned Slice);

SHA_EXTENSIONS VOID Sha1LaneSlice(VOID* Lane, const UINT8* Chunk, unsigned Slice) {
  Sha1Slice(*static_cast<SHA1_LANE*>(Lane), Chunk + 64 * (Slice / 5), Slice % 5);
}

// Eight slices of sixteen rounds, in the first eight slices of the chunk.
SHA_EXTENSIONS VOID Sha256LaneSlice(VOID* Lane, const UINT8* Chunk, unsigned Slice) {
  if (Slice < 8) Sha256Slice(*static_cast<SHA256_LANE*>(Lane), Chunk + 64 * (Slice / 4), Slice % 4);
}

// Count chunks into the SHA-512 chaining value H and, when Slice is not null, into the lane. Five
// passes of sixteen rounds, each computing the schedule of the pass after; the last pass's,
// words 80..95, lands on words 0..15, which the next chunk replaces: one loop body without a
// branch serves every pass.
BMI2_SSSE3 VOID Sha512BesideLane(UINT64 H[8], LANE_SLICE Slice, VOID* Lane, const UINT8* Data, UINTN Count) {
  alignas(16) UINT64 wk[80];
  UINT64 a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];

  for (; Count != 0; --Count, Data += 128) {
    U64X2 p[8];
    for (unsigned k = 0; k < 8; ++k) {
      p[k] = LoadWordPair(Data + 16 * k);
      StoreWk(wk + 2 * k, p[k], SHA512_K + 2 * k);
    }
    UINT64 ab = b ^ c;
    for (unsigned t = 0; t < 80; t += 16) {
      const unsigned next = t < 64 ? t + 16 : 0;
      Sha512Rounds8<0>(a, b, c, d, e, f, g, h, ab, wk + t, p, wk + next, SHA512_K + next);
      if (Slice != nullptr) Slice(Lane, Data, t / 8);
      Sha512Rounds8<4>(a, b, c, d, e, f, g, h, ab, wk + t + 8, p, wk + next + 8, SHA512_K + next + 8);
      if (Slice != nullptr) Slice(Lane, Data, t / 8 + 1);
    }
    a = H[0] += a, b = H[1] += b, c = H[2] += c, d = H[3] += d, e = H[4] += e, f = H[5] += f, g = H[6] += g, h = H[7] += h;
  }
}

}  // namespace

SHA_EXTENSIONS VOID Sha1BlocksShaExtensions(UINT32 H[5], const UINT8* Data, UINTN Count) {
  SHA1_LANE lane;
  LoadSha1Lane(lane, H);
  for (; Count != 0; --Count, Data += 64) {
    for (unsigned part = 0; part < 5; ++part) Sha1Slice(lane, Data, part);
  }
  StoreSha1Lane(lane, H);
}

SHA_EXTENSIONS VOID Sha256BlocksShaExtensions(UINT32 H[8], const UINT8* Data, UINTN Count) {
  SHA256_LANE lane;
  LoadSha256Lane(lane, H);
  for (; Count != 0; --Count, Data += 64) {
    for (unsigned part = 0; part < 4; ++part) Sha256Slice(lane, Data, part);
  }
  StoreSha256Lane(lane, H);
}

VOID Sha512BlocksBmi2(UINT64 H[8], const UINT8* Data, UINTN Count) {
  Sha512BesideLane(H, nullptr, nullptr, Data, Count);
}

SHA_EXTENSIONS VOID Sha512AndSha1Blocks(UINT64 H[8], UINT32 HSha1[5], const UINT8* Data, UINTN Count) {
  SHA1_LANE lane;
  LoadSha1Lane(lane, HSha1);
  Sha512BesideLane(H, Sha1LaneSlice, &lane, Data, Count);
  StoreSha1Lane(lane, HSha1);
}

SHA_EXTENSIONS VOID Sha512AndSha256Blocks(UINT64 H[8], UINT32 HSha256[8], const UINT8* Data, UINTN Count) {
  SHA256_LANE lane;
  LoadSha256Lane(lane, HSha256);
  Sha512BesideLane(H, Sha256LaneSlice, &lane, Data, Count);
  StoreSha256Lane(lane, HSha256);
}
