// A machine with tcg2-driver under test: the TPM engine chosen (libtpms, our TPM model, an swtpm
// on loopback, or the caller's own engine) behind the FIFO or CRB register model, every command
// that reaches the TPM through its registers recorded with its answer, the records the earlier
// boot phases hand over, a status-code receiver, and the calls a boot manager makes to the
// running driver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/tpm_window.h"
#include "sim/machine/machine.h"
#include "sim/platform/status_code_recorder.h"
#include "sim/platform/tpm_inputs.h"
#include "sim/tpm/tpm_engine.h"
#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/protocols.h"

namespace sim {

// The TPM engine behind the register model. None leaves the machine without one.
enum class TpmKind { None, Libtpms, Model, Swtpm, Given };

struct TpmChoice {
  TpmKind Kind = TpmKind::Libtpms;
  TpmModelConfig Model;      // Model
  uint16_t Port = 0;         // Swtpm: its server port on 127.0.0.1
  int ServerSocket = -1;     // Swtpm: a socket connected to its server channel, taken over instead of Port
  uint16_t ControlPort = 0;  // Swtpm: its control channel
  TpmEngine* Engine = nullptr;  // Given: the caller's engine, which outlives the machine
};

struct Tcg2MachineOptions {
  // The tcg2-driver image to run instead of the host build; empty runs the host build.
  std::string ImagePath;
  // How the image reaches the hardware: through its redirected access routines, or trapped.
  HardwareAccess ImageAccess = HardwareAccess::Redirect;
  // The host build's status-code switch; an image carries the one it was built with.
  bool StatusCodes = false;
  TpmChoice Engine;
  // The register model serving the TPM window over the engine; None leaves the window reading
  // all ones. The TPM information HOB names whatever Tpm says.
  TpmInterface Registers = TpmInterface::Fifo;
  TpmDescription Tpm;
  // The pre-DXE phase of every boot (TPM2_Startup, its extends) runs on the engine; without it the
  // platform sends the engine nothing and hands over the pre-DXE log as Tpm describes it.
  bool PreDxeOnEngine = true;
  // Keep every command that reaches the TPM through the registers, with its answer.
  bool RecordTpm = true;
  // The PM timer: its width, 32 or 24 bits, and its reading when the machine is built.
  unsigned PmTimerBits = 32;
  uint32_t PmTimerStart = 0;
};

// One TPM command the driver sent through the registers, and the TPM's answer.
struct TpmExchange {
  uint64_t Boot;
  std::vector<uint8_t> Command;
  std::vector<uint8_t> Response;
};

class Tcg2Machine : public Machine {
 public:
  // Builds the machine and loads the driver. Throws MachineError when the image cannot be loaded
  // or either channel of the swtpm fails, and std::runtime_error when the TPM refuses to start.
  explicit Tcg2Machine(const Tcg2MachineOptions& Options = {});
  ~Tcg2Machine() override;

  // The machine as built, in place (Platform::Renew): a TPM of the machine's own is manufactured
  // again (libtpms, the model; a given engine is its owner's to renew, an swtpm cannot be and
  // throws MachineError), the TPM description and the PM timer are the options' again, and the
  // TPM exchanges and status codes recorded so far are dropped. With a description, as if the
  // options had named that one.
  void Renew();
  void Renew(const TpmDescription& Tpm);

  const Tcg2MachineOptions& Options() const { return options_; }
  TpmPlatformInputs& Inputs() { return *inputs_; }
  StatusCodeRecorder& StatusCodes() { return *status_; }
  // The TPM itself, past the register model (for the platform's own commands); nullptr when the
  // machine has none.
  TpmEngine* Engine() { return engine_; }
  // The model, when the machine runs on it.
  TpmModel* Model();
  // The TPM window: its register models and their fault knobs; nullptr without an engine.
  TpmWindow* Window() { return window_.get(); }
  // Every command that reached the TPM through the register model, in order.
  const std::vector<TpmExchange>& TpmExchanges() const;
  // Why the swtpm connection failed, or empty.
  std::string TpmError() const;
  EFI_BOOT_SERVICES* BootServices() { return Platform().BootServices(); }

  // Calls of a boot manager, each run as code of the current boot.
  EFI_TCG2_PROTOCOL* Tcg2() { return Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID); }
  // HashLogExtendEvent of Data, with the event record a caller builds (Tcg2EventRecord).
  EFI_STATUS HashLogExtendEvent(uint32_t Pcr, uint32_t Type, std::span<const uint8_t> Data, uint64_t Flags = 0);
  // TCG2_IMAGE_MEASURE_PROTOCOL.MeasureLoadedImage as the platform's image loader calls it for
  // Size bytes at Image, loaded from a file named FileName; EFI_NOT_FOUND without the protocol.
  EFI_STATUS MeasureImage(const uint8_t* Image, uint64_t Size, uint64_t LinkTimeBase, UINT16 ImageType,
                          const std::string& FileName);
  // The same for the image file File, which the loader first copies into pages of the image's
  // memory type, where it stays: the address is the machine's own, the same in every run of the
  // same boot. Status EFI_OUT_OF_RESOURCES (nothing measured, Address 0) when memory has no room.
  struct LoadedFile {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Address;
  };
  LoadedFile LoadAndMeasureImage(std::span<const uint8_t> File, uint64_t LinkTimeBase, UINT16 ImageType,
                                 const std::string& FileName);
  struct LogView {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Location, Last;
    BOOLEAN Truncated;
  };
  LogView GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT Format);
  // The log as GetEventLog hands it out, up to the end of its last entry; the pre-DXE log when
  // the driver has logged nothing since.
  struct HandedOutLog {
    EFI_STATUS Status;
    std::vector<uint8_t> Bytes;
    bool Truncated;
    std::string Error;  // why there is no log, or empty
  };
  HandedOutLog EventLog(bool CryptoAgile);
  // The final-events table as installed, or nullptr.
  EFI_TCG2_FINAL_EVENTS_TABLE* FinalEventsTable();
  // The table's header and the NumberOfEvents entries after it (as many as are readable).
  std::vector<uint8_t> FinalEvents(bool CryptoAgile, uint64_t* NumberOfEvents);
  // A PCR as the TPM holds it, read past the register model.
  std::vector<uint8_t> PcrRead(uint16_t Algorithm, uint32_t Pcr);
  // Many PCRs at once (TpmClient::PcrRead): bank, then bit i for PCR i.
  PcrValues PcrRead(const std::map<uint16_t, uint32_t>& Selection);

 private:
  class Recorder;

  Tcg2MachineOptions options_;
  std::unique_ptr<TpmEngine> owned_engine_;
  TpmEngine* engine_ = nullptr;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<StatusCodeRecorder> status_;
  std::unique_ptr<TpmPlatformInputs> inputs_;
  std::unique_ptr<TpmWindow> window_;
};

}  // namespace sim
