// A machine renewed in place (Tcg2Machine::Renew) after a boot scenario has run on it is as good
// as a new one: the same scenario then leaves the same log, PCRs, memory map, variable store and
// boot count as on a machine built for it, in the host build and the shipped image.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/tcg2_machine.h"
#include "tcg2-driver/policy/memory_overwrite.h"
#include "tcg2-driver/policy/pcr_banks.h"
#include "tests/support/builds.h"
#include "tests/tcg2/pe_fixtures.h"
#include "uefi/pe.h"
#include "uefi/tcg.h"

namespace tests {
namespace {

using Bytes = std::vector<uint8_t>;

// What a scenario leaves that a later reader can see.
struct MachineState {
  uint64_t Boot = 0;
  Bytes Log;
  Bytes FinalEvents;
  sim::PcrValues Pcrs;
  std::vector<sim::MemoryRange> MemoryMap;
  std::map<std::u16string, std::pair<UINT32, Bytes>> Variables;
  std::vector<uint32_t> StatusCodes;
};

void ExpectSame(const MachineState& Renewed, const MachineState& Fresh) {
  EXPECT_EQ(Renewed.Boot, Fresh.Boot);
  EXPECT_EQ(Renewed.Log, Fresh.Log);
  EXPECT_EQ(Renewed.FinalEvents, Fresh.FinalEvents);
  EXPECT_EQ(Renewed.Pcrs, Fresh.Pcrs);
  EXPECT_TRUE(Renewed.MemoryMap == Fresh.MemoryMap) << "memory maps differ";
  EXPECT_EQ(Renewed.Variables, Fresh.Variables);
  EXPECT_EQ(Renewed.StatusCodes, Fresh.StatusCodes);
}

MachineState StateOf(sim::Tcg2Machine& M, bool CryptoAgile) {
  MachineState s;
  sim::Platform& p = M.Platform();
  s.Boot = p.BootNumber();
  s.Log = M.EventLog(CryptoAgile).Bytes;
  uint64_t events = 0;
  s.FinalEvents = M.FinalEvents(CryptoAgile, &events);
  std::map<uint16_t, uint32_t> every;
  for (uint16_t bank : {sim::kTpmAlgSha1, sim::kTpmAlgSha256, sim::kTpmAlgSha384, sim::kTpmAlgSha512, sim::kTpmAlgSm3}) {
    every[bank] = 0xFFFFFF;
  }
  s.Pcrs = M.PcrRead(every);
  s.MemoryMap = p.Memory().Map();
  CHAR16 name[256] = {0};
  EFI_GUID guid{};
  for (UINTN size = sizeof(name); p.Variables().GetNextName(&size, name, &guid) == EFI_SUCCESS; size = sizeof(name)) {
    const sim::Variable* v = p.Variables().Find(name, guid);
    s.Variables[name] = {v->Attributes, v->Data};
  }
  for (const sim::StatusReport& r : M.StatusCodes().Reports()) s.StatusCodes.push_back(r.Value);
  return s;
}

struct Scenario {
  const char* Name;
  std::function<void(sim::Tcg2MachineOptions&)> Configure;
  std::function<void(sim::Tcg2Machine&)> Run;
  bool CryptoAgile = true;
};

void StartAndLog(sim::Tcg2Machine& M) {
  const std::vector<sim::DriverBoot> boots = M.BootUntilReturned(3);
  ASSERT_EQ(boots.back().Outcome.End, sim::BootEnd::Returned);
  ASSERT_EQ(M.HashLogExtendEvent(4, EV_EFI_ACTION, Bytes{'b', 'o', 'o', 't'}), EFI_SUCCESS);
  ASSERT_EQ(M.HashLogExtendEvent(7, EV_SEPARATOR, Bytes(4, 0)), EFI_SUCCESS);
}

const Scenario kScenarios[] = {
    {"DefaultBoot", [](sim::Tcg2MachineOptions&) {}, StartAndLog},
    // The driver allocates the banks the platform asks for and resets once.
    {"BankAllocationAndReset", [](sim::Tcg2MachineOptions& O) { O.Tpm.RequestedPcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256; },
     StartAndLog},
    {"Sha1OnlyLog", [](sim::Tcg2MachineOptions& O) { O.Tpm.TpmType = TPM_TYPE_SHA1_ONLY; }, StartAndLog, false},
    // The model's SM3-256 bank over CRB, an image measured into it and a memory-clear request
    // left by the operating system.
    {"ModelOverCrbWithImageAndMemoryClear",
     [](sim::Tcg2MachineOptions& O) {
       O.Engine.Kind = sim::TpmKind::Model;
       O.Registers = sim::TpmInterface::Crb;
       O.Tpm.InterfaceType = 0;
       O.Tpm.RequestedPcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256;
     },
     [](sim::Tcg2Machine& M) {
       const Bytes request = {1};
       M.Platform().Variables().Seed(MEMORY_OVERWRITE_REQUEST_VARIABLE, MEMORY_ONLY_RESET_CONTROL_GUID,
                                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                         EFI_VARIABLE_RUNTIME_ACCESS,
                                     request);
       StartAndLog(M);
       const sim::Tcg2Machine::LoadedFile loaded =
           M.LoadAndMeasureImage(PeFixture{}.Build(), 0, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, "app.efi");
       ASSERT_EQ(loaded.Status, EFI_SUCCESS);
     }},
};

class MachineReuse : public testing::TestWithParam<BuildUnderTest> {
 protected:
  sim::Tcg2MachineOptions Options(const Scenario& S) const {
    sim::Tcg2MachineOptions o;
    o.ImagePath = GetParam().ImagePath;
    o.StatusCodes = false;
    S.Configure(o);
    return o;
  }
};

TEST_P(MachineReuse, RenewedMachineIsIndistinguishableFromANewOne) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.Name);
    MachineState fresh;
    {
      sim::Tcg2Machine m(Options(s));
      s.Run(m);
      if (HasFatalFailure()) return;
      fresh = StateOf(m, s.CryptoAgile);
    }
    sim::Tcg2Machine m(Options(s));
    // Twice over the same machine, with more left behind than the scenario leaves: a variable of
    // the operating system's, an event, and a boot that a reset ended.
    for (int round = 0; round < 2; ++round) {
      s.Run(m);
      if (HasFatalFailure()) return;
      const Bytes data = {7};
      m.Platform().Variables().Seed(u"Left", PCR_BANK_VARIABLE_GUID, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
      ASSERT_EQ(m.HashLogExtendEvent(9, EV_EFI_ACTION, Bytes(3, 1)), EFI_SUCCESS);
      m.Run([&] {
        m.Platform().ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
        return EFI_SUCCESS;
      });
      m.Renew();
      s.Run(m);
      if (HasFatalFailure()) return;
      SCOPED_TRACE("round " + std::to_string(round));
      ExpectSame(StateOf(m, s.CryptoAgile), fresh);
      m.Renew();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, MachineReuse, testing::ValuesIn(kBuilds), BuildName);

}  // namespace
}  // namespace tests
