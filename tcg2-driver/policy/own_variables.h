// The variables this driver creates itself (PCRBitmap, Tpm20PCRallocateReset, QELTCGPPIVAR2)
// always carry non-volatile and boot-service access and nothing else. One found with other
// attributes was not made by firmware: an operating system that can write runtime variables may
// have created it first, after which every write of the driver would fail on the attributes and
// the bank reconciliation or SetActivePcrBanks would stop for good.
#pragma once

#include "uefi/system_table.h"

inline constexpr UINT32 OWN_VARIABLE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Deletes each of the driver's variables that exists with other attributes, with the error status
// code STATUS_FOREIGN_VARIABLE_DELETED for each; afterwards they count as absent.
VOID DeleteForeignOwnVariables();
