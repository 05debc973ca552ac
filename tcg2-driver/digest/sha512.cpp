#include "tcg2-driver/digest/sha512.h"

#include "tcg2-driver/digest/cpu_features.h"
#include "tcg2-driver/digest/sha_accelerated.h"
#include "tcg2-driver/digest/sha_bits.h"
#include "tcg2-driver/digest/sha_round_constants.h"
#include "tcg2-driver/lib/mem.h"

namespace {

// One round (FIPS 180-4 section 6.4.2). The eight working variables rotate by renaming: each
// call passes them in that round's order, so only D and H are written. KW is K[t] + W[t].
// The three rotations of each Sigma are independent, which keeps the chain from one round's E
// and A to the next short; Maj(A, B, C) is (A & (B | C)) | (B & C) for the same reason.
SHA_INLINE VOID Round(UINT64 A, UINT64 B, UINT64 C, UINT64& D, UINT64 E, UINT64 F, UINT64 G, UINT64& H, UINT64 KW) {
  const UINT64 T1 = H + (RotateRight64(E, 14) ^ RotateRight64(E, 18) ^ RotateRight64(E, 41)) + (G ^ (E & (F ^ G))) + KW;
  const UINT64 T2 = (RotateRight64(A, 28) ^ RotateRight64(A, 34) ^ RotateRight64(A, 39)) + ((A & (B | C)) | (B & C));
  D += T1;
  H = T1 + T2;
}

// The message schedule W0..W79 of one block (FIPS 180-4 section 6.4.2, step 1).
VOID PortableSchedule(const UINT8* Block, UINT64 (&W)[80]) {
  for (unsigned t = 0; t < 16; ++t) W[t] = LoadBigEndian64(Block + 8 * t);
  for (unsigned t = 16; t < 80; ++t) {
    const UINT64 W2 = W[t - 2];
    const UINT64 W15 = W[t - 15];
    W[t] = (RotateRight64(W2, 19) ^ RotateRight64(W2, 61) ^ (W2 >> 6)) + W[t - 7] +
           (RotateRight64(W15, 1) ^ RotateRight64(W15, 8) ^ (W15 >> 7)) + W[t - 16];
  }
}

// The portable compression function: the whole message schedule first, then the rounds.
VOID PortableBlock(UINT64* H, const UINT8* Block) {
  UINT64 W[80];
  PortableSchedule(Block, W);

  UINT64 a = H[0];
  UINT64 b = H[1];
  UINT64 c = H[2];
  UINT64 d = H[3];
  UINT64 e = H[4];
  UINT64 f = H[5];
  UINT64 g = H[6];
  UINT64 h = H[7];

  // Eight rounds per pass bring the working variables back to their own names.
  for (unsigned t = 0; t < 80; t += 8) {
    Round(a, b, c, d, e, f, g, h, SHA512_K[t] + W[t]);
    Round(h, a, b, c, d, e, f, g, SHA512_K[t + 1] + W[t + 1]);
    Round(g, h, a, b, c, d, e, f, SHA512_K[t + 2] + W[t + 2]);
    Round(f, g, h, a, b, c, d, e, SHA512_K[t + 3] + W[t + 3]);
    Round(e, f, g, h, a, b, c, d, SHA512_K[t + 4] + W[t + 4]);
    Round(d, e, f, g, h, a, b, c, SHA512_K[t + 5] + W[t + 5]);
    Round(c, d, e, f, g, h, a, b, SHA512_K[t + 6] + W[t + 6]);
    Round(b, c, d, e, f, g, h, a, SHA512_K[t + 7] + W[t + 7]);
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

// Sets the initial hash value of one of the two algorithms.
INT32 BeginWith(SHA512_STATE* State, const UINT64 (&InitialHash)[8]) {
  if (State == nullptr) return -1;
  State->BitLength = 0;
  for (unsigned i = 0; i < 8; ++i) State->H[i] = InitialHash[i];
  State->Fill = 0;
  return 0;
}

// Pads, compresses the last block(s) and writes the first DigestWords words of H.
INT32 EndWith(SHA512_STATE* State, UINT8* Digest, unsigned DigestWords) {
  if (State == nullptr || Digest == nullptr || State->Fill >= 128) return -1;
  State->BitLength += static_cast<UINT64>(State->Fill) * 8;
  State->Buffer[State->Fill++] = 0x80;
  if (State->Fill > 112) {
    ZeroMem(State->Buffer + State->Fill, 128 - State->Fill);
    Sha512Block(State, State->Buffer);
    State->Fill = 0;
  }
  // Bytes 112..119, the upper half of the 128-bit length field, stay zero: only a 64-bit bit
  // count is kept.
  ZeroMem(State->Buffer + State->Fill, 120 - State->Fill);
  StoreBigEndian64(State->Buffer + 120, State->BitLength);
  Sha512Block(State, State->Buffer);
  State->Fill = 120;

  for (unsigned i = 0; i < DigestWords; ++i) StoreBigEndian64(Digest + 8 * i, State->H[i]);
  return 0;
}

}  // namespace

INT32 Sha512Begin(SHA512_STATE* State) {
  static constexpr UINT64 INITIAL_HASH[8] = {
      0x6A09E667F3BCC908ULL, 0xBB67AE8584CAA73BULL, 0x3C6EF372FE94F82BULL, 0xA54FF53A5F1D36F1ULL,
      0x510E527FADE682D1ULL, 0x9B05688C2B3E6C1FULL, 0x1F83D9ABFB41BD6BULL, 0x5BE0CD19137E2179ULL,
  };
  return BeginWith(State, INITIAL_HASH);
}

INT32 Sha384Begin(SHA512_STATE* State) {
  static constexpr UINT64 INITIAL_HASH[8] = {
      0xCBBB9D5DC1059ED8ULL, 0x629A292A367CD507ULL, 0x9159015A3070DD17ULL, 0x152FECD8F70E5939ULL,
      0x67332667FFC00B31ULL, 0x8EB44A8768581511ULL, 0xDB0C2E0D64F98FA7ULL, 0x47B5481DBEFA4FA4ULL,
  };
  return BeginWith(State, INITIAL_HASH);
}

VOID Sha512Blocks(UINT64 H[8], const UINT8* Data, UINTN Count) {
  if ((DigestCpuFeatures() & CPU_BMI2) != 0) {
    Sha512BlocksBmi2(H, Data, Count);
    return;
  }
  for (; Count != 0; --Count, Data += 128) PortableBlock(H, Data);
}

INT32 Sha512Block(SHA512_STATE* State, const UINT8* Block) {
  Sha512Blocks(State->H, Block, 1);
  return 0;
}

INT32 Sha512Append(SHA512_STATE* State, const VOID* Data, UINT32 Length) {
  if (State == nullptr || Data == nullptr || State->Fill > 128) return -1;
  const UINT8* Bytes = static_cast<const UINT8*>(Data);
  while (Length > 0) {
    if (State->Fill == 0 && Length >= 128) {
      // Whole blocks go straight from the caller's data.
      const UINT32 blocks = Length / 128;
      Sha512Blocks(State->H, Bytes, blocks);
      State->BitLength += static_cast<UINT64>(blocks) * 1024;
      Bytes += blocks * 128;
      Length -= blocks * 128;
      continue;
    }
    const UINT32 Count = Length < 128 - State->Fill ? Length : 128 - State->Fill;
    CopyMem(State->Buffer + State->Fill, Bytes, Count);
    State->Fill += Count;
    Bytes += Count;
    Length -= Count;
    if (State->Fill == 128) {
      Sha512Block(State, State->Buffer);
      State->BitLength += 1024;
      State->Fill = 0;
    }
  }
  return 0;
}

INT32 Sha512End(SHA512_STATE* State, UINT8* Digest) { return EndWith(State, Digest, 8); }

INT32 Sha384End(SHA512_STATE* State, UINT8* Digest) { return EndWith(State, Digest, 6); }
