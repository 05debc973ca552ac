#include "tcg2-driver/tpm/crb.h"

#include "hwio/hwio.h"
#include "tcg2-driver/core/tpm_types.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/delay.h"
#include "tcg2-driver/tpm/interface_id.h"
#include "tcg2-driver/tpm/tpm2_constants.h"
#include "tcg2-driver/tpm/tpm_registers.h"

namespace {

BOOLEAN CrbLocalityHeld(UINT64 Base) {
  const UINT32 state = MmioRead32(Base + TPM_LOC_STATE);
  return (state & TPM_LOC_STATE_VALID) != 0 && (state & TPM_LOC_STATE_LOC_ASSIGNED) != 0 &&
         (state & TPM_LOC_STATE_ACTIVE_LOCALITY_MASK) == 0;
}

// Writes Request to TPM_CRB_CTRL_REQ until the control status leaves Unwanted.
EFI_STATUS CrbRequestUntilNot(UINT64 Base, UINT32 Request, UINT8 Unwanted) {
  for (UINT32 attempt = 0; attempt < CRB_REQUEST_ATTEMPTS; ++attempt) {
    MmioWrite32(Base + TPM_CRB_CTRL_REQ, Request);
    DelayMicroseconds(CRB_WAIT_STEP_MICROSECONDS);
    if (CrbControlStatus(Base) != Unwanted) return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

}  // namespace

UINT8 CrbControlStatus(UINT64 Base) {
  const UINT32 status = MmioRead32(Base + TPM_CRB_CTRL_STS);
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
  for (UINT32 waits = 0; MmioRead32(Base + TPM_CRB_CTRL_START) != 0; ++waits) {
    if (waits == CRB_START_WAIT_STEPS) return EFI_DEVICE_ERROR;
    DelayMicroseconds(CRB_WAIT_STEP_MICROSECONDS);
  }
  return EFI_SUCCESS;
}

VOID CrbCopyToTpm(UINT64 Address, UINT32 Length, const UINT8* Source) {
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
  if (MmioRead32(base + TPM_CRB_CTRL_CMD_LADDR) == 0) {
    MmioWrite32(base + TPM_CRB_CTRL_CMD_LADDR, CRB_DEFAULT_BUFFER_ADDRESS);
    MmioWrite32(base + TPM_CRB_CTRL_CMD_SIZE, CRB_DEFAULT_BUFFER_SIZE);
    MmioWrite32(base + TPM_CRB_CTRL_RSP_ADDR, CRB_DEFAULT_BUFFER_ADDRESS);
    MmioWrite32(base + TPM_CRB_CTRL_RSP_SIZE, CRB_DEFAULT_BUFFER_SIZE);
  }
  const UINT32 commandBuffer = MmioRead32(base + TPM_CRB_CTRL_CMD_LADDR);
  if (commandBuffer == 0) return EFI_ABORTED;
  if (CommandSize > MmioRead32(base + TPM_CRB_CTRL_CMD_SIZE)) return EFI_INVALID_PARAMETER;

  CrbCopyToTpm(commandBuffer, CommandSize, Command);
  status = CrbWaitStartClear(base);
  if (EFI_ERROR(status)) return status;
  MmioWrite32(base + TPM_CRB_CTRL_START, TPM_CRB_CTRL_START_GO);
  return EFI_SUCCESS;
}

EFI_STATUS CrbReceive(UINT8* Response, UINT32* ResponseSize) {
  const UINT64 base = TPM_BASE_ADDRESS;
  if (TpmCrbCapable() != TPM_CRB_CAPABLE) return EFI_UNSUPPORTED;
  EFI_STATUS status = CrbWaitStartClear(base);
  if (EFI_ERROR(status)) return status;

  const UINT32 responseBuffer = MmioRead32(base + TPM_CRB_CTRL_RSP_ADDR);
  if (responseBuffer == 0) return EFI_ABORTED;

  UINT8 header[sizeof(TPM_RESPONSE_PREAMBLE)];
  CrbCopyFromTpm(responseBuffer, sizeof(header), header);
  if (ReadBigEndian16(header) == TPM_ST_RSP_COMMAND) return EFI_DEVICE_ERROR;

  const UINT32 capacity = *ResponseSize;
  const UINT32 stated = ReadBigEndian32(header + 2);
  *ResponseSize = stated;
  if (stated > MmioRead32(base + TPM_CRB_CTRL_RSP_SIZE) || stated > capacity) return EFI_BUFFER_TOO_SMALL;
  if (stated < sizeof(header)) return EFI_DEVICE_ERROR;

  CrbCopyFromTpm(responseBuffer, stated, Response);
  return CrbGoIdle(base);
}

EFI_STATUS CrbSubmit(const UINT8* Command, UINT32 CommandSize, UINT8* Response, UINT32* ResponseSize) {
  if (Command == nullptr || Response == nullptr || CommandSize == 0) return EFI_INVALID_PARAMETER;
  if (TpmCrbCapable() == 0) return EFI_UNSUPPORTED;
  const EFI_STATUS status = CrbSend(Command, CommandSize);
  if (EFI_ERROR(status)) return status;
  return CrbReceive(Response, ResponseSize);
}
