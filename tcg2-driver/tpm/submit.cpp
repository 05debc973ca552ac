#include "tcg2-driver/tpm/submit.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/core/tpm_types.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/crb.h"
#include "tcg2-driver/tpm/fifo.h"
#include "tcg2-driver/tpm/tpm2_constants.h"
#include "tcg2-driver/tpm/tpm_registers.h"

namespace {

constexpr UINT32 SHUTDOWN_COMMAND_SIZE = 12;

EFI_STATUS FifoSubmit(UINT32 InputSize, UINT8* Input, UINT32 OutputSize, UINT8* Output) {
  const UINT64 base = TPM_BASE_ADDRESS;
  // A locality that is not granted makes the transaction fail at its first step.
  FifoRequestLocality(base);
  TPM_TRANSFER_BLOCK input = {Input, InputSize};
  TPM_TRANSFER_BLOCK output = {Output, OutputSize};
  EFI_STATUS status = FifoTransaction(base, 1, &input, 1, &output);
  // The FIFO says how many bytes came: an answer that stops before its response code, or before
  // the size its header states, was cut off and answers nothing; nor does one whose header states
  // less than the header itself.
  if (status == EFI_SUCCESS &&
      (output.Size < sizeof(TPM_RESPONSE_PREAMBLE) || ReadBigEndian32(Output + 2) > output.Size ||
       ReadBigEndian32(Output + 2) < sizeof(TPM_RESPONSE_PREAMBLE))) {
    status = EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(status)) ReportDriverStatus(STATUS_TYPE_ERROR_MAJOR, STATUS_TPM_COMMAND_FAILED);
  FifoReleaseLocality(base);
  return status;
}

}  // namespace

EFI_STATUS SendTpmCommand(UINT32 InputSize, UINT8* Input, UINT32 OutputSize, UINT8* Output) {
  if (Input == nullptr || Output == nullptr) return EFI_INVALID_PARAMETER;

  const auto* hob = reinterpret_cast<const TPM_INFO_HOB*>(DriverState.TpmHobData);
  if (hob->InterfaceType == TPM_INTERFACE_FIFO) return FifoSubmit(InputSize, Input, OutputSize, Output);

  UINT32 responseSize = OutputSize;
  const EFI_STATUS status = CrbSubmit(Input, InputSize, Output, &responseSize);
  if (EFI_ERROR(status)) ReportDriverStatus(STATUS_TYPE_ERROR_MAJOR, STATUS_TPM_COMMAND_FAILED);
  return status;
}

EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize, UINT8* InputParameterBlock,
                                UINT32 OutputParameterBlockSize, UINT8* OutputParameterBlock) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return SendTpmCommand(InputParameterBlockSize, InputParameterBlock, OutputParameterBlockSize, OutputParameterBlock);
}

VOID SendTpmShutdown() {
  VOID* located = nullptr;
  if (EFI_ERROR(DriverState.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &located))) return;

  UINT8 command[SHUTDOWN_COMMAND_SIZE];
  WriteBigEndian16(command, TPM_ST_NO_SESSIONS);
  WriteBigEndian32(command + 2, SHUTDOWN_COMMAND_SIZE);
  WriteBigEndian32(command + 6, TPM_CC_Shutdown);
  WriteBigEndian16(command + 10, TPM_SU_CLEAR);
  UINT8 response[sizeof(TPM_RESPONSE_PREAMBLE)];
  SubmitCommand(static_cast<EFI_TCG2_PROTOCOL*>(located), sizeof(command), command, sizeof(response), response);
}
