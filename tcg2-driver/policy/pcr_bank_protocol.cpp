/*
 * Serves the PCR bank calls of EFI_TCG2_PROTOCOL. The active bitmap comes straight from
 * DriverState. A change is queued as a PPI_REQUEST_RECORD in the request variable for the
 * physical-presence handler, and its outcome is read back later from the separate result variable.
 */
#include "tcg2-driver/policy/pcr_bank_protocol.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/policy/own_variables.h"

EFI_STATUS EFIAPI GetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks) {
  if (This == nullptr || ActivePcrBanks == nullptr) return EFI_INVALID_PARAMETER;
  *ActivePcrBanks = DriverState.ActivePcrBanks;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks) {
  ReportDriverStatus(STATUS_TYPE_PROGRESS, STATUS_SET_ACTIVE_PCR_BANKS_ENTERED);
  // Status is reported before validation, so rejected calls report it too. Example: with supported
  // 0x3, a request of 0x4 leaves 0x4 after masking and is refused.
  if (This == nullptr || ActivePcrBanks == 0 || (ActivePcrBanks & ~DriverState.SupportedPcrBanks) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Asking for the banks already active writes no request.
  if (ActivePcrBanks == DriverState.ActivePcrBanks) return EFI_SUCCESS;
  PPI_REQUEST_RECORD record;
  ZeroMem(&record, sizeof(record));
  record.Request = PPI_OPERATION_SET_PCR_BANKS;
  record.LastRequest = PPI_OPERATION_SET_PCR_BANKS;
  record.RequestParameter = ActivePcrBanks;
  return DriverState.RuntimeServices->SetVariable(PPI_REQUEST_VARIABLE, &PPI_VARIABLE_GUID, OWN_VARIABLE_ATTRIBUTES,
                                                  sizeof(record), &record);
}

EFI_STATUS EFIAPI GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32* OperationPresent, UINT32* Response) {
  if (OperationPresent == nullptr || Response == nullptr) return EFI_INVALID_PARAMETER;
  // A shorter record leaves the missing words zero rather than undefined.
  PPI_REQUEST_RECORD record;
  ZeroMem(&record, sizeof(record));
  UINTN size = sizeof(record);
  const EFI_STATUS status =
      DriverState.RuntimeServices->GetVariable(PPI_RESULT_VARIABLE, &PPI_VARIABLE_GUID, nullptr, &size, &record);
  if (EFI_ERROR(status)) return status;
  // The last operation was not a bank change, so none is reported and Response is left untouched.
  if (record.LastRequest != PPI_OPERATION_SET_PCR_BANKS) {
    *OperationPresent = 0;
    return EFI_SUCCESS;
  }
  *OperationPresent = 1;
  *Response = record.OperationResult;
  return record.OperationResult == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
