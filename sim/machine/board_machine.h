// A machine with board-config-driver under test: the board's hardware and records (GPIO pads
// behind the sideband bridge, the board's and Super I/O variables) on the platform. The bus
// trace, while on, holds the accesses of the latest boot.
#pragma once

#include <cstdint>
#include <string>

#include "sim/machine/machine.h"
#include "sim/platform/board_inputs.h"

namespace sim {

class BoardMachine : public Machine {
 public:
  // Runs the board-config-driver image at ImagePath, reaching the hardware as Access says, or the
  // host build when ImagePath is empty.
  explicit BoardMachine(const BoardDescription& Description = {}, const std::string& ImagePath = "",
                        HardwareAccess Access = HardwareAccess::Redirect);

  BoardPlatformInputs& Board() { return board_; }
  BootOutcome Start() override;
  // SetVariable calls of the latest boot.
  uint64_t VariableWrites() { return Platform().Faults().Calls("SetVariable"); }

 private:
  BoardPlatformInputs board_;
};

}  // namespace sim
