#include "tcg2-driver/digest/sha512.h"

#include "tcg2-driver/digest/cpu_features.h"
#include "tcg2-driver/digest/sha_accelerated.h"
#include "tcg2-driver/digest/sha_bits.h"
#include "tcg2-driver/lib/mem.h"

namespace {

// K0..K79 (FIPS 180-4 section 4.2.3).
constexpr UINT64 SHA512_ROUND_CONSTANTS[80] = {
    0x428A2F98D728AE22ULL, 0x7137449123EF65CDULL, 0xB5C0FBCFEC4D3B2FULL, 0xE9B5DBA58189DBBCULL,
    0x3956C25BF348B538ULL, 0x59F111F1B605D019ULL, 0x923F82A4AF194F9BULL, 0xAB1C5ED5DA6D8118ULL,
    0xD807AA98A3030242ULL, 0x12835B0145706FBEULL, 0x243185BE4EE4B28CULL, 0x550C7DC3D5FFB4E2ULL,
    0x72BE5D74F27B896FULL, 0x80DEB1FE3B1696B1ULL, 0x9BDC06A725C71235ULL, 0xC19BF174CF692694ULL,
    0xE49B69C19EF14AD2ULL, 0xEFBE4786384F25E3ULL, 0x0FC19DC68B8CD5B5ULL, 0x240CA1CC77AC9C65ULL,
    0x2DE92C6F592B0275ULL, 0x4A7484AA6EA6E483ULL, 0x5CB0A9DCBD41FBD4ULL, 0x76F988DA831153B5ULL,
    0x983E5152EE66DFABULL, 0xA831C66D2DB43210ULL, 0xB00327C898FB213FULL, 0xBF597FC7BEEF0EE4ULL,
    0xC6E00BF33DA88FC2ULL, 0xD5A79147930AA725ULL, 0x06CA6351E003826FULL, 0x142929670A0E6E70ULL,
    0x27B70A8546D22FFCULL, 0x2E1B21385C26C926ULL, 0x4D2C6DFC5AC42AEDULL, 0x53380D139D95B3DFULL,
    0x650A73548BAF63DEULL, 0x766A0ABB3C77B2A8ULL, 0x81C2C92E47EDAEE6ULL, 0x92722C851482353BULL,
    0xA2BFE8A14CF10364ULL, 0xA81A664BBC423001ULL, 0xC24B8B70D0F89791ULL, 0xC76C51A30654BE30ULL,
    0xD192E819D6EF5218ULL, 0xD69906245565A910ULL, 0xF40E35855771202AULL, 0x106AA07032BBD1B8ULL,
    0x19A4C116B8D2D0C8ULL, 0x1E376C085141AB53ULL, 0x2748774CDF8EEB99ULL, 0x34B0BCB5E19B48A8ULL,
    0x391C0CB3C5C95A63ULL, 0x4ED8AA4AE3418ACBULL, 0x5B9CCA4F7763E373ULL, 0x682E6FF3D6B2B8A3ULL,
    0x748F82EE5DEFB2FCULL, 0x78A5636F43172F60ULL, 0x84C87814A1F0AB72ULL, 0x8CC702081A6439ECULL,
    0x90BEFFFA23631E28ULL, 0xA4506CEBDE82BDE9ULL, 0xBEF9A3F7B2C67915ULL, 0xC67178F2E372532BULL,
    0xCA273ECEEA26619CULL, 0xD186B8C721C0C207ULL, 0xEADA7DD6CDE0EB1EULL, 0xF57D4F7FEE6ED178ULL,
    0x06F067AA72176FBAULL, 0x0A637DC5A2C898A6ULL, 0x113F9804BEF90DAEULL, 0x1B710B35131C471BULL,
    0x28DB77F523047D84ULL, 0x32CAAB7B40C72493ULL, 0x3C9EBE0A15C9BEBCULL, 0x431D67C49C100D4CULL,
    0x4CC5D4BECB3E42B6ULL, 0x597F299CFC657E2AULL, 0x5FCB6FAB3AD6FAECULL, 0x6C44198C4A475817ULL,
};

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

INT32 Sha512Block(SHA512_STATE* State, const UINT8* Block) {
  // The whole message schedule first, two words at a time in vector registers when the
  // processor has 64-bit vector rotations; then the rounds.
  UINT64 W[80];
  if ((DigestCpuFeatures() & CPU_AVX512_VL) != 0) {
    Sha512ScheduleAvx512(Block, W);
  } else {
    PortableSchedule(Block, W);
  }

  UINT64 a = State->H[0];
  UINT64 b = State->H[1];
  UINT64 c = State->H[2];
  UINT64 d = State->H[3];
  UINT64 e = State->H[4];
  UINT64 f = State->H[5];
  UINT64 g = State->H[6];
  UINT64 h = State->H[7];

  // Eight rounds per pass bring the working variables back to their own names.
  for (unsigned t = 0; t < 80; t += 8) {
    Round(a, b, c, d, e, f, g, h, SHA512_ROUND_CONSTANTS[t] + W[t]);
    Round(h, a, b, c, d, e, f, g, SHA512_ROUND_CONSTANTS[t + 1] + W[t + 1]);
    Round(g, h, a, b, c, d, e, f, SHA512_ROUND_CONSTANTS[t + 2] + W[t + 2]);
    Round(f, g, h, a, b, c, d, e, SHA512_ROUND_CONSTANTS[t + 3] + W[t + 3]);
    Round(e, f, g, h, a, b, c, d, SHA512_ROUND_CONSTANTS[t + 4] + W[t + 4]);
    Round(d, e, f, g, h, a, b, c, SHA512_ROUND_CONSTANTS[t + 5] + W[t + 5]);
    Round(c, d, e, f, g, h, a, b, SHA512_ROUND_CONSTANTS[t + 6] + W[t + 6]);
    Round(b, c, d, e, f, g, h, a, SHA512_ROUND_CONSTANTS[t + 7] + W[t + 7]);
  }

  State->H[0] += a;
  State->H[1] += b;
  State->H[2] += c;
  State->H[3] += d;
  State->H[4] += e;
  State->H[5] += f;
  State->H[6] += g;
  State->H[7] += h;
  return 0;
}

INT32 Sha512Append(SHA512_STATE* State, const VOID* Data, UINT32 Length) {
  if (State == nullptr || Data == nullptr || State->Fill > 128) return -1;
  const UINT8* Bytes = static_cast<const UINT8*>(Data);
  while (Length > 0) {
    if (State->Fill == 0 && Length >= 128) {
      // Whole blocks go straight from the caller's data.
      Sha512Block(State, Bytes);
      State->BitLength += 1024;
      Bytes += 128;
      Length -= 128;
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
