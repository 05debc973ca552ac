// The simulated platform's own handling of its TPM before the drivers run.
#pragma once

#include <cstdint>

#include "sim/tpm/tpm_engine.h"

namespace sim {

// Leaves the TPM as the pre-DXE phase leaves it at every boot: reset (volatile state lost,
// non-volatile state kept) and started with TPM2_Startup(TPM_SU_CLEAR). Returns the startup's
// response code; 0 when the TPM is ready for the drivers.
uint32_t PowerOnPlatformTpm(TpmEngine& Engine);

}  // namespace sim
