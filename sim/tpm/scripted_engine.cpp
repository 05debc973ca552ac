/*
 * Frames scripted responses and plays them back: Execute records each command, then pops the front
 * of the queue or, once it is empty, returns a copy of the default.
 */
#include "sim/tpm/scripted_engine.h"

#include "sim/tpm/tpm_wire.h"

namespace sim {

std::vector<uint8_t> BuildResponse(uint32_t ResponseCode, const std::vector<uint8_t>& Body) {
  std::vector<uint8_t> response = {0x80, 0x01};
  // The size counts header and body; a 3-byte body gives 13.
  PutBigEndian32(response, static_cast<uint32_t>(10 + Body.size()));
  PutBigEndian32(response, ResponseCode);
  response.insert(response.end(), Body.begin(), Body.end());
  return response;
}

std::vector<uint8_t> ScriptedTpmEngine::Execute(const std::vector<uint8_t>& Command) {
  commands_.push_back(Command);
  if (queue_.empty()) return default_;
  std::vector<uint8_t> response = std::move(queue_.front());
  queue_.pop_front();
  return response;
}

}  // namespace sim
