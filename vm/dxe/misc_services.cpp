#include "vm/dxe/misc_services.h"

#include "hwio/hwio.h"
#include "vm/dxe/crc32.h"

namespace vm::dxe {

namespace {

constexpr UINT32 PM_TIMER_24BIT_MAX = 0xFFFFFF;

UINT64 MonotonicCount;

// Timer ticks in the delay, rounded up so that the wait is never shorter than asked.
UINT64 TicksFor(UINT64 Microseconds) {
  const UINT64 seconds = Microseconds / 1000000;
  const UINT64 rest = Microseconds % 1000000;
  return seconds * PM_TIMER_FREQUENCY + (rest * PM_TIMER_FREQUENCY + 999999) / 1000000;
}

}  // namespace

void MiscInit() { MonotonicCount = 0; }

// The counter is 24 bits wide on q35 and 32 bits on other chipsets, so the width is not assumed:
// the wait adds up the forward distance between successive reads, and a reading below the one
// before is a wrap of a 24-bit counter when that earlier reading fitted in 24 bits, of a 32-bit one
// otherwise.
EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  const UINT64 ticks = TicksFor(Microseconds);
  UINT64 elapsed = 0;
  UINT32 previous = IoRead32(PM_TIMER_PORT);
  while (elapsed < ticks) {
    CpuPause();
    const UINT32 now = IoRead32(PM_TIMER_PORT);
    if (now >= previous) {
      elapsed += now - previous;
    } else if (previous <= PM_TIMER_24BIT_MAX) {
      elapsed += (PM_TIMER_24BIT_MAX + 1) - previous + now;
    } else {
      elapsed += (1ULL << 32) - previous + now;
    }
    previous = now;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = MonotonicCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) { return EFI_SUCCESS; }

VOID EFIAPI CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  __builtin_memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) { __builtin_memset(Buffer, Value, Size); }

EFI_STATUS EFIAPI CalculateCrc32(const VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) return EFI_INVALID_PARAMETER;
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

}  // namespace vm::dxe
