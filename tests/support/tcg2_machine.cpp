/*
 * Builds the simulated platform for a tcg2-driver run and readies the driver for every boot. The
 * constructor sets up the PM timer and, when asked, a TPM engine (the given model, else libtpms)
 * wrapped in a recording engine. It then maps the TPM registers and prepares the driver. A reboot
 * hook re-runs that preparation: an image run reloads the image from its file, and a host run
 * restores the driver's static data.
 */
#include "tests/support/tcg2_machine.h"

#include "sim/devices/tpm_crb.h"
#include "sim/devices/tpm_fifo.h"
#include "sim/firmware/fatal.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/core/startup.h"

namespace tests {

Tcg2Machine::Tcg2Machine(const Tcg2MachineOptions& Options) : options_(Options) {
  platform_.PmTimer().SetWidth(options_.PmTimerBits);
  platform_.PmTimer().SetCounter(options_.PmTimerStart);
  if (options_.TpmEngine) {
    if (options_.Model) {
      engine_ = std::make_unique<sim::TpmModel>(*options_.Model);
    } else {
      engine_ = std::make_unique<sim::LibtpmsEngine>();
    }
    // Register accesses reach the engine through this wrapper, so TpmCommands can list what was
    // sent.
    register_engine_ = std::make_unique<RecordingTpmEngine>(*engine_);
  }
  status_ = std::make_unique<sim::StatusCodeRecorder>(platform_);
  // engine_.get() is null when the options ask for no engine.
  inputs_ = std::make_unique<sim::TpmPlatformInputs>(platform_, engine_.get(), options_.Tpm);
  MapRegisters();
  if (RunsImage()) {
    // An image's status-code switch is fixed when it is built, so options that disagree with it
    // stop the run.
    if (options_.StatusCodes != (TCG2_STATUS_CODE_ENABLED != 0)) {
      sim::Fatal("the image carries the status-code switch it was built with (%s)", TCG2_STATUS_CODE_ENABLED ? "on" : "off");
    }
    traps_ = std::make_unique<sim::HardwareTraps>();
    platform_.PmTimer().SetTicksPerRead(kImageTicksPerRead);
  }
  PrepareDriver();
  // Registered after the first preparation, so each later reboot gets a freshly prepared driver.
  platform_.AddRebootHook([this] { PrepareDriver(); });
}

Tcg2Machine::~Tcg2Machine() { RestoreDriverLoadState(); }

// The model belongs to the platform and is reset with it at every reboot.
void Tcg2Machine::MapRegisters() {
  // With None, no window is mapped. Any other choice needs the engine made above.
  if (options_.Registers == TpmRegisters::None) return;
  if (!engine_) sim::Fatal("a TPM register model needs a TPM engine");
  sim::Bus& bus = platform_.Bus();
  if (options_.Registers == TpmRegisters::Fifo) {
    auto& fifo = platform_.Own(std::make_unique<sim::TpmFifo>(bus.Clock(), *register_engine_));
    bus.MapMmio(sim::TpmFifo::kBase, sim::TpmFifo::kSize, &fifo);
    platform_.AddRebootHook([&fifo] { fifo.Reset(); });
  } else {
    auto& crb = platform_.Own(std::make_unique<sim::TpmCrb>(bus.Clock(), *register_engine_));
    bus.MapMmio(sim::TpmCrb::kBase, sim::TpmCrb::kSize, &crb);
    platform_.AddRebootHook([&crb] { crb.Reset(); });
  }
}

void Tcg2Machine::PrepareDriver() {
  if (RunsImage()) {
    // The previous image is released before the next one loads, so the two are never loaded at
    // once.
    image_.reset();
    sim::LoadResult loaded = sim::LoadImageFile(options_.ImagePath);
    if (!loaded.Image) sim::Fatal("%s", loaded.Error.c_str());
    image_ = std::move(loaded.Image);
    return;
  }
  // Host build: restore the static data first, then set the status-code switch on top of it.
  RestoreDriverLoadState();
  DriverState.StatusCodeEnabled = options_.StatusCodes ? TRUE : FALSE;
}

sim::BootOutcome Tcg2Machine::Start() {
  return RunsImage() ? image_->Start(platform_) : platform_.StartImage(Tcg2DriverEntryPoint);
}

void Tcg2Machine::Reboot() { platform_.Reboot(); }

const std::vector<std::vector<uint8_t>>& Tcg2Machine::TpmCommands() const {
  // An empty list when no engine was made.
  static const std::vector<std::vector<uint8_t>> none;
  return register_engine_ ? register_engine_->Commands() : none;
}

}  // namespace tests
