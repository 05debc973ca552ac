// The TPM window at 0xFED40000 as the platform decodes it: the FIFO or the CRB register model over
// one TPM engine, or nothing (the window then reads all ones, as when no TPM answers). Both models
// are built, so that the interface can change between boots; the selected one carries the
// accesses. The CRB data buffer is served as memory (its accesses have no side effect); every
// register access reaches the model. TPM_DID_VID can be made to name another vendor's or
// device's TPM.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/devices/bus.h"
#include "sim/devices/tpm_crb.h"
#include "sim/devices/tpm_fifo.h"
#include "sim/tpm/tpm_engine.h"

namespace sim {

enum class TpmInterface { None, Fifo, Crb };

class TpmWindow : public BusDevice {
 public:
  static constexpr uint64_t kBase = TpmFifo::kBase;
  static constexpr uint64_t kSize = TpmFifo::kSize;
  static constexpr uint64_t kDidVid = 0xF00;  // TPM_DID_VID

  TpmWindow(Bus& Bus, TpmEngine& Engine, TpmInterface Interface);
  ~TpmWindow() override;
  TpmWindow(const TpmWindow&) = delete;
  TpmWindow& operator=(const TpmWindow&) = delete;

  // Maps the window to the FIFO or the CRB model, or unmaps it.
  void Select(TpmInterface Interface);
  TpmInterface Interface() const { return interface_; }
  TpmFifo& Fifo() { return fifo_; }
  TpmCrb& Crb() { return crb_; }
  // TPM_DID_VID (vendor in the low half, device in the high half) as the window answers it in
  // either interface; unset, the model answers.
  void SetDidVid(uint32_t Value) {
    did_vid_ = Value;
    Select(interface_);
  }
  // Platform reset of both models; their faults and settings are kept.
  void Reset();
  // Commands the models handed to the engine so far.
  uint64_t CommandsExecuted() const { return fifo_.CommandsExecuted() + crb_.CommandsExecuted(); }

  uint64_t Read(uint64_t Offset, uint8_t Width) override;
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override;

 private:
  BusDevice& Selected();

  Bus& bus_;
  TpmFifo fifo_;
  TpmCrb crb_;
  TpmInterface interface_ = TpmInterface::None;
  std::optional<uint32_t> did_vid_;
};

}  // namespace sim
