// The image services (UEFI 2.10 section 7.4): LoadImage from a buffer with its device path,
// StartImage, Exit, UnloadImage and ExitBootServices, over the PE32+ loader of image_loader.h.
// Each image handle carries EFI_LOADED_IMAGE_PROTOCOL and, when loaded with a device path, the
// loaded-image device path.
#pragma once

#include "uefi/device_path.h"
#include "uefi/system_table.h"
#include "vm/dxe/image_loader.h"

namespace vm::dxe {

// Installs the firmware's own image handle (the parent of the images it loads).
EFI_STATUS ImagesInit(EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                            VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle);
EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData);
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);

// TRUE once ExitBootServices has succeeded.
bool BootServicesExited();

}  // namespace vm::dxe
