#include "tcg2-driver/digest/hash_service.h"

// The service arrives with the multi-bank digest; until then it digests nothing.
EFI_STATUS EFIAPI DigestAll(EFI_TCG2_PROTOCOL*, UINT8*, UINTN, TPML_DIGEST_VALUES*, UINT32*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DigestBegin(EFI_TCG2_PROTOCOL*, UINT32, VOID*, UINTN*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DigestAppend(EFI_TCG2_PROTOCOL*, UINT8*, UINTN, UINT32, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DigestEnd(EFI_TCG2_PROTOCOL*, VOID*, UINT32, UINT8*, UINTN*) { return EFI_UNSUPPORTED; }
