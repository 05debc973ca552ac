#include "vm/dxe/reset.h"

#include "vm/dxe/dxe_core.h"
#include "vm/dxe/events.h"
#include "vm/platform/chipset.h"

namespace vm {

namespace {
DXE_RESET_HANDLER ResetHandler;
}  // namespace

void DxeSetResetHandler(DXE_RESET_HANDLER Handler) { ResetHandler = Handler; }

namespace dxe {

// The group's notifications run at once, even when the caller sits at a raised level: the
// machine goes away right after.
VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS, UINTN, VOID*) {
  RunGroupNow(EFI_EVENT_GROUP_RESET_SYSTEM);
  if (ResetHandler != nullptr) ResetHandler(ResetType);
  ResetPlatform();
}

}  // namespace dxe

}  // namespace vm
