/*
 * Walks device paths node by node using each node's two-byte length. DevicePathSize sums lengths
 * up to the end node within a limit, MatchPrefix compares nodes pairwise, and DuplicateDevicePath
 * sizes a path this way before copying it into pool.
 */
#include "vm/dxe/device_paths.h"

#include "vm/dxe/pool.h"

namespace vm::dxe {

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  // Little-endian: bytes {0x14, 0x00} give 20.
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + NodeLength(Node));
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* Path, UINTN MaxSize) {
  UINTN size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = Path;; node = NextNode(node)) {
    // The node header must fit in what remains before its length is read.
    if (MaxSize - size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    const UINT16 length = NodeLength(node);
    // A length below the header would never move the walk forward; 0 reports the path as invalid.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > MaxSize - size) return 0;
    size += length;
    if (IsEndNode(node)) return size;
  }
}

const EFI_DEVICE_PATH_PROTOCOL* MatchPrefix(const EFI_DEVICE_PATH_PROTOCOL* Prefix, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  // Both paths advance together; Path reaching its end first means it is shorter than Prefix.
  for (; !IsEndNode(Prefix); Prefix = NextNode(Prefix), Path = NextNode(Path)) {
    if (IsEndNode(Path)) return nullptr;
    const UINT16 length = NodeLength(Prefix);
    if (length != NodeLength(Path) || __builtin_memcmp(Prefix, Path, length) != 0) return nullptr;
  }
  // An empty Prefix, one holding only its end node, returns Path itself.
  return Path;
}

EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  const UINTN size = Path != nullptr ? DevicePathSize(Path) : 0;
  // A null path and an invalid one both give nullptr.
  if (size == 0) return nullptr;
  VOID* copy = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, size, &copy))) return nullptr;
  __builtin_memcpy(copy, Path, size);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
}

}  // namespace vm::dxe
