// Big-endian appends for TPM 2.0 wire data built by the simulator.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

inline void PutBigEndian16(std::vector<uint8_t>& Out, uint16_t Value) {
  Out.push_back(static_cast<uint8_t>(Value >> 8));
  Out.push_back(static_cast<uint8_t>(Value));
}

inline void PutBigEndian32(std::vector<uint8_t>& Out, uint32_t Value) {
  PutBigEndian16(Out, static_cast<uint16_t>(Value >> 16));
  PutBigEndian16(Out, static_cast<uint16_t>(Value));
}

}  // namespace sim
