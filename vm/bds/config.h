// The run's settings, read from the host's config file (format in vm_protocol.h).
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

inline constexpr UINTN VM_MAX_IMAGES = 16;
inline constexpr UINTN VM_NAME_SIZE = 56;  // fw_cfg names are at most 55 characters
inline constexpr UINTN VM_CMDLINE_SIZE = 1024;

struct VM_IMAGE {
  UINT16 Type;  // EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, _BOOT_SERVICE_DRIVER or _RUNTIME_DRIVER
  char File[VM_NAME_SIZE];
  UINT32 DbOffset;
  UINT32 DbSize;
  char Name[VM_NAME_SIZE];
};

struct VM_CONFIG {
  BOOLEAN Crb;
  BOOLEAN Sha1Log;
  UINT32 RequestedBanks;
  BOOLEAN WaitForPmTimer;
  BOOLEAN WithholdDeviceInfo;  // the platform leaves the TPM device-information protocol out
  UINT32 PmTimerStart;
  UINTN ImageCount;
  VM_IMAGE Images[VM_MAX_IMAGES];
  // The OS loader the boot manager starts, with its initrd (empty: none) and command line.
  BOOLEAN BootLoader;
  char LoaderFile[VM_NAME_SIZE];
  char InitrdFile[VM_NAME_SIZE];
  char Cmdline[VM_CMDLINE_SIZE];
  char RamDiskFile[VM_NAME_SIZE];  // a disk image served as a block device to the loader; empty: none
  BOOLEAN EarlyGetEventLog;  // the boot manager takes the log before it starts the loader
};

// Parses Length bytes of config text; NULL on success, else what is wrong.
const char* ParseVmConfig(const char* Text, UINTN Length, VM_CONFIG* Config);

}  // namespace vm
