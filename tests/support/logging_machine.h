// A machine booted to "running" with a caller's view of EFI_TCG2_PROTOCOL: logging calls as a
// boot manager makes them, the event log as GetEventLog hands it out, and the TPM's PCRs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/core/protocols.h"
#include "tests/support/builds.h"
#include "tests/support/tcg2_machine.h"
#include "uefi/tcg.h"

namespace tests {

using namespace eventlog;

inline constexpr uint16_t kAllBanks[] = {0x0004, 0x000B, 0x000C, 0x000D};

// One logging call of a caller such as a boot manager.
struct Measurement {
  uint32_t Pcr;
  uint32_t Type;
  std::vector<uint8_t> Data;
  uint64_t Flags = 0;
};

class LoggingMachine {
 public:
  explicit LoggingMachine(Tcg2MachineOptions Options = {}) : m_(Options) {}
  // Runs Build's driver: the host build, or the shipped image.
  LoggingMachine(const BuildUnderTest& Build, Tcg2MachineOptions Options) : m_(WithBuild(Build, Options)) {}

  void Boot() {
    sim::BootOutcome out = m_.Start();
    if (out.End == sim::BootEnd::Reset) {  // a bank allocation took place: the next boot runs
      m_.Reboot();
      out = m_.Start();
    }
    ASSERT_EQ(out.End, sim::BootEnd::Returned);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    tcg2_ = m_.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
    ASSERT_NE(tcg2_, nullptr);
  }

  // HashLogExtendEvent with the event record a caller builds: 18-byte prefix, then the data.
  EFI_STATUS Log(const Measurement& M) {
    std::vector<uint8_t> record(sizeof(EFI_TCG2_EVENT) + M.Data.size());
    EFI_TCG2_EVENT event{};
    event.Size = static_cast<UINT32>(record.size());
    event.Header = {sizeof(EFI_TCG2_EVENT_HEADER), EFI_TCG2_EVENT_HEADER_VERSION, M.Pcr, M.Type};
    std::memcpy(record.data(), &event, sizeof(event));
    if (!M.Data.empty()) std::memcpy(record.data() + sizeof(event), M.Data.data(), M.Data.size());
    EFI_STATUS status = EFI_SUCCESS;
    m_.Platform().Run([&] {
      // An empty message still has an address, as a caller's buffer would.
      static const uint8_t kNothing = 0;
      const uint8_t* data = M.Data.empty() ? &kNothing : M.Data.data();
      status = tcg2_->HashLogExtendEvent(tcg2_, M.Flags, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), M.Data.size(),
                                         reinterpret_cast<EFI_TCG2_EVENT*>(record.data()));
      return status;
    });
    return status;
  }

  // HashLogExtendEvent with arguments exactly as given.
  EFI_STATUS HashLogExtendRaw(EFI_TCG2_PROTOCOL* This, uint64_t Flags, const void* Data, uint64_t Length,
                              void* Event) {
    EFI_STATUS status = EFI_SUCCESS;
    m_.Platform().Run([&] {
      status = tcg2_->HashLogExtendEvent(This, Flags, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Data), Length,
                                         static_cast<EFI_TCG2_EVENT*>(Event));
      return status;
    });
    return status;
  }

  struct LogView {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Location, Last;
    BOOLEAN Truncated;
  };
  EFI_STATUS GetCapability(EFI_TCG2_BOOT_SERVICE_CAPABILITY* Capability) {
    EFI_STATUS status = EFI_SUCCESS;
    m_.Platform().Run([&] {
      status = tcg2_->GetCapability(tcg2_, Capability);
      return status;
    });
    return status;
  }

  LogView GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT Format) {
    LogView v{};
    m_.Platform().Run([&] {
      v.Status = tcg2_->GetEventLog(tcg2_, Format, &v.Location, &v.Last, &v.Truncated);
      return v.Status;
    });
    return v;
  }

  // The native log as the driver hands it out, up to and including its last entry; the imported
  // pre-DXE log alone when the driver has not logged yet.
  std::vector<uint8_t> LogBytes(bool CryptoAgile = true) {
    const LogView v = GetEventLog(CryptoAgile ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
    EXPECT_EQ(v.Status, EFI_SUCCESS);
    const auto* area = reinterpret_cast<const uint8_t*>(v.Location);
    if (v.Last == 0) return m_.Inputs().PreDxeLog();
    ParseResult r = ParseEventLog(area, 0x10000, CryptoAgile, v.Last - v.Location);
    EXPECT_TRUE(r.Log) << r.Error;
    if (!r.Log) return {};
    const LoggedEvent& last = r.Log->Events.back();
    return std::vector<uint8_t>(area, area + last.Offset + last.Size);
  }

  std::vector<uint8_t> PcrRead(uint16_t Algorithm, uint32_t Pcr) {
    sim::TpmClient tpm(*m_.Engine());
    return tpm.PcrRead(Algorithm, Pcr);
  }

  // Bytes of the native log in use: what the driver hands out up to its last entry.
  size_t LogUsed(bool CryptoAgile = true) { return LogBytes(CryptoAgile).size(); }
  EFI_TCG2_FINAL_EVENTS_TABLE* FinalEvents() {
    return static_cast<EFI_TCG2_FINAL_EVENTS_TABLE*>(
        m_.Platform().ConfigurationTables().Find(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  }

  Tcg2Machine& Machine() { return m_; }
  EFI_TCG2_PROTOCOL* Tcg2() { return tcg2_; }

 private:
  static Tcg2MachineOptions WithBuild(const BuildUnderTest& Build, Tcg2MachineOptions Options) {
    Options.ImagePath = Build.ImagePath;
    // An image carries the status-code switch it was built with (off as delivered).
    if (!HostBuild(Build)) Options.StatusCodes = false;
    return Options;
  }
  Tcg2Machine m_;
  EFI_TCG2_PROTOCOL* tcg2_ = nullptr;
};

// Every PCR the replay touched (plus PCR 0 to 7) equals the TPM's value in every bank.
inline void ExpectReplayMatchesTpm(LoggingMachine& L, const std::map<uint16_t, PcrBank>& Replay) {
  for (uint16_t alg : kAllBanks) {
    for (uint32_t pcr = 0; pcr < 24; ++pcr) {
      auto bank = Replay.find(alg);
      std::vector<uint8_t> expected = InitialPcrValue(alg, pcr);
      if (bank != Replay.end() && bank->second.count(pcr) != 0) expected = bank->second.at(pcr);
      EXPECT_EQ(L.PcrRead(alg, pcr), expected) << TpmAlgorithmName(alg) << " PCR " << pcr;
    }
  }
}

}  // namespace tests
