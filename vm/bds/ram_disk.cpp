/*
 * Serves a disk image in memory as read-only EFI_BLOCK_IO_PROTOCOL on its own handle.
 * InstallRamDisk fills the file-scope State with the bytes, the medium, the protocol and a RAM
 * disk device path, then installs them. ReadDisk, WriteDisk, ResetDisk and FlushDisk each check
 * This against that State and work from it, so the install must come first.
 */
#include "vm/bds/ram_disk.h"

#include "tcg2-driver/lib/mem.h"

namespace vm {

namespace {

struct RAM_DISK_STATE {
  const UINT8* Bytes;
  UINTN Size;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  // The RAM disk node is followed directly by the end node, so &Path reads as a whole device path.
  struct {
    RAM_DISK_DEVICE_PATH Disk;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path;
};
RAM_DISK_STATE State;

EFI_STATUS EFIAPI ResetDisk(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN) { return This == &State.BlockIo ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

// The checks of UEFI 2.10 section 13.9 in their order: the medium, the size, then the range.
EFI_STATUS EFIAPI ReadDisk(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID* Buffer) {
  if (This != &State.BlockIo) return EFI_INVALID_PARAMETER;
  if (MediaId != State.Media.MediaId) return EFI_MEDIA_CHANGED;
  // A zero-length read succeeds before the buffer is checked, so a read of 0 bytes into NULL is
  // allowed.
  if (BufferSize == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize % RAM_DISK_BLOCK_SIZE != 0) return EFI_BAD_BUFFER_SIZE;
  const UINTN blocks = State.Size / RAM_DISK_BLOCK_SIZE;
  // Lba is checked first, so blocks - Lba cannot wrap and Lba * 512 below cannot overflow. With 3
  // blocks, Lba 2 with 1024 bytes asks for 2 blocks where only 1 is left, so it is refused.
  if (Lba >= blocks || BufferSize / RAM_DISK_BLOCK_SIZE > blocks - Lba) return EFI_INVALID_PARAMETER;
  CopyMem(Buffer, State.Bytes + Lba * RAM_DISK_BLOCK_SIZE, BufferSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteDisk(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA, UINTN, VOID*) {
  if (This != &State.BlockIo) return EFI_INVALID_PARAMETER;
  // Every write is refused; a wrong MediaId is reported ahead of the write protection.
  return MediaId != State.Media.MediaId ? EFI_MEDIA_CHANGED : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FlushDisk(EFI_BLOCK_IO_PROTOCOL* This) { return This == &State.BlockIo ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

}  // namespace

EFI_STATUS InstallRamDisk(EFI_BOOT_SERVICES* BootServices, const VOID* Image, UINTN Size) {
  // Only whole 512-byte blocks are accepted: 513 bytes are refused.
  if (Image == nullptr || Size == 0 || Size % RAM_DISK_BLOCK_SIZE != 0) return EFI_INVALID_PARAMETER;
  State.Bytes = static_cast<const UINT8*>(Image);
  State.Size = Size;
  // Zeroed first, so fields not set below, RemovableMedia among them, read as FALSE or 0.
  State.Media = {};
  // Any MediaId other than 1 makes reads and writes report EFI_MEDIA_CHANGED.
  State.Media.MediaId = 1;
  State.Media.MediaPresent = TRUE;
  State.Media.ReadOnly = TRUE;
  State.Media.BlockSize = RAM_DISK_BLOCK_SIZE;
  // LastBlock is the index of the last block: 1536 bytes make 3 blocks, so LastBlock is 2.
  State.Media.LastBlock = Size / RAM_DISK_BLOCK_SIZE - 1;
  State.Media.LogicalBlocksPerPhysicalBlock = 1;
  State.BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &State.Media, ResetDisk, ReadDisk, WriteDisk, FlushDisk};
  State.Path.Disk.Header = {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, {sizeof(RAM_DISK_DEVICE_PATH), 0}};
  WriteUnaligned64(State.Path.Disk.StartingAddress, reinterpret_cast<UINT64>(Image));
  // The ending address is inclusive, the image's last byte.
  WriteUnaligned64(State.Path.Disk.EndingAddress, reinterpret_cast<UINT64>(Image) + Size - 1);
  State.Path.Disk.DiskType = EFI_VIRTUAL_DISK_GUID;
  State.Path.Disk.DiskInstance = 0;
  State.Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  EFI_HANDLE handle = nullptr;
  return BootServices->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &State.Path,
                                                         &EFI_BLOCK_IO_PROTOCOL_GUID, &State.BlockIo, nullptr);
}

}  // namespace vm
