// Pages and the memory map (UEFI 2.10 section 7.2). The core owns one free region; the RAM below
// it has the fixed uses of vm/platform/memory_layout.h and is listed in the map as such.
#pragma once

#include "uefi/system_table.h"

namespace vm::dxe {

// Memory attributes of the map's descriptors (UEFI 2.10 section 7.2, GetMemoryMap).
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WC = 0x2;
inline constexpr UINT64 EFI_MEMORY_WT = 0x4;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

// Starts with the whole of [FreeStart, FreeEnd), pages rounded inwards, as conventional memory.
// FALSE when no page remains or the region reaches below the fixed layout.
bool MemoryInit(UINT64 FreeStart, UINT64 FreeEnd);
// TRUE when every byte of [Address, Address + Size) lies in allocated pages of the free region.
bool MemoryIsAllocated(UINT64 Address, UINT64 Size);
// The key GetMemoryMap hands out now; every change of the map changes it.
UINTN MemoryMapKey();
// FALSE for the types UEFI lets nobody allocate (conventional, persistent, unaccepted and the
// undefined values below the OEM range).
bool IsAllocatableType(UINT32 MemoryType);

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory);
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion);

}  // namespace vm::dxe
