// CRB transport (TCG PC Client Platform TPM Profile, Command Response Buffer interface, locality
// 0): copies one command into the TPM's command buffer, starts it and copies the response back.
// Every wait advances in steps of 50 us. Locality 0 is requested when needed and never given up.
#pragma once

#include "tcg2-driver/tpm/tpm_registers.h"
#include "uefi/uefi_types.h"

inline constexpr UINT32 CRB_WAIT_STEP_MICROSECONDS = 50;
inline constexpr UINT32 CRB_REQUEST_ATTEMPTS = 15000;  // 0.75 s
inline constexpr UINT32 CRB_START_WAIT_STEPS = 40000;  // 2 s

// Command and response share the window's data buffer when the driver has to program the buffer
// registers.
inline constexpr UINT32 CRB_DEFAULT_BUFFER_ADDRESS = static_cast<UINT32>(TPM_BASE_ADDRESS + TPM_CRB_DATA_BUFFER);
inline constexpr UINT32 CRB_DEFAULT_BUFFER_SIZE = 0x500;

inline constexpr UINT8 CRB_STATUS_READY = 0;
inline constexpr UINT8 CRB_STATUS_IDLE = 1;
inline constexpr UINT8 CRB_STATUS_FATAL = 0xFF;

// TPM_CRB_CTRL_STS folded to CRB_STATUS_FATAL (tpmSts set), CRB_STATUS_IDLE or CRB_STATUS_READY.
UINT8 CrbControlStatus(UINT64 Base);
EFI_STATUS CrbRequestLocality(UINT64 Base);
// Requests cmdReady until the TPM leaves the idle state (or reports a fatal error).
EFI_STATUS CrbGoReady(UINT64 Base);
// Requests goIdle until the TPM is idle (or reports a fatal error).
EFI_STATUS CrbGoIdle(UINT64 Base);
EFI_STATUS CrbWaitStartClear(UINT64 Base);
// Byte-by-byte copies to and from the memory-mapped buffers.
VOID CrbCopyToTpm(UINT64 Address, UINT32 Length, const UINT8* Source);
VOID CrbCopyFromTpm(UINT64 Address, UINT32 Length, UINT8* Destination);
// Whether the TPM may keep a buffer at [Address, Address + Size): entirely inside the locality-0
// register window, or entirely inside memory that the UEFI memory map types EfiReservedMemoryType
// or EfiMemoryMappedIO (firmware TPMs keep their buffers in reserved DRAM), one descriptor or
// several that follow one another. A range that runs past 2^64 is refused. The map is fetched
// only for a range outside the window and outside the run of such memory that the last fetch
// confirmed; the pool buffer it takes is freed at once, and a map that cannot be had (no pool)
// confirms nothing.
BOOLEAN CrbBufferAllowed(UINT64 Address, UINT64 Size);
// Places the command in the TPM's command buffer and starts it. A command longer than the
// command buffer is refused with EFI_INVALID_PARAMETER before anything is copied, and so is a
// command buffer (64-bit address, the size TPM_CRB_CTRL_CMD_SIZE states) that
// CrbBufferAllowed refuses, with EFI_DEVICE_ERROR.
EFI_STATUS CrbSend(const UINT8* Command, UINT32 CommandSize);
// Waits for the response and copies it. ResponseSize: capacity on entry, the size the response
// states on return. A response buffer (64-bit address, the size TPM_CRB_CTRL_RSP_SIZE states but
// at least a response header) that CrbBufferAllowed refuses is not read: EFI_DEVICE_ERROR.
EFI_STATUS CrbReceive(UINT8* Response, UINT32* ResponseSize);
EFI_STATUS CrbSubmit(const UINT8* Command, UINT32 CommandSize, UINT8* Response, UINT32* ResponseSize);
