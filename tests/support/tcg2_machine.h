// A simulated machine ready to start tcg2-driver: the platform, a TPM engine, the records that
// describe the TPM, and a status-code receiver. Each reboot restores the driver's load-time
// static data, as a fresh load of the image would.
#pragma once

#include <memory>

#include "sim/firmware/platform.h"
#include "sim/firmware/status_code_recorder.h"
#include "sim/firmware/tpm_inputs.h"
#include "sim/tpm/libtpms_engine.h"

namespace tests {

struct Tcg2MachineOptions {
  sim::TpmDescription Tpm;
  bool TpmEngine = true;
  bool StatusCodes = false;  // the driver's reporting switch
};

class Tcg2Machine {
 public:
  explicit Tcg2Machine(const Tcg2MachineOptions& Options = {});
  ~Tcg2Machine();

  // Runs the driver's entry point as the DXE dispatcher would.
  sim::BootOutcome Start();
  void Reboot();

  sim::Platform& Platform() { return platform_; }
  sim::TpmPlatformInputs& Inputs() { return *inputs_; }
  sim::StatusCodeRecorder& StatusCodes() { return *status_; }
  sim::TpmEngine* Engine() { return engine_.get(); }
  EFI_BOOT_SERVICES* BootServices() { return platform_.BootServices(); }
  // The installed instance of a protocol, or nullptr.
  template <typename T>
  T* Find(const EFI_GUID& Guid) {
    return static_cast<T*>(platform_.Protocols().Find(Guid));
  }

 private:
  void PrepareDriver();
  Tcg2MachineOptions options_;
  sim::Platform platform_;
  std::unique_ptr<sim::LibtpmsEngine> engine_;
  std::unique_ptr<sim::TpmPlatformInputs> inputs_;
  std::unique_ptr<sim::StatusCodeRecorder> status_;
};

}  // namespace tests
