// The real TPM 2.0 (libtpms) as an engine. libtpms is one TPM per process: one engine may exist
// at a time. Its non-volatile state lives in memory owned by the engine and survives
// PowerCycle(), so a PCR allocation takes effect after a simulated reboot.
#pragma once

#include <map>
#include <string>

#include "sim/tpm/tpm_engine.h"

namespace sim {

class LibtpmsEngine : public TpmEngine {
 public:
  // Manufactures a fresh TPM (empty NV state) and powers it on; no TPM2_Startup is sent.
  LibtpmsEngine();
  ~LibtpmsEngine() override;
  LibtpmsEngine(const LibtpmsEngine&) = delete;
  LibtpmsEngine& operator=(const LibtpmsEngine&) = delete;

  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override;
  void PowerCycle() override;
  // A freshly manufactured TPM again, in place: the NV state is emptied and the TPM powered on.
  void Manufacture();

 private:
  friend struct LibtpmsCallbacks;
  void PowerOn();
  std::map<std::string, std::vector<uint8_t>> nv_;
};

}  // namespace sim
