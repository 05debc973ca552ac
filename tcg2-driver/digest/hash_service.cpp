/*
 * Serves the hash protocol's entry points. DigestAll hands the whole buffer to HashAllBanks.
 * DigestBegin, DigestAppend and DigestEnd each pick one bank from HashAlgBit and keep that bank's
 * state in the caller's Context, so every call on one context must pass the same bit. SHA banks
 * run in the software engines through ShaBegin, ShaAppend and ShaEnd. SM3-256 runs as a TPM hash
 * sequence whose handle fills the context's four bytes.
 */
#include "tcg2-driver/digest/hash_service.h"

#include "tcg2-driver/digest/multi_bank_digest.h"
#include "tcg2-driver/digest/sha_bank_engine.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/hash_sequence.h"

namespace {

// The bank of the lowest bank bit present, or nullptr when there is none.
const HASH_BANK* SelectBank(UINT32 HashAlgBit) {
  // The first match in HashBanks order wins; the tests show 0x06 picking SHA-256 and 0x18 picking
  // SHA-512.
  for (const HASH_BANK& bank : HashBanks) {
    if ((HashAlgBit & bank.BankBit) != 0) return &bank;
  }
  return nullptr;
}

bool IsSm3(const HASH_BANK& Bank) { return Bank.BankBit == EFI_TCG2_BOOT_HASH_ALG_SM3_256; }

}  // namespace

EFI_STATUS EFIAPI DigestAll(EFI_TCG2_PROTOCOL*, UINT8* Data, UINTN DataLength, TPML_DIGEST_VALUES* DigestList,
                            UINT32* HashAlgBits) {
  // HashAllBanks needs somewhere to write the total size, but the protocol cannot return it, so it
  // is discarded.
  UINT64 total = 0;
  return HashAllBanks(*HashAlgBits, DigestList, Data, DataLength, &total);
}

EFI_STATUS EFIAPI DigestBegin(EFI_TCG2_PROTOCOL* Tcg2, UINT32 HashAlgBit, VOID* Context, UINTN* ContextSize) {
  if (Tcg2 == nullptr || Context == nullptr || ContextSize == nullptr || *ContextSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const HASH_BANK* bank = SelectBank(HashAlgBit);
  if (bank == nullptr) return EFI_SUCCESS;

  const UINTN required = IsSm3(*bank) ? sizeof(UINT32) : ShaContextSize(bank->BankBit);
  // This is checked before anything writes Context or reaches the TPM, so a refused call leaves
  // both untouched.
  if (*ContextSize < required) {
    *ContextSize = required;
    return EFI_BUFFER_TOO_SMALL;
  }

  if (IsSm3(*bank)) {
    UINT32 sequence = 0;
    const EFI_STATUS status = Tpm2StartHashSequence(Tcg2, TPM_ALG_SM3_256, &sequence);
    // The caller's buffer may be unaligned. The handle is stored only when the sequence started.
    if (!EFI_ERROR(status)) WriteUnaligned32(Context, sequence);
    return status;
  }
  ShaBegin(bank->BankBit, Context);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DigestAppend(EFI_TCG2_PROTOCOL* Tcg2, UINT8* Data, UINTN DataLength, UINT32 HashAlgBit,
                               VOID* Context) {
  if (Tcg2 == nullptr || Data == nullptr || Context == nullptr) return EFI_INVALID_PARAMETER;
  const HASH_BANK* bank = SelectBank(HashAlgBit);
  if (bank == nullptr) return EFI_SUCCESS;

  if (IsSm3(*bank)) return Tpm2UpdateHashSequenceData(Tcg2, ReadUnaligned32(Context), Data, DataLength);
  ShaAppend(bank->BankBit, Context, Data, DataLength);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DigestEnd(EFI_TCG2_PROTOCOL* Tcg2, VOID* Context, UINT32 HashAlgBit, UINT8* Digest,
                            UINTN* DigestSize) {
  if (Digest == nullptr || DigestSize == nullptr || *DigestSize == 0 || Context == nullptr || Tcg2 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const HASH_BANK* bank = SelectBank(HashAlgBit);
  if (bank == nullptr) return EFI_SUCCESS;

  // This is checked before the TPM completion, so a short buffer leaves the SM3 sequence open for
  // a second call.
  if (*DigestSize < bank->DigestSize) {
    *DigestSize = bank->DigestSize;
    return EFI_BUFFER_TOO_SMALL;
  }

  if (IsSm3(*bank)) {
    // All data already went through DigestAppend, so the completion adds an empty buffer.
    TPM2B_MAX_BUFFER empty;
    empty.size = 0;
    TPM2B_DIGEST result;
    if (EFI_ERROR(Tpm2CompleteHashSequence(Tcg2, ReadUnaligned32(Context), &empty, &result))) return EFI_DEVICE_ERROR;
    // The caller's buffer was checked for an SM3-256 digest; a longer answer is cut to that.
    const UINT16 size = result.size < SM3_256_DIGEST_SIZE ? result.size : SM3_256_DIGEST_SIZE;
    CopyMem(Digest, result.buffer, size);
    *DigestSize = size;
    return EFI_SUCCESS;
  }

  // ShaEnd refuses a context it cannot finish, and DigestSize then keeps the caller's value.
  if (!ShaEnd(bank->BankBit, Context, Digest)) return EFI_INVALID_PARAMETER;
  *DigestSize = bank->DigestSize;
  return EFI_SUCCESS;
}
