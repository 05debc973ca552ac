// A TPM 2.0 engine behind the simulated register interfaces: it takes one complete command and
// returns one complete response, as the TPM's command processor would.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class TpmEngine {
 public:
  virtual ~TpmEngine() = default;
  // Executes one command; always returns a complete response (errors as TPM response codes).
  virtual std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) = 0;
  // Platform reset: volatile state is lost, non-volatile state is kept, and the TPM waits for
  // TPM2_Startup again.
  virtual void PowerCycle() = 0;
};

// Builds the 12-byte TPM2_Startup command for the given startup type (TPM_SU_CLEAR 0).
std::vector<uint8_t> BuildStartupCommand(uint16_t StartupType);
// The response code of a response (0 for a response too short to carry one is never assumed:
// a short response gives 0xFFFFFFFF).
uint32_t ResponseCode(const std::vector<uint8_t>& Response);

}  // namespace sim
