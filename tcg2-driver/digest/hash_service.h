// The hash service protocol offered to other firmware components.
#pragma once

#include "tcg2-driver/core/protocols.h"

EFI_STATUS EFIAPI DigestAll(EFI_TCG2_PROTOCOL* Tcg2, UINT8* Data, UINTN DataLength, TPML_DIGEST_VALUES* DigestList,
                            UINT32* HashAlgBits);
EFI_STATUS EFIAPI DigestBegin(EFI_TCG2_PROTOCOL* Tcg2, UINT32 HashAlgBit, VOID* Context, UINTN* ContextSize);
EFI_STATUS EFIAPI DigestAppend(EFI_TCG2_PROTOCOL* Tcg2, UINT8* Data, UINTN DataLength, UINT32 HashAlgBit,
                               VOID* Context);
EFI_STATUS EFIAPI DigestEnd(EFI_TCG2_PROTOCOL* Tcg2, VOID* Context, UINT32 HashAlgBit, UINT8* Digest,
                            UINTN* DigestSize);
