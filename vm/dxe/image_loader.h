// Maps a PE32+ x64 image from its file bytes into pages of the DXE core and applies its base
// relocations (PE/COFF specification, sections 3 and 6.6). The image services
// (vm/dxe/image_services.h) give it a handle and start it.
#pragma once

#include "uefi/system_table.h"

namespace vm {

struct LOADED_PE_IMAGE {
  EFI_IMAGE_ENTRY_POINT Entry;
  UINT64 Base;
  UINT64 Size;           // SizeOfImage
  UINTN Pages;           // pages allocated at Base
  UINT16 Subsystem;      // application, boot-service or runtime driver
  UINT64 LinkTimeBase;   // ImageBase of the optional header
  EFI_MEMORY_TYPE CodeType;
  EFI_MEMORY_TYPE DataType;
};

// EFI_LOAD_ERROR for a file that is no loadable PE32+ x64 image (with *Error saying why),
// EFI_UNSUPPORTED for a subsystem other than an EFI application or driver, EFI_OUT_OF_RESOURCES
// when no pages are left. The pages take the code type of the subsystem (UEFI 2.10 section 7.4,
// LoadImage: loader code for applications, boot-services or runtime code for drivers).
EFI_STATUS LoadPeImage(EFI_SYSTEM_TABLE* SystemTable, const UINT8* File, UINTN FileSize, LOADED_PE_IMAGE* Image,
                       const char** Error);

}  // namespace vm
