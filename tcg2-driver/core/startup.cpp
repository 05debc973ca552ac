/*
 * Starts the driver. The entry point stores the image handle and service tables in DriverState,
 * then Tcg2DriverStartup reads the platform's device-information record, runs any memory-overwrite
 * request, and stops early when the TPM is disabled, unsupported or not found. With a TPM found,
 * it allocates three log areas, installs the final-events table and the four protocols, applies
 * the PCR bank policy, installs the driver-binding and component-name protocols, patches ACPI
 * objects and arms the ready-to-boot and reset notifications. The record is edited in a local
 * copy, and only the full success path writes it back with TpmFound TRUE.
 */
#include "tcg2-driver/core/startup.h"

#include "tcg2-driver/core/driver_binding.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/measure/event_log.h"
#include "tcg2-driver/policy/acpi_patch.h"
#include "tcg2-driver/policy/memory_overwrite.h"
#include "tcg2-driver/policy/own_variables.h"
#include "tcg2-driver/policy/pcr_banks.h"
#include "tcg2-driver/tpm/submit.h"
#include "tcg2-driver/tpm/tpm_registers.h"

// DriverState must be filled before start-up, because the helpers below reach boot and runtime
// services through DriverState rather than through parameters.
extern "C" EFI_STATUS EFIAPI Tcg2DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  DriverState.ImageHandle = ImageHandle;
  DriverState.SystemTable = SystemTable;
  DriverState.BootServices = SystemTable->BootServices;
  DriverState.RuntimeServices = SystemTable->RuntimeServices;
  return Tcg2DriverStartup(ImageHandle, SystemTable);
}

namespace {

// CreateEventEx with EVT_NOTIFY_SIGNAL needs a notify function, so this empty one stands in when
// the caller passes none.
VOID EFIAPI IgnoreEvent(EFI_EVENT, VOID*) {}

// Asks for EVENT_LOG_AREA_SIZE rounded up to whole pages of ACPI NVS memory; Area is set only when
// the allocation succeeds.
EFI_STATUS AllocateLogPages(VOID** Area) {
  EFI_PHYSICAL_ADDRESS address = 0;
  const EFI_STATUS status = DriverState.BootServices->AllocatePages(
      AllocateAnyPages, EfiACPIMemoryNVS, EFI_SIZE_TO_PAGES(EVENT_LOG_AREA_SIZE), &address);
  if (!EFI_ERROR(status)) *Area = reinterpret_cast<VOID*>(address);
  return status;
}

}  // namespace

EFI_STATUS InstallTcg2Services(EFI_HANDLE ImageHandle) {
  EFI_BOOT_SERVICES* bs = DriverState.BootServices;
  VOID* area = nullptr;
  EFI_STATUS status = AllocateLogPages(&area);
  if (EFI_ERROR(status)) return status;
  DriverState.LogArea = static_cast<UINT8*>(area);
  status = AllocateLogPages(&area);
  if (EFI_ERROR(status)) return status;
  DriverState.Log12Area = static_cast<UINT8*>(area);
  status = AllocateLogPages(&area);
  if (EFI_ERROR(status)) return status;
  DriverState.FinalEventsTable = static_cast<EFI_TCG2_FINAL_EVENTS_TABLE*>(area);

  // The table is zeroed and stamped before InstallConfigurationTable publishes it, so no reader
  // can find it half-filled.
  ZeroMem(DriverState.FinalEventsTable, EVENT_LOG_AREA_SIZE);
  DriverState.FinalEventsTable->Version = EFI_TCG2_FINAL_EVENTS_TABLE_VERSION;
  DriverState.FinalEventsTable->NumberOfEvents = 0;
  bs->InstallConfigurationTable(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, DriverState.FinalEventsTable);

  // Both log areas are filled before the pre-DXE log is imported into them; the other order would
  // overwrite the imported events.
  SetMem(DriverState.LogArea, EVENT_LOG_AREA_SIZE, 0xFF);
  SetMem(DriverState.Log12Area, EVENT_LOG_AREA_SIZE, 0xFF);

  status = ImportPeiEventLog();
  if (EFI_ERROR(status)) return status;

  // InstallMultipleProtocolInterfaces takes the handle by pointer and may write to it, so a local
  // copy is passed.
  EFI_HANDLE handle = ImageHandle;
  return bs->InstallMultipleProtocolInterfaces(
      &handle, &EFI_TCG2_PROTOCOL_GUID, &Tcg2ProtocolInstance, &TCG2_LOG_EXTEND_PROTOCOL_GUID,
      &LogExtendProtocolInstance, &TCG2_HASH_PROTOCOL_GUID, &HashProtocolInstance, &TCG2_IMAGE_MEASURE_PROTOCOL_GUID,
      &ImageMeasureProtocolInstance, nullptr);
}

EFI_STATUS Tcg2DriverStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  EFI_BOOT_SERVICES* bs = DriverState.BootServices;

  VOID* interface = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&TPM_DEVICE_INFO_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto* deviceInfoProtocol = static_cast<TPM_DEVICE_INFO_PROTOCOL*>(interface);

  TPM_DEVICE_INFO info;
  // The platform sees changes to this copy only through UpdateDeviceInfo.
  CopyMem(&info, &deviceInfoProtocol->Info, sizeof(info));

  // The operating system's request stands whether or not a TPM is here: a TPM removed or turned
  // off in setup must not skip the clearing it asked for.
  ProcessMemoryOverwriteRequest();

  // A disabled TPM is reported as absent before TpmSupport is even looked at.
  if (info.TpmEnabled == 0) {
    info.TpmPresent = 0;
    deviceInfoProtocol->UpdateDeviceInfo(&info, FALSE);
    return EFI_SUCCESS;
  }
  // An unsupported TPM returns success without calling UpdateDeviceInfo, so the platform's record
  // stays as it was.
  if (info.TpmSupport == 0) return EFI_SUCCESS;

  if (!DetectTpmFromHob()) {
    info.TpmPresent = 0;
    deviceInfoProtocol->UpdateDeviceInfo(&info, FALSE);
    ReportDriverStatus(STATUS_TYPE_ERROR_MINOR, STATUS_TPM_NOT_PRESENT);
    // Both failures still end in EFI_UNSUPPORTED; the undecoded window only adds a second report.
    if (!TpmWindowDecoded()) {
      ReportDriverStatus(STATUS_TYPE_ERROR_MINOR, STATUS_TPM_START_FAILED);
    }
    return EFI_UNSUPPORTED;
  }

  info.TpmPresent = 1;
  // Byte 1 of the HOB data: 1 means FIFO, and any other value means CRB.
  info.InterfaceType = DriverState.TpmHobData[offsetof(TPM_INFO_HOB, InterfaceType)];

  DeleteForeignOwnVariables();
  PublishPcrBanks();

  // On failure UpdateDeviceInfo is never called, so the TpmPresent value of 1 set above never
  // reaches the platform.
  if (EFI_ERROR(InstallTcg2Services(ImageHandle))) {
    ReportDriverStatus(STATUS_TYPE_ERROR_MINOR, STATUS_TPM_START_FAILED);
    return EFI_ABORTED;
  }

  ApplyPcrBankPolicy(&info, deviceInfoProtocol);

  DriverBindingInstance.ImageHandle = ImageHandle;
  DriverBindingInstance.DriverBindingHandle = ImageHandle;
  // The result is ignored, so a failure here does not stop start-up.
  bs->InstallMultipleProtocolInterfaces(&DriverBindingInstance.DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                        &DriverBindingInstance, &EFI_COMPONENT_NAME_PROTOCOL_GUID,
                                        &ComponentNameInstance, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
                                        &ComponentName2Instance, nullptr);

  PatchAcpiObjects(DriverState.AcpiTableEvent, nullptr);

  // These bytes change only in the local copy; an early return at the ready-to-boot step skips the
  // final UpdateDeviceInfo and drops them.
  info.Byte11 = 1;
  info.Byte12 = 0;
  info.Byte7 = 0;

  EFI_EVENT readyToBoot = nullptr;
  // On a system table older than 2.0 this returns EFI_UNSUPPORTED and ends start-up after the
  // protocols are already installed.
  status = CreateReadyToBootEvent(TPL_CALLBACK, NotifyReadyToBoot, nullptr, &readyToBoot);
  if (EFI_ERROR(status)) return status;

  // The result is ignored; if the event is missing, no TPM shutdown happens at reset.
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyResetSystem, nullptr, &EFI_EVENT_GROUP_RESET_SYSTEM,
                    &DriverState.ResetSystemEvent);

  return deviceInfoProtocol->UpdateDeviceInfo(&info, TRUE);
}

EFI_STATUS CreateReadyToBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                  EFI_EVENT* ReadyToBootEvent) {
  // Event groups and CreateEventEx exist only from UEFI 2.0 on.
  if (DriverState.SystemTable->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) return EFI_UNSUPPORTED;
  return DriverState.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl,
                                                 NotifyFunction != nullptr ? NotifyFunction : IgnoreEvent,
                                                 NotifyContext, &EFI_EVENT_GROUP_READY_TO_BOOT, ReadyToBootEvent);
}

VOID EFIAPI NotifyReadyToBoot(EFI_EVENT, VOID*) { DriverState.ReadyToBootSignalled = TRUE; }

// A platform shutdown hook, when located and non-null, takes the place of the driver's own
// SendTpmShutdown, and the two are never both called.
VOID EFIAPI NotifyResetSystem(EFI_EVENT, VOID*) {
  VOID* hook = nullptr;
  if (!EFI_ERROR(DriverState.BootServices->LocateProtocol(&TPM_SHUTDOWN_HOOK_PROTOCOL_GUID, nullptr, &hook)) &&
      hook != nullptr) {
    static_cast<TPM_SHUTDOWN_HOOK_PROTOCOL*>(hook)->ShutdownTpm();
    return;
  }
  SendTpmShutdown();
}

VOID EFIAPI NotifyResetArchInstalled(EFI_EVENT, VOID*) {
  // Ignores its event and context and asks for an immediate cold reset.
  DriverState.RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
