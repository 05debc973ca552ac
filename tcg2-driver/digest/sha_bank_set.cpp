#include "tcg2-driver/digest/sha_bank_set.h"

#include "tcg2-driver/digest/cpu_features.h"
#include "tcg2-driver/digest/sha1.h"
#include "tcg2-driver/digest/sha256.h"
#include "tcg2-driver/digest/sha512.h"
#include "tcg2-driver/digest/sha_accelerated.h"
#include "tcg2-driver/lib/mem.h"
#include "uefi/tcg.h"

namespace {

constexpr UINT32 CHUNK_SIZE = 128;
// Stretches of whole chunks are compressed in pieces of this size, each piece by every bank in
// turn while it is still in the data cache.
constexpr UINTN PIECE_CHUNKS = 128;

bool InSet(const SHA_BANK_SET* Set, UINT32 BankBit) { return (Set->Banks & BankBit) != 0; }

// Count chunks at Data into every bank of the set. Each SHA-384 or SHA-512 bank takes a SHA-1 or
// SHA-256 bank beside it when the processor can run the two in one pass; the banks left over
// run alone.
VOID CompressChunks(SHA_BANK_SET* Set, const UINT8* Data, UINTN Count) {
  const UINT32 features = DigestCpuFeatures();
  const bool pairs = (features & CPU_BMI2) != 0 && (features & CPU_SHA_EXTENSIONS) != 0;
  UINT64* family[2];
  unsigned familyCount = 0;
  if (InSet(Set, EFI_TCG2_BOOT_HASH_ALG_SHA384)) family[familyCount++] = Set->Sha384;
  if (InSet(Set, EFI_TCG2_BOOT_HASH_ALG_SHA512)) family[familyCount++] = Set->Sha512;
  bool sha1 = InSet(Set, EFI_TCG2_BOOT_HASH_ALG_SHA1);
  bool sha256 = InSet(Set, EFI_TCG2_BOOT_HASH_ALG_SHA256);

  for (unsigned i = 0; i < familyCount; ++i) {
    if (pairs && sha1) {
      Sha512AndSha1Blocks(family[i], Set->Sha1, Data, Count);
      sha1 = false;
    } else if (pairs && sha256) {
      Sha512AndSha256Blocks(family[i], Set->Sha256, Data, Count);
      sha256 = false;
    } else {
      Sha512Blocks(family[i], Data, Count);
    }
  }
  if (sha1) Sha1Blocks(Set->Sha1, Data, Count * 2);
  if (sha256) Sha256Blocks(Set->Sha256, Data, Count * 2);
}

}  // namespace

VOID ShaBankSetBegin(SHA_BANK_SET* Set, UINT32 BankBits) {
  Set->Banks = BankBits & (EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256 |
                           EFI_TCG2_BOOT_HASH_ALG_SHA384 | EFI_TCG2_BOOT_HASH_ALG_SHA512);
  Set->Fill = 0;
  Set->Compressed = 0;
  // The initial hash values, from the engines.
  SHA1_STATE sha1;
  Sha1Begin(&sha1);
  CopyMem(Set->Sha1, sha1.H, sizeof(Set->Sha1));
  SHA256_STATE sha256;
  Sha256Begin(&sha256);
  CopyMem(Set->Sha256, sha256.H, sizeof(Set->Sha256));
  SHA512_STATE sha512;
  Sha384Begin(&sha512);
  CopyMem(Set->Sha384, sha512.H, sizeof(Set->Sha384));
  Sha512Begin(&sha512);
  CopyMem(Set->Sha512, sha512.H, sizeof(Set->Sha512));
}

VOID ShaBankSetAppend(SHA_BANK_SET* Set, const UINT8* Data, UINT64 Length) {
  if (Set->Fill != 0) {
    const UINT32 count = Length < CHUNK_SIZE - Set->Fill ? static_cast<UINT32>(Length) : CHUNK_SIZE - Set->Fill;
    CopyMem(Set->Buffer + Set->Fill, Data, count);
    Set->Fill += count;
    Data += count;
    Length -= count;
    if (Set->Fill < CHUNK_SIZE) return;
    CompressChunks(Set, Set->Buffer, 1);
    Set->Compressed += CHUNK_SIZE;
    Set->Fill = 0;
  }
  // Whole chunks go straight from the caller's data.
  while (Length >= CHUNK_SIZE) {
    const UINT64 chunks = Length / CHUNK_SIZE;
    const UINTN count = chunks < PIECE_CHUNKS ? static_cast<UINTN>(chunks) : PIECE_CHUNKS;
    CompressChunks(Set, Data, count);
    Set->Compressed += count * CHUNK_SIZE;
    Data += count * CHUNK_SIZE;
    Length -= count * CHUNK_SIZE;
  }
  CopyMem(Set->Buffer, Data, static_cast<UINTN>(Length));
  Set->Fill = static_cast<UINT32>(Length);
}

VOID ShaBankSetEnd(const SHA_BANK_SET* Set, UINT32 BankBit, UINT8* Digest) {
  // The bank's own engine takes over where the set stands: the chaining value after the
  // compressed chunks, then the waiting bytes and the padding.
  const UINT64 bits = Set->Compressed * 8;
  switch (BankBit) {
    case EFI_TCG2_BOOT_HASH_ALG_SHA1: {
      SHA1_STATE state;
      CopyMem(state.H, Set->Sha1, sizeof(state.H));
      state.BitCountLow = static_cast<UINT32>(bits);
      state.BitCountHigh = static_cast<UINT32>(bits >> 32);
      Sha1Append(&state, Set->Buffer, Set->Fill);
      Sha1End(Digest, &state);
      return;
    }
    case EFI_TCG2_BOOT_HASH_ALG_SHA256: {
      SHA256_STATE state;
      state.BitLength = bits;
      CopyMem(state.H, Set->Sha256, sizeof(state.H));
      state.Fill = 0;
      Sha256Append(&state, Set->Buffer, Set->Fill);
      Sha256End(&state, Digest);
      return;
    }
    default: {
      const bool sha384 = BankBit == EFI_TCG2_BOOT_HASH_ALG_SHA384;
      SHA512_STATE state;
      state.BitLength = bits;
      CopyMem(state.H, sha384 ? Set->Sha384 : Set->Sha512, sizeof(state.H));
      state.Fill = 0;
      Sha512Append(&state, Set->Buffer, Set->Fill);
      if (sha384) {
        Sha384End(&state, Digest);
      } else {
        Sha512End(&state, Digest);
      }
      return;
    }
  }
}
