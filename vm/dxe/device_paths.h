// Walking and matching device paths (UEFI 2.10 chapter 10): the lengths of nodes and whole
// paths, and the prefix test that LocateDevicePath and LoadImage need.
#pragma once

#include "uefi/device_path.h"

namespace vm::dxe {

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node);
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL* Node);
const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* Node);
// Bytes of the path up to and including its end node; 0 when a node shorter than its header
// comes first or no end node within MaxSize bytes.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* Path, UINTN MaxSize = 0x10000);
// When every node of Prefix before its end node equals the node at the same place in Path:
// the first node of Path after them; nullptr otherwise. Prefix must be a valid path.
const EFI_DEVICE_PATH_PROTOCOL* MatchPrefix(const EFI_DEVICE_PATH_PROTOCOL* Prefix, const EFI_DEVICE_PATH_PROTOCOL* Path);
// A copy in boot-services pool; nullptr for an invalid path or without memory.
EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path);

}  // namespace vm::dxe
