// Patching of the TPM objects in the ACPI DSDT.
#pragma once

#include "uefi/uefi_types.h"

EFI_STATUS EFIAPI PatchAcpiObjects(EFI_EVENT Event, VOID* Context);
