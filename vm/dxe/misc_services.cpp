#include "vm/dxe/misc_services.h"

#include "hwio/hwio.h"
#include "vm/dxe/crc32.h"

namespace vm::dxe {

namespace {

constexpr UINT32 PM_TIMER_24BIT_MAX = 0xFFFFFF;

UINT64 MonotonicCount;

// The clock of timer events: PM-timer ticks summed since the first reading.
struct CLOCK {
  bool Started;
  UINT32 Last;
  UINT64 Ticks;
};
CLOCK Clock;

// Timer ticks in the delay, rounded up so that the wait is never shorter than asked.
UINT64 TicksFor(UINT64 Microseconds) {
  const UINT64 seconds = Microseconds / 1000000;
  const UINT64 rest = Microseconds % 1000000;
  return seconds * PM_TIMER_FREQUENCY + (rest * PM_TIMER_FREQUENCY + 999999) / 1000000;
}

// The forward distance from Previous to Now, a reading below the one before being a wrap of a
// 24-bit counter when that earlier reading fitted in 24 bits, of a 32-bit one otherwise.
UINT64 TicksBetween(UINT32 Previous, UINT32 Now) {
  if (Now >= Previous) return Now - Previous;
  if (Previous <= PM_TIMER_24BIT_MAX) return (PM_TIMER_24BIT_MAX + 1) - Previous + Now;
  return (1ULL << 32) - Previous + Now;
}

}  // namespace

void MiscInit() {
  MonotonicCount = 0;
  Clock = CLOCK{};
}

// Timer-event time runs only as the firmware looks at it; between looks the counter must not
// wrap more than once (4.7 s on a 24-bit counter), which the wait loops that poll it assure.
UINT64 TimerNow() {
  const UINT32 now = IoRead32(PM_TIMER_PORT);
  if (Clock.Started) Clock.Ticks += TicksBetween(Clock.Last, now);
  Clock.Started = true;
  Clock.Last = now;
  return Clock.Ticks * 10000000 / PM_TIMER_FREQUENCY;
}

// The counter is 24 bits wide on q35 and 32 bits on other chipsets, so the width is not assumed:
// the wait adds up the forward distance between successive reads.
EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  const UINT64 ticks = TicksFor(Microseconds);
  UINT64 elapsed = 0;
  UINT32 previous = IoRead32(PM_TIMER_PORT);
  while (elapsed < ticks) {
    CpuPause();
    const UINT32 now = IoRead32(PM_TIMER_PORT);
    elapsed += TicksBetween(previous, now);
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
