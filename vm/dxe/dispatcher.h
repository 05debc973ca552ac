// The DXE dispatcher: starts the drivers of a firmware volume in an order that satisfies their
// dependency expressions, re-evaluating the expressions after each driver has run, until no
// further driver can start (PI 1.8 volume 2 chapter 10).
#pragma once

#include "uefi/system_table.h"
#include "vm/dxe/firmware_volume.h"

namespace vm {

inline constexpr UINTN DISPATCH_MAX_DRIVERS = 16;
inline constexpr UINTN DISPATCH_NAME_SIZE = 64;

struct DISPATCHED_DRIVER {
  EFI_GUID File;
  char Name[DISPATCH_NAME_SIZE];  // the USER_INTERFACE section, in ASCII; empty without one
  BOOLEAN Started;
  EFI_STATUS Status;        // the entry point's result once started; why not otherwise
  EFI_GUID Missing;         // not started: the first protocol its expression waits for
  BOOLEAN HasMissing;
  const char* Error;        // not started because the file or its expression is malformed
};

struct DISPATCH_RESULT {
  UINTN Count;
  DISPATCHED_DRIVER Drivers[DISPATCH_MAX_DRIVERS];
};

// Starts the image of a driver file: sets Driver->Started and the entry point's status, or
// Driver->Error when the file holds no image that loads.
using START_DRIVER = void (*)(EFI_SYSTEM_TABLE* SystemTable, const FV_FILE& File, DISPATCHED_DRIVER* Driver);
// Loads the file's PE32 section with its relocations and calls its entry point.
void StartPe32Driver(EFI_SYSTEM_TABLE* SystemTable, const FV_FILE& File, DISPATCHED_DRIVER* Driver);

// EFI_VOLUME_CORRUPTED with *Error when the volume cannot be walked; otherwise EFI_SUCCESS, with
// every driver file in Result, started or not.
EFI_STATUS DispatchVolume(EFI_SYSTEM_TABLE* SystemTable, const UINT8* Base, UINT64 Size, START_DRIVER Start,
                          DISPATCH_RESULT* Result, const char** Error);

}  // namespace vm
