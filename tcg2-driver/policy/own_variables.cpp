/*
 * Goes through three driver-owned variables, each a name and GUID pair, one at a time. It reads
 * each one's attributes and deletes any variable whose attributes differ from
 * OWN_VARIABLE_ATTRIBUTES.
 */
#include "tcg2-driver/policy/own_variables.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/policy/pcr_bank_protocol.h"
#include "tcg2-driver/policy/pcr_banks.h"

namespace {

struct OWN_VARIABLE {
  const CHAR16* Name;
  const EFI_GUID* Guid;
};

// The attributes of a variable, read with a buffer of its size; FALSE when it does not exist or
// cannot be read.
BOOLEAN VariableAttributes(const OWN_VARIABLE& Variable, UINT32* Attributes) {
  EFI_RUNTIME_SERVICES* rt = DriverState.RuntimeServices;
  UINTN size = 0;
  // This read, with a size of 0 and no buffer, only learns the size. An existing variable with
  // data answers EFI_BUFFER_TOO_SMALL, and any other answer, not found included, counts as absent.
  if (rt->GetVariable(Variable.Name, Variable.Guid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return FALSE;
  VOID* data = nullptr;
  if (EFI_ERROR(DriverState.BootServices->AllocatePool(EfiBootServicesData, size, &data))) return FALSE;
  const EFI_STATUS status = rt->GetVariable(Variable.Name, Variable.Guid, Attributes, &size, data);
  // Only the attributes are needed, so the data buffer is freed at once.
  DriverState.BootServices->FreePool(data);
  return !EFI_ERROR(status);
}

}  // namespace

VOID DeleteForeignOwnVariables() {
  const OWN_VARIABLE variables[] = {{PCR_BITMAP_VARIABLE, &PCR_BANK_VARIABLE_GUID},
                                    {PCR_ALLOCATE_RESET_VARIABLE, &PCR_BANK_VARIABLE_GUID},
                                    {PPI_REQUEST_VARIABLE, &PPI_VARIABLE_GUID}};
  for (const OWN_VARIABLE& v : variables) {
    UINT32 attributes = 0;
    if (!VariableAttributes(v, &attributes) || attributes == OWN_VARIABLE_ATTRIBUTES) continue;
    // A zero size with no data deletes the variable; the status code is reported whether or not
    // the deletion worked.
    DriverState.RuntimeServices->SetVariable(v.Name, v.Guid, 0, 0, nullptr);
    ReportDriverStatus(STATUS_TYPE_ERROR_MINOR, STATUS_FOREIGN_VARIABLE_DELETED);
  }
}
