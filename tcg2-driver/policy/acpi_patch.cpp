#include "tcg2-driver/policy/acpi_patch.h"

// The DSDT is not patched yet: the tables are left as the platform built them.
EFI_STATUS EFIAPI PatchAcpiObjects(EFI_EVENT, VOID*) { return EFI_SUCCESS; }
