#include "vm/dxe/image_services.h"

#include "uefi/loaded_image.h"
#include "uefi/pe.h"
#include "vm/dxe/crc32.h"
#include "vm/dxe/device_paths.h"
#include "vm/dxe/dxe_core.h"
#include "vm/dxe/events.h"
#include "vm/dxe/memory.h"
#include "vm/dxe/pool.h"
#include "vm/dxe/protocols.h"

namespace vm {

namespace {

DXE_IMAGE_LOAD_HOOK LoadHook;
DXE_EXIT_BOOT_SERVICES_HANDLER ExitHandler;

}  // namespace

void DxeSetImageLoadHook(DXE_IMAGE_LOAD_HOOK Hook) { LoadHook = Hook; }
void DxeSetExitBootServicesHandler(DXE_EXIT_BOOT_SERVICES_HANDLER Handler) { ExitHandler = Handler; }

namespace dxe {

namespace {

// One loaded image. The loaded-image protocol lives in the record, so its address stays valid as
// long as the handle does.
struct IMAGE_RECORD {
  IMAGE_RECORD* Next;
  EFI_LOADED_IMAGE_PROTOCOL Loaded;
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL* LoadedPath;  // the loaded-image device path; nullptr without one
  LOADED_PE_IMAGE Pe;                    // Pe.Pages 0 for the firmware's own image
  bool Started;
  void* Resume[5];  // where Exit returns to StartImage (__builtin_setjmp)
  EFI_STATUS ExitStatus;
  UINTN ExitDataSize;
  CHAR16* ExitData;
};

struct IMAGE_STATE {
  EFI_SYSTEM_TABLE* System;
  IMAGE_RECORD* Images;
  IMAGE_RECORD* Running;  // the image whose entry point runs now (StartImage nests)
  IMAGE_RECORD* Core;
  bool ExitNotified;      // the exit-boot-services group has been signalled
  bool Exited;
};
IMAGE_STATE State;

IMAGE_RECORD* AsImage(EFI_HANDLE Handle) {
  for (IMAGE_RECORD* i = State.Images; i != nullptr; i = i->Next) {
    if (Handle != nullptr && i->Handle == Handle) return i;
  }
  return nullptr;
}

// Takes the image's protocols off its handle and frees its pages and records.
void Forget(IMAGE_RECORD* Image) {
  UninstallProtocolInterface(Image->Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image->Loaded);
  if (Image->LoadedPath != nullptr) {
    UninstallProtocolInterface(Image->Handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, Image->LoadedPath);
    FreePool(Image->LoadedPath);
  }
  if (Image->Loaded.FilePath != nullptr) FreePool(Image->Loaded.FilePath);
  if (Image->Pe.Pages != 0) FreePages(Image->Pe.Base, Image->Pe.Pages);
  IMAGE_RECORD** link = &State.Images;
  while (*link != Image) link = &(*link)->Next;
  *link = Image->Next;
  FreePool(Image);
}

EFI_STATUS Install(IMAGE_RECORD* Image) {
  EFI_STATUS status = InstallProtocolInterface(&Image->Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                               &Image->Loaded);
  if (status == EFI_SUCCESS && Image->LoadedPath != nullptr) {
    status = InstallProtocolInterface(&Image->Handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
                                      EFI_NATIVE_INTERFACE, Image->LoadedPath);
    if (status != EFI_SUCCESS) UninstallProtocolInterface(Image->Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image->Loaded);
  }
  if (status != EFI_SUCCESS) Image->Handle = nullptr;
  return status;
}

// Calls the entry point; Exit comes back here through Resume. A function of its own, so that
// the jump buffer's frame is this one and nothing of StartImage's is live across it.
[[gnu::noinline]] EFI_STATUS RunEntry(IMAGE_RECORD* Image) {
  if (__builtin_setjmp(Image->Resume) == 0) {
    Image->ExitStatus = Image->Pe.Entry(Image->Handle, State.System);
  }
  return Image->ExitStatus;
}

[[noreturn, gnu::noinline]] void ResumeStart(IMAGE_RECORD* Image) { __builtin_longjmp(Image->Resume, 1); }

}  // namespace

EFI_STATUS ImagesInit(EFI_SYSTEM_TABLE* SystemTable) {
  State = IMAGE_STATE{SystemTable, nullptr, nullptr, nullptr, false, false};
  auto* core = static_cast<IMAGE_RECORD*>(AllocateZeroPool(EfiBootServicesData, sizeof(IMAGE_RECORD)));
  if (core == nullptr) return EFI_OUT_OF_RESOURCES;
  core->Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  core->Loaded.SystemTable = SystemTable;
  core->Loaded.ImageCodeType = EfiBootServicesCode;
  core->Loaded.ImageDataType = EfiBootServicesData;
  core->Started = true;
  const EFI_STATUS status = Install(core);
  if (status != EFI_SUCCESS) {
    FreePool(core);
    return status;
  }
  State.Images = core;
  State.Core = core;
  return EFI_SUCCESS;
}

// Only from a buffer: this firmware has no file system to read DevicePath from. The file is
// mapped, handed to the platform's load hook (which measures it), then gets its handle.
EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                            VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle) {
  if (ImageHandle == nullptr || AsImage(ParentImageHandle) == nullptr) return EFI_INVALID_PARAMETER;
  if (SourceBuffer == nullptr || SourceSize == 0) return EFI_NOT_FOUND;
  if (DevicePath != nullptr && DevicePathSize(DevicePath) == 0) return EFI_INVALID_PARAMETER;

  auto* image = static_cast<IMAGE_RECORD*>(AllocateZeroPool(EfiBootServicesData, sizeof(IMAGE_RECORD)));
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  const char* error = nullptr;
  const auto* file = static_cast<const UINT8*>(SourceBuffer);
  EFI_STATUS status = LoadPeImage(State.System, file, SourceSize, &image->Pe, &error);
  if (status != EFI_SUCCESS) {
    FreePool(image);
    return status;
  }
  image->Next = State.Images;
  State.Images = image;
  if (LoadHook != nullptr) LoadHook(file, SourceSize, image->Pe, DevicePath);

  EFI_LOADED_IMAGE_PROTOCOL& loaded = image->Loaded;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = ParentImageHandle;
  loaded.SystemTable = State.System;
  loaded.ImageBase = reinterpret_cast<VOID*>(image->Pe.Base);
  loaded.ImageSize = image->Pe.Size;
  loaded.ImageCodeType = image->Pe.CodeType;
  loaded.ImageDataType = image->Pe.DataType;
  if (DevicePath != nullptr) {
    // The device is the handle whose path begins the image's; the file path is the rest.
    EFI_DEVICE_PATH_PROTOCOL* rest = DevicePath;
    EFI_HANDLE device = nullptr;
    if (LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &device) != EFI_SUCCESS) rest = DevicePath;
    loaded.DeviceHandle = device;
    loaded.FilePath = DuplicateDevicePath(rest);
    image->LoadedPath = DuplicateDevicePath(DevicePath);
    if (loaded.FilePath == nullptr || image->LoadedPath == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  if (status == EFI_SUCCESS) status = Install(image);
  if (status != EFI_SUCCESS) {
    Forget(image);
    return status;
  }
  *ImageHandle = image->Handle;
  return EFI_SUCCESS;
}

// An application is unloaded when it returns; so is a driver that returns an error.
EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData) {
  IMAGE_RECORD* image = AsImage(ImageHandle);
  if (image == nullptr || image->Started || State.Exited) return EFI_INVALID_PARAMETER;
  image->Started = true;
  image->ExitDataSize = 0;
  image->ExitData = nullptr;
  IMAGE_RECORD* caller = State.Running;
  State.Running = image;
  const EFI_STATUS status = RunEntry(image);
  State.Running = caller;
  if (ExitDataSize != nullptr) *ExitDataSize = image->ExitDataSize;
  if (ExitData != nullptr) {
    *ExitData = image->ExitData;
  } else if (image->ExitData != nullptr) {
    FreePool(image->ExitData);
  }
  if (image->Pe.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION || EFI_ERROR(status)) Forget(image);
  return status;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData) {
  IMAGE_RECORD* image = AsImage(ImageHandle);
  if (image == nullptr || image == State.Core) return EFI_INVALID_PARAMETER;
  if (!image->Started) {
    Forget(image);
    return EFI_SUCCESS;
  }
  if (image != State.Running) return EFI_INVALID_PARAMETER;
  image->ExitStatus = ExitStatus;
  image->ExitDataSize = ExitData != nullptr ? ExitDataSize : 0;
  image->ExitData = ExitData;
  ResumeStart(image);
}

// A started image goes only through its own unload function.
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  IMAGE_RECORD* image = AsImage(ImageHandle);
  if (image == nullptr || image == State.Core) return EFI_INVALID_PARAMETER;
  if (image->Started) {
    if (image->Loaded.Unload == nullptr) return EFI_UNSUPPORTED;
    const EFI_STATUS status = image->Loaded.Unload(ImageHandle);
    if (status != EFI_SUCCESS) return status;
  }
  Forget(image);
  return EFI_SUCCESS;
}

// The exit-boot-services group is signalled at the first call only; its notifications may change
// the map, and the loader then calls again with a fresh key. On success the boot services and the
// console leave the system table, whose CRC is made anew.
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  if (State.Exited || AsImage(ImageHandle) == nullptr) return EFI_INVALID_PARAMETER;
  if (!State.ExitNotified) {
    State.ExitNotified = true;
    RunGroupNow(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  }
  if (MapKey != MemoryMapKey()) return EFI_INVALID_PARAMETER;
  if (ExitHandler != nullptr) ExitHandler();
  State.Exited = true;
  EFI_SYSTEM_TABLE* st = State.System;
  st->ConsoleInHandle = nullptr;
  st->ConIn = nullptr;
  st->ConsoleOutHandle = nullptr;
  st->ConOut = nullptr;
  st->StandardErrorHandle = nullptr;
  st->StdErr = nullptr;
  st->BootServices = nullptr;
  st->Hdr.CRC32 = 0;
  st->Hdr.CRC32 = Crc32(st, st->Hdr.HeaderSize);
  return EFI_SUCCESS;
}

bool BootServicesExited() { return State.Exited; }

}  // namespace dxe

EFI_HANDLE DxeCoreImageHandle() { return dxe::State.Core != nullptr ? dxe::State.Core->Handle : nullptr; }

}  // namespace vm
