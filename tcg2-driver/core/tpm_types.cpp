/*
 * Builds and serialises TPML_DIGEST_VALUES lists, walking banks in the table order set in
 * tpm_types.h. Serialisation writes each digest at its real size, so a SHA-1 plus SHA-256 list
 * takes 4 + (2+20) + (2+32) = 60 bytes rather than the 334 it uses in memory.
 */
#include "tcg2-driver/core/tpm_types.h"

#include "tcg2-driver/lib/mem.h"

VOID InitDigestList(TPML_DIGEST_VALUES* List, UINT32 Banks) {
  ZeroMem(List, sizeof(*List));
  // count grows by one for each set bank and cannot pass five, because the table has five entries.
  ForEachBank(Banks, [List](const HASH_BANK& bank) { List->digests[List->count++].hashAlg = bank.AlgorithmId; });
}

UINTN DigestListSerializedSize(const TPML_DIGEST_VALUES* List) {
  // The count is checked first, so the loop never reads past the five slots.
  if (List->count > TPM_BANK_COUNT) return 0;
  UINTN size = sizeof(UINT32);
  for (UINT32 i = 0; i < List->count; ++i) {
    const HASH_BANK* bank = FindBankByAlgorithm(List->digests[i].hashAlg);
    if (bank == nullptr) return 0;
    size += sizeof(UINT16) + bank->DigestSize;
  }
  return size;
}

UINTN SerializeDigestList(const TPML_DIGEST_VALUES* List, UINT8* Buffer, ENDIANNESS Order) {
  const UINTN size = DigestListSerializedSize(List);
  // All checks happen in the size pass; once it passes, the FindBankByAlgorithm call below cannot
  // return nullptr, and a failure leaves Buffer untouched.
  if (size == 0) return 0;
  const bool big = Order == ENDIANNESS::Big;
  UINT8* p = Buffer;
  WriteUnaligned32(p, big ? SwapBytes32(List->count) : List->count);
  p += sizeof(UINT32);
  for (UINT32 i = 0; i < List->count; ++i) {
    const TPMT_HA& entry = List->digests[i];
    WriteUnaligned16(p, big ? SwapBytes16(entry.hashAlg) : entry.hashAlg);
    p += sizeof(UINT16);
    const UINT16 digestSize = FindBankByAlgorithm(entry.hashAlg)->DigestSize;
    CopyMem(p, entry.digest, digestSize);
    p += digestSize;
  }
  return size;
}
