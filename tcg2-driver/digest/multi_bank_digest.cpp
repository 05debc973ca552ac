#include "tcg2-driver/digest/multi_bank_digest.h"

#include "tcg2-driver/digest/sha_bank_set.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/hash_sequence.h"

EFI_STATUS HashAllBanks(UINT32 BankBits, TPML_DIGEST_VALUES* DigestList, const UINT8* Data, UINT64 DataLength,
                        UINT64* TotalDigestSize) {
  // The SHA banks digest the data together, in one pass; one digest buffer serves every bank in
  // turn.
  SHA_BANK_SET set;
  ShaBankSetBegin(&set, BankBits);
  ShaBankSetAppend(&set, Data, DataLength);
  UINT8 digest[TPM_MAX_DIGEST_SIZE];
  UINT32 count = 0;
  UINT64 total = 0;
  EFI_STATUS status = EFI_SUCCESS;

  ForEachBank(BankBits, [&](const HASH_BANK& bank) {
    // Zeroed first, so that a digest that is not delivered is listed as zeros.
    ZeroMem(digest, sizeof(digest));
    if (bank.BankBit == EFI_TCG2_BOOT_HASH_ALG_SM3_256) {
      if (EFI_ERROR(Sm3DigestByTpm(Data, DataLength, digest))) {
        ZeroMem(digest, sizeof(digest));
        status = EFI_DEVICE_ERROR;
      }
    } else {
      ShaBankSetEnd(&set, bank.BankBit, digest);
    }
    TPMT_HA& entry = DigestList->digests[count++];
    entry.hashAlg = bank.AlgorithmId;
    CopyMem(entry.digest, digest, bank.DigestSize);
    total += bank.DigestSize;
  });

  DigestList->count = count;
  *TotalDigestSize = total;
  return status;
}
