// FIFO transport (TCG PC Client Platform TPM Profile section 5.5.2): the command goes byte by byte
// through TPM_DATA_FIFO in bursts of burstCount, tpmGo starts it, and the response comes back the
// same way once dataAvail is set; commandReady ends the exchange.
#include "hwio/hwio.h"
#include "tcg2-driver/lib/mem.h"
#include "vm/tpm/poll.h"
#include "vm/tpm/tpm_registers.h"
#include "vm/tpm/tpm_transport.h"

namespace vm {

namespace {

constexpr UINT32 TPM_HEADER_SIZE = 10;
constexpr UINT8 ACCESS_RESERVED = 0x40;  // reads 0 on a TPM; set when nothing decodes the window
constexpr UINT8 ACCESS_GRANTED = TIS_ACCESS_VALID | TIS_ACCESS_ACTIVE_LOCALITY;

UINT8 Access() { return MmioRead8(TPM_LOCALITY0_BASE + TIS_ACCESS); }
UINT32 Status() { return MmioRead32(TPM_LOCALITY0_BASE + TIS_STS); }
void WriteStatus(UINT32 Bits) { MmioWrite8(TPM_LOCALITY0_BASE + TIS_STS, static_cast<UINT8>(Bits)); }

// Waits for a non-zero burstCount and returns it; 0 when none came in time.
UINT32 WaitBurstCount() {
  UINT32 burst = 0;
  WaitUntil(TPM_STATE_TIMEOUT_MS, [&] {
    burst = (Status() >> TIS_STS_BURST_SHIFT) & TIS_STS_BURST_MASK;
    return burst != 0;
  });
  return burst;
}

// Once stsValid is set: whether the TPM's Expect is as it should be.
EFI_STATUS CheckExpect(bool More) {
  UINT32 status = 0;
  if (!WaitUntil(TPM_STATE_TIMEOUT_MS, [&] { return ((status = Status()) & TIS_STS_VALID) != 0; })) {
    return EFI_TIMEOUT;
  }
  return ((status & TIS_STS_EXPECT) != 0) == More ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Writes all but the last byte in bursts, after which the TPM must still expect more, then the
// last byte, after which it must expect nothing.
EFI_STATUS SendCommand(const UINT8* Cmd, UINT32 Size) {
  UINT32 sent = 0;
  while (sent < Size - 1) {
    UINT32 burst = WaitBurstCount();
    if (burst == 0) return EFI_TIMEOUT;
    for (; burst > 0 && sent < Size - 1; --burst) MmioWrite8(TPM_LOCALITY0_BASE + TIS_DATA_FIFO, Cmd[sent++]);
  }
  EFI_STATUS status = CheckExpect(true);
  if (EFI_ERROR(status)) return status;
  if (WaitBurstCount() == 0) return EFI_TIMEOUT;
  MmioWrite8(TPM_LOCALITY0_BASE + TIS_DATA_FIFO, Cmd[sent]);
  return CheckExpect(false);
}

// Reads the 10-byte header, then as many bytes as its responseSize gives.
EFI_STATUS ReceiveResponse(UINT8* Rsp, UINT32* RspSize) {
  if (*RspSize < TPM_HEADER_SIZE) return EFI_BUFFER_TOO_SMALL;
  UINT32 expected = TPM_HEADER_SIZE;
  UINT32 received = 0;
  while (received < expected) {
    UINT32 burst = WaitBurstCount();
    if (burst == 0) return EFI_TIMEOUT;
    for (; burst > 0 && received < expected; --burst) Rsp[received++] = MmioRead8(TPM_LOCALITY0_BASE + TIS_DATA_FIFO);
    if (received == TPM_HEADER_SIZE && expected == TPM_HEADER_SIZE) {
      expected = ReadBigEndian32(Rsp + 2);
      if (expected < TPM_HEADER_SIZE) return EFI_DEVICE_ERROR;
      if (expected > *RspSize) return EFI_BUFFER_TOO_SMALL;
    }
  }
  *RspSize = received;
  return EFI_SUCCESS;
}

EFI_STATUS Exchange(const UINT8* Cmd, UINT32 Size, UINT8* Rsp, UINT32* RspSize) {
  WriteStatus(TIS_STS_COMMAND_READY);
  if (!WaitUntil(TPM_STATE_TIMEOUT_MS, [] { return (Status() & TIS_STS_COMMAND_READY) != 0; })) return EFI_NOT_READY;
  EFI_STATUS status = SendCommand(Cmd, Size);
  if (EFI_ERROR(status)) return status;
  WriteStatus(TIS_STS_GO);
  constexpr UINT32 available = TIS_STS_VALID | TIS_STS_DATA_AVAIL;
  if (!WaitUntil(TPM_COMMAND_TIMEOUT_MS, [] { return (Status() & available) == available; })) return EFI_TIMEOUT;
  return ReceiveResponse(Rsp, RspSize);
}

}  // namespace

EFI_STATUS FifoSubmit(const UINT8* Cmd, UINT32 Size, UINT8* Rsp, UINT32* RspSize) {
  if (Size < TPM_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  const UINT8 access = Access();
  if ((access & ACCESS_RESERVED) != 0) return EFI_NOT_FOUND;
  if ((access & ACCESS_GRANTED) != ACCESS_GRANTED) {
    MmioWrite8(TPM_LOCALITY0_BASE + TIS_ACCESS, TIS_ACCESS_REQUEST_USE);
    if (!WaitUntil(TPM_STATE_TIMEOUT_MS, [] { return (Access() & ACCESS_GRANTED) == ACCESS_GRANTED; })) {
      return EFI_NOT_READY;
    }
  }
  const EFI_STATUS status = Exchange(Cmd, Size, Rsp, RspSize);
  // Whatever happened, the TPM goes back to idle (aborting a command in flight) and the
  // locality is given up.
  WriteStatus(TIS_STS_COMMAND_READY);
  MmioWrite8(TPM_LOCALITY0_BASE + TIS_ACCESS, TIS_ACCESS_ACTIVE_LOCALITY);
  return status;
}

}  // namespace vm
