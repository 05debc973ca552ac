/*
 * Drives a TPM through the CRB register window at TPM_BASE_ADDRESS. CrbSubmit calls CrbSend and
 * then CrbReceive. CrbSend claims the locality, requests the ready state, copies the command into
 * the command buffer and sets START. CrbReceive waits for the TPM to clear START, copies the
 * response out and requests idle. Both buffers must lie in the locality-0 window or in reserved or
 * MMIO memory from the memory map. A run that passes the check is cached in DriverState, so later
 * checks skip the map walk.
 */
#include "tcg2-driver/tpm/crb.h"

#include "hwio/hwio.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
#include "tcg2-driver/core/tpm_types.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/delay.h"
#include "tcg2-driver/tpm/interface_id.h"
#include "tcg2-driver/tpm/tpm2_constants.h"
#include "tcg2-driver/tpm/tpm_registers.h"

namespace {

BOOLEAN CrbLocalityHeld(UINT64 Base) {
  const UINT32 state = MmioRead32(Base + TPM_LOC_STATE);
  // Held means the state is valid, a locality is assigned and the active-locality field is zero.
  return (state & TPM_LOC_STATE_VALID) != 0 && (state & TPM_LOC_STATE_LOC_ASSIGNED) != 0 &&
         (state & TPM_LOC_STATE_ACTIVE_LOCALITY_MASK) == 0;
}

// Writes Request to TPM_CRB_CTRL_REQ until the control status leaves Unwanted.
EFI_STATUS CrbRequestUntilNot(UINT64 Base, UINT32 Request, UINT8 Unwanted) {
  // Each attempt writes the request and waits one step before reading the status, giving up after
  // CRB_REQUEST_ATTEMPTS.
  for (UINT32 attempt = 0; attempt < CRB_REQUEST_ATTEMPTS; ++attempt) {
    MmioWrite32(Base + TPM_CRB_CTRL_REQ, Request);
    DelayMicroseconds(CRB_WAIT_STEP_MICROSECONDS);
    if (CrbControlStatus(Base) != Unwanted) return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

BOOLEAN TpmBufferMemoryType(UINT32 Type) { return Type == EfiReservedMemoryType || Type == EfiMemoryMappedIO; }

// Whether [Address, End) lies in memory that the memory map types reserved or MMIO, in one
// descriptor or in several that follow one another. The run found is remembered. The map is
// fetched into a pool buffer that is freed before returning; a map that cannot be had confirms
// nothing.
BOOLEAN InTpmBufferMemory(UINT64 Address, UINT64 End) {
  UINT8* map = nullptr;
  UINTN count = 0;
  UINTN descriptorSize = 0;
  FetchMemoryMap(&map, &count, &descriptorSize);

  // Walks from Address up, one descriptor of the right type at a time, until End is covered.
  UINT64 runStart = 0;
  UINT64 cursor = Address;
  BOOLEAN covered = FALSE;
  // Each pass looks for a descriptor of an allowed type that contains cursor and moves cursor to
  // its end. Example: for [0x1000, 0x3000) with reserved [0, 0x2000) and MMIO [0x2000, 0x4000),
  // two passes reach 0x4000 and cover it.
  for (BOOLEAN advanced = count != 0; advanced && !covered;) {
    advanced = FALSE;
    const UINT8* entry = map;
    for (UINTN i = 0; i < count; ++i, entry += descriptorSize) {
      const auto [type, start, pages] = ReadMemoryDescriptor(entry);
      // Example: start 0xFFFFFFFFFFFFF000 gives room 0, so one page saturates end at 2^64 - 1
      // instead of wrapping to 0.
      const UINT64 room = ~start / EFI_PAGE_SIZE;  // pages that fit between start and 2^64
      const UINT64 end = pages > room ? ~0ULL : start + pages * EFI_PAGE_SIZE;
      if (!TpmBufferMemoryType(type) || cursor < start || cursor >= end) continue;
      // Only the first descriptor contains Address itself, since each later cursor lies past it.
      if (cursor == Address) runStart = start;
      cursor = end;
      advanced = TRUE;
      covered = cursor >= End;
      break;
    }
  }
  // Returning here means a null map is never passed to FreePool.
  if (map == nullptr) return FALSE;
  DriverState.BootServices->FreePool(map);
  if (covered) {
    DriverState.CrbBufferRegionStart = runStart;
    DriverState.CrbBufferRegionEnd = cursor;
  }
  return covered;
}

// The 64-bit address in the register pair at Low (low half) and Low + 4 (high half).
static_assert(TPM_CRB_CTRL_CMD_HADDR == TPM_CRB_CTRL_CMD_LADDR + 4 &&
              TPM_CRB_CTRL_RSP_ADDR_HIGH == TPM_CRB_CTRL_RSP_ADDR + 4);
UINT64 CrbReadAddress(UINT64 Low) {
  return (static_cast<UINT64>(MmioRead32(TPM_BASE_ADDRESS + Low + 4)) << 32) | MmioRead32(TPM_BASE_ADDRESS + Low);
}

}  // namespace

BOOLEAN CrbBufferAllowed(UINT64 Address, UINT64 Size) {
  // The end would pass 2^64 - 1. Example: Address 0xFFFFFFFFFFFFFFF0 has ~Address 0xF, so Size
  // 0x20 is refused.
  if (Size > ~Address) return FALSE;
  const UINT64 end = Address + Size;
  if (Address >= TPM_BASE_ADDRESS && end <= TPM_BASE_ADDRESS + TPM_LOCALITY0_WINDOW_SIZE) return TRUE;
  // A nonzero end means an earlier map walk cached a run.
  if (DriverState.CrbBufferRegionEnd != 0 && Address >= DriverState.CrbBufferRegionStart &&
      end <= DriverState.CrbBufferRegionEnd) {
    return TRUE;
  }
  return InTpmBufferMemory(Address, end);
}

UINT8 CrbControlStatus(UINT64 Base) {
  const UINT32 status = MmioRead32(Base + TPM_CRB_CTRL_STS);
  // The TPM_STS bit is checked first, so it wins over the idle bit.
  if ((status & TPM_CRB_CTRL_STS_TPM_STS) != 0) return CRB_STATUS_FATAL;
  return (status & TPM_CRB_CTRL_STS_TPM_IDLE) != 0 ? CRB_STATUS_IDLE : CRB_STATUS_READY;
}

EFI_STATUS CrbRequestLocality(UINT64 Base) {
  for (UINT32 attempt = 0; attempt < CRB_REQUEST_ATTEMPTS; ++attempt) {
    if (CrbLocalityHeld(Base)) return EFI_SUCCESS;
    MmioWrite32(Base + TPM_LOC_CTRL, TPM_LOC_CTRL_REQUEST_ACCESS);
    DelayMicroseconds(CRB_WAIT_STEP_MICROSECONDS);
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS CrbGoReady(UINT64 Base) { return CrbRequestUntilNot(Base, TPM_CRB_CTRL_REQ_CMD_READY, CRB_STATUS_IDLE); }

EFI_STATUS CrbGoIdle(UINT64 Base) {
  if (CrbControlStatus(Base) == CRB_STATUS_IDLE) return EFI_SUCCESS;
  return CrbRequestUntilNot(Base, TPM_CRB_CTRL_REQ_GO_IDLE, CRB_STATUS_READY);
}

EFI_STATUS CrbWaitStartClear(UINT64 Base) {
  // START is read before each wait, so at most CRB_START_WAIT_STEPS waits pass before the call
  // fails.
  for (UINT32 waits = 0; MmioRead32(Base + TPM_CRB_CTRL_START) != 0; ++waits) {
    if (waits == CRB_START_WAIT_STEPS) return EFI_DEVICE_ERROR;
    DelayMicroseconds(CRB_WAIT_STEP_MICROSECONDS);
  }
  return EFI_SUCCESS;
}

VOID CrbCopyToTpm(UINT64 Address, UINT32 Length, const UINT8* Source) {
  // The copy is done one byte-wide MMIO access at a time.
  for (UINT32 i = 0; i < Length; ++i) MmioWrite8(Address + i, Source[i]);
}

VOID CrbCopyFromTpm(UINT64 Address, UINT32 Length, UINT8* Destination) {
  for (UINT32 i = 0; i < Length; ++i) Destination[i] = MmioRead8(Address + i);
}

EFI_STATUS CrbSend(const UINT8* Command, UINT32 CommandSize) {
  const UINT64 base = TPM_BASE_ADDRESS;
  if (TpmCrbCapable() != TPM_CRB_CAPABLE) return EFI_UNSUPPORTED;
  EFI_STATUS status = CrbRequestLocality(base);
  if (EFI_ERROR(status)) return status;
  status = CrbGoReady(base);
  if (EFI_ERROR(status)) return status;

  // Buffers that nobody has set up yet: command and response share the data buffer of the window.
  if (CrbReadAddress(TPM_CRB_CTRL_CMD_LADDR) == 0) {
    MmioWrite32(base + TPM_CRB_CTRL_CMD_LADDR, CRB_DEFAULT_BUFFER_ADDRESS);
    MmioWrite32(base + TPM_CRB_CTRL_CMD_SIZE, CRB_DEFAULT_BUFFER_SIZE);
    MmioWrite32(base + TPM_CRB_CTRL_RSP_ADDR, CRB_DEFAULT_BUFFER_ADDRESS);
    MmioWrite32(base + TPM_CRB_CTRL_RSP_ADDR_HIGH, 0);
    MmioWrite32(base + TPM_CRB_CTRL_RSP_SIZE, CRB_DEFAULT_BUFFER_SIZE);
  }
  const UINT64 commandBuffer = CrbReadAddress(TPM_CRB_CTRL_CMD_LADDR);
  // Still zero after the defaults were written, so there is no buffer to use.
  if (commandBuffer == 0) return EFI_ABORTED;
  const UINT32 commandBufferSize = MmioRead32(base + TPM_CRB_CTRL_CMD_SIZE);
  if (CommandSize > commandBufferSize) return EFI_INVALID_PARAMETER;
  // The whole stated buffer must be allowed, not only the bytes of this command.
  if (!CrbBufferAllowed(commandBuffer, commandBufferSize)) return EFI_DEVICE_ERROR;

  CrbCopyToTpm(commandBuffer, CommandSize, Command);
  // START must be clear before it is set again; the command bytes are already in place by then.
  status = CrbWaitStartClear(base);
  if (EFI_ERROR(status)) return status;
  MmioWrite32(base + TPM_CRB_CTRL_START, TPM_CRB_CTRL_START_GO);
  return EFI_SUCCESS;
}

EFI_STATUS CrbReceive(UINT8* Response, UINT32* ResponseSize) {
  const UINT64 base = TPM_BASE_ADDRESS;
  if (TpmCrbCapable() != TPM_CRB_CAPABLE) return EFI_UNSUPPORTED;
  // A clear START means the TPM has finished the command.
  EFI_STATUS status = CrbWaitStartClear(base);
  if (EFI_ERROR(status)) return status;

  const UINT64 responseBuffer = CrbReadAddress(TPM_CRB_CTRL_RSP_ADDR);
  if (responseBuffer == 0) return EFI_ABORTED;

  // The header is read whatever size the buffer states.
  UINT8 header[sizeof(TPM_RESPONSE_PREAMBLE)];
  const UINT32 responseBufferSize = MmioRead32(base + TPM_CRB_CTRL_RSP_SIZE);
  // At least the header is checked, even when the buffer states a smaller size.
  if (!CrbBufferAllowed(responseBuffer, responseBufferSize < sizeof(header) ? sizeof(header) : responseBufferSize)) {
    return EFI_DEVICE_ERROR;
  }
  CrbCopyFromTpm(responseBuffer, sizeof(header), header);
  if (ReadBigEndian16(header) == TPM_ST_RSP_COMMAND) return EFI_DEVICE_ERROR;

  const UINT32 capacity = *ResponseSize;
  const UINT32 stated = ReadBigEndian32(header + 2);
  *ResponseSize = stated;
  if (stated > responseBufferSize || stated > capacity) return EFI_BUFFER_TOO_SMALL;
  if (stated < sizeof(header)) return EFI_DEVICE_ERROR;

  CrbCopyFromTpm(responseBuffer, stated, Response);
  // The response is already copied out, so the go-idle status alone decides the result.
  return CrbGoIdle(base);
}

EFI_STATUS CrbSubmit(const UINT8* Command, UINT32 CommandSize, UINT8* Response, UINT32* ResponseSize) {
  if (Command == nullptr || Response == nullptr || CommandSize == 0) return EFI_INVALID_PARAMETER;
  if (TpmCrbCapable() == 0) return EFI_UNSUPPORTED;
  const EFI_STATUS status = CrbSend(Command, CommandSize);
  if (EFI_ERROR(status)) return status;
  return CrbReceive(Response, ResponseSize);
}
