/*
 * Publishes the platform records that describe the TPM. InstallTpmRecords installs the HOB list
 * and the image-authority location as configuration tables, fills the device-information record
 * from the config, and installs it as a protocol unless the config withholds it. When the driver
 * calls UpdateDeviceInfo, the whole record it passes is kept for UpdatedDeviceInfo, and only
 * presence and banks are copied into the published record.
 */
#include "vm/bds/tpm_records.h"

#include "tcg2-driver/lib/mem.h"

namespace vm {

namespace {

// The published record; its support, enabled, type and interface fields keep the values set at
// install.
TPM_DEVICE_INFO_PROTOCOL gDeviceInfo;
TPM_DEVICE_INFO gUpdated;
IMAGE_AUTHORITY_LOCATION gAuthority;

EFI_STATUS EFIAPI UpdateDeviceInfo(TPM_DEVICE_INFO* DeviceInfo, BOOLEAN TpmFound) {
  if (DeviceInfo == nullptr) return EFI_INVALID_PARAMETER;
  gUpdated = *DeviceInfo;
  gDeviceInfo.Info.TpmPresent = TpmFound ? 1 : 0;
  gDeviceInfo.Info.PcrBanks = DeviceInfo->PcrBanks;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallTpmRecords(EFI_SYSTEM_TABLE* SystemTable, const VM_CONFIG& Config, VOID* HobList) {
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  EFI_STATUS status = bs->InstallConfigurationTable(&EFI_HOB_LIST_GUID, HobList);
  if (status != EFI_SUCCESS) return status;
  status = bs->InstallConfigurationTable(&IMAGE_AUTHORITY_LOCATION_GUID, &gAuthority);
  if (status != EFI_SUCCESS) return status;
  // Zeroed after both tables are in, so TpmPresent and every field not set below stay 0 until the
  // driver calls back.
  ZeroMem(&gDeviceInfo, sizeof(gDeviceInfo));
  gDeviceInfo.Info.TpmSupport = 1;
  gDeviceInfo.Info.TpmEnabled = 1;
  gDeviceInfo.Info.TpmType = Config.Sha1Log ? TPM_TYPE_SHA1_ONLY : TPM_TYPE_CRYPTO_AGILE;
  gDeviceInfo.Info.InterfaceType = Config.Crb ? 0 : TPM_INTERFACE_FIFO;
  gDeviceInfo.Info.PcrBanks = Config.RequestedBanks;
  gDeviceInfo.UpdateDeviceInfo = UpdateDeviceInfo;
  // When the protocol is withheld, the record and its callback are still filled, but nothing is
  // installed that points at them.
  if (Config.WithholdDeviceInfo) return EFI_SUCCESS;
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &TPM_DEVICE_INFO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gDeviceInfo);
}

const TPM_DEVICE_INFO& UpdatedDeviceInfo() { return gUpdated; }

IMAGE_AUTHORITY_LOCATION& ImageAuthorityLocation() { return gAuthority; }

}  // namespace vm
