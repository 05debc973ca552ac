/*
 * Sends each call to the SHA-1, SHA-256 or SHA-512 engine by bank bit; SHA-384 shares the SHA-512
 * state and differs only in begin and end. A context must be begun, appended and ended with the
 * same bank bit, and any unknown bit falls to SHA-512.
 */
#include "tcg2-driver/digest/sha_bank_engine.h"

#include "uefi/tcg.h"

namespace {

// Largest piece handed to an engine at once: the engines count lengths in 32 bits.
constexpr UINT64 MAX_APPEND_PIECE = 0x80000000;

}  // namespace

// Unknown bits get the SHA-512 size, matching the default of the other three functions.
UINTN ShaContextSize(UINT32 BankBit) {
  switch (BankBit) {
    case EFI_TCG2_BOOT_HASH_ALG_SHA1: return sizeof(SHA1_STATE);
    case EFI_TCG2_BOOT_HASH_ALG_SHA256: return sizeof(SHA256_STATE);
    default: return sizeof(SHA512_STATE);
  }
}

VOID ShaBegin(UINT32 BankBit, VOID* Context) {
  switch (BankBit) {
    case EFI_TCG2_BOOT_HASH_ALG_SHA1: Sha1Begin(static_cast<SHA1_STATE*>(Context)); break;
    case EFI_TCG2_BOOT_HASH_ALG_SHA256: Sha256Begin(static_cast<SHA256_STATE*>(Context)); break;
    case EFI_TCG2_BOOT_HASH_ALG_SHA384: Sha384Begin(static_cast<SHA512_STATE*>(Context)); break;
    default: Sha512Begin(static_cast<SHA512_STATE*>(Context)); break;
  }
}

VOID ShaAppend(UINT32 BankBit, VOID* Context, const UINT8* Data, UINT64 Length) {
  while (Length != 0) {
    // Each piece is at most 0x80000000 bytes: 0x140000000 bytes go as 0x80000000, 0x80000000, then
    // 0x40000000.
    const UINT32 piece = Length < MAX_APPEND_PIECE ? static_cast<UINT32>(Length) : static_cast<UINT32>(MAX_APPEND_PIECE);
    switch (BankBit) {
      case EFI_TCG2_BOOT_HASH_ALG_SHA1: Sha1Append(static_cast<SHA1_STATE*>(Context), Data, piece); break;
      case EFI_TCG2_BOOT_HASH_ALG_SHA256: Sha256Append(static_cast<SHA256_STATE*>(Context), Data, piece); break;
      // SHA-384 takes this path too, as its state is a SHA512_STATE.
      default: Sha512Append(static_cast<SHA512_STATE*>(Context), Data, piece); break;
    }
    Data += piece;
    Length -= piece;
  }
}

BOOLEAN ShaEnd(UINT32 BankBit, VOID* Context, UINT8* Digest) {
  switch (BankBit) {
    // The SHA-1 bank reports TRUE whatever Sha1End does; the other engines signal success with 0.
    case EFI_TCG2_BOOT_HASH_ALG_SHA1: Sha1End(Digest, static_cast<SHA1_STATE*>(Context)); return TRUE;
    case EFI_TCG2_BOOT_HASH_ALG_SHA256: return Sha256End(static_cast<SHA256_STATE*>(Context), Digest) == 0;
    case EFI_TCG2_BOOT_HASH_ALG_SHA384: return Sha384End(static_cast<SHA512_STATE*>(Context), Digest) == 0;
    default: return Sha512End(static_cast<SHA512_STATE*>(Context), Digest) == 0;
  }
}
