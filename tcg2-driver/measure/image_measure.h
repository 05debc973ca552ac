// Measurement of loaded PE/TE images: TCG2_IMAGE_MEASURE_PROTOCOL, called by the platform's
// image loader for every image it loads. The image's digests go into PCR 2 (drivers) or PCR 4
// (applications, after the "db" entry that admitted them in PCR 7) with an EFI_IMAGE_LOAD_EVENT
// naming where the image lies and the device path it came from.
#pragma once

#include "tcg2-driver/core/protocols.h"

// Measures the ImageSize bytes at ImageAddress as an image of subsystem ImageType (10
// application, 11 boot-service driver, 12 runtime driver, the last only once ready-to-boot was
// signalled). The device path logged is DeviceHandle's joined with FilePath, FilePath alone
// without a handle, or none. Flag is ignored. EFI_SUCCESS, also when the image is not measured
// for want of the device-information protocol or because ready-to-boot has not come;
// EFI_UNSUPPORTED for another ImageType; the failing status when the event buffer cannot be
// allocated or the driver's own protocols cannot be located (nothing logged).
EFI_STATUS EFIAPI MeasureLoadedImage(BOOLEAN Flag, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize,
                                     UINTN LinkTimeBase, UINT16 ImageType, EFI_HANDLE DeviceHandle,
                                     EFI_DEVICE_PATH_PROTOCOL* FilePath);
// The protocol's second and third operations: they take one pointer and do nothing.
EFI_STATUS EFIAPI ImageMeasureNoOperation(VOID* Argument);
