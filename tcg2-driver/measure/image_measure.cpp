#include "tcg2-driver/measure/image_measure.h"

// Image measurement arrives with the image digests; until then nothing is measured.
EFI_STATUS EFIAPI MeasureLoadedImage(BOOLEAN, EFI_PHYSICAL_ADDRESS, UINTN, UINTN, UINT16, EFI_HANDLE,
                                     EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ImageMeasureNoOperation(VOID*) { return EFI_SUCCESS; }
