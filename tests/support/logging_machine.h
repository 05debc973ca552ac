// A tcg2-driver machine booted to "running", with the test's expectations on what a boot manager
// sees through EFI_TCG2_PROTOCOL: logging calls, the event log as GetEventLog hands it out.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "tcg2-driver/core/protocols.h"
#include "tests/support/builds.h"
#include "sim/machine/tcg2_machine.h"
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

class LoggingMachine : public sim::Tcg2Machine {
 public:
  explicit LoggingMachine(sim::Tcg2MachineOptions Options = {}) : Tcg2Machine(Options) {}
  // Runs Build's driver: the host build, or the shipped image.
  LoggingMachine(const BuildUnderTest& Build, sim::Tcg2MachineOptions Options) : Tcg2Machine(WithBuild(Build, Options)) {}

  // Starts the driver to "running"; a bank allocation takes one reset first.
  void Boot() {
    const std::vector<sim::DriverBoot> boots = BootUntilReturned(2);
    const sim::BootOutcome& out = boots.back().Outcome;
    ASSERT_EQ(out.End, sim::BootEnd::Returned);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    ASSERT_NE(Tcg2(), nullptr);
  }

  // HashLogExtendEvent with the event record a caller builds.
  EFI_STATUS Log(const Measurement& M) { return HashLogExtendEvent(M.Pcr, M.Type, M.Data, M.Flags); }

  // HashLogExtendEvent with arguments exactly as given.
  EFI_STATUS HashLogExtendRaw(EFI_TCG2_PROTOCOL* This, uint64_t Flags, const void* Data, uint64_t Length,
                              void* Event) {
    EFI_TCG2_PROTOCOL* tcg2 = Tcg2();
    EFI_STATUS status = EFI_SUCCESS;
    Run([&] {
      return status = tcg2->HashLogExtendEvent(This, Flags, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Data), Length,
                                               static_cast<EFI_TCG2_EVENT*>(Event));
    });
    return status;
  }

  EFI_STATUS GetCapability(EFI_TCG2_BOOT_SERVICE_CAPABILITY* Capability) {
    EFI_TCG2_PROTOCOL* tcg2 = Tcg2();
    EFI_STATUS status = EFI_SUCCESS;
    Run([&] { return status = tcg2->GetCapability(tcg2, Capability); });
    return status;
  }

  // The native log as the driver hands it out, up to and including its last entry; the imported
  // pre-DXE log alone when the driver has not logged yet.
  std::vector<uint8_t> LogBytes(bool CryptoAgile = true) {
    const HandedOutLog log = EventLog(CryptoAgile);
    EXPECT_EQ(log.Status, EFI_SUCCESS);
    EXPECT_TRUE(log.Error.empty()) << log.Error;
    return log.Bytes;
  }
  // Bytes of the native log in use: what the driver hands out up to its last entry.
  size_t LogUsed(bool CryptoAgile = true) { return LogBytes(CryptoAgile).size(); }

 private:
  static sim::Tcg2MachineOptions WithBuild(const BuildUnderTest& Build, sim::Tcg2MachineOptions Options) {
    Options.ImagePath = Build.ImagePath;
    // An image carries the status-code switch it was built with (off as delivered).
    if (!HostBuild(Build)) Options.StatusCodes = false;
    return Options;
  }
};

// Every PCR the replay touched (plus PCR 0 to 7) equals the TPM's value in every bank.
inline void ExpectReplayMatchesTpm(LoggingMachine& L, const std::map<uint16_t, PcrBank>& Replay) {
  std::map<uint16_t, uint32_t> every;
  for (uint16_t alg : kAllBanks) every[alg] = 0xFFFFFF;
  const sim::PcrValues tpm = L.PcrRead(every);
  for (uint16_t alg : kAllBanks) {
    for (uint32_t pcr = 0; pcr < 24; ++pcr) {
      auto bank = Replay.find(alg);
      std::vector<uint8_t> expected = InitialPcrValue(alg, pcr);
      if (bank != Replay.end() && bank->second.count(pcr) != 0) expected = bank->second.at(pcr);
      const auto held = tpm.find(alg);
      const std::vector<uint8_t> actual =
          held != tpm.end() && held->second.count(pcr) != 0 ? held->second.at(pcr) : std::vector<uint8_t>{};
      EXPECT_EQ(actual, expected) << TpmAlgorithmName(alg) << " PCR " << pcr;
    }
  }
}

}  // namespace tests
