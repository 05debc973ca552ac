// CRB transport (TCG PC Client Platform TPM Profile section 5.5.3): the command is written to the
// command buffer the TPM names in TPM_CRB_CTRL_CMD_LADDR/HADDR, START runs it, and the response
// is read from the buffer TPM_CRB_CTRL_RSP_ADDR names once START reads 0 again; goIdle ends
// the exchange.
#include "hwio/hwio.h"
#include "tcg2-driver/lib/mem.h"
#include "vm/tpm/poll.h"
#include "vm/tpm/tpm_registers.h"
#include "vm/tpm/tpm_transport.h"

namespace vm {

namespace {

constexpr UINT32 TPM_HEADER_SIZE = 10;
constexpr UINT32 LOC_STATE_RESERVED = 0x60;  // read 0 on a TPM; set when nothing decodes the window
// Locality 0 assigned: valid, assigned, activeLocality 0.
constexpr UINT32 LOC_STATE_MASK = CRB_LOC_STATE_VALID | CRB_LOC_STATE_ASSIGNED | CRB_LOC_STATE_ACTIVE;
constexpr UINT32 LOC_STATE_LOCALITY0 = CRB_LOC_STATE_VALID | CRB_LOC_STATE_ASSIGNED;

UINT32 Read(UINT64 Offset) { return MmioRead32(TPM_LOCALITY0_BASE + Offset); }
void Write(UINT64 Offset, UINT32 Value) { MmioWrite32(TPM_LOCALITY0_BASE + Offset, Value); }

EFI_STATUS Exchange(const UINT8* Cmd, UINT32 Size, UINT8* Rsp, UINT32* RspSize) {
  Write(CRB_CTRL_REQ, CRB_CTRL_REQ_CMD_READY);
  if (!WaitUntil(TPM_STATE_TIMEOUT_MS, [] { return (Read(CRB_CTRL_REQ) & CRB_CTRL_REQ_CMD_READY) == 0; })) {
    return EFI_NOT_READY;
  }
  const UINT32 state = Read(CRB_CTRL_STS);
  if ((state & CRB_CTRL_STS_FATAL) != 0) return EFI_DEVICE_ERROR;
  if ((state & CRB_CTRL_STS_IDLE) != 0) return EFI_NOT_READY;

  const UINT32 commandSize = Read(CRB_CTRL_CMD_SIZE);
  const UINT64 command = (UINT64{Read(CRB_CTRL_CMD_HADDR)} << 32) | Read(CRB_CTRL_CMD_LADDR);
  const UINT32 responseSize = Read(CRB_CTRL_RSP_SIZE);
  const UINT64 response = (UINT64{Read(CRB_CTRL_RSP_ADDR + 4)} << 32) | Read(CRB_CTRL_RSP_ADDR);
  if (Size > commandSize) return EFI_INVALID_PARAMETER;
  for (UINT32 i = 0; i < Size; ++i) MmioWrite8(command + i, Cmd[i]);

  Write(CRB_CTRL_START, CRB_CTRL_START_COMMAND);
  if (!WaitUntil(TPM_COMMAND_TIMEOUT_MS, [] { return (Read(CRB_CTRL_START) & CRB_CTRL_START_COMMAND) == 0; })) {
    return EFI_TIMEOUT;
  }
  if ((Read(CRB_CTRL_STS) & CRB_CTRL_STS_FATAL) != 0) return EFI_DEVICE_ERROR;

  if (*RspSize < TPM_HEADER_SIZE) return EFI_BUFFER_TOO_SMALL;
  for (UINT32 i = 0; i < TPM_HEADER_SIZE; ++i) Rsp[i] = MmioRead8(response + i);
  const UINT32 stated = ReadBigEndian32(Rsp + 2);
  if (stated < TPM_HEADER_SIZE || stated > responseSize) return EFI_DEVICE_ERROR;
  if (stated > *RspSize) return EFI_BUFFER_TOO_SMALL;
  for (UINT32 i = TPM_HEADER_SIZE; i < stated; ++i) Rsp[i] = MmioRead8(response + i);
  *RspSize = stated;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS CrbSubmit(const UINT8* Cmd, UINT32 Size, UINT8* Rsp, UINT32* RspSize) {
  if (Size < TPM_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  if ((Read(CRB_LOC_STATE) & LOC_STATE_RESERVED) != 0) return EFI_NOT_FOUND;
  Write(CRB_LOC_CTRL, CRB_LOC_CTRL_REQUEST);
  if (!WaitUntil(TPM_STATE_TIMEOUT_MS, [] {
        return (Read(CRB_LOC_STS) & CRB_LOC_STS_GRANTED) != 0 &&
               (Read(CRB_LOC_STATE) & LOC_STATE_MASK) == LOC_STATE_LOCALITY0;
      })) {
    return EFI_NOT_READY;
  }
  const EFI_STATUS status = Exchange(Cmd, Size, Rsp, RspSize);
  // Whatever happened, the TPM goes idle and the locality is given up.
  Write(CRB_CTRL_REQ, CRB_CTRL_REQ_GO_IDLE);
  WaitUntil(TPM_STATE_TIMEOUT_MS, [] { return (Read(CRB_CTRL_REQ) & CRB_CTRL_REQ_GO_IDLE) == 0; });
  Write(CRB_LOC_CTRL, CRB_LOC_CTRL_RELINQUISH);
  return status;
}

}  // namespace vm
