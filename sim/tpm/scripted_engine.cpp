#include "sim/tpm/scripted_engine.h"

namespace sim {

namespace {
void PutBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
}  // namespace

std::vector<uint8_t> BuildResponse(uint32_t ResponseCode, const std::vector<uint8_t>& Body) {
  std::vector<uint8_t> response = {0x80, 0x01};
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
