#include "hwio/hwio.h"
#include "vm/platform/chipset.h"
#include "vm/platform/debug_port.h"
#include "vm/platform/fw_cfg.h"

extern "C" [[noreturn]] void VmMain() {
  vm::EnablePmTimer();
  vm::DebugWrite("vm-report 1\n");
  vm::DebugWrite("ram ");
  vm::DebugWriteHex(vm::FwCfgRamSize());
  vm::DebugWrite("\n");
  volatile UINT64* marker = reinterpret_cast<volatile UINT64*>(0x300000);
  vm::DebugWrite("marker ");
  vm::DebugWriteHex(*marker);
  vm::DebugWrite("\n");
  const UINT32 t0 = IoRead32(0x408);
  vm::DebugWrite("pmtimer ");
  vm::DebugWriteHex(t0);
  vm::DebugWrite("\n");
  if (*marker != 0x1234) {
    *marker = 0x1234;
    vm::ResetPlatform();
  }
  vm::ExitVm(0);
}
