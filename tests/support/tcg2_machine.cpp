#include "tests/support/tcg2_machine.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/core/startup.h"

namespace tests {

Tcg2Machine::Tcg2Machine(const Tcg2MachineOptions& Options) : options_(Options) {
  if (options_.TpmEngine) engine_ = std::make_unique<sim::LibtpmsEngine>();
  status_ = std::make_unique<sim::StatusCodeRecorder>(platform_);
  inputs_ = std::make_unique<sim::TpmPlatformInputs>(platform_, engine_.get(), options_.Tpm);
  PrepareDriver();
  platform_.AddRebootHook([this] { PrepareDriver(); });
}

Tcg2Machine::~Tcg2Machine() { RestoreDriverLoadState(); }

void Tcg2Machine::PrepareDriver() {
  RestoreDriverLoadState();
  DriverState.StatusCodeEnabled = options_.StatusCodes ? TRUE : FALSE;
}

sim::BootOutcome Tcg2Machine::Start() { return platform_.StartImage(Tcg2DriverEntryPoint); }

void Tcg2Machine::Reboot() { platform_.Reboot(); }

}  // namespace tests
