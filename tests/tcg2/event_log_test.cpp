// The measured-boot event log through the driver's protocols on libtpms: the log parses in
// tpm2_eventlog and in our reader, and replays to the PCRs the TPM reports, after any sequence
// of logging calls.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "sim/eventlog/event_log_replay.h"
#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/core/protocols.h"
#include "tests/support/logging_machine.h"
#include "tests/support/tss_replay.h"
#include "uefi/tcg.h"

namespace tests {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

void ExpectBootManagerSequence(const BuildUnderTest& Build, const sim::Tcg2MachineOptions& Options);

class EventLog : public testing::TestWithParam<BuildUnderTest> {};

TEST_P(EventLog, BootManagerSequenceParsesAndReplaysToThePcrs) {
  for (sim::TpmInterface registers : {sim::TpmInterface::Fifo, sim::TpmInterface::Crb}) {
    SCOPED_TRACE(registers == sim::TpmInterface::Fifo ? "FIFO" : "CRB");
    sim::Tcg2MachineOptions o;
    o.Registers = registers;
    if (registers == sim::TpmInterface::Crb) o.Tpm.InterfaceType = 0;
    ExpectBootManagerSequence(GetParam(), o);
  }
}

void ExpectBootManagerSequence(const BuildUnderTest& Build, const sim::Tcg2MachineOptions& o) {
  LoggingMachine L(Build, o);
  L.Boot();

  std::vector<Measurement> sequence;
  for (uint32_t pcr = 0; pcr <= 7; ++pcr) sequence.push_back({pcr, EV_SEPARATOR, {0, 0, 0, 0}});
  sequence.push_back({4, EV_EFI_ACTION, Bytes("Calling EFI Application from Boot Option")});  // dropped
  sequence.push_back({7, EV_EFI_ACTION, Bytes("Calling EFI Application from Boot Option")});
  sequence.push_back({0, EV_NO_ACTION, Bytes("no action")});
  const Measurement extendOnly = {5, EV_EFI_ACTION + 1, Bytes("extended, not logged"), 1};
  sequence.push_back(extendOnly);
  for (const Measurement& m : sequence) ASSERT_EQ(L.Log(m), EFI_SUCCESS);

  const std::vector<uint8_t> log = L.LogBytes();
  ParseResult parsed = ParseEventLog(log.data(), log.size(), true);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const size_t imported = ParseEventLog(L.Inputs().PreDxeLog().data(), L.Inputs().PreDxeLog().size(), true).Log->Events.size();
  const std::vector<uint32_t> expectedTypes = {EV_SEPARATOR, EV_SEPARATOR, EV_SEPARATOR, EV_SEPARATOR, EV_SEPARATOR,
                                               EV_SEPARATOR, EV_SEPARATOR, EV_SEPARATOR, EV_EFI_ACTION, EV_NO_ACTION};
  ASSERT_EQ(parsed.Log->Events.size(), imported + expectedTypes.size());
  for (size_t i = 0; i < expectedTypes.size(); ++i) EXPECT_EQ(parsed.Log->Events[imported + i].Type, expectedTypes[i]) << i;
  EXPECT_EQ(parsed.Log->Events[imported + 8].Pcr, 7u);
  for (const auto& [alg, digest] : parsed.Log->Events.back().Digests) {
    EXPECT_EQ(digest, std::vector<uint8_t>(digest.size(), 0)) << "EV_NO_ACTION digests are zero";
  }

  std::map<uint16_t, PcrBank> replay = ReplayEventLog(*parsed.Log);
  Tpm2EventlogReport tool = RunTpm2Eventlog(log);
  ASSERT_TRUE(tool.Parsed) << tool.Output;
  EXPECT_EQ(tool.Events, parsed.Log->Events.size());
  // tpm2_eventlog 5.4 also extends EV_NO_ACTION entries (their zero digests), which a TPM never
  // sees; its replay is compared with ours plus that extend.
  std::map<uint16_t, PcrBank> toolReplay = replay;
  const LoggedEvent& noAction = parsed.Log->Events.back();
  for (const auto& [alg, digest] : noAction.Digests) ReplayExtend(toolReplay, alg, noAction.Pcr, digest);
  for (const auto& [alg, bank] : toolReplay) {
    for (const auto& [pcr, value] : bank) {
      EXPECT_EQ(tool.Pcrs[TpmAlgorithmName(alg)][pcr], value) << "tpm2_eventlog " << TpmAlgorithmName(alg) << " PCR " << pcr;
    }
  }
  for (uint16_t alg : kAllBanks) ReplayExtend(replay, alg, extendOnly.Pcr, sim::SoftwareDigest(alg, extendOnly.Data));
  ExpectReplayMatchesTpm(L, replay);
}

// The TSS's own replay (tsseventextend into a software TPM) agrees with ours and with the TPM.
// Its event reader takes at most three digests per event, so the platform asks for SHA-1 and
// SHA-256 here.
TEST_P(EventLog, TssReplayAgrees) {
  sim::Tcg2MachineOptions o;
  o.Tpm.RequestedPcrBanks = 0x3;
  LoggingMachine L(GetParam(), o);
  L.Boot();
  for (uint32_t pcr = 0; pcr <= 7; ++pcr) ASSERT_EQ(L.Log({pcr, EV_SEPARATOR, {0, 0, 0, 0}}), EFI_SUCCESS);
  ASSERT_EQ(L.Log({7, EV_EFI_ACTION, Bytes("Calling EFI Application from Boot Option")}), EFI_SUCCESS);
  ASSERT_EQ(L.Log({2, EV_NO_ACTION, Bytes("not extended")}), EFI_SUCCESS);
  const std::vector<uint8_t> log = L.LogBytes();
  ParseResult parsed = ParseEventLog(log.data(), log.size(), true);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const std::map<uint16_t, PcrBank> replay = ReplayEventLog(*parsed.Log);
  const TssReplay tss = ReplayWithTssEventExtend(log, {"sha1", "sha256"});
  ASSERT_TRUE(tss.Error.empty()) << tss.Error;
  for (uint16_t alg : {uint16_t{0x0004}, uint16_t{0x000B}}) {
    for (uint32_t pcr = 0; pcr < 24; ++pcr) {
      const auto bank = replay.find(alg);
      const std::vector<uint8_t> ours =
          (bank != replay.end() && bank->second.count(pcr) != 0) ? bank->second.at(pcr) : InitialPcrValue(alg, pcr);
      EXPECT_EQ(tss.Pcrs.at(TpmAlgorithmName(alg)).at(pcr), ours) << "tsseventextend " << TpmAlgorithmName(alg) << " PCR " << pcr;
      EXPECT_EQ(L.PcrRead(alg, pcr), ours) << "TPM " << TpmAlgorithmName(alg) << " PCR " << pcr;
    }
  }
}

TEST_P(EventLog, RandomSequencesReplayAndFillTheFinalEventsTable) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    LoggingMachine L(GetParam(), {});
    L.Boot();
    const std::vector<uint8_t> imported = L.Inputs().PreDxeLog();
    // Every extend in the order the TPM saw it, and the PCRs that got an extend-only event.
    ParseResult start = ParseEventLog(imported.data(), imported.size(), true);
    ASSERT_TRUE(start.Log);
    std::map<uint16_t, PcrBank> extended = ReplayEventLog(*start.Log);
    std::set<uint32_t> notReplayable;
    const int calls = 40;
    const int switchOn = static_cast<int>(random() % calls);
    size_t finalStart = 0;
    for (int i = 0; i < calls; ++i) {
      if (i == switchOn) finalStart = L.LogBytes().size();
      Measurement m;
      // PCRs 17 to 22 take extends from higher localities only; the driver runs at locality 0.
      const uint32_t pcrs[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 23};
      m.Pcr = pcrs[random() % std::size(pcrs)];
      const uint32_t types[] = {EV_SEPARATOR, EV_NO_ACTION, EV_EFI_ACTION, EV_POST_CODE, EV_EFI_BOOT_SERVICES_DRIVER};
      m.Type = types[random() % 5];
      m.Data.resize(random() % 3000);
      for (auto& b : m.Data) b = static_cast<uint8_t>(random());
      m.Flags = (random() % 5 == 0) ? 1 : 0;
      ASSERT_EQ(L.Log(m), EFI_SUCCESS);
      const bool dropped = m.Type == EV_EFI_ACTION && m.Pcr != 7;
      if (dropped || m.Type == EV_NO_ACTION) continue;
      for (uint16_t alg : kAllBanks) ReplayExtend(extended, alg, m.Pcr, sim::SoftwareDigest(alg, m.Data));
      if (m.Flags == 1) notReplayable.insert(m.Pcr);
    }
    ExpectReplayMatchesTpm(L, extended);

    // The log alone replays to the TPM wherever no event went unlogged.
    const std::vector<uint8_t> log = L.LogBytes();
    ParseResult parsed = ParseEventLog(log.data(), log.size(), true);
    ASSERT_TRUE(parsed.Log) << parsed.Error;
    const std::map<uint16_t, PcrBank> replay = ReplayEventLog(*parsed.Log);
    for (uint16_t alg : kAllBanks) {
      for (uint32_t pcr = 0; pcr < 24; ++pcr) {
        if (notReplayable.count(pcr) != 0) continue;
        auto bank = replay.find(alg);
        const std::vector<uint8_t> value =
            (bank != replay.end() && bank->second.count(pcr) != 0) ? bank->second.at(pcr) : InitialPcrValue(alg, pcr);
        EXPECT_EQ(value, L.PcrRead(alg, pcr)) << TpmAlgorithmName(alg) << " PCR " << pcr;
      }
    }
    EXPECT_TRUE(RunTpm2Eventlog(log).Parsed);

    const auto* table = static_cast<EFI_TCG2_FINAL_EVENTS_TABLE*>(
        L.Platform().ConfigurationTables().Find(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    ASSERT_NE(table, nullptr);
    const std::vector<uint8_t> tail(log.begin() + static_cast<std::ptrdiff_t>(finalStart), log.end());
    size_t tailEvents = 0;
    for (const LoggedEvent& e : parsed.Log->Events) tailEvents += e.Offset >= finalStart ? 1 : 0;
    EXPECT_EQ(table->NumberOfEvents, tailEvents);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<const uint8_t*>(table) + 16, tail.data(), tail.size()));
  }
}

// Once handed out, the log also fills the final-events table, which is 16 bytes shorter: with no
// pre-DXE log, an entry that fits the log but not the table is written to neither. The PCR is
// extended, the call says the log is full, and GetEventLog reports the truncation.
TEST_P(EventLog, EntryThatOnlyTheLogHasRoomForFillsNeither) {
  sim::Tcg2MachineOptions o;
  o.Tpm.RawPreDxeLog = std::vector<uint8_t>{};
  LoggingMachine L(GetParam(), o);
  L.Boot();
  ASSERT_EQ(L.GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2).Status, EFI_SUCCESS);
  // 16 bytes of fields, four digests of 2 + 20, 32, 48 and 64 bytes: 188 bytes around the data.
  const std::vector<uint8_t> data(65536 - 188 - 8, 0x42);
  const std::vector<uint8_t> pcr8 = L.PcrRead(0x000B, 8);
  EXPECT_EQ(L.Log({8, EV_POST_CODE, data}), EFI_VOLUME_FULL);
  std::map<uint16_t, PcrBank> expected = {{0x000B, {{8, pcr8}}}};
  ReplayExtend(expected, 0x000B, 8, sim::SoftwareDigest(0x000B, data));
  EXPECT_EQ(L.PcrRead(0x000B, 8), expected[0x000B][8]);
  EXPECT_EQ(L.FinalEventsTable()->NumberOfEvents, 0u);
  const auto v = L.GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(v.Last, 0u) << "nothing appended";
  EXPECT_TRUE(v.Truncated);
}

INSTANTIATE_TEST_SUITE_P(Builds, EventLog, testing::ValuesIn(kBuilds), BuildName);

}  // namespace
}  // namespace tests
