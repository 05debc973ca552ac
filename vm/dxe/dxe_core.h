// The DXE core of the VM firmware: system table, boot services and runtime services over the
// RAM the firmware hands it, following UEFI 2.10 chapters 4, 7 and 8 for the services it offers
// (the other slots answer EFI_UNSUPPORTED). Plain freestanding code; only Stall and the reset
// touch hardware, through hwio, so that the same code runs in host tests.
#pragma once

#include "uefi/device_path.h"
#include "uefi/system_table.h"
#include "vm/dxe/image_loader.h"

namespace vm {

// Event groups of UEFI 2.10 section 7.1 that uefi/ does not name.
inline constexpr EFI_GUID EFI_EVENT_GROUP_EXIT_BOOT_SERVICES = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// Builds the system table, boot services and runtime services; pages and pool come from
// [FreeStart, FreeEnd). Persistent (Base/Size) is the RAM area kept across resets that holds the
// variable store: a valid store found there is kept (less its volatile variables), otherwise it is
// formatted empty. nullptr when the free region or the area cannot be used. Every call starts
// afresh: handles, events, allocations and tables of an earlier call are forgotten.
EFI_SYSTEM_TABLE* DxeCoreStart(UINT64 FreeStart, UINT64 FreeEnd, VOID* Persistent, UINTN PersistentSize);

// Signals every event of a group (e.g. ready-to-boot) and runs the notifications due.
void DxeSignalEventGroup(const EFI_GUID* Group);

// Called by ResetSystem after the reset-system group's notifications ran; must not return.
// Without one, ResetSystem resets the machine through port 0xCF9. Kept across DxeCoreStart.
using DXE_RESET_HANDLER = void (*)(EFI_RESET_TYPE ResetType);
void DxeSetResetHandler(DXE_RESET_HANDLER Handler);

// The firmware's own image handle, the parent of the images it loads with LoadImage.
EFI_HANDLE DxeCoreImageHandle();

// Called by LoadImage with the file of every image it has mapped, before the image gets its
// handle: the platform's place to measure it (the security architectural hook of PI volume 2).
using DXE_IMAGE_LOAD_HOOK = void (*)(const UINT8* File, UINTN FileSize, const LOADED_PE_IMAGE& Image,
                                     const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
void DxeSetImageLoadHook(DXE_IMAGE_LOAD_HOOK Hook);

// Called by ExitBootServices once the map key has been accepted, after the exit-boot-services
// notifications and before the boot services leave the system table: the platform's last look
// at the firmware's state. It must not allocate or free memory. Kept across DxeCoreStart.
using DXE_EXIT_BOOT_SERVICES_HANDLER = void (*)();
void DxeSetExitBootServicesHandler(DXE_EXIT_BOOT_SERVICES_HANDLER Handler);

// Writes a variable as the platform does when it provisions one (any attributes, including the
// authenticated ones that SetVariable refuses), bypassing the caller checks. A size of zero
// deletes the variable.
EFI_STATUS DxeSeedVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, const VOID* Data, UINTN Size);

}  // namespace vm
