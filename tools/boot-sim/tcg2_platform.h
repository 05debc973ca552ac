// The simulated machine boot-sim boots tcg2-driver on: the platform, the TPM engine the user
// chose (libtpms, our SM3-capable model, or an swtpm on loopback) behind the FIFO or CRB register
// model, the records the earlier boot phases hand over, and the driver itself, the shipped image
// run by the loader or the host build. Every command that reaches the TPM through its registers
// is kept with its response.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/platform/tpm_inputs.h"
#include "sim/loader/image_loader.h"
#include "sim/loader/trap_handler.h"
#include "sim/tpm/swtpm_engine.h"
#include "sim/tpm/tpm_model.h"

namespace bootsim {

enum class TpmKind { Libtpms, Model, Swtpm };

struct TpmChoice {
  TpmKind Kind = TpmKind::Libtpms;
  uint16_t Port = 0;         // swtpm's server port
  uint16_t ControlPort = 0;  // swtpm's control channel
};
// "libtpms", "model", "swtpm:PORT" (control channel on PORT + 1) or "swtpm:PORT:CONTROLPORT".
TpmChoice ParseTpmChoice(const std::string& Text);
std::string TpmChoiceText(const TpmChoice& Choice);

struct Tcg2Setup {
  std::string DriverImage;  // the tcg2-driver image to run; empty runs the host build
  TpmChoice Tpm;
  sim::TpmModelConfig Model;  // for TpmKind::Model
  bool Crb = false;           // the CRB register interface instead of FIFO
  sim::TpmDescription Description;
  unsigned PmTimerBits = 32;  // the PM timer's width, 32 or 24
  uint32_t PmTimerStart = 0;  // its reading when the platform is built
};

// One TPM command the driver sent through the registers, and the TPM's answer.
struct TpmExchange {
  uint64_t Boot;
  std::vector<uint8_t> Command;
  std::vector<uint8_t> Response;
};

// One boot of the driver: how it ended.
struct DriverBoot {
  uint64_t Boot;
  sim::BootOutcome Outcome;
};

class Tcg2Platform {
 public:
  // Builds the machine and loads the driver. Throws UsageError when the image cannot be loaded
  // or the swtpm cannot be reached, and std::runtime_error when the TPM refuses to start.
  explicit Tcg2Platform(const Tcg2Setup& Setup);
  ~Tcg2Platform();
  Tcg2Platform(const Tcg2Platform&) = delete;
  Tcg2Platform& operator=(const Tcg2Platform&) = delete;

  // Starts the driver as the dispatcher does, and after each reset reboots and starts it again,
  // until a boot returns or MaxBoots boots were made. Every boot in order.
  std::vector<DriverBoot> BootDriver(unsigned MaxBoots);

  sim::Platform& Platform() { return platform_; }
  sim::TpmPlatformInputs& Inputs() { return *inputs_; }
  // The TPM itself, for the platform's own commands (reading PCRs) past the register model.
  sim::TpmEngine& Tpm() { return *engine_; }
  const std::vector<TpmExchange>& Exchanges() const { return recorder_->Exchanges(); }
  bool RunsImage() const { return !setup_.DriverImage.empty(); }
  // Why the swtpm connection failed, or empty.
  std::string TpmError() const;

  // Calls of the running driver, each as a piece of this boot's code.
  // TCG2_IMAGE_MEASURE_PROTOCOL.MeasureLoadedImage, as the platform's image loader calls it for
  // Size bytes at Image, loaded from a file named FileName (its device path: one file-path node).
  EFI_STATUS MeasureImage(const uint8_t* Image, uint64_t Size, uint64_t LinkTimeBase, UINT16 ImageType,
                          const std::string& FileName);
  // The log as EFI_TCG2_PROTOCOL.GetEventLog hands it out, up to the end of its last entry.
  struct HandedOutLog {
    EFI_STATUS Status;
    std::vector<uint8_t> Bytes;
    bool Truncated;
    std::string Error;  // why there is no log, or empty
  };
  HandedOutLog EventLog(bool CryptoAgile);
  // The final-events table: its header and the NumberOfEvents entries after it.
  std::vector<uint8_t> FinalEvents(bool CryptoAgile, uint64_t* NumberOfEvents);
  template <typename T>
  T* Find(const EFI_GUID& Guid) {
    return static_cast<T*>(platform_.Protocols().Find(Guid));
  }

 private:
  class Recorder : public sim::TpmEngine {
   public:
    Recorder(sim::TpmEngine& Engine, sim::Platform& Machine) : engine_(Engine), machine_(Machine) {}
    std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override;
    void PowerCycle() override { engine_.PowerCycle(); }
    const std::vector<TpmExchange>& Exchanges() const { return exchanges_; }

   private:
    sim::TpmEngine& engine_;
    sim::Platform& machine_;
    std::vector<TpmExchange> exchanges_;
  };

  void PrepareDriver();

  Tcg2Setup setup_;
  sim::Platform platform_;
  std::unique_ptr<sim::TpmEngine> engine_;
  sim::SwtpmEngine* swtpm_ = nullptr;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<sim::TpmPlatformInputs> inputs_;
  std::unique_ptr<sim::HardwareTraps> traps_;
  std::unique_ptr<sim::LoadedImage> image_;
};

}  // namespace bootsim
