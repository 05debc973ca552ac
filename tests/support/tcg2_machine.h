// A simulated machine ready to start tcg2-driver: the platform, a TPM engine, the records that
// describe the TPM, optionally a TPM register model serving the TPM window, and a status-code
// receiver. The driver is the host-linked build, or the shipped PE32+ image run by the loader.
// Each reboot gives the driver its load-time static data again, as a fresh load of the image
// does: the host build has it restored, the image is loaded afresh.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/platform/status_code_recorder.h"
#include "sim/platform/tpm_inputs.h"
#include "sim/loader/image_loader.h"
#include "sim/loader/trap_handler.h"
#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/tpm_model.h"

namespace tests {

// Passes commands on to an engine and keeps a copy of each.
class RecordingTpmEngine : public sim::TpmEngine {
 public:
  explicit RecordingTpmEngine(sim::TpmEngine& Engine) : engine_(Engine) {}
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override {
    commands_.push_back(Command);
    return engine_.Execute(Command);
  }
  void PowerCycle() override { engine_.PowerCycle(); }
  const std::vector<std::vector<uint8_t>>& Commands() const { return commands_; }

 private:
  sim::TpmEngine& engine_;
  std::vector<std::vector<uint8_t>> commands_;
};

// What serves the TPM register window. None leaves it empty: it reads all ones.
enum class TpmRegisters { None, Fifo, Crb };

struct Tcg2MachineOptions {
  sim::TpmDescription Tpm;
  bool TpmEngine = true;
  // The engine behind the registers: libtpms, or our own model (SM3, scripted answers) when set.
  std::optional<sim::TpmModelConfig> Model;
  // A FIFO or CRB model over the engine; the TPM information HOB names whatever Tpm says.
  TpmRegisters Registers = TpmRegisters::Fifo;
  bool StatusCodes = false;  // the driver's reporting switch; an image carries the one it was built with
  // The PM timer: its width, 32 or 24 bits, and its reading when the machine is built.
  unsigned PmTimerBits = 32;
  uint32_t PmTimerStart = 0;
  // The driver image to run instead of the host-linked build; empty runs the host build.
  std::string ImagePath;
};

class Tcg2Machine {
 public:
  // Image runs count time in coarser steps of the PM timer: each timer read of an image is a
  // trapped port access, so exact steps would make its waits slow. Host runs keep exact timing.
  static constexpr uint64_t kImageTicksPerRead = 256;

  explicit Tcg2Machine(const Tcg2MachineOptions& Options = {});
  ~Tcg2Machine();

  // Runs the driver's entry point as the DXE dispatcher would.
  sim::BootOutcome Start();
  void Reboot();

  sim::Platform& Platform() { return platform_; }
  sim::TpmPlatformInputs& Inputs() { return *inputs_; }
  sim::StatusCodeRecorder& StatusCodes() { return *status_; }
  sim::TpmEngine* Engine() { return engine_.get(); }
  // The model, when the machine runs on it.
  sim::TpmModel* Model() { return options_.Model ? static_cast<sim::TpmModel*>(engine_.get()) : nullptr; }
  // Every command that reached the TPM through the register model, in order.
  const std::vector<std::vector<uint8_t>>& TpmCommands() const;
  EFI_BOOT_SERVICES* BootServices() { return platform_.BootServices(); }
  bool RunsImage() const { return !options_.ImagePath.empty(); }
  // The image of this boot; image runs only.
  const sim::LoadedImage& Image() const { return *image_; }
  // The installed instance of a protocol, or nullptr.
  template <typename T>
  T* Find(const EFI_GUID& Guid) {
    return static_cast<T*>(platform_.Protocols().Find(Guid));
  }

 private:
  void MapRegisters();
  void PrepareDriver();
  Tcg2MachineOptions options_;
  sim::Platform platform_;
  std::unique_ptr<sim::TpmEngine> engine_;
  std::unique_ptr<RecordingTpmEngine> register_engine_;
  std::unique_ptr<sim::TpmPlatformInputs> inputs_;
  std::unique_ptr<sim::StatusCodeRecorder> status_;
  std::unique_ptr<sim::HardwareTraps> traps_;
  std::unique_ptr<sim::LoadedImage> image_;
};

}  // namespace tests
