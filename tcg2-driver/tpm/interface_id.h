// Tests over the TPM's interface-identifier register (TCG PC Client Platform TPM Profile,
// TPM_INTERFACE_ID at offset 0x30 of the locality-0 window). Each reads the register afresh and
// has no side effects.
#pragma once

#include "uefi/uefi_types.h"

// FALSE when the identifier reads 0xFFFFFFFF (nothing decodes the window) or 0 (a TPM without
// the register).
BOOLEAN TpmInterfaceIdValid();
// The interface type (bits 0-3) of a valid identifier, else 0.
UINT8 TpmInterfaceType();
inline constexpr UINT8 TPM_CRB_CAPABLE = 2;

// TPM_CRB_CAPABLE when a valid identifier says the TPM supports CRB (bit 14), else 0.
UINT8 TpmCrbCapable();
// A valid identifier naming CRB as the active interface.
BOOLEAN TpmCrbActive();
