// A TPM engine that answers from a script, for responses a real TPM would not give on demand
// (an exact length, a chosen code, a malformed header). Every command it receives is kept.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "sim/tpm/tpm_engine.h"

namespace sim {

// A response with tag TPM_ST_NO_SESSIONS, the given code and body, and a responseSize that counts
// the 10-byte header and the body.
std::vector<uint8_t> BuildResponse(uint32_t ResponseCode, const std::vector<uint8_t>& Body = {});

class ScriptedTpmEngine : public TpmEngine {
 public:
  // Queued responses answer the following commands in order; once the queue is empty, every
  // command gets the default response (at first a 10-byte TPM_RC_SUCCESS).
  void QueueResponse(std::vector<uint8_t> Response) { queue_.push_back(std::move(Response)); }
  void SetDefaultResponse(std::vector<uint8_t> Response) { default_ = std::move(Response); }

  const std::vector<std::vector<uint8_t>>& Commands() const { return commands_; }
  uint32_t PowerCycles() const { return power_cycles_; }

  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override;
  // Counted; the script carries on.
  void PowerCycle() override { ++power_cycles_; }

 private:
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<uint8_t> default_ = BuildResponse(0);
  std::vector<std::vector<uint8_t>> commands_;
  uint32_t power_cycles_ = 0;
};

}  // namespace sim
