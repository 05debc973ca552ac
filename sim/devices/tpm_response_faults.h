// Faults that both TPM register models can put on a response: it can come late, carry another tag
// or state a size that is not its length. The engine's answer is shaped before the driver sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/devices/bus.h"

namespace sim {

struct TpmResponseFaults {
  // The response is ready this long (virtual time) after the command was started.
  uint64_t DelayMicroseconds = 0;
  // Replaces the tag (0x00C4: the answer of a TPM 1.2).
  std::optional<uint16_t> Tag;
  // Replaces the responseSize field; the bytes the TPM delivers stay as they are.
  std::optional<uint32_t> SizeField;
};

inline void ShapeResponse(const TpmResponseFaults& Faults, std::vector<uint8_t>& Response) {
  if (Faults.Tag && Response.size() >= 2) {
    Response[0] = static_cast<uint8_t>(*Faults.Tag >> 8);
    Response[1] = static_cast<uint8_t>(*Faults.Tag);
  }
  if (Faults.SizeField && Response.size() >= 6) {
    for (int i = 0; i < 4; ++i) Response[2 + i] = static_cast<uint8_t>(*Faults.SizeField >> (24 - 8 * i));
  }
}

// Virtual ticks of the PM timer clock in a delay, rounded up.
inline uint64_t DelayTicks(uint64_t Microseconds) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(Microseconds) * VirtualClock::kTicksPerSecond + 999999) /
                               1000000);
}

}  // namespace sim
