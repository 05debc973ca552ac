// The firmware's flow, from VmMain (entered from boot/reset.S in 64-bit mode) to the end of the
// run: the pre-DXE phase on the TPM, the DXE core with the platform's records, the drivers of the
// ROM's firmware volume dispatched, the boot manager, and the report to the host.
#include "hwio/hwio.h"
#include "tcg2-driver/lib/mem.h"
#include "uefi/firmware_volume.h"
#include "uefi/tcg.h"
#include "vm/acpi/acpi_tables.h"
#include "vm/bds/boot_manager.h"
#include "vm/bds/config.h"
#include "vm/bds/report.h"
#include "vm/bds/tpm_records.h"
#include "vm/bds/vm_protocol.h"
#include "tcg2-driver/policy/memory_overwrite.h"
#include "vm/dxe/console.h"
#include "vm/dxe/dispatcher.h"
#include "vm/dxe/dxe_core.h"
#include "vm/pei/pre_dxe.h"
#include "vm/platform/chipset.h"
#include "vm/platform/debug_port.h"
#include "vm/platform/exceptions.h"
#include "vm/platform/fw_cfg.h"
#include "vm/platform/memory_layout.h"
#include "vm/platform/serial.h"

namespace vm {

namespace {

constexpr UINT64 BOOT_RECORD_MAGIC = 0x544F4F424D56ULL;  // "VMBOOT"
constexpr UINTN HOB_LIST_PAGES = 24;                      // room for the 64 KiB pre-DXE log and the HOBs
constexpr UINT16 PM_TIMER_PORT = 0x408;

// The start of the persistent area counts the boots since QEMU started, marks the final reset
// of the run and whether an OS loader was started before the reset; the variable store takes
// the rest.
struct BOOT_RECORD {
  UINT64 Magic;
  UINT64 Boots;
  UINT64 FinalResetDone;
  UINT64 LoaderStarted;
};
constexpr UINT64 VARIABLE_STORE_BASE = PERSISTENT_BASE + 0x1000;

char gConfigText[4096];
VM_CONFIG gConfig;
BOOLEAN gFinalReset;

[[noreturn]] void Stop(const char* Why) {
  ReportText("error", Why);
  ExitVm(1);
}

BOOT_RECORD* BootRecord() {
  auto* record = reinterpret_cast<BOOT_RECORD*>(PERSISTENT_BASE);
  if (record->Magic != BOOT_RECORD_MAGIC) *record = {BOOT_RECORD_MAGIC, 0, 0, 0};
  return record;
}

// ResetSystem, after the reset-system notifications: the machine resets, and QEMU resets the TPM
// with it. After the final reset of the run, the next start-up only asks the TPM whether a
// TPM2_Shutdown came before it.
void OnReset(EFI_RESET_TYPE Type) {
  ReportDecimal("reset", Type);
  if (gFinalReset) BootRecord()->FinalResetDone = 1;
  ResetPlatform();
}

// Reads a whole fw_cfg file into new pages.
UINT8* ReadFile(EFI_SYSTEM_TABLE* SystemTable, const char* Name, UINT32* Size) {
  FW_CFG_FILE file;
  if (!FwCfgFindFile(Name, &file) || file.Size == 0) return nullptr;
  EFI_PHYSICAL_ADDRESS address = 0;
  if (SystemTable->BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, (file.Size + 0xFFF) / 0x1000,
                                               &address) != EFI_SUCCESS) {
    Stop("no memory for a file from the host");
  }
  FwCfgRead(file.Select, reinterpret_cast<VOID*>(address), file.Size);
  *Size = file.Size;
  return reinterpret_cast<UINT8*>(address);
}

// The variable services are the DXE core's own; their architectural protocols tell drivers that
// wait for them that variables can be read and written.
void InstallVariableArchProtocols(EFI_BOOT_SERVICES* BootServices) {
  EFI_HANDLE handle = nullptr;
  if (BootServices->InstallMultipleProtocolInterfaces(&handle, &EFI_VARIABLE_ARCH_PROTOCOL_GUID, nullptr,
                                                      &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, nullptr, nullptr) != EFI_SUCCESS) {
    Stop("the variable architectural protocols did not install");
  }
}

// Starts the drivers of the ROM's volume as their dependencies allow, and reports each:
// "dispatch FILE 0xSTATUS NAME" for a driver started, "undispatched FILE WAITS-FOR NAME" for one
// whose dependencies never held.
void DispatchDrivers(EFI_SYSTEM_TABLE* SystemTable) {
  static DISPATCH_RESULT result;
  const char* error = nullptr;
  if (DispatchVolume(SystemTable, reinterpret_cast<const UINT8*>(VOLUME_BASE), VOLUME_SIZE, StartPe32Driver, &result,
                     &error) != EFI_SUCCESS) {
    Stop(error);
  }
  for (UINTN i = 0; i < result.Count; ++i) {
    const DISPATCHED_DRIVER& driver = result.Drivers[i];
    DebugWrite(driver.Started ? "dispatch " : "undispatched ");
    DebugWriteGuid(driver.File);
    DebugWriteChar(' ');
    if (driver.Started) {
      DebugWriteHex(driver.Status);
    } else if (driver.HasMissing) {
      DebugWriteGuid(driver.Missing);
    } else {
      DebugWriteChar('-');
    }
    DebugWriteChar(' ');
    DebugWrite(driver.Name);
    DebugWriteChar('\n');
    if (driver.Error != nullptr) Stop(driver.Error);
  }
}

// Waits until the 24-bit PM timer reads Start or a little past it, so that the driver's first
// waits span the counter's wrap when Start lies just below it.
void WaitForPmTimer(UINT32 Start) {
  while (((IoRead32(PM_TIMER_PORT) - Start) & 0xFFFFFF) >= 0x100) CpuPause();
}

// The DSDT integers the driver patches at start-up, and whether the table is still valid.
void ReportAcpiObjects() {
  const char* const names[] = {"TCMF", "TTDP", "TTPF", "PPIV"};
  for (const char* name : names) {
    UINT64 value = 0;
    if (!ReadDsdtInteger(name, &value)) continue;
    DebugWrite("acpi ");
    DebugWrite(name);
    DebugWriteChar(' ');
    DebugWriteHex(value);
    DebugWriteChar('\n');
  }
  ReportText("dsdt-checksum", DsdtChecksumValid() ? "valid" : "invalid");
}

// The memory-overwrite request as the operating system left it, created empty (0) where it
// does not exist, as the platform does so that the OS can ask: "mor 0xVALUE" or "mor none".
void ReportMemoryOverwriteRequest(EFI_RUNTIME_SERVICES* Runtime) {
  UINT8 value = 0;
  UINTN size = sizeof(value);
  const EFI_STATUS status =
      Runtime->GetVariable(MEMORY_OVERWRITE_REQUEST_VARIABLE, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, &value);
  if (status == EFI_SUCCESS && size == 1) {
    ReportHex("mor", value);
    return;
  }
  ReportText("mor", "none");
  constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const UINT8 zero = 0;
  if (status == EFI_NOT_FOUND &&
      DxeSeedVariable(MEMORY_OVERWRITE_REQUEST_VARIABLE, &MEMORY_ONLY_RESET_CONTROL_GUID, kAttributes, &zero, 1) != EFI_SUCCESS) {
    Stop("MemoryOverwriteRequestControl could not be created");
  }
}

// Pages of free memory that begin with the marker the OS side writes before a reset.
UINT64 CountMarkerPages(EFI_BOOT_SERVICES* BootServices) {
  static EFI_MEMORY_DESCRIPTOR map[256];
  UINTN size = sizeof(map), key = 0, descriptorSize = 0;
  UINT32 version = 0;
  if (BootServices->GetMemoryMap(&size, map, &key, &descriptorSize, &version) != EFI_SUCCESS) Stop("the memory map does not fit");
  UINT64 pages = 0;
  for (UINTN i = 0; i < size / descriptorSize; ++i) {
    const EFI_MEMORY_DESCRIPTOR& d = map[i];
    if (d.Type != EfiConventionalMemory) continue;
    for (UINT64 p = 0; p < d.NumberOfPages; ++p) {
      const auto* page = reinterpret_cast<const char*>(d.PhysicalStart + p * EFI_PAGE_SIZE);
      if (CompareMem(page, VM_MEMORY_MARKER, sizeof(VM_MEMORY_MARKER) - 1) == 0) ++pages;
    }
  }
  return pages;
}

}  // namespace

extern "C" [[noreturn]] void VmMain() {
  InstallExceptionHandlers();
  SerialInit();
  EnablePmTimer();
  BOOT_RECORD* record = BootRecord();
  const BOOLEAN afterFinalReset = record->FinalResetDone != 0;
  if (!afterFinalReset) {
    ReportDecimal("vm-report", 1);
    ReportDecimal("boot", ++record->Boots);
  }
  if (!FwCfgPresent()) Stop("QEMU's fw_cfg device does not answer");

  FW_CFG_FILE configFile;
  if (!FwCfgFindFile(VM_CONFIG_FILE, &configFile)) Stop("the host passed no opt/vm/config");
  if (configFile.Size > sizeof(gConfigText)) Stop("opt/vm/config is larger than 4096 bytes");
  FwCfgRead(configFile.Select, gConfigText, configFile.Size);
  if (const char* error = ParseVmConfig(gConfigText, configFile.Size, &gConfig)) Stop(error);

  UINT64 ramTop = FwCfgRamSize();
  if (ramTop > 0x80000000) ramTop = 0x80000000;  // q35 maps RAM above 2 GiB elsewhere
  EFI_SYSTEM_TABLE* st = DxeCoreStart(FREE_MEMORY_BASE, ramTop, reinterpret_cast<VOID*>(VARIABLE_STORE_BASE),
                                      PERSISTENT_END - VARIABLE_STORE_BASE);
  DxeSetResetHandler(OnReset);
  EFI_BOOT_SERVICES* bs = st->BootServices;
  if (DxeInstallConsole(st, SerialWrite) != EFI_SUCCESS) Stop("the console did not install");

  // The pre-DXE phase: TPM2_Startup, its measurements, the HOB list.
  EFI_PHYSICAL_ADDRESS hobs = 0;
  if (bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, HOB_LIST_PAGES, &hobs) != EFI_SUCCESS) {
    Stop("no memory for the HOB list");
  }
  PRE_DXE_RESULT preDxe{};
  const PRE_DXE_CONFIG preDxeConfig{gConfig.Crb, gConfig.Sha1Log};
  if (RunPreDxe(preDxeConfig, reinterpret_cast<VOID*>(hobs), HOB_LIST_PAGES * 0x1000, &preDxe) != EFI_SUCCESS) {
    Stop(preDxe.Error != nullptr ? preDxe.Error : "the pre-DXE phase failed");
  }
  const char* shutdown = preDxe.PreviousShutdownOrderly ? "orderly" : "none";
  if (afterFinalReset) {
    ReportText("previous-shutdown", shutdown);
    ReportLine("end");
    ExitVm(0);
  }
  ReportHex("banks", preDxe.ActiveBanks);
  ReportText("previous-shutdown", shutdown);

  // The platform's records and tables, then the "db" the image verifier admits applications by.
  if (InstallTpmRecords(st, gConfig, reinterpret_cast<VOID*>(hobs)) != EFI_SUCCESS) Stop("the TPM records did not install");
  if (InstallAcpiTables(st, gConfig.Crb) != EFI_SUCCESS) Stop("the ACPI tables did not install");
  UINT32 dbSize = 0;
  if (const UINT8* db = ReadFile(st, VM_DB_FILE, &dbSize)) {
    constexpr UINT32 kDbAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    if (DxeSeedVariable(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, kDbAttributes, db, dbSize) != EFI_SUCCESS) {
      Stop("the db variable could not be written");
    }
  }

  // The drivers, from the ROM's firmware volume, as the DXE dispatcher starts them.
  InstallVariableArchProtocols(bs);
  if (gConfig.BootLoader) {
    ReportMemoryOverwriteRequest(st->RuntimeServices);
    ReportDecimal("marker-before", CountMarkerPages(bs));
  }
  if (gConfig.WaitForPmTimer) WaitForPmTimer(gConfig.PmTimerStart);
  ReportHex("pm-timer", IoRead32(PM_TIMER_PORT));
  DispatchDrivers(st);
  if (gConfig.BootLoader) {
    ReportDecimal("marker-after", CountMarkerPages(bs));
    // The boot after the OS loader's own reset shows what the driver did with the OS's request.
    if (record->LoaderStarted != 0) {
      ReportLine("end");
      ExitVm(0);
    }
    record->LoaderStarted = 1;
  }
  VOID* tcg2 = nullptr;
  if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2) != EFI_SUCCESS) Stop("no driver installed EFI_TCG2_PROTOCOL");
  ReportAcpiObjects();

  if (const char* error = RunBootManager(st, gConfig, preDxe.ActiveBanks)) Stop(error);

  // The platform reset that ends the boot: the driver's reset notification runs, the machine
  // resets and the next start-up reports what the TPM saw.
  gFinalReset = TRUE;
  st->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  Stop("ResetSystem returned");
}

}  // namespace vm
