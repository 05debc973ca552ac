// Variable services (UEFI 2.10 section 8.2) over a store in RAM that the platform keeps across
// resets. The store checks itself when attached: a bad or fresh area is formatted, and volatile
// variables are dropped, since a reset has passed since they were written.
#pragma once

#include "uefi/system_table.h"

namespace vm::dxe {

// Attribute bits that uefi/ does not name (UEFI 2.10 section 8.2).
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
inline constexpr UINT32 EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x00000080;

// FALSE when the area is too small for a store or not 8-byte aligned.
bool VariablesAttach(VOID* Area, UINTN Size);

EFI_STATUS EFIAPI GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, VOID* Data);
EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
EFI_STATUS EFIAPI SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, const VOID* Data);
EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);

}  // namespace vm::dxe
