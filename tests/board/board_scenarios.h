// The board driver's boot scenarios: each arranges the simulated board as earlier firmware and
// the previous boots leave it, boots the driver over simulated reboots and checks every boot.
// The unit tests run them on the host build; the image tests run each of them on the host build
// and on the shipped image and compare what the platform saw.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sim/machine/board_machine.h"

namespace board_test {

struct BOARD_SCENARIO {
  std::string Name;  // letters, digits and underscores; unique among all scenarios
  sim::BoardDescription Description;
  std::function<void(sim::BoardMachine&)> Body;
};

inline void PrintTo(const BOARD_SCENARIO& Scenario, std::ostream* Out) { *Out << Scenario.Name; }

// The bytes and attributes of a variable, or an empty vector and 0 when it does not exist.
inline std::vector<uint8_t> Bytes(const sim::Variable* Found) { return Found ? Found->Data : std::vector<uint8_t>{}; }
inline UINT32 Attributes(const sim::Variable* Found) { return Found ? Found->Attributes : 0; }

// Each scenario on a machine of its own, with the host-linked driver.
void RunOnHostBuild(const std::vector<BOARD_SCENARIO>& Scenarios);

// Boots that keep VarkaHwId, VarkaSetup and the logical-device variables in step.
std::vector<BOARD_SCENARIO> BootScenarios();
// Failures: the boot ends with their status and without a reset.
std::vector<BOARD_SCENARIO> FailureScenarios();
// The Super I/O logical-device variables.
std::vector<BOARD_SCENARIO> SioScenarios();
// The identifier pads.
std::vector<BOARD_SCENARIO> PadScenarios();
// The sideband bridge as earlier firmware leaves it.
std::vector<BOARD_SCENARIO> BridgeScenarios();

// Pad 3 of group 0 gives bit 0 of the identifier, pad 4 bit 1.
struct PAD_SETTING {
  const char* Name;
  uint32_t Dw0;  // as earlier firmware configured it
  bool Driven;   // level on the pad from outside
};

struct PAD_CASE {
  PAD_SETTING Pad3, Pad4;
  bool Answering;  // false: group 0's port does not answer, every read is all ones
  uint8_t Id;      // the identifier the pads give
};

std::span<const PAD_CASE> PadCases();
std::string PadCaseName(const PAD_CASE& C);
// Configures pads 3 and 4 of group 0 as the case has them.
void ArrangePads(sim::BoardMachine& Machine, const PAD_CASE& C);

}  // namespace board_test
