/*
 * Serves one initrd from memory through EFI_LOAD_FILE2_PROTOCOL. InstallLinuxInitrd records the
 * bytes in the file-scope State, fills in its device path and protocol, and installs both on a new
 * handle. LoadInitrd then answers every LoadFile call from that same State, so the install must
 * come first and the bytes must stay valid afterwards.
 */
#include "vm/bds/initrd.h"

#include "tcg2-driver/lib/mem.h"

namespace vm {

namespace {

// Path is laid out as the vendor node and then the end node, so its address serves as the whole
// device path.
struct INITRD_STATE {
  const VOID* Bytes;
  UINTN Size;
  VENDOR_MEDIA_DEVICE_PATH Path;
  EFI_LOAD_FILE2_PROTOCOL LoadFile2;
};
INITRD_STATE State;

// The size query of a NULL or short buffer, then the copy (UEFI 2.10 section 13.2). There is no
// boot-policy form of a load through LoadFile2.
EFI_STATUS EFIAPI LoadInitrd(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                             UINTN* BufferSize, VOID* Buffer) {
  // Only the protocol installed here is served.
  if (This != &State.LoadFile2 || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (BootPolicy) return EFI_UNSUPPORTED;
  // After LocateDevicePath the caller holds the remaining path, which for this handle is the end
  // node; any other node asks for a file below the initrd, and there is none.
  if (FilePath->Type != END_DEVICE_PATH_TYPE) return EFI_NOT_FOUND;
  // A NULL buffer, or one shorter than the initrd, only gets the size back and nothing is copied;
  // a larger buffer gets exactly Size bytes and its tail is left untouched.
  if (Buffer == nullptr || *BufferSize < State.Size) {
    *BufferSize = State.Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Buffer, State.Bytes, State.Size);
  *BufferSize = State.Size;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallLinuxInitrd(EFI_BOOT_SERVICES* BootServices, const VOID* Initrd, UINTN Size) {
  if (Initrd == nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  State.Bytes = Initrd;
  State.Size = Size;
  // The vendor node's length is 4 + 16 = 20 bytes, header plus GUID; the end node is a header
  // alone, 4 bytes.
  State.Path.Vendor = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}};
  State.Path.Guid = LINUX_EFI_INITRD_MEDIA_GUID;
  State.Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  State.LoadFile2.LoadFile = LoadInitrd;
  // A NULL handle makes InstallMultipleProtocolInterfaces create a new one.
  EFI_HANDLE handle = nullptr;
  return BootServices->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &State.Path,
                                                         &EFI_LOAD_FILE2_PROTOCOL_GUID, &State.LoadFile2, nullptr);
}

}  // namespace vm
