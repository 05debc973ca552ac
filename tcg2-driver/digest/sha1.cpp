#include "tcg2-driver/digest/sha1.h"

#include "tcg2-driver/digest/cpu_features.h"
#include "tcg2-driver/digest/sha_accelerated.h"
#include "tcg2-driver/digest/sha_bits.h"
#include "tcg2-driver/lib/mem.h"

namespace {

// The 80 steps, one function per group of 20 (FIPS 180-4 section 6.1.2). The five working
// variables rotate by renaming: each call passes them in that step's order, so nothing is moved.
// E receives the new A; B is rotated in place.

SHA_INLINE VOID Step00(UINT32 A, UINT32& B, UINT32 C, UINT32 D, UINT32& E, UINT32 Word) {
  E += RotateLeft32(A, 5) + (D ^ (B & (C ^ D))) + 0x5A827999u + Word;
  B = RotateLeft32(B, 30);
}

SHA_INLINE VOID Step20(UINT32 A, UINT32& B, UINT32 C, UINT32 D, UINT32& E, UINT32 Word) {
  E += RotateLeft32(A, 5) + (B ^ C ^ D) + 0x6ED9EBA1u + Word;
  B = RotateLeft32(B, 30);
}

SHA_INLINE VOID Step40(UINT32 A, UINT32& B, UINT32 C, UINT32 D, UINT32& E, UINT32 Word) {
  E += RotateLeft32(A, 5) + ((B & C) | (D & (B | C))) + 0x8F1BBCDCu + Word;
  B = RotateLeft32(B, 30);
}

SHA_INLINE VOID Step60(UINT32 A, UINT32& B, UINT32 C, UINT32 D, UINT32& E, UINT32 Word) {
  E += RotateLeft32(A, 5) + (B ^ C ^ D) + 0xCA62C1D6u + Word;
  B = RotateLeft32(B, 30);
}

// Message word T, kept in a ring of the last 16 words: the block's own word for T below 16. T is
// a template argument, so that every index is a constant in the written-out steps.
template <unsigned T>
SHA_INLINE UINT32 Word(UINT32* W) {
  if constexpr (T >= 16) {
    W[T & 15] = RotateLeft32(W[(T + 13) & 15] ^ W[(T + 8) & 15] ^ W[(T + 2) & 15] ^ W[T & 15], 1);
  }
  return W[T & 15];
}

using STEP = VOID (*)(UINT32, UINT32&, UINT32, UINT32, UINT32&, UINT32);

// Steps T to T + 4 of one round function: after five steps the working variables are back under
// their own names.
template <STEP Step, unsigned T>
SHA_INLINE VOID FiveSteps(UINT32& A, UINT32& B, UINT32& C, UINT32& D, UINT32& E, UINT32* W) {
  Step(A, B, C, D, E, Word<T>(W));
  Step(E, A, B, C, D, Word<T + 1>(W));
  Step(D, E, A, B, C, Word<T + 2>(W));
  Step(C, D, E, A, B, Word<T + 3>(W));
  Step(B, C, D, E, A, Word<T + 4>(W));
}

// The portable compression function.
VOID PortableBlock(UINT32 H[5], const UINT8* Block) {
  // The workspace holds the message schedule; it is wiped before returning so that no message
  // words stay behind on the stack.
  UINT32 W[16];
  for (unsigned i = 0; i < 16; ++i) W[i] = LoadBigEndian32(Block + 4 * i);

  UINT32 a = H[0];
  UINT32 b = H[1];
  UINT32 c = H[2];
  UINT32 d = H[3];
  UINT32 e = H[4];

  // All 80 steps written out, five per line.
  FiveSteps<Step00, 0>(a, b, c, d, e, W);
  FiveSteps<Step00, 5>(a, b, c, d, e, W);
  FiveSteps<Step00, 10>(a, b, c, d, e, W);
  FiveSteps<Step00, 15>(a, b, c, d, e, W);
  FiveSteps<Step20, 20>(a, b, c, d, e, W);
  FiveSteps<Step20, 25>(a, b, c, d, e, W);
  FiveSteps<Step20, 30>(a, b, c, d, e, W);
  FiveSteps<Step20, 35>(a, b, c, d, e, W);
  FiveSteps<Step40, 40>(a, b, c, d, e, W);
  FiveSteps<Step40, 45>(a, b, c, d, e, W);
  FiveSteps<Step40, 50>(a, b, c, d, e, W);
  FiveSteps<Step40, 55>(a, b, c, d, e, W);
  FiveSteps<Step60, 60>(a, b, c, d, e, W);
  FiveSteps<Step60, 65>(a, b, c, d, e, W);
  FiveSteps<Step60, 70>(a, b, c, d, e, W);
  FiveSteps<Step60, 75>(a, b, c, d, e, W);

  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;

  for (UINT32& Word : W) Word = 0;
  // Keeps the wipe: the workspace is dead from here on, so the stores would otherwise be dropped.
  __asm__ volatile("" : : "r"(W) : "memory");
}

}  // namespace

VOID Sha1Blocks(UINT32 H[5], const UINT8* Data, UINTN Count) {
  if ((DigestCpuFeatures() & CPU_SHA_EXTENSIONS) != 0) {
    Sha1BlocksShaExtensions(H, Data, Count);
    return;
  }
  for (; Count != 0; --Count, Data += 64) PortableBlock(H, Data);
}

VOID Sha1Begin(SHA1_STATE* State) {
  State->H[0] = 0x67452301u;
  State->H[1] = 0xEFCDAB89u;
  State->H[2] = 0x98BADCFEu;
  State->H[3] = 0x10325476u;
  State->H[4] = 0xC3D2E1F0u;
  State->BitCountLow = 0;
  State->BitCountHigh = 0;
}

VOID Sha1Block(UINT32 H[5], const UINT8* Block) { Sha1Blocks(H, Block, 1); }

VOID Sha1Append(SHA1_STATE* State, const VOID* Data, UINT32 Length) {
  const UINT8* Bytes = static_cast<const UINT8*>(Data);
  UINT32 Waiting = (State->BitCountLow >> 3) & 63;

  const UINT32 Bits = Length << 3;
  State->BitCountLow += Bits;
  if (State->BitCountLow < Bits) State->BitCountHigh++;
  State->BitCountHigh += Length >> 29;

  // Complete the waiting block, then compress whole blocks straight from the caller's data.
  UINT32 Done = 0;
  if (Length >= 64 - Waiting) {
    Done = 64 - Waiting;
    CopyMem(State->Buffer + Waiting, Bytes, Done);
    Sha1Block(State->H, State->Buffer);
    const UINT32 blocks = (Length - Done) / 64;
    Sha1Blocks(State->H, Bytes + Done, blocks);
    Done += blocks * 64;
    Waiting = 0;
  }
  CopyMem(State->Buffer + Waiting, Bytes + Done, Length - Done);
}

VOID Sha1End(UINT8* Digest, SHA1_STATE* State) {
  UINT8 Count[8];
  StoreBigEndian32(Count, State->BitCountHigh);
  StoreBigEndian32(Count + 4, State->BitCountLow);

  // 0x80, then zeros up to 56 bytes into a block, then the bit count ends the last block.
  static constexpr UINT8 PADDING[64] = {0x80};
  const UINT32 Waiting = (State->BitCountLow >> 3) & 63;
  Sha1Append(State, PADDING, (Waiting < 56 ? 56 : 120) - Waiting);
  Sha1Append(State, Count, sizeof(Count));

  for (unsigned i = 0; i < 5; ++i) StoreBigEndian32(Digest + 4 * i, State->H[i]);

  ZeroMem(State, sizeof(*State));
  ZeroMem(Count, sizeof(Count));
}
