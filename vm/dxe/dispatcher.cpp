/*
 * Runs the drivers of a firmware volume. DispatchVolume first walks the volume and records every
 * driver file with its name and EFI_NOT_STARTED. It then repeats passes that evaluate each pending
 * driver's dependency expression against the protocols boot services can currently locate, and
 * starts those that hold through the Start callback. A pass that starts nothing ends the loop,
 * since only a newly started driver can install what others wait for. StartPe32Driver is the
 * callback that loads the PE32 section with LoadImage under the core's image handle and runs it
 * with StartImage.
 */
#include "vm/dxe/dispatcher.h"

#include "tcg2-driver/lib/mem.h"
#include "vm/dxe/dxe_core.h"

namespace vm {

namespace {

// Given to EvaluateDepex: a protocol counts as installed when LocateProtocol finds any instance of
// it.
BOOLEAN Installed(const EFI_GUID* Protocol, VOID* Context) {
  auto* bs = static_cast<EFI_BOOT_SERVICES*>(Context);
  VOID* interface = nullptr;
  return bs->LocateProtocol(Protocol, nullptr, &interface) == EFI_SUCCESS ? TRUE : FALSE;
}

// The USER_INTERFACE section's UCS-2 name, as ASCII.
void CopyName(const FV_FILE& File, char* Name) {
  const UINT8* data = nullptr;
  UINT64 size = 0;
  const char* error = nullptr;
  UINTN at = 0;
  if (FfsFindSection(File, EFI_SECTION_USER_INTERFACE, &data, &size, &error) == EFI_SUCCESS) {
    // Two bytes per character while both fit, keeping one byte of Name for the terminator, so at
    // most 63 characters.
    for (UINT64 i = 0; i + 1 < size && at + 1 < DISPATCH_NAME_SIZE; i += 2) {
      const UINT16 c = ReadUnaligned16(data + i);
      if (c == 0) break;
      // Characters outside printable ASCII become '?'.
      Name[at++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
  }
  // Without a USER_INTERFACE section, the name stays empty.
  Name[at] = '\0';
}

}  // namespace

void StartPe32Driver(EFI_SYSTEM_TABLE* SystemTable, const FV_FILE& File, DISPATCHED_DRIVER* Driver) {
  const UINT8* image = nullptr;
  UINT64 size = 0;
  const char* error = nullptr;
  EFI_STATUS status = FfsFindSection(File, EFI_SECTION_PE32, &image, &size, &error);
  if (status != EFI_SUCCESS) {
    Driver->Status = status;
    Driver->Error = status == EFI_NOT_FOUND ? "the file holds no PE32 section" : error;
    return;
  }
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  EFI_HANDLE handle = nullptr;
  status = bs->LoadImage(FALSE, DxeCoreImageHandle(), nullptr, const_cast<UINT8*>(image), size, &handle);
  if (status != EFI_SUCCESS) {
    Driver->Status = status;
    Driver->Error = "the PE32 section holds no PE32+ x64 driver that loads";
    return;
  }
  // Started is set before the entry point runs, so Status holds the entry point's result even when
  // that is a failure.
  Driver->Started = TRUE;
  Driver->Status = bs->StartImage(handle, nullptr, nullptr);
}

EFI_STATUS DispatchVolume(EFI_SYSTEM_TABLE* SystemTable, const UINT8* Base, UINT64 Size, START_DRIVER Start,
                          DISPATCH_RESULT* Result, const char** Error) {
  FV_VOLUME volume;
  EFI_STATUS status = FvOpen(Base, Size, &volume, Error);
  if (status != EFI_SUCCESS) return status;

  // Every driver file, in volume order, with its place in the volume for the later passes.
  FV_FILE files[DISPATCH_MAX_DRIVERS];
  Result->Count = 0;
  UINT64 cursor = 0;
  FV_FILE file;
  while ((status = FvNextFile(volume, &cursor, &file, Error)) == EFI_SUCCESS) {
    if (file.Type != EFI_FV_FILETYPE_DRIVER) continue;
    // A 17th driver fails the whole volume before any driver starts.
    if (Result->Count == DISPATCH_MAX_DRIVERS) {
      *Error = "the volume holds more drivers than the dispatcher takes";
      return EFI_VOLUME_CORRUPTED;
    }
    DISPATCHED_DRIVER& driver = Result->Drivers[Result->Count];
    ZeroMem(&driver, sizeof(driver));
    driver.File = file.Name;
    driver.Status = EFI_NOT_STARTED;
    CopyName(file, driver.Name);
    files[Result->Count++] = file;
  }
  // A full walk ends with EFI_NOT_FOUND; any other status is a walk error, returned with the Error
  // that FvNextFile set.
  if (status != EFI_NOT_FOUND) return status;

  // Passes over the drivers not yet started until one pass starts none.
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  for (BOOLEAN progress = TRUE; progress;) {
    progress = FALSE;
    for (UINTN i = 0; i < Result->Count; ++i) {
      DISPATCHED_DRIVER& driver = Result->Drivers[i];
      // Drivers already started, and drivers whose file or expression is malformed, are skipped on
      // every later pass.
      if (driver.Started || driver.Error != nullptr) continue;
      const UINT8* depex = nullptr;
      UINT64 depexSize = 0;
      BOOLEAN satisfied = TRUE;
      const char* error = nullptr;
      // Cleared on each evaluation, so Missing describes the latest pass only.
      driver.HasMissing = FALSE;
      status = FfsFindSection(files[i], EFI_SECTION_DXE_DEPEX, &depex, &depexSize, &error);
      if (status == EFI_SUCCESS) {
        status = EvaluateDepex(depex, depexSize, Installed, bs, &satisfied, &driver.Missing, &driver.HasMissing, &error);
      } else if (status == EFI_NOT_FOUND) {
        status = EFI_SUCCESS;  // a driver without an expression depends on nothing
      }
      if (status != EFI_SUCCESS) {
        driver.Status = status;
        driver.Error = error;
        continue;
      }
      if (!satisfied) continue;
      // A driver about to start waits for nothing, so any Missing from an earlier pass is dropped.
      driver.HasMissing = FALSE;
      Start(SystemTable, files[i], &driver);
      // Any start counts as progress and earns another pass, even one whose entry point fails.
      progress = TRUE;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace vm
