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

// Message word T (16..79), kept in a ring of the last 16 words.
SHA_INLINE UINT32 Expand(UINT32* W, unsigned T) {
  W[T & 15] = RotateLeft32(W[(T + 13) & 15] ^ W[(T + 8) & 15] ^ W[(T + 2) & 15] ^ W[T & 15], 1);
  return W[T & 15];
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

  // All 80 steps written out.
  Step00(a, b, c, d, e, W[0]);
  Step00(e, a, b, c, d, W[1]);
  Step00(d, e, a, b, c, W[2]);
  Step00(c, d, e, a, b, W[3]);
  Step00(b, c, d, e, a, W[4]);
  Step00(a, b, c, d, e, W[5]);
  Step00(e, a, b, c, d, W[6]);
  Step00(d, e, a, b, c, W[7]);
  Step00(c, d, e, a, b, W[8]);
  Step00(b, c, d, e, a, W[9]);
  Step00(a, b, c, d, e, W[10]);
  Step00(e, a, b, c, d, W[11]);
  Step00(d, e, a, b, c, W[12]);
  Step00(c, d, e, a, b, W[13]);
  Step00(b, c, d, e, a, W[14]);
  Step00(a, b, c, d, e, W[15]);
  Step00(e, a, b, c, d, Expand(W, 16));
  Step00(d, e, a, b, c, Expand(W, 17));
  Step00(c, d, e, a, b, Expand(W, 18));
  Step00(b, c, d, e, a, Expand(W, 19));
  Step20(a, b, c, d, e, Expand(W, 20));
  Step20(e, a, b, c, d, Expand(W, 21));
  Step20(d, e, a, b, c, Expand(W, 22));
  Step20(c, d, e, a, b, Expand(W, 23));
  Step20(b, c, d, e, a, Expand(W, 24));
  Step20(a, b, c, d, e, Expand(W, 25));
  Step20(e, a, b, c, d, Expand(W, 26));
  Step20(d, e, a, b, c, Expand(W, 27));
  Step20(c, d, e, a, b, Expand(W, 28));
  Step20(b, c, d, e, a, Expand(W, 29));
  Step20(a, b, c, d, e, Expand(W, 30));
  Step20(e, a, b, c, d, Expand(W, 31));
  Step20(d, e, a, b, c, Expand(W, 32));
  Step20(c, d, e, a, b, Expand(W, 33));
  Step20(b, c, d, e, a, Expand(W, 34));
  Step20(a, b, c, d, e, Expand(W, 35));
  Step20(e, a, b, c, d, Expand(W, 36));
  Step20(d, e, a, b, c, Expand(W, 37));
  Step20(c, d, e, a, b, Expand(W, 38));
  Step20(b, c, d, e, a, Expand(W, 39));
  Step40(a, b, c, d, e, Expand(W, 40));
  Step40(e, a, b, c, d, Expand(W, 41));
  Step40(d, e, a, b, c, Expand(W, 42));
  Step40(c, d, e, a, b, Expand(W, 43));
  Step40(b, c, d, e, a, Expand(W, 44));
  Step40(a, b, c, d, e, Expand(W, 45));
  Step40(e, a, b, c, d, Expand(W, 46));
  Step40(d, e, a, b, c, Expand(W, 47));
  Step40(c, d, e, a, b, Expand(W, 48));
  Step40(b, c, d, e, a, Expand(W, 49));
  Step40(a, b, c, d, e, Expand(W, 50));
  Step40(e, a, b, c, d, Expand(W, 51));
  Step40(d, e, a, b, c, Expand(W, 52));
  Step40(c, d, e, a, b, Expand(W, 53));
  Step40(b, c, d, e, a, Expand(W, 54));
  Step40(a, b, c, d, e, Expand(W, 55));
  Step40(e, a, b, c, d, Expand(W, 56));
  Step40(d, e, a, b, c, Expand(W, 57));
  Step40(c, d, e, a, b, Expand(W, 58));
  Step40(b, c, d, e, a, Expand(W, 59));
  Step60(a, b, c, d, e, Expand(W, 60));
  Step60(e, a, b, c, d, Expand(W, 61));
  Step60(d, e, a, b, c, Expand(W, 62));
  Step60(c, d, e, a, b, Expand(W, 63));
  Step60(b, c, d, e, a, Expand(W, 64));
  Step60(a, b, c, d, e, Expand(W, 65));
  Step60(e, a, b, c, d, Expand(W, 66));
  Step60(d, e, a, b, c, Expand(W, 67));
  Step60(c, d, e, a, b, Expand(W, 68));
  Step60(b, c, d, e, a, Expand(W, 69));
  Step60(a, b, c, d, e, Expand(W, 70));
  Step60(e, a, b, c, d, Expand(W, 71));
  Step60(d, e, a, b, c, Expand(W, 72));
  Step60(c, d, e, a, b, Expand(W, 73));
  Step60(b, c, d, e, a, Expand(W, 74));
  Step60(a, b, c, d, e, Expand(W, 75));
  Step60(e, a, b, c, d, Expand(W, 76));
  Step60(d, e, a, b, c, Expand(W, 77));
  Step60(c, d, e, a, b, Expand(W, 78));
  Step60(b, c, d, e, a, Expand(W, 79));

  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;

  for (UINT32& Word : W) Word = 0;
  // Keeps the wipe: the workspace is dead from here on, so the stores would otherwise be dropped.
  __asm__ volatile("" : : "r"(W) : "memory");
}

// Count consecutive blocks: in one call with the SHA extensions when the processor has them,
// else block by block.
VOID CompressBlocks(UINT32 H[5], const UINT8* Data, UINT32 Count) {
  if ((DigestCpuFeatures() & CPU_SHA_EXTENSIONS) != 0) {
    Sha1BlocksShaExtensions(H, Data, Count);
    return;
  }
  for (; Count != 0; --Count, Data += 64) PortableBlock(H, Data);
}

}  // namespace

VOID Sha1Begin(SHA1_STATE* State) {
  State->H[0] = 0x67452301u;
  State->H[1] = 0xEFCDAB89u;
  State->H[2] = 0x98BADCFEu;
  State->H[3] = 0x10325476u;
  State->H[4] = 0xC3D2E1F0u;
  State->BitCountLow = 0;
  State->BitCountHigh = 0;
}

VOID Sha1Block(UINT32 H[5], const UINT8* Block) { CompressBlocks(H, Block, 1); }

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
    CompressBlocks(State->H, Bytes + Done, blocks);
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
