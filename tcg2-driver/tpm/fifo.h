// FIFO transport (TCG PC Client Platform TPM Profile, FIFO interface, locality 0): moves one
// command into the TPM and its response back, byte by byte, without looking at either. Every wait
// advances in poll steps of 150 us.
#pragma once

#include "uefi/uefi_types.h"

// One buffer of a transfer. For an output block, Size is the capacity on entry and the number of
// bytes received on return.
struct TPM_TRANSFER_BLOCK {
  UINT8* Buffer;
  UINT64 Size;
};

inline constexpr UINT32 FIFO_POLL_DELAY_MICROSECONDS = 30;
inline constexpr UINT32 FIFO_POLL_DELAYS_PER_STEP = 5;
inline constexpr UINT32 FIFO_STATUS_POLL_STEPS = 30000;  // 4.5 s
inline constexpr UINT32 FIFO_BURST_POLL_STEPS = 7500;    // 1.125 s
inline constexpr UINT32 FIFO_RELEASE_POLL_STEPS = 7500;
inline constexpr UINT32 FIFO_COMMAND_READY_ATTEMPTS = 2;
inline constexpr UINT32 FIFO_RESPONSE_TIMEOUT_SECONDS = 90;

// Waits for the register's valid bit (bit 7), then returns a fresh reading AND Mask; 0 when the
// register never became valid within 4.5 s.
UINT8 FifoWaitStatus(UINT64 Register, UINT8 Mask);
// The burst count, once non-zero; 0 after 1.125 s.
UINT16 FifoBurstCount(UINT64 Base);
EFI_STATUS FifoRequestLocality(UINT64 Base);
EFI_STATUS FifoReleaseLocality(UINT64 Base);
// Brings the TPM to the state in which it accepts a command.
EFI_STATUS FifoReadyForCommand(UINT64 Base);
// Writes one input block; Last marks the block that ends the command and starts its execution.
EFI_STATUS FifoWriteBytes(UINT64 Base, const UINT8* Data, UINT64 Length, BOOLEAN Last);
// Reads response bytes into one output block while the TPM has data; Size in/out as above.
EFI_STATUS FifoReadBytes(UINT64 Base, UINT8* Buffer, UINT64* Size);
// One complete command/response exchange at a locality already requested.
EFI_STATUS FifoTransaction(UINT64 Base, UINTN InputCount, const TPM_TRANSFER_BLOCK* InputBlocks, UINTN OutputCount,
                           TPM_TRANSFER_BLOCK* OutputBlocks);
