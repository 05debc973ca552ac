// Reset control register at I/O port 0xCF9. Bit 2 (RST_CPU) starts a reset; bit 1 (SYS_RST)
// makes it a hard reset of the whole system and bit 3 (FULL_RST) a full power cycle, so 0x06
// requests a hard reset and 0x0E a full one. The model keeps every byte written, and hands every
// write that starts a reset to the handler of whoever owns the platform, which ends the boot and
// need not return. A read returns the last byte written (0 before any write).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/devices/bus.h"

namespace sim {

class ResetControl : public BusDevice {
 public:
  static constexpr uint16_t kPort = 0xCF9;
  static constexpr uint16_t kSize = 1;
  static constexpr uint8_t kSysRst = 0x02;
  static constexpr uint8_t kRstCpu = 0x04;
  static constexpr uint8_t kFullRst = 0x08;

  // Receives the byte written, so that it can tell a hard reset from a full one.
  using ResetHandler = std::function<void(uint8_t Value)>;
  void SetResetHandler(ResetHandler Handler) { handler_ = std::move(Handler); }

  const std::vector<uint8_t>& Writes() const { return writes_; }
  // As built: nothing written yet.
  void Clear() { writes_.clear(); }

  uint64_t Read(uint64_t, uint8_t) override { return writes_.empty() ? 0 : writes_.back(); }
  // The byte is recorded before the handler runs. A reset with no handler installed aborts: a
  // driver spinning after its reset request would otherwise hang the simulator.
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override;

 private:
  ResetHandler handler_;
  std::vector<uint8_t> writes_;
};

}  // namespace sim
