// What the platform hands to a TPM driver before it starts: the pre-DXE phase's work on the TPM
// (TPM2_Startup, its measurements and their event log) and the records that describe the TPM
// (device-information protocol, TPM information HOB, event-log HOB, image-authority location,
// shutdown hook). Installed at the current boot and again at every reboot, as the earlier
// boot phases would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/core/platform_records.h"

namespace sim {

enum class PreDxeLogFormat { CryptoAgile, Sha1Only };

// One measurement of the pre-DXE phase: Measured is what is digested, Data the event data.
struct PreDxeEvent {
  uint32_t Pcr;
  uint32_t Type;
  std::vector<uint8_t> Measured;
  std::vector<uint8_t> Data;
  bool operator==(const PreDxeEvent&) const = default;
};

// A few measurements like those a real pre-DXE phase makes into PCR 0.
std::vector<PreDxeEvent> DefaultPreDxeEvents();

// The pre-DXE phase for a set of banks: its event log (in crypto-agile form first the
// EV_NO_ACTION entry that names the banks and their digest sizes, then TCG_PCR_EVENT2 entries; in
// SHA-1-only form TCG_PCR_EVENT entries) and the extends that go with it, one per event.
struct PreDxePhase {
  PreDxeLogFormat Format;
  std::vector<uint16_t> Banks;
  std::vector<PreDxeEvent> Events;
  std::vector<uint8_t> Log;
  std::vector<std::pair<uint32_t, std::vector<BankDigest>>> Extends;  // PCR, digests
};
PreDxePhase PlanPreDxePhase(PreDxeLogFormat Format, const std::vector<uint16_t>& Banks,
                            const std::vector<PreDxeEvent>& Events);
// Sends the phase's extends; throws std::runtime_error when the TPM refuses one.
void RunPreDxePhase(const PreDxePhase& Phase, TpmClient& Tpm);

// The phase's log, with its extends sent to the TPM when a client is given.
std::vector<uint8_t> BuildPreDxeLog(PreDxeLogFormat Format, const std::vector<uint16_t>& Banks,
                                    const std::vector<PreDxeEvent>& Events, TpmClient* Tpm);

struct TpmDescription {
  bool DeviceInfoProtocol = true;
  UINT8 TpmSupport = 1;
  UINT8 TpmType = TPM_TYPE_CRYPTO_AGILE;
  UINT8 TpmEnabled = 1;
  // The banks a TPM fresh from manufacture has allocated (SHA-1, SHA-256, SHA-384, SHA-512).
  UINT32 RequestedPcrBanks = 0x0F;
  EFI_STATUS UpdateResult = EFI_SUCCESS;

  bool InfoHob = true;
  UINT8 Present = 1;
  UINT8 InterfaceType = TPM_INTERFACE_FIFO;
  UINT32 HobWord1 = 0;
  UINT32 HobWord2 = 0;

  bool LogHob = true;
  std::vector<PreDxeEvent> PreDxeEvents = DefaultPreDxeEvents();
  // The raw pre-DXE log to hand over instead of the one built from PreDxeEvents.
  std::optional<std::vector<uint8_t>> RawPreDxeLog;

  bool ShutdownHook = false;
  std::optional<IMAGE_AUTHORITY_LOCATION> AuthorityLocation;
};

// One call of UpdateDeviceInfo, as the provider saw it.
struct DeviceInfoUpdate {
  TPM_DEVICE_INFO Record;
  BOOLEAN TpmFound;
};

class TpmPlatformInputs {
 public:
  // Engine may be null (no TPM behind the window). The records are installed now and at every
  // reboot of Machine; the object must outlive the platform's boots.
  TpmPlatformInputs(Platform& Machine, TpmEngine* Engine, const TpmDescription& Description);
  ~TpmPlatformInputs();
  TpmPlatformInputs(const TpmPlatformInputs&) = delete;
  TpmPlatformInputs& operator=(const TpmPlatformInputs&) = delete;

  TpmDescription& Description() { return description_; }
  TPM_DEVICE_INFO_PROTOCOL& DeviceInfo() { return interface_; }
  const std::vector<DeviceInfoUpdate>& Updates() const { return updates_; }
  unsigned ShutdownHookCalls() const { return shutdown_calls_; }
  // The pre-DXE log handed over at this boot and the HOB data that carries it.
  const std::vector<uint8_t>& PreDxeLog() const { return log_; }
  UINT8* PreDxeLogHobData() const { return log_hob_data_; }
  // Installs a second HOB list holding another TPM information HOB.
  void InstallExtraInfoHob(UINT8 Present, UINT8 InterfaceType, UINT32 HobWord1, UINT32 HobWord2);

 private:
  static EFI_STATUS EFIAPI UpdateDeviceInfo(TPM_DEVICE_INFO* DeviceInfo, BOOLEAN TpmFound);
  static EFI_STATUS EFIAPI ShutdownTpm();
  void InstallForBoot();

  Platform& machine_;
  TpmEngine* engine_;
  TpmDescription description_;
  TPM_DEVICE_INFO_PROTOCOL interface_{};
  TPM_SHUTDOWN_HOOK_PROTOCOL hook_{};
  IMAGE_AUTHORITY_LOCATION authority_{};
  std::vector<DeviceInfoUpdate> updates_;
  unsigned shutdown_calls_ = 0;
  // The phases planned so far, the latest last: as many as there are bank sets, formats and
  // descriptions that boots alternate between.
  static constexpr size_t kPlannedPhases = 64;
  std::vector<PreDxePhase> phases_;
  std::vector<uint8_t> log_;
  UINT8* log_hob_data_ = nullptr;
};

}  // namespace sim
