// Names of EFI_STATUS values, as the formatter's %r conversion writes them.
#pragma once

#include "uefi/uefi_types.h"

// The constant ASCII name of Status ("EFI_SUCCESS", "EFI_NOT_FOUND", ...), or NULL when the
// status has none.
const CHAR8* GetStatusName(EFI_STATUS Status);
