// Loads a PE32+ x64 image from its file bytes into pages of the DXE core, applies its base
// relocations and installs EFI_LOADED_IMAGE_PROTOCOL on a new image handle, as the DXE core's
// image services do (UEFI 2.10 section 7.4).
#pragma once

#include "uefi/loaded_image.h"
#include "uefi/system_table.h"

namespace vm {

struct LOADED_PE_IMAGE {
  EFI_HANDLE Handle;
  EFI_IMAGE_ENTRY_POINT Entry;
  UINT64 Base;
  UINT64 Size;
};

// EFI_LOAD_ERROR for a file that is no loadable PE32+ x64 image (with *Error saying why),
// EFI_OUT_OF_RESOURCES when no pages are left.
EFI_STATUS LoadPeImage(EFI_SYSTEM_TABLE* SystemTable, const UINT8* File, UINTN FileSize, LOADED_PE_IMAGE* Image,
                       const char** Error);

}  // namespace vm
