#include "tcg2-driver/digest/sha256.h"

#include "tcg2-driver/digest/cpu_features.h"
#include "tcg2-driver/digest/sha_accelerated.h"
#include "tcg2-driver/digest/sha_bits.h"
#include "tcg2-driver/digest/sha_round_constants.h"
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

// Message word T (16..63), kept in a ring of the last 16 words: I is T mod 16. The small sigma
// functions are nested the same way as the big ones.
SHA_INLINE UINT32 Expand(UINT32* W, unsigned I) {
  const UINT32 W2 = W[(I - 2) & 15];
  const UINT32 W15 = W[(I - 15) & 15];
  W[I] += (RotateRight32(RotateRight32(W2, 2) ^ W2, 17) ^ (W2 >> 10)) + W[(I - 7) & 15] +
          (RotateRight32(RotateRight32(W15, 11) ^ W15, 7) ^ (W15 >> 3));
  return W[I];
}

// The portable compression function.
VOID PortableBlock(UINT32* H, const UINT8* Block) {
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

  // Sixteen rounds per pass: the working variables come back to their own names and the ring
  // of message words to the same places. Rounds 0..15 take the block's words as they are. Kept
  // rolled: all 64 rounds written out add some 5.6 KiB to tcg2-driver.efi, past its 48 KiB
  // budget, for 8 to 15% more throughput.
  const UINT32* k = SHA256_K;
  for (unsigned t = 0; t < 64; t += 16, k += 16) {
    auto word = [&](unsigned I) { return t == 0 ? W[I] : Expand(W, I); };
    Round(a, b, d, e, f, g, h, ab, k[0], word(0));
    Round(h, a, c, d, e, f, g, ab, k[1], word(1));
    Round(g, h, b, c, d, e, f, ab, k[2], word(2));
    Round(f, g, a, b, c, d, e, ab, k[3], word(3));
    Round(e, f, h, a, b, c, d, ab, k[4], word(4));
    Round(d, e, g, h, a, b, c, ab, k[5], word(5));
    Round(c, d, f, g, h, a, b, ab, k[6], word(6));
    Round(b, c, e, f, g, h, a, ab, k[7], word(7));
    Round(a, b, d, e, f, g, h, ab, k[8], word(8));
    Round(h, a, c, d, e, f, g, ab, k[9], word(9));
    Round(g, h, b, c, d, e, f, ab, k[10], word(10));
    Round(f, g, a, b, c, d, e, ab, k[11], word(11));
    Round(e, f, h, a, b, c, d, ab, k[12], word(12));
    Round(d, e, g, h, a, b, c, ab, k[13], word(13));
    Round(c, d, f, g, h, a, b, ab, k[14], word(14));
    Round(b, c, e, f, g, h, a, ab, k[15], word(15));
  }

  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;
  H[5] += f;
  H[6] += g;
  H[7] += h;
}

}  // namespace

VOID Sha256Blocks(UINT32 H[8], const UINT8* Data, UINTN Count) {
  if ((DigestCpuFeatures() & CPU_SHA_EXTENSIONS) != 0) {
    Sha256BlocksShaExtensions(H, Data, Count);
    return;
  }
  for (; Count != 0; --Count, Data += 64) PortableBlock(H, Data);
}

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
  Sha256Blocks(State->H, Block, 1);
  return 0;
}

INT32 Sha256Append(SHA256_STATE* State, const VOID* Data, UINT32 Length) {
  if (State->Fill > 64) return -1;
  const UINT8* Bytes = static_cast<const UINT8*>(Data);
  while (Length > 0) {
    if (State->Fill == 0 && Length >= 64) {
      // Whole blocks go straight from the caller's data.
      const UINT32 blocks = Length / 64;
      Sha256Blocks(State->H, Bytes, blocks);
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
