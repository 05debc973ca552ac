/*
 * Drives a TPM's FIFO register window at Base through one command at a time. FifoTransaction runs
 * the whole path: commandReady is set, the command goes through the data FIFO in bursts the TPM
 * allows, and tpmGo starts it. It then waits for the response, reads it into the caller's blocks,
 * and writes commandReady again to end it. FifoRequestLocality must have made the locality active
 * first, and FifoReleaseLocality gives it up. Every wait counts 150 us poll steps, except the
 * response wait, which also sleeps in steps but is bounded by PM timer ticks.
 */
#include "tcg2-driver/tpm/fifo.h"

#include "hwio/hwio.h"
#include "tcg2-driver/tpm/delay.h"
#include "tcg2-driver/tpm/tpm_registers.h"

namespace {

// One poll step is 5 delays of 30 us, so 150 us; every step count in the header is a time only
// through this, e.g. 30,000 steps are 4.5 s.
VOID FifoPollStep() {
  for (UINT32 i = 0; i < FIFO_POLL_DELAYS_PER_STEP; ++i) {
    DelayMicroseconds(FIFO_POLL_DELAY_MICROSECONDS);
  }
}

// Reads TPM_ACCESS once, without waiting for its valid bit.
BOOLEAN FifoLocalityActive(UINT64 Base) { return (MmioRead8(Base + TPM_ACCESS) & TPM_ACCESS_ACTIVE_LOCALITY) != 0; }

// A TPM command runs as long as it needs, but one that has not answered after 90 s of timer time
// never will: the wait ends there rather than hang the boot. The time is added up after every
// poll step (150 us), far within the 4.7 s in which a 24-bit counter wraps, also while the TPM
// leaves stsValid clear.
EFI_STATUS FifoWaitResponse(UINT64 Base) {
  UINT32 previous = PmTimerRead();
  UINT64 waited = 0;
  for (;;) {
    FifoPollStep();
    // dataAvail counts only while stsValid is set; until both show, the loop goes on polling and
    // adding up time.
    if ((MmioRead8(Base + TPM_STS) & TPM_STS_VALID) != 0 && (MmioRead8(Base + TPM_STS) & TPM_STS_DATA_AVAIL) != 0) {
      return EFI_SUCCESS;
    }
    const UINT32 now = PmTimerRead();
    waited += PmTimerTicksBetween(previous, now);
    previous = now;
    if (waited >= FIFO_RESPONSE_TIMEOUT_SECONDS * PM_TIMER_FREQUENCY) return EFI_TIMEOUT;
  }
}

}  // namespace

// Bit 7 is the valid bit of both registers it is used on: tpmRegValidSts in TPM_ACCESS, stsValid
// in TPM_STS.
UINT8 FifoWaitStatus(UINT64 Register, UINT8 Mask) {
  static_assert(TPM_ACCESS_VALID == TPM_STS_VALID);
  // Counting from 1 and giving up before the read on step 30,000 gives 30,000 steps (4.5 s) but
  // only 29,999 reads.
  for (UINT32 step = 1;; ++step) {
    FifoPollStep();
    if (step == FIFO_STATUS_POLL_STEPS) return 0;
    // The register is read a second time for the result, so bits that settle together with the
    // valid bit are caught. A valid reading whose masked bits are clear also returns 0, the same
    // as a timeout, and every caller takes 0 as "no".
    if ((MmioRead8(Register) & TPM_STS_VALID) != 0) return MmioRead8(Register) & Mask;
  }
}

UINT16 FifoBurstCount(UINT64 Base) {
  for (UINT32 step = 0; step < FIFO_BURST_POLL_STEPS; ++step) {
    FifoPollStep();
    // A 16-bit read of burstCount; at 7,500 steps the wait is 1.125 s.
    const UINT16 burst = MmioRead16(Base + TPM_STS_BURST_COUNT);
    if (burst != 0) return burst;
  }
  return 0;
}

EFI_STATUS FifoRequestLocality(UINT64 Base) {
  // Already active: one read of TPM_ACCESS and no write.
  if (FifoLocalityActive(Base)) return EFI_SUCCESS;
  MmioWrite8(Base + TPM_ACCESS, TPM_ACCESS_REQUEST_USE);
  constexpr UINT8 granted = TPM_ACCESS_ACTIVE_LOCALITY | TPM_ACCESS_VALID;
  for (UINT32 step = 0; step < FIFO_STATUS_POLL_STEPS; ++step) {
    FifoPollStep();
    if ((MmioRead8(Base + TPM_ACCESS) & granted) == granted) {
      // Both bits seen together, then confirmed with a fresh read of activeLocality.
      return FifoLocalityActive(Base) ? EFI_SUCCESS : EFI_NOT_READY;
    }
  }
  return EFI_NOT_READY;
}

EFI_STATUS FifoReleaseLocality(UINT64 Base) {
  const UINT64 access = Base + TPM_ACCESS;
  if (FifoWaitStatus(access, TPM_ACCESS_ACTIVE_LOCALITY) == 0) return EFI_DEVICE_ERROR;
  // Writing the activeLocality bit to TPM_ACCESS gives the locality up.
  MmioWrite8(access, TPM_ACCESS_ACTIVE_LOCALITY);
  if (FifoWaitStatus(access, TPM_ACCESS_ACTIVE_LOCALITY) == 0) return EFI_SUCCESS;
  // Each round is a poll step plus a status wait that costs one more step when the register is
  // valid. A locality never given up therefore fails after 7,500 × 300 us = 2.25 s.
  for (UINT32 step = 0; step < FIFO_RELEASE_POLL_STEPS; ++step) {
    FifoPollStep();
    if (FifoWaitStatus(access, TPM_ACCESS_ACTIVE_LOCALITY) == 0) break;
  }
  return FifoWaitStatus(access, TPM_ACCESS_ACTIVE_LOCALITY) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS FifoReadyForCommand(UINT64 Base) {
  // The locality must read active with its valid bit, or nothing is written.
  if (FifoWaitStatus(Base + TPM_ACCESS, TPM_ACCESS_ACTIVE_LOCALITY) == 0) return EFI_NOT_STARTED;
  // Each of the 2 attempts writes commandReady again and polls up to 4.5 s, so a TPM that never
  // sets it fails after 9 s.
  for (UINT32 attempt = 0; attempt < FIFO_COMMAND_READY_ATTEMPTS; ++attempt) {
    MmioWrite8(Base + TPM_STS, TPM_STS_COMMAND_READY);
    for (UINT32 step = 0; step < FIFO_STATUS_POLL_STEPS; ++step) {
      FifoPollStep();
      if ((MmioRead8(Base + TPM_STS) & TPM_STS_COMMAND_READY) != 0) return EFI_SUCCESS;
    }
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS FifoWriteBytes(UINT64 Base, const UINT8* Data, UINT64 Length, BOOLEAN Last) {
  if (Length == 0) return Last ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  if (!FifoLocalityActive(Base)) return EFI_ABORTED;

  // The final byte of a command goes separately, so that Expect can be checked on both sides of it.
  UINT64 remaining = Last ? Length - 1 : Length;
  // Example: a last block of 12 bytes with bursts of 7 goes as 7 bytes, then 4, then the final
  // byte below.
  while (remaining > 0) {
    const UINT16 burst = FifoBurstCount(Base);
    if (burst == 0) return EFI_TIMEOUT;
    for (UINT64 n = burst < remaining ? burst : remaining; n > 0; --n, --remaining) {
      MmioWrite8(Base + TPM_DATA_FIFO, *Data++);
    }
  }
  if (!Last) return EFI_SUCCESS;

  // Expect must still be set before the final byte and clear after it; otherwise EFI_ABORTED is
  // returned and tpmGo is never written.
  if (FifoWaitStatus(Base + TPM_STS, TPM_STS_EXPECT) == 0) return EFI_ABORTED;
  MmioWrite8(Base + TPM_DATA_FIFO, *Data);
  if (FifoWaitStatus(Base + TPM_STS, TPM_STS_EXPECT) != 0) return EFI_ABORTED;
  MmioWrite8(Base + TPM_STS, TPM_STS_GO);
  return EFI_SUCCESS;
}

EFI_STATUS FifoReadBytes(UINT64 Base, UINT8* Buffer, UINT64* Size) {
  UINT8* next = Buffer;
  UINT8* const end = Buffer + *Size;
  // Stops when the buffer is full or dataAvail reads clear, which also covers stsValid never
  // showing within 4.5 s.
  while (next < end && FifoWaitStatus(Base + TPM_STS, TPM_STS_DATA_AVAIL) != 0) {
    const UINT16 burst = FifoBurstCount(Base);
    if (burst == 0) return EFI_TIMEOUT;
    for (UINT16 n = 0; n < burst && next < end; ++n) {
      // dataAvail is checked before every byte, so a burst count larger than what remains reads
      // nothing past the response's end.
      if (FifoWaitStatus(Base + TPM_STS, TPM_STS_DATA_AVAIL) == 0) break;
      *next++ = MmioRead8(Base + TPM_DATA_FIFO);
    }
  }
  *Size = static_cast<UINT64>(next - Buffer);
  // dataAvail still set with a full buffer means EFI_BUFFER_TOO_SMALL with Size equal to the
  // capacity.
  return FifoWaitStatus(Base + TPM_STS, TPM_STS_DATA_AVAIL) != 0 ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS FifoTransaction(UINT64 Base, UINTN InputCount, const TPM_TRANSFER_BLOCK* InputBlocks, UINTN OutputCount,
                           TPM_TRANSFER_BLOCK* OutputBlocks) {
  // Rejected before any register is touched.
  if (InputCount == 0 || OutputCount == 0 || InputBlocks == nullptr || OutputBlocks == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // EFI_NOT_STARTED for an inactive locality becomes EFI_DEVICE_ERROR here as well.
  if (EFI_ERROR(FifoReadyForCommand(Base))) return EFI_DEVICE_ERROR;

  for (UINTN i = 0; i < InputCount; ++i) {
    // Only the final block carries Last, so only it ends with the Expect checks and tpmGo.
    const BOOLEAN last = i + 1 == InputCount;
    const EFI_STATUS status = FifoWriteBytes(Base, InputBlocks[i].Buffer, InputBlocks[i].Size, last);
    if (EFI_ERROR(status)) return status;
  }

  const EFI_STATUS waited = FifoWaitResponse(Base);
  if (EFI_ERROR(waited)) return waited;

  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN i = 0; i < OutputCount; ++i) {
    status = FifoReadBytes(Base, OutputBlocks[i].Buffer, &OutputBlocks[i].Size);
    // Only a filled block with bytes still waiting moves on to the next. For example, 22 response
    // bytes into blocks of 15 give 15 bytes (EFI_BUFFER_TOO_SMALL), then 7 (EFI_SUCCESS), and the
    // third block is untouched. A read error also ends the loop and is the status returned.
    if (status != EFI_BUFFER_TOO_SMALL) break;
  }

  // Ends the command; response bytes not read are discarded.
  MmioWrite8(Base + TPM_STS, TPM_STS_COMMAND_READY);
  return status;
}
