#include "tcg2-driver/digest/sha256.h"

#include "tcg2-driver/digest/cpu_features.h"
#include "tcg2-driver/digest/sha_accelerated.h"
#include "tcg2-driver/digest/sha_bits.h"
#include "tcg2-driver/lib/mem.h"

namespace {

// One round (FIPS 180-4 section 6.2.2). The eight working variables rotate by renaming: each
// call passes them in that round's order, so only D and H are written. Maj(A, B, C) is taken as
// B ^ ((A ^ B) & (B ^ C)), where B ^ C is the previous round's A ^ B, carried in AB. The two
// Sigma functions are nested rotations (ROTR 6 ^ ROTR 11 ^ ROTR 25 = ROTR 6 of (ROTR 5 of
// (ROTR 14 of E ^ E) ^ E)), which needs fewer register copies than three separate rotations.
SHA_INLINE VOID Round(UINT32 A, UINT32 B, UINT32& D, UINT32 E, UINT32 F, UINT32 G, UINT32& H, UINT32& AB,
                      UINT32 Constant, UINT32 Word) {
  const UINT32 T1 =
      H + RotateRight32(RotateRight32(RotateRight32(E, 14) ^ E, 5) ^ E, 6) + (G ^ (E & (F ^ G))) + Constant + Word;
  const UINT32 BC = AB;
  AB = A ^ B;
  const UINT32 T2 = RotateRight32(RotateRight32(RotateRight32(A, 9) ^ A, 11) ^ A, 2) + (B ^ (AB & BC));
  D += T1;
  H = T1 + T2;
}

// Message word T (16..63), kept in a ring of the last 16 words. The small sigma functions are
// nested the same way as the big ones.
SHA_INLINE UINT32 Expand(UINT32* W, unsigned T) {
  const UINT32 W2 = W[(T - 2) & 15];
  const UINT32 W15 = W[(T - 15) & 15];
  W[T & 15] += (RotateRight32(RotateRight32(W2, 2) ^ W2, 17) ^ (W2 >> 10)) + W[(T - 7) & 15] +
               (RotateRight32(RotateRight32(W15, 11) ^ W15, 7) ^ (W15 >> 3));
  return W[T & 15];
}

// The portable compression function.
VOID PortableBlock(UINT32 (&H)[8], const UINT8* Block) {
  UINT32 W[16];
  for (unsigned i = 0; i < 16; ++i) W[i] = LoadBigEndian32(Block + 4 * i);

  UINT32 a = H[0];
  UINT32 b = H[1];
  UINT32 c = H[2];
  UINT32 d = H[3];
  UINT32 e = H[4];
  UINT32 f = H[5];
  UINT32 g = H[6];
  UINT32 h = H[7];
  UINT32 ab = b ^ c;

  // All 64 rounds written out; the constants are K0..K63 of FIPS 180-4 section 4.2.2.
  Round(a, b, d, e, f, g, h, ab, 0x428A2F98, W[0]);
  Round(h, a, c, d, e, f, g, ab, 0x71374491, W[1]);
  Round(g, h, b, c, d, e, f, ab, 0xB5C0FBCF, W[2]);
  Round(f, g, a, b, c, d, e, ab, 0xE9B5DBA5, W[3]);
  Round(e, f, h, a, b, c, d, ab, 0x3956C25B, W[4]);
  Round(d, e, g, h, a, b, c, ab, 0x59F111F1, W[5]);
  Round(c, d, f, g, h, a, b, ab, 0x923F82A4, W[6]);
  Round(b, c, e, f, g, h, a, ab, 0xAB1C5ED5, W[7]);
  Round(a, b, d, e, f, g, h, ab, 0xD807AA98, W[8]);
  Round(h, a, c, d, e, f, g, ab, 0x12835B01, W[9]);
  Round(g, h, b, c, d, e, f, ab, 0x243185BE, W[10]);
  Round(f, g, a, b, c, d, e, ab, 0x550C7DC3, W[11]);
  Round(e, f, h, a, b, c, d, ab, 0x72BE5D74, W[12]);
  Round(d, e, g, h, a, b, c, ab, 0x80DEB1FE, W[13]);
  Round(c, d, f, g, h, a, b, ab, 0x9BDC06A7, W[14]);
  Round(b, c, e, f, g, h, a, ab, 0xC19BF174, W[15]);
  Round(a, b, d, e, f, g, h, ab, 0xE49B69C1, Expand(W, 16));
  Round(h, a, c, d, e, f, g, ab, 0xEFBE4786, Expand(W, 17));
  Round(g, h, b, c, d, e, f, ab, 0x0FC19DC6, Expand(W, 18));
  Round(f, g, a, b, c, d, e, ab, 0x240CA1CC, Expand(W, 19));
  Round(e, f, h, a, b, c, d, ab, 0x2DE92C6F, Expand(W, 20));
  Round(d, e, g, h, a, b, c, ab, 0x4A7484AA, Expand(W, 21));
  Round(c, d, f, g, h, a, b, ab, 0x5CB0A9DC, Expand(W, 22));
  Round(b, c, e, f, g, h, a, ab, 0x76F988DA, Expand(W, 23));
  Round(a, b, d, e, f, g, h, ab, 0x983E5152, Expand(W, 24));
  Round(h, a, c, d, e, f, g, ab, 0xA831C66D, Expand(W, 25));
  Round(g, h, b, c, d, e, f, ab, 0xB00327C8, Expand(W, 26));
  Round(f, g, a, b, c, d, e, ab, 0xBF597FC7, Expand(W, 27));
  Round(e, f, h, a, b, c, d, ab, 0xC6E00BF3, Expand(W, 28));
  Round(d, e, g, h, a, b, c, ab, 0xD5A79147, Expand(W, 29));
  Round(c, d, f, g, h, a, b, ab, 0x06CA6351, Expand(W, 30));
  Round(b, c, e, f, g, h, a, ab, 0x14292967, Expand(W, 31));
  Round(a, b, d, e, f, g, h, ab, 0x27B70A85, Expand(W, 32));
  Round(h, a, c, d, e, f, g, ab, 0x2E1B2138, Expand(W, 33));
  Round(g, h, b, c, d, e, f, ab, 0x4D2C6DFC, Expand(W, 34));
  Round(f, g, a, b, c, d, e, ab, 0x53380D13, Expand(W, 35));
  Round(e, f, h, a, b, c, d, ab, 0x650A7354, Expand(W, 36));
  Round(d, e, g, h, a, b, c, ab, 0x766A0ABB, Expand(W, 37));
  Round(c, d, f, g, h, a, b, ab, 0x81C2C92E, Expand(W, 38));
  Round(b, c, e, f, g, h, a, ab, 0x92722C85, Expand(W, 39));
  Round(a, b, d, e, f, g, h, ab, 0xA2BFE8A1, Expand(W, 40));
  Round(h, a, c, d, e, f, g, ab, 0xA81A664B, Expand(W, 41));
  Round(g, h, b, c, d, e, f, ab, 0xC24B8B70, Expand(W, 42));
  Round(f, g, a, b, c, d, e, ab, 0xC76C51A3, Expand(W, 43));
  Round(e, f, h, a, b, c, d, ab, 0xD192E819, Expand(W, 44));
  Round(d, e, g, h, a, b, c, ab, 0xD6990624, Expand(W, 45));
  Round(c, d, f, g, h, a, b, ab, 0xF40E3585, Expand(W, 46));
  Round(b, c, e, f, g, h, a, ab, 0x106AA070, Expand(W, 47));
  Round(a, b, d, e, f, g, h, ab, 0x19A4C116, Expand(W, 48));
  Round(h, a, c, d, e, f, g, ab, 0x1E376C08, Expand(W, 49));
  Round(g, h, b, c, d, e, f, ab, 0x2748774C, Expand(W, 50));
  Round(f, g, a, b, c, d, e, ab, 0x34B0BCB5, Expand(W, 51));
  Round(e, f, h, a, b, c, d, ab, 0x391C0CB3, Expand(W, 52));
  Round(d, e, g, h, a, b, c, ab, 0x4ED8AA4A, Expand(W, 53));
  Round(c, d, f, g, h, a, b, ab, 0x5B9CCA4F, Expand(W, 54));
  Round(b, c, e, f, g, h, a, ab, 0x682E6FF3, Expand(W, 55));
  Round(a, b, d, e, f, g, h, ab, 0x748F82EE, Expand(W, 56));
  Round(h, a, c, d, e, f, g, ab, 0x78A5636F, Expand(W, 57));
  Round(g, h, b, c, d, e, f, ab, 0x84C87814, Expand(W, 58));
  Round(f, g, a, b, c, d, e, ab, 0x8CC70208, Expand(W, 59));
  Round(e, f, h, a, b, c, d, ab, 0x90BEFFFA, Expand(W, 60));
  Round(d, e, g, h, a, b, c, ab, 0xA4506CEB, Expand(W, 61));
  Round(c, d, f, g, h, a, b, ab, 0xBEF9A3F7, Expand(W, 62));
  Round(b, c, e, f, g, h, a, ab, 0xC67178F2, Expand(W, 63));

  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;
  H[5] += f;
  H[6] += g;
  H[7] += h;
}

// Count consecutive blocks: in one call with the SHA extensions when the processor has them,
// else block by block.
VOID CompressBlocks(UINT32 (&H)[8], const UINT8* Data, UINT32 Count) {
  if ((DigestCpuFeatures() & CPU_SHA_EXTENSIONS) != 0) {
    Sha256BlocksShaExtensions(H, Data, Count);
    return;
  }
  for (; Count != 0; --Count, Data += 64) PortableBlock(H, Data);
}

}  // namespace

VOID Sha256Begin(SHA256_STATE* State) {
  State->BitLength = 0;
  State->H[0] = 0x6A09E667u;
  State->H[1] = 0xBB67AE85u;
  State->H[2] = 0x3C6EF372u;
  State->H[3] = 0xA54FF53Au;
  State->H[4] = 0x510E527Fu;
  State->H[5] = 0x9B05688Cu;
  State->H[6] = 0x1F83D9ABu;
  State->H[7] = 0x5BE0CD19u;
  State->Fill = 0;
}

INT32 Sha256Block(SHA256_STATE* State, const UINT8* Block) {
  CompressBlocks(State->H, Block, 1);
  return 0;
}

INT32 Sha256Append(SHA256_STATE* State, const VOID* Data, UINT32 Length) {
  if (State->Fill > 64) return -1;
  const UINT8* Bytes = static_cast<const UINT8*>(Data);
  while (Length > 0) {
    if (State->Fill == 0 && Length >= 64) {
      // Whole blocks go straight from the caller's data.
      const UINT32 blocks = Length / 64;
      CompressBlocks(State->H, Bytes, blocks);
      State->BitLength += static_cast<UINT64>(blocks) * 512;
      Bytes += blocks * 64;
      Length -= blocks * 64;
      continue;
    }
    const UINT32 Count = Length < 64 - State->Fill ? Length : 64 - State->Fill;
    CopyMem(State->Buffer + State->Fill, Bytes, Count);
    State->Fill += Count;
    Bytes += Count;
    Length -= Count;
    if (State->Fill == 64) {
      Sha256Block(State, State->Buffer);
      State->BitLength += 512;
      State->Fill = 0;
    }
  }
  return 0;
}

INT32 Sha256End(SHA256_STATE* State, UINT8* Digest) {
  if (State->Fill >= 64) return -1;
  State->BitLength += static_cast<UINT64>(State->Fill) * 8;
  State->Buffer[State->Fill++] = 0x80;
  if (State->Fill > 56) {
    ZeroMem(State->Buffer + State->Fill, 64 - State->Fill);
    Sha256Block(State, State->Buffer);
    State->Fill = 0;
  }
  ZeroMem(State->Buffer + State->Fill, 56 - State->Fill);
  StoreBigEndian64(State->Buffer + 56, State->BitLength);
  Sha256Block(State, State->Buffer);
  State->Fill = 56;

  for (unsigned i = 0; i < 8; ++i) StoreBigEndian32(Digest + 4 * i, State->H[i]);
  return 0;
}
