#include "tcg2-driver/measure/tcg2_protocol.h"

// These operations arrive with the protocol operations; until then they serve nothing.
EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL*, EFI_TCG2_BOOT_SERVICE_CAPABILITY*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT, EFI_PHYSICAL_ADDRESS*,
                              EFI_PHYSICAL_ADDRESS*, BOOLEAN*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL*, UINT64, EFI_PHYSICAL_ADDRESS, UINT64, EFI_TCG2_EVENT*) {
  return EFI_UNSUPPORTED;
}
