/*
 * Power-cycles a TPM engine, then starts it with a clear-type startup and returns that response
 * code.
 */
#include "sim/tpm/platform_power.h"

namespace sim {

namespace {
constexpr uint16_t kTpmSuClear = 0x0000;
}

uint32_t PowerOnPlatformTpm(TpmEngine& Engine) {
  Engine.PowerCycle();
  return ResponseCode(Engine.Execute(BuildStartupCommand(kTpmSuClear)));
}

}  // namespace sim
