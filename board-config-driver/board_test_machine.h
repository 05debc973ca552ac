// For the board driver's tests: a simulated board ready to start the driver as the DXE
// dispatcher would. Every reboot restores the driver's load-time static data, as a fresh load of
// the image would, and each boot's pool allocations can be checked for leaks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board-config-driver/board_state_host.h"
#include "board-config-driver/entry.h"
#include "sim/firmware/board_inputs.h"
#include "sim/firmware/platform.h"

namespace board_test {

class BoardMachine {
 public:
  explicit BoardMachine(const sim::BoardDescription& Description = {}) : board(platform, Description) {
    RestoreBoardLoadState();
    platform.AddRebootHook(RestoreBoardLoadState);
  }

  sim::BootOutcome Start() {
    pool_mark_ = platform.Memory().PoolMark();
    return platform.StartImage(BoardConfigDriverEntryPoint);
  }
  // Pool buffers that the last boot left allocated.
  size_t PoolLeft() { return platform.Memory().PoolLiveSince(pool_mark_).size(); }
  uint64_t VariableWrites() { return platform.Faults().Calls("SetVariable"); }

  sim::Platform platform;
  sim::BoardPlatformInputs board;

 private:
  uint64_t pool_mark_ = 0;
};

// The bytes and attributes of a variable, or an empty vector and 0 when it does not exist.
inline std::vector<uint8_t> Bytes(const sim::Variable* Found) { return Found ? Found->Data : std::vector<uint8_t>{}; }
inline UINT32 Attributes(const sim::Variable* Found) { return Found ? Found->Attributes : 0; }

}  // namespace board_test
