// For the board driver's tests: a simulated board ready to start the driver as the DXE
// dispatcher would. The driver is the host-linked build, or another build handed in (the shipped
// image, run by the loader). Every boot starts from the driver's load-time static data, as a fresh
// load of the image does: the host build has it restored at every reboot, another build is loaded
// afresh. Each boot's pool allocations can be checked for leaks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board-config-driver/board_state_host.h"
#include "board-config-driver/entry.h"
#include "sim/platform/board_inputs.h"
#include "sim/firmware/platform.h"

namespace board_test {

// A build of the driver other than the host-linked one.
class BoardDriverBuild {
 public:
  virtual ~BoardDriverBuild() = default;
  // Before the first boot and at every reboot: the driver as the next boot's dispatcher finds it.
  virtual void Load() = 0;
  // The entry point, as the dispatcher calls it.
  virtual sim::BootOutcome Start(sim::Platform& Machine) = 0;
};

class BoardMachine {
 public:
  // Runs Build, or the host-linked driver when Build is empty.
  explicit BoardMachine(const sim::BoardDescription& Description = {}, std::unique_ptr<BoardDriverBuild> Build = {})
      : board(platform, Description), build_(std::move(Build)) {
    LoadDriver();
    platform.AddRebootHook([this] { LoadDriver(); });
  }

  // The bus trace, while on, holds the accesses of the latest boot.
  sim::BootOutcome Start() {
    pool_mark_ = platform.Memory().PoolMark();
    platform.Bus().ClearTrace();
    const sim::BootOutcome outcome =
        build_ ? build_->Start(platform) : platform.StartImage(BoardConfigDriverEntryPoint);
    if (AfterBoot) AfterBoot(outcome);
    return outcome;
  }
  // Pool buffers that the last boot left allocated.
  size_t PoolLeft() { return platform.Memory().PoolLiveSince(pool_mark_).size(); }
  uint64_t VariableWrites() { return platform.Faults().Calls("SetVariable"); }

  sim::Platform platform;
  sim::BoardPlatformInputs board;
  // Runs at the end of every Start, once the boot has ended: for a test that keeps what each boot
  // left on the platform.
  std::function<void(const sim::BootOutcome&)> AfterBoot;

 private:
  void LoadDriver() {
    if (build_) {
      build_->Load();
    } else {
      RestoreBoardLoadState();
    }
  }

  std::unique_ptr<BoardDriverBuild> build_;
  uint64_t pool_mark_ = 0;
};

// The bytes and attributes of a variable, or an empty vector and 0 when it does not exist.
inline std::vector<uint8_t> Bytes(const sim::Variable* Found) { return Found ? Found->Data : std::vector<uint8_t>{}; }
inline UINT32 Attributes(const sim::Variable* Found) { return Found ? Found->Attributes : 0; }

}  // namespace board_test
