// Measurement of loaded PE/TE images.
#pragma once

#include "tcg2-driver/core/protocols.h"

EFI_STATUS EFIAPI MeasureLoadedImage(BOOLEAN Flag, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize,
                                     UINTN LinkTimeBase, UINT16 ImageType, EFI_HANDLE DeviceHandle,
                                     EFI_DEVICE_PATH_PROTOCOL* FilePath);
// The protocol's second and third operations: they take one pointer and do nothing.
EFI_STATUS EFIAPI ImageMeasureNoOperation(VOID* Argument);
