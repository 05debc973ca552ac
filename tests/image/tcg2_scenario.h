// Runs one scenario of tcg2-driver against either build, the host-linked driver or the shipped
// image, on the same simulated platform, and collects what the platform saw in a form that
// compares between the two: the end and status of every step, what the scenario read back
// through the driver's protocols, the protocols on every handle, the configuration tables, the
// variables, the device-information hand-backs of the last boot, the TPM commands and every
// access to the TPM window, the resets, the status codes and the pool buffers left allocated.
//
// An image run cannot look into the driver's static data (it lives in the image), so scenarios
// act and observe through the platform only.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/machine/tcg2_machine.h"

namespace tests {

class Tcg2Session;

struct Tcg2Scenario {
  const char* Name;
  sim::TpmInterface Registers;
  void (*Configure)(sim::Tcg2MachineOptions& Options);  // nullptr: the default machine
  // Runs the steps; its expectations are checked in each build.
  void (*Body)(Tcg2Session& Session);
};

inline void PrintTo(const Tcg2Scenario& Scenario, std::ostream* Out) { *Out << Scenario.Name; }

// The steps a scenario takes, each recorded with its outcome.
class Tcg2Session {
 public:
  explicit Tcg2Session(sim::Tcg2Machine& Machine) : machine_(Machine) {}

  sim::Tcg2Machine& Machine() { return machine_; }
  // The driver's entry point, as the dispatcher runs it.
  sim::BootOutcome Start();
  // Code of the boot that calls the driver (Platform::Run).
  sim::BootOutcome Run(const std::function<EFI_STATUS()>& Body);
  void Reboot();
  // Keeps bytes the scenario got back from the driver, for the comparison.
  void Record(const std::string& What, const void* Data, size_t Size);
  template <typename T>
  T* Find(const EFI_GUID& Guid) {
    return machine_.Find<T>(Guid);
  }

  std::vector<std::string>& Steps() { return steps_; }
  std::vector<std::string>& Records() { return records_; }

 private:
  void Note(const char* Step, const sim::BootOutcome& Outcome);
  sim::Tcg2Machine& machine_;
  std::vector<std::string> steps_;
  std::vector<std::string> records_;
};

struct Tcg2Observation {
  std::vector<std::string> Steps;
  std::vector<std::string> Records;
  std::vector<std::string> Protocols;
  std::vector<std::string> ConfigurationTables;
  std::vector<std::string> Variables;
  std::vector<std::string> DeviceInfoUpdates;
  std::vector<std::string> TpmCommands;
  std::vector<std::string> TpmWindowAccesses;
  std::vector<std::string> Resets;
  std::vector<std::string> StatusCodes;
  uint64_t PoolBuffersLeft;
};

// Runs the scenario on a fresh machine: the host build when ImagePath is empty, else the image.
Tcg2Observation RunScenario(const Tcg2Scenario& Scenario, const std::string& ImagePath);

// Every part of the two observations is equal.
void ExpectSameObservation(const Tcg2Observation& Host, const Tcg2Observation& Image);

}  // namespace tests
