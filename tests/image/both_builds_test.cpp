// The shipped tcg2-driver image and the host build, scenario by scenario on the same simulated
// platform: each build meets the scenario's own expectations, and both leave the platform in the
// same state. Adding a scenario is one row in kScenarios.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "sim/eventlog/event_log_replay.h"
#include "sim/machine/boot_records.h"
#include "tcg2-driver/core/protocols.h"
#include "sim/tpm/tpm_client.h"
#include "tests/image/tcg2_scenario.h"
#include "uefi/tcg.h"

namespace tests {

using namespace eventlog;

namespace {

EFI_TCG2_PROTOCOL* Tcg2(Tcg2Session& S) { return S.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID); }

// Start-up to "running", then the protocol answers what it found.
void StartsRunning(Tcg2Session& S) {
  const sim::BootOutcome out = S.Start();
  ASSERT_EQ(out.End, sim::BootEnd::Returned);
  EXPECT_EQ(out.Status, EFI_SUCCESS);
  ASSERT_FALSE(S.Machine().Inputs().Updates().empty());
  EXPECT_EQ(S.Machine().Inputs().Updates().back().TpmFound, TRUE);
  EFI_TCG2_PROTOCOL* tcg2 = Tcg2(S);
  ASSERT_NE(tcg2, nullptr);
  EXPECT_FALSE(S.Machine().TpmExchanges().empty());

  UINT32 banks = 0;
  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};
  capability.Size = sizeof(capability);
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = FALSE;
  EFI_STATUS statuses[3] = {};
  S.Run([&] {
    statuses[0] = tcg2->GetActivePcrBanks(tcg2, &banks);
    statuses[1] = tcg2->GetCapability(tcg2, &capability);
    statuses[2] = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(statuses[0], EFI_SUCCESS);
  EXPECT_NE(banks, 0u);
  S.Record("statuses", statuses, sizeof(statuses));
  S.Record("active banks", &banks, sizeof(banks));
  S.Record("capability", &capability, sizeof(capability));
  S.Record("log truncated", &truncated, sizeof(truncated));
  if (location != 0 && last >= location) S.Record("log up to its last entry", reinterpret_cast<void*>(location), last - location);
}

// The platform's records say there is no TPM, and nothing answers in the window.
void NoTpmInHob(sim::Tcg2MachineOptions& O) { O.Tpm.Present = 0; }
void StartsWithoutTpm(Tcg2Session& S) {
  const sim::BootOutcome out = S.Start();
  EXPECT_EQ(out.Status, EFI_UNSUPPORTED);
  ASSERT_EQ(S.Machine().Inputs().Updates().size(), 1u);
  EXPECT_EQ(S.Machine().Inputs().Updates()[0].TpmFound, FALSE);
  EXPECT_EQ(Tcg2(S), nullptr);
}

// A caller's command through EFI_TCG2_PROTOCOL.SubmitCommand: TPM2_PCR_Read of PCR 0 in the
// SHA-256 bank, which holds the pre-DXE measurements.
void SubmitsPcrRead(Tcg2Session& S) {
  const sim::BootOutcome start = S.Start();
  ASSERT_EQ(start.End, sim::BootEnd::Returned);
  EFI_TCG2_PROTOCOL* tcg2 = Tcg2(S);
  ASSERT_NE(tcg2, nullptr);
  UINT8 command[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x01, 0x7E,  // TPM2_PCR_Read, 20 bytes
                     0x00, 0x00, 0x00, 0x01, 0x00, 0x0B, 0x03, 0x01, 0x00, 0x00};  // SHA-256, PCR 0
  UINT8 response[128] = {};
  const sim::BootOutcome out = S.Run([&] { return tcg2->SubmitCommand(tcg2, sizeof(command), command, sizeof(response), response); });
  EXPECT_EQ(out.Status, EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(response + 6, "\0\0\0\0", 4)) << "TPM_RC_SUCCESS";
  EXPECT_EQ(S.Machine().TpmExchanges().back().Command, std::vector<uint8_t>(command, command + sizeof(command)));
  S.Record("response", response, sizeof(response));
}

// The platform asks for SHA-1 alone: start-up allocates it and resets; the next boot runs on the
// new allocation.
void AsksForSha1Only(sim::Tcg2MachineOptions& O) { O.Tpm.RequestedPcrBanks = 0x01; }
void AllocatesResetsAndRuns(Tcg2Session& S) {
  const sim::BootOutcome first = S.Start();
  ASSERT_EQ(first.End, sim::BootEnd::Reset);
  EXPECT_EQ(first.ResetType, EfiResetCold);
  S.Reboot();
  StartsRunning(S);
}

// ResetSystem runs the reset-system notification, which shuts the TPM down.
void ResetSendsShutdown(Tcg2Session& S) {
  ASSERT_EQ(S.Start().End, sim::BootEnd::Returned);
  const sim::BootOutcome out = S.Run([&] {
    S.Machine().Platform().RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(out.End, sim::BootEnd::Reset);
  const std::vector<uint8_t> shutdownClear = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x45, 0x00, 0x00};
  ASSERT_FALSE(S.Machine().TpmExchanges().empty());
  EXPECT_EQ(S.Machine().TpmExchanges().back().Command, shutdownClear);
  // The next boot starts the driver afresh on the TPM that the platform started again.
  S.Reboot();
  EXPECT_EQ(S.Start().Status, EFI_SUCCESS);
}

// HashLogExtendEvent as a boot manager calls it, in the mode the platform names; the log the
// driver hands out replays to the TPM's PCRs, and the PCRs and log are recorded for comparison.
void LogsABootManagerSequence(Tcg2Session& S) {
  ASSERT_EQ(S.Start().End, sim::BootEnd::Returned);
  EFI_TCG2_PROTOCOL* tcg2 = Tcg2(S);
  ASSERT_NE(tcg2, nullptr);
  const bool agile = S.Machine().Inputs().Description().TpmType == 2;
  struct Event {
    UINT32 Pcr, Type;
    std::string Data;
    UINT64 Flags;
  } events[] = {{0, EV_SEPARATOR, std::string(4, '\0'), 0},
                {4, EV_EFI_ACTION, "Calling EFI Application from Boot Option", 0},
                {7, EV_EFI_ACTION, "Calling EFI Application from Boot Option", 0},
                {1, EV_NO_ACTION, "not extended", 0},
                {5, EV_POST_CODE, "extended only", 1},
                {9, EV_POST_CODE, std::string(3000, 'x'), 0}};
  std::vector<EFI_STATUS> statuses;
  for (const Event& e : events) {
    std::vector<uint8_t> record =
        sim::Tcg2EventRecord(e.Pcr, e.Type, std::span(reinterpret_cast<const uint8_t*>(e.Data.data()), e.Data.size()));
    S.Run([&] {
      statuses.push_back(tcg2->HashLogExtendEvent(tcg2, e.Flags, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(e.Data.data()),
                                                  e.Data.size(), reinterpret_cast<EFI_TCG2_EVENT*>(record.data())));
      return EFI_SUCCESS;
    });
  }
  for (EFI_STATUS status : statuses) EXPECT_EQ(status, EFI_SUCCESS);
  S.Record("statuses", statuses.data(), statuses.size() * sizeof(EFI_STATUS));

  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = TRUE;
  S.Run([&] {
    return tcg2->GetEventLog(tcg2, agile ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location,
                             &last, &truncated);
  });
  ASSERT_NE(last, 0u);
  EXPECT_FALSE(truncated);
  const auto* area = reinterpret_cast<const uint8_t*>(location);
  const ParseResult parsed = ParseEventLog(area, 0x10000, agile, last - location);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const LoggedEvent& end = parsed.Log->Events.back();
  S.Record("log", area, end.Offset + end.Size);

  // The extend-only event went to PCR 5 alone, which the replay leaves out.
  const std::map<uint16_t, PcrBank> replay = ReplayEventLog(*parsed.Log);
  sim::TpmClient tpm(*S.Machine().Engine());
  for (const auto& [alg, bank] : replay) {
    for (const auto& [pcr, value] : bank) {
      const std::vector<uint8_t> actual = tpm.PcrRead(alg, pcr);
      EXPECT_EQ(actual, value) << TpmAlgorithmName(alg) << " PCR " << pcr;
      S.Record("PCR", actual.data(), actual.size());
    }
  }
  EXPECT_EQ(replay.count(0x000B) != 0, agile);
}

void Sha1OnlyMode(sim::Tcg2MachineOptions& O) { O.Tpm.TpmType = 1; }

// The image as it is, every register and port access trapped and carried out on the bus.
void UnderTraps(sim::Tcg2MachineOptions& O) { O.ImageAccess = sim::HardwareAccess::Trap; }

const Tcg2Scenario kScenarios[] = {
    {"BootManagerLogOverFifo", sim::TpmInterface::Fifo, nullptr, LogsABootManagerSequence},
    {"BootManagerLogOverCrb", sim::TpmInterface::Crb, nullptr, LogsABootManagerSequence},
    {"BootManagerLogSha1Mode", sim::TpmInterface::Fifo, Sha1OnlyMode, LogsABootManagerSequence},
    {"RunningOnLibtpmsOverFifo", sim::TpmInterface::Fifo, nullptr, StartsRunning},
    {"RunningOnLibtpmsOverCrb", sim::TpmInterface::Crb, nullptr, StartsRunning},
    {"NoTpm", sim::TpmInterface::None, NoTpmInHob, StartsWithoutTpm},
    {"SubmitCommandOverFifo", sim::TpmInterface::Fifo, nullptr, SubmitsPcrRead},
    {"SubmitCommandOverCrb", sim::TpmInterface::Crb, nullptr, SubmitsPcrRead},
    {"ResetSendsShutdownOverFifo", sim::TpmInterface::Fifo, nullptr, ResetSendsShutdown},
    {"ResetSendsShutdownOverCrb", sim::TpmInterface::Crb, nullptr, ResetSendsShutdown},
    {"BankAllocationResetsThenRuns", sim::TpmInterface::Fifo, AsksForSha1Only, AllocatesResetsAndRuns},
    {"BootManagerLogOverFifoUnderTraps", sim::TpmInterface::Fifo, UnderTraps, LogsABootManagerSequence},
    {"BootManagerLogOverCrbUnderTraps", sim::TpmInterface::Crb, UnderTraps, LogsABootManagerSequence},
};

// The PM timer starts just below its wrap, 24 bits wide as on many chipsets, or 32.
void Timer24BitsBelowItsWrap(sim::Tcg2MachineOptions& O) {
  O.PmTimerBits = 24;
  O.PmTimerStart = 0xFFFFF0;
}
void Timer32BitsBelowItsWrap(sim::Tcg2MachineOptions& O) { O.PmTimerStart = 0xFFFFFFF0; }

const Tcg2Scenario kTimerWraps[] = {
    {"BootManagerLogOverFifoOn24BitTimer", sim::TpmInterface::Fifo, Timer24BitsBelowItsWrap, LogsABootManagerSequence},
    {"BootManagerLogOverCrbOn32BitTimer", sim::TpmInterface::Crb, Timer32BitsBelowItsWrap, LogsABootManagerSequence},
};

class BothBuilds : public testing::TestWithParam<Tcg2Scenario> {};

TEST_P(BothBuilds, MeetTheScenarioAndLeaveTheSameState) {
  const Tcg2Observation host = RunScenario(GetParam(), "");
  const Tcg2Observation image = RunScenario(GetParam(), TCG2_DRIVER_IMAGE);
  ExpectSameObservation(host, image);
}

INSTANTIATE_TEST_SUITE_P(Tcg2, BothBuilds, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Tcg2Scenario>& Info) { return Info.param.Name; });

// The driver's waits last as long whatever the PM timer's width and wherever it starts, so a boot
// from just below the timer's wrap leaves the platform as one on the default timer does, in both
// builds.
class TimerWraps : public testing::TestWithParam<Tcg2Scenario> {};

TEST_P(TimerWraps, BothBuildsLeaveTheStateOfABootOnTheDefaultTimer) {
  Tcg2Scenario usual = GetParam();
  usual.Configure = nullptr;
  const Tcg2Observation expected = RunScenario(usual, "");
  for (const char* image : {"", TCG2_DRIVER_IMAGE}) {
    SCOPED_TRACE(image[0] == '\0' ? "host build" : "image");
    ExpectSameObservation(expected, RunScenario(GetParam(), image));
  }
}

INSTANTIATE_TEST_SUITE_P(Tcg2, TimerWraps, testing::ValuesIn(kTimerWraps),
                         [](const testing::TestParamInfo<Tcg2Scenario>& Info) { return Info.param.Name; });

// With its preferred base taken the image runs elsewhere on its base relocations, and still
// behaves as the host build does.
TEST(RebasedImage, BehavesAsTheHostBuild) {
  const uint64_t preferred = sim::LoadImageFile(TCG2_DRIVER_IMAGE).Image->PreferredBase();
  void* page = mmap(reinterpret_cast<void*>(preferred), 4096, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(page, reinterpret_cast<void*>(preferred));
  EXPECT_TRUE(sim::LoadImageFile(TCG2_DRIVER_IMAGE).Image->Rebased());
  const Tcg2Scenario& scenario = kScenarios[3];
  const Tcg2Observation host = RunScenario(scenario, "");
  const Tcg2Observation image = RunScenario(scenario, TCG2_DRIVER_IMAGE);
  munmap(page, 4096);
  ExpectSameObservation(host, image);
}

}  // namespace
}  // namespace tests
