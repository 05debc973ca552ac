// Busy-wait delays on the ACPI power-management timer (ACPI 6.5 section 4.8.3.3), a free-running
// counter at 3,579,545 Hz, 24 or 32 bits wide by chipset. Every wait of the TPM interface is built
// from these, and none needs to know the width.
#pragma once

#include "uefi/uefi_types.h"

inline constexpr UINT16 PM_TIMER_PORT = 0x408;
inline constexpr UINT64 PM_TIMER_FREQUENCY = 3579545;
inline constexpr UINT32 PM_TIMER_24_BIT_MAX = 0xFFFFFF;

// The counter as it reads now.
UINT32 PmTimerRead();

// Ticks the counter moved forward from reading Earlier to reading Later, on a counter of either
// width that wrapped at most once between them.
UINT32 PmTimerTicksBetween(UINT32 Earlier, UINT32 Later);

// Busy-waits until the counter has passed Ticks ticks beyond its reading at the start; a wait of
// 0 still lasts until the counter moves.
VOID PmTimerWaitTicks(UINT32 Ticks);

// Waits at least Microseconds: floor(Microseconds * 3579545 / 1000000) ticks, low 32 bits.
VOID DelayMicroseconds(UINT64 Microseconds);
