// The operating system's memory-overwrite request (TCG Platform Reset Attack Mitigation
// Specification), honoured once at start-up, with or without a TPM: free memory is zero-filled
// before anything else of this boot can read what the previous one left there.
#pragma once

#include "uefi/uefi_types.h"

inline constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
inline constexpr CHAR16 MEMORY_OVERWRITE_REQUEST_VARIABLE[] = u"MemoryOverwriteRequestControl";
// Bit 0 of the variable asks for the clearing; no other bit is looked at.
inline constexpr UINT8 MEMORY_OVERWRITE_CLEAR_REQUEST = 0x01;

// Reads the one-byte request and, when bit 0 is set, clears memory and reports the outcome as a
// status code. The variable itself is never changed.
VOID ProcessMemoryOverwriteRequest();

// Zero-fills every range of the current memory map that is conventional memory (type 7): what
// the previous boot's operating system used and this boot has not taken yet. Persistent memory
// (14) is never cleared, for its data is meant to outlive the reset, nor types of no UEFI meaning
// (16 up, the OEM and OS ranges among them), which firmware components or the operating system
// define and may still use. EFI_SUCCESS after the walk, or the status of the failing pool
// allocation or GetMemoryMap call, or EFI_UNSUPPORTED for a map whose descriptor size is below
// the descriptor's (nothing cleared in these cases).
EFI_STATUS ClearSystemMemory();

// The clearing rule by memory type.
constexpr BOOLEAN MemoryTypeIsCleared(UINT32 Type) { return Type == EfiConventionalMemory; }
