// TPM 2.0 constants of the commands this subsystem builds (TCG TPM 2.0 Library, Structures).
#pragma once

#include "uefi/uefi_types.h"

inline constexpr UINT16 TPM_ST_RSP_COMMAND = 0x00C4;  // tag of a TPM 1.2 response

inline constexpr UINT32 TPM_CC_Shutdown = 0x00000145;
inline constexpr UINT32 TPM_CC_GetCapability = 0x0000017A;

inline constexpr UINT16 TPM_SU_CLEAR = 0x0000;

inline constexpr UINT32 TPM_CAP_PCRS = 0x00000005;
inline constexpr UINT32 TPM_CAP_TPM_PROPERTIES = 0x00000006;

inline constexpr UINT32 TPM_PT_MANUFACTURER = 0x00000105;
inline constexpr UINT32 TPM_PT_MAX_COMMAND_SIZE = 0x0000011E;
inline constexpr UINT32 TPM_PT_MAX_RESPONSE_SIZE = 0x0000011F;
