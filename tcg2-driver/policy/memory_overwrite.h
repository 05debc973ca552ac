// The operating system's memory-overwrite request, honoured at start-up.
#pragma once

#include "uefi/uefi_types.h"

EFI_STATUS ProcessMemoryOverwriteRequest();
