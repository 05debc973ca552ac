// POST-code port at I/O port 0x80: firmware writes progress bytes there for a debug display. The
// model keeps every byte written, in order; a read returns the last one (0 before any write).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/bus.h"

namespace sim {

class PostCodePort : public BusDevice {
 public:
  static constexpr uint16_t kPort = 0x80;
  static constexpr uint16_t kSize = 1;

  const std::vector<uint8_t>& Codes() const { return codes_; }
  // As built: no code written yet.
  void Clear() { codes_.clear(); }

  uint64_t Read(uint64_t, uint8_t) override { return codes_.empty() ? 0 : codes_.back(); }
  void Write(uint64_t, uint8_t, uint64_t Value) override { codes_.push_back(static_cast<uint8_t>(Value)); }

 private:
  std::vector<uint8_t> codes_;
};

}  // namespace sim
