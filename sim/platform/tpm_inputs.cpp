/*
 * Plans and replays the pre-DXE phase of a TPM boot, then installs the records a TPM driver reads.
 * PlanPreDxePhase turns events into an event log in one of two formats, plus one PCR extend per
 * event. RunPreDxePhase sends those extends, and BuildPreDxeLog chains the two. InstallForBoot
 * runs at construction and from a reboot hook: it starts the engine, reuses or plans a phase for
 * the active banks and extends, then installs the HOB list, device-info protocol, shutdown hook
 * and authority location as the description asks. The live instance sits in a file-level pointer
 * so the static protocol callbacks can reach it.
 */
#include "sim/platform/tpm_inputs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/tpm/platform_power.h"
#include "uefi/tcg.h"

namespace sim {

namespace {

TpmPlatformInputs* gInputs = nullptr;

// Little-endian appenders: Put16(0x1234) appends 34 12, and Put32 writes its low half first.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &value, sizeof(T));
  return b;
}

// UCS-2 little-endian with a terminating zero, so u"1.00" becomes 10 bytes.
std::vector<uint8_t> Ucs2(const std::u16string& s) {
  std::vector<uint8_t> b;
  for (char16_t c : s) Put16(b, c);
  Put16(b, 0);
  return b;
}

// The 16-byte signature comes first, then the fixed fields, one algorithm/digest-size pair per
// bank and an empty vendor area. With two banks that is 16+4+4+4+8+1 = 37 bytes.
std::vector<uint8_t> SpecIdEvent(const std::vector<uint16_t>& banks) {
  std::vector<uint8_t> data(TCG_SPEC_ID_EVENT03_SIGNATURE, TCG_SPEC_ID_EVENT03_SIGNATURE + 16);
  Put32(data, 0);    // platformClass: client
  data.push_back(0);  // specVersionMinor
  data.push_back(2);  // specVersionMajor
  data.push_back(0);  // specErrata
  data.push_back(2);  // uintnSize: UINT64
  Put32(data, static_cast<uint32_t>(banks.size()));
  for (uint16_t alg : banks) {
    Put16(data, alg);
    Put16(data, static_cast<uint16_t>(TpmDigestSize(alg)));
  }
  data.push_back(0);  // vendorInfoSize
  return data;
}

// Writes PCR, type, the digest bytes exactly as given, the data size and then the data.
void AppendSha1Entry(std::vector<uint8_t>& log, uint32_t pcr, uint32_t type, const std::vector<uint8_t>& digest,
                     const std::vector<uint8_t>& data) {
  Put32(log, pcr);
  Put32(log, type);
  log.insert(log.end(), digest.begin(), digest.end());
  Put32(log, static_cast<uint32_t>(data.size()));
  log.insert(log.end(), data.begin(), data.end());
}

// The digest of one measurement, remembered: the platform builds the same pre-DXE log at every
// reboot, and hashing its firmware volume again each time is most of a reboot's work.
const std::vector<uint8_t>& MeasuredDigest(uint16_t algorithm, const std::vector<uint8_t>& measured) {
  struct Entry {
    uint16_t Algorithm;
    std::vector<uint8_t> Measured;
    std::vector<uint8_t> Digest;
  };
  constexpr size_t kEntries = 32;
  // A per-thread cache of at most 32 entries. When it is full the oldest insertion is dropped, and
  // a hit does not move an entry. The returned reference stays usable only until a later call
  // inserts.
  thread_local std::vector<Entry> cache;
  for (const Entry& e : cache) {
    if (e.Algorithm == algorithm && e.Measured == measured) return e.Digest;
  }
  if (cache.size() == kEntries) cache.erase(cache.begin());
  cache.push_back({algorithm, measured, SoftwareDigest(algorithm, measured)});
  return cache.back().Digest;
}

}  // namespace

std::vector<PreDxeEvent> DefaultPreDxeEvents() {
  const std::vector<uint8_t> version = Ucs2(u"1.00");
  // EFI_PLATFORM_FIRMWARE_BLOB: base and length of the measured firmware volume.
  std::vector<uint8_t> blob;
  // Base 0xFFE00000 and length 0x200000, each written as a 64-bit value with the low word first.
  Put32(blob, 0xFFE00000);
  Put32(blob, 0);
  Put32(blob, 0x00200000);
  Put32(blob, 0);
  std::vector<uint8_t> volume(4096);
  // Byte i is (31*i + 7) mod 256 (7, 38, 69, ...), so the volume and its digest are the same on
  // every run.
  for (size_t i = 0; i < volume.size(); ++i) volume[i] = static_cast<uint8_t>(i * 31 + 7);
  return {
      {0, EV_S_CRTM_VERSION, version, version},
      {0, EV_EFI_PLATFORM_FIRMWARE_BLOB, volume, blob},
  };
}

PreDxePhase PlanPreDxePhase(PreDxeLogFormat Format, const std::vector<uint16_t>& Banks,
                            const std::vector<PreDxeEvent>& Events) {
  PreDxePhase phase{Format, Banks, Events, {}, {}};
  std::vector<uint8_t>& log = phase.Log;
  if (Format == PreDxeLogFormat::CryptoAgile) {
    // The crypto-agile log opens with an entry in SHA-1 form that has a digest of 20 zero bytes
    // and carries the Spec ID data for these banks.
    AppendSha1Entry(log, 0, EV_NO_ACTION, std::vector<uint8_t>(20, 0), SpecIdEvent(Banks));
  }
  for (const PreDxeEvent& e : Events) {
    std::vector<BankDigest> digests;
    for (uint16_t alg : Banks) {
      // In SHA-1-only form every bank except SHA-1 is skipped, even when it is active.
      if (Format == PreDxeLogFormat::Sha1Only && alg != TPM_ALG_SHA1) continue;
      digests.push_back({alg, MeasuredDigest(alg, e.Measured)});
    }
    if (Format == PreDxeLogFormat::Sha1Only) {
      // The log entry's digest is SHA-1 whether or not Banks lists it.
      const std::vector<uint8_t>& sha1 = MeasuredDigest(TPM_ALG_SHA1, e.Measured);
      AppendSha1Entry(log, e.Pcr, e.Type, sha1, e.Data);
    } else {
      // PCR, type, digest count, then an algorithm id and digest per bank, then the data size and
      // the data.
      Put32(log, e.Pcr);
      Put32(log, e.Type);
      Put32(log, static_cast<uint32_t>(digests.size()));
      for (const BankDigest& d : digests) {
        Put16(log, d.Algorithm);
        log.insert(log.end(), d.Digest.begin(), d.Digest.end());
      }
      Put32(log, static_cast<uint32_t>(e.Data.size()));
      log.insert(log.end(), e.Data.begin(), e.Data.end());
    }
    // Every event adds one extend, even when digests is empty, as happens with no banks or with no
    // SHA-1 bank in SHA-1-only form.
    phase.Extends.push_back({e.Pcr, std::move(digests)});
  }
  return phase;
}

void RunPreDxePhase(const PreDxePhase& Phase, TpmClient& Tpm) {
  for (const auto& [pcr, digests] : Phase.Extends) {
    // Extends stop at the first refusal, and the ones already sent stay applied.
    if (Tpm.PcrExtend(pcr, digests) != 0) throw std::runtime_error("pre-DXE extend refused by the TPM");
  }
}

std::vector<uint8_t> BuildPreDxeLog(PreDxeLogFormat Format, const std::vector<uint16_t>& Banks,
                                    const std::vector<PreDxeEvent>& Events, TpmClient* Tpm) {
  PreDxePhase phase = PlanPreDxePhase(Format, Banks, Events);
  if (Tpm != nullptr) RunPreDxePhase(phase, *Tpm);
  return std::move(phase.Log);
}

TpmPlatformInputs::TpmPlatformInputs(Platform& Machine, TpmEngine* Engine, const TpmDescription& Description)
    : machine_(Machine), engine_(Engine), description_(Description) {
  if (gInputs != nullptr) throw std::logic_error("one set of TPM platform inputs at a time");
  gInputs = this;
  InstallForBoot();
  machine_.AddRebootHook([this] {
    if (gInputs == this) InstallForBoot();
  });
}

TpmPlatformInputs::~TpmPlatformInputs() { gInputs = nullptr; }

EFI_STATUS EFIAPI TpmPlatformInputs::UpdateDeviceInfo(TPM_DEVICE_INFO* DeviceInfo, BOOLEAN TpmFound) {
  // Static because the protocol holds a plain function pointer; the instance comes from gInputs.
  TpmPlatformInputs& self = *gInputs;
  self.updates_.push_back({*DeviceInfo, TpmFound});
  // A real provider keeps the record: later readers of the interface see it.
  self.interface_.Info = *DeviceInfo;
  return self.description_.UpdateResult;
}

EFI_STATUS EFIAPI TpmPlatformInputs::ShutdownTpm() {
  ++gInputs->shutdown_calls_;
  return EFI_SUCCESS;
}

void TpmPlatformInputs::InstallForBoot() {
  const TpmDescription& d = description_;
  std::vector<uint16_t> banks;
  if (engine_ != nullptr) {
    // A nonzero result from powering on the engine aborts this boot's setup before any extend is
    // sent.
    if (PowerOnPlatformTpm(*engine_) != 0) throw std::runtime_error("TPM2_Startup(CLEAR) refused");
    TpmClient tpm(*engine_);
    banks = tpm.ActiveBanks();
    const PreDxeLogFormat format =
        d.TpmType == TPM_TYPE_SHA1_ONLY ? PreDxeLogFormat::Sha1Only : PreDxeLogFormat::CryptoAgile;
    // A raw log replaces the planned one and nothing is extended, so this log need not match the
    // PCRs.
    if (d.RawPreDxeLog) {
      log_ = *d.RawPreDxeLog;
    } else {
      // A phase runs again at every boot with the same banks and description: each is planned
      // once and its extends repeated.
      auto planned = std::find_if(phases_.begin(), phases_.end(), [&](const PreDxePhase& p) {
        return p.Format == format && p.Banks == banks && p.Events == d.PreDxeEvents;
      });
      if (planned == phases_.end()) {
        if (phases_.size() == kPlannedPhases) phases_.erase(phases_.begin());
        planned = phases_.insert(phases_.end(), PlanPreDxePhase(format, banks, d.PreDxeEvents));
      }
      RunPreDxePhase(*planned, tpm);
      log_ = planned->Log;
    }
  } else {
    // Without an engine nothing is extended, and the log is the raw one or empty.
    log_ = d.RawPreDxeLog ? *d.RawPreDxeLog : std::vector<uint8_t>{};
  }

  HobBuilder hobs;
  if (d.InfoHob) {
    TPM_INFO_HOB info{};
    info.Present = d.Present;
    info.InterfaceType = d.InterfaceType;
    info.HobWord1 = d.HobWord1;
    info.HobWord2 = d.HobWord2;
    hobs.AddGuid(TPM_INFO_HOB_GUID, Bytes(info));
  }
  if (d.LogHob) {
    PEI_EVENT_LOG_HOB header{};
    // Area and log length are both the log size, so the HOB holds no spare room; the log bytes
    // follow the header directly.
    header.AreaLength = static_cast<UINT32>(log_.size());
    header.LogLength = static_cast<UINT32>(log_.size());
    std::vector<uint8_t> data = Bytes(header);
    data.insert(data.end(), log_.begin(), log_.end());
    hobs.AddGuid(PEI_EVENT_LOG_HOB_GUID, data);
  }
  auto* first = static_cast<UINT8*>(machine_.InstallHobList(hobs));
  log_hob_data_ = nullptr;
  if (d.LogHob) {
    // Find the log HOB's data in the installed copy.
    for (UINT8* hob = first;;) {
      EFI_HOB_GUID_TYPE h;
      std::memcpy(&h, hob, sizeof(h));
      if (h.Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
      if (h.Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && GuidEquals(h.Name, PEI_EVENT_LOG_HOB_GUID)) {
        // The data begins right after the GUID HOB header, which is where the PEI_EVENT_LOG_HOB
        // header built above sits.
        log_hob_data_ = hob + sizeof(EFI_HOB_GUID_TYPE);
        break;
      }
      hob += h.Header.HobLength;
    }
  }

  // Reset each boot so the record UpdateDeviceInfo stored at the last boot does not carry over;
  // updates_ is cleared to match.
  interface_ = {};
  interface_.Info.TpmSupport = d.TpmSupport;
  interface_.Info.TpmType = d.TpmType;
  interface_.Info.TpmEnabled = d.TpmEnabled;
  interface_.Info.PcrBanks = d.RequestedPcrBanks;
  interface_.UpdateDeviceInfo = UpdateDeviceInfo;
  updates_.clear();
  if (d.DeviceInfoProtocol) {
    EFI_HANDLE handle = nullptr;
    machine_.Protocols().Install(&handle, &TPM_DEVICE_INFO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &interface_);
  }
  if (d.ShutdownHook) {
    hook_.ShutdownTpm = ShutdownTpm;
    EFI_HANDLE handle = nullptr;
    machine_.Protocols().Install(&handle, &TPM_SHUTDOWN_HOOK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &hook_);
  }
  if (d.AuthorityLocation) {
    authority_ = *d.AuthorityLocation;
    // authority_ is a member, so the installed pointer stays valid after this call returns.
    machine_.ConfigurationTables().Install(&IMAGE_AUTHORITY_LOCATION_GUID, &authority_);
  }
}

// Builds a separate list holding only this one information HOB; it does not change the boot's own
// list built in InstallForBoot.
void TpmPlatformInputs::InstallExtraInfoHob(UINT8 Present, UINT8 InterfaceType, UINT32 HobWord1, UINT32 HobWord2) {
  TPM_INFO_HOB info{};
  info.Present = Present;
  info.InterfaceType = InterfaceType;
  info.HobWord1 = HobWord1;
  info.HobWord2 = HobWord2;
  HobBuilder hobs;
  hobs.AddGuid(TPM_INFO_HOB_GUID, Bytes(info));
  machine_.InstallHobList(hobs);
}

}  // namespace sim
