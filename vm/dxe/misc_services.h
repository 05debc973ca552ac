// The small boot services: Stall on the ACPI PM timer, the monotonic count, the watchdog (which
// this firmware does not arm), the clock of timer events, memory copy and fill, and CRC-32.
#pragma once

#include "uefi/system_table.h"

namespace vm::dxe {

// The PM timer's I/O port on q35 once the platform has set the ICH9 PM base to 0x400.
inline constexpr UINT16 PM_TIMER_PORT = 0x408;
inline constexpr UINT64 PM_TIMER_FREQUENCY = 3579545;  // Hz

void MiscInit();
// Time in 100 ns units since the first call, from the PM timer: the clock of timer events.
UINT64 TimerNow();

EFI_STATUS EFIAPI Stall(UINTN Microseconds);
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count);
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16* WatchdogData);
VOID EFIAPI CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value);
EFI_STATUS EFIAPI CalculateCrc32(const VOID* Data, UINTN DataSize, UINT32* Crc32);

}  // namespace vm::dxe
