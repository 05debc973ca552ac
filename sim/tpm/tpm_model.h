// A small TPM 2.0 of the simulator's own, for what libtpms lacks: SM3-256 hash sequences and an
// SM3-256 PCR bank, and responses scripted for fault tests. It frames commands and responses,
// checks the sessions area and answers with the response codes of the TCG TPM 2.0 Library
// (Part 1: Architecture for command processing and password authorization, Part 3: Commands),
// for the commands a boot driver sends:
//
//   TPM2_Startup, TPM2_Shutdown, TPM2_GetCapability (TPM_CAP_PCRS; TPM_CAP_TPM_PROPERTIES for
//   TPM_PT_MANUFACTURER, TPM_PT_MAX_COMMAND_SIZE, TPM_PT_MAX_RESPONSE_SIZE), TPM2_PCR_Extend,
//   TPM2_PCR_Read, TPM2_PCR_Allocate, TPM2_HashSequenceStart, TPM2_SequenceUpdate and
//   TPM2_SequenceComplete for SHA-1, SHA-256, SHA-384, SHA-512 and SM3-256.
//
// Digests come from OpenSSL. Authorization is by password session only (TPM_RS_PW), one per
// authorized handle; the PCRs and the platform hierarchy have the empty password, a sequence the
// one given when it was started. Like a PC Client TPM at locality 0 it has 24 PCRs per bank,
// PCRs 17 to 22 start as all ones and cannot be extended. Not modelled: state saved by
// TPM2_Shutdown(TPM_SU_STATE) (a later TPM2_Startup(TPM_SU_STATE) fails as if none was saved),
// event sequences, tickets (only TPM_RH_NULL completes a sequence), other capabilities.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/tpm/tpm_engine.h"

namespace sim {

inline constexpr uint16_t kTpmAlgSha1 = 0x0004;
inline constexpr uint16_t kTpmAlgSha256 = 0x000B;
inline constexpr uint16_t kTpmAlgSha384 = 0x000C;
inline constexpr uint16_t kTpmAlgSha512 = 0x000D;
inline constexpr uint16_t kTpmAlgSm3 = 0x0012;

struct TpmModelConfig {
  // The hash algorithms that have a PCR bank, in the order TPM_CAP_PCRS lists them; any of the
  // five above.
  std::vector<uint16_t> Banks = {kTpmAlgSha1, kTpmAlgSha256, kTpmAlgSha384, kTpmAlgSha512, kTpmAlgSm3};
  // The banks whose 24 PCRs are allocated when the TPM is manufactured; the others have none
  // until a TPM2_PCR_Allocate and a power cycle.
  std::vector<uint16_t> AllocatedBanks = {kTpmAlgSha256, kTpmAlgSm3};
  uint32_t Manufacturer = 0x53494D20;  // "SIM "
  uint32_t MaxCommandSize = 4096;      // a longer command is TPM_RC_COMMAND_SIZE
  uint32_t MaxResponseSize = 4096;     // reported only
  uint32_t MaxSequences = 3;           // hash sequences open at once; one more is TPM_RC_OBJECT_MEMORY
};

class TpmModel : public TpmEngine {
 public:
  // A freshly manufactured TPM, powered on and waiting for TPM2_Startup.
  explicit TpmModel(TpmModelConfig Config = {});

  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override;
  // The startup, the PCR values and the open sequences are lost; the allocation is kept, and one
  // made by TPM2_PCR_Allocate since the last power cycle takes effect.
  void PowerCycle() override;

  // A TPM freshly manufactured to Config again, in place (what it holds keeps its storage), with
  // no responses scripted.
  void Manufacture(const TpmModelConfig& Config);

  // The next command with this code is answered with Response instead of being executed. Several
  // responses scripted for one code answer its following commands in turn.
  void ScriptResponse(uint32_t CommandCode, std::vector<uint8_t> Response);

 private:
  // A PCR value or a password, in place: a command touches no allocation for them.
  struct Value {
    std::array<uint8_t, 64> Bytes{};
    size_t Size = 0;
    std::span<const uint8_t> View() const { return {Bytes.data(), Size}; }
  };
  struct Bank {
    uint16_t Algorithm;
    uint32_t Allocated = 0;                // bit i: PCR i is allocated
    std::array<Value, 24> Pcrs{};          // set by TPM2_Startup
  };
  struct Sequence {
    bool Open = false;
    uint16_t Algorithm = 0;
    Value Auth;
    std::vector<uint8_t> Data;  // kept between sequences, so that its capacity is reused
  };
  struct Call;
  struct CommandEntry;

  void Process(const std::vector<uint8_t>& Command, std::vector<uint8_t>& Response);
  std::span<const uint8_t> AuthValueOf(const CommandEntry& Entry, uint32_t Handle) const;
  Bank* FindBank(uint16_t Algorithm);
  void ResetPcrs();

  void Startup(Call& C);
  void Shutdown(Call& C);
  void GetCapability(Call& C);
  void PcrRead(Call& C);
  void PcrExtend(Call& C);
  void PcrAllocate(Call& C);
  void HashSequenceStart(Call& C);
  void SequenceUpdate(Call& C);
  void SequenceComplete(Call& C);

  TpmModelConfig config_;
  std::vector<Bank> banks_;
  std::optional<std::vector<uint32_t>> pending_allocation_;  // per bank, from TPM2_PCR_Allocate
  std::vector<Sequence> sequences_;                          // slot i holds handle 0x80000000 + i
  std::vector<uint8_t> parameters_;                          // the response parameters being built
  bool started_ = false;
  uint32_t update_counter_ = 0;
  std::map<uint32_t, std::deque<std::vector<uint8_t>>> scripted_;
};

}  // namespace sim
