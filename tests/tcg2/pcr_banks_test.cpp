// PCR bank discovery, PCRBitmap, the allocation cycle with its cold reset, and the bank
// operations of EFI_TCG2_PROTOCOL, through start-up on a TPM.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/policy/pcr_bank_protocol.h"
#include "tcg2-driver/policy/pcr_banks.h"
#include "tests/support/logging_machine.h"

namespace tests {
namespace {

class PcrBanks : public testing::TestWithParam<BuildUnderTest> {
 protected:
  sim::Tcg2MachineOptions Options() {
    sim::Tcg2MachineOptions o;
    o.ImagePath = GetParam().ImagePath;
    return o;
  }
};

UINT32 ActiveBanks(sim::Tcg2Machine& m) {
  auto* tcg2 = m.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
  UINT32 banks = 0xFFFFFFFF;
  m.Platform().Run([&] { return tcg2->GetActivePcrBanks(tcg2, &banks); });
  return banks;
}


std::vector<uint8_t> Words(std::initializer_list<uint32_t> Values) {
  std::vector<uint8_t> out;
  for (uint32_t v : Values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

std::vector<uint8_t> Variable(sim::Tcg2Machine& m, std::u16string_view Name, const EFI_GUID& Guid) {
  const auto* v = m.Platform().Variables().Find(Name, Guid);
  return v == nullptr ? std::vector<uint8_t>{} : v->Data;
}

// A TPM_CAP_PCRS answer: header, moreData 0, TPM_CAP_PCRS, then one TPMS_PCR_SELECTION per bank.
std::vector<uint8_t> PcrsResponse(const std::vector<std::pair<uint16_t, uint8_t>>& Banks) {
  std::vector<uint8_t> r;
  for (uint8_t b : {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}) r.push_back(b);
  r.push_back(static_cast<uint8_t>(Banks.size()));
  for (auto [alg, select] : Banks) {
    for (uint8_t b : {static_cast<uint8_t>(alg >> 8), static_cast<uint8_t>(alg), uint8_t{3}, select, select, select}) {
      r.push_back(b);
    }
  }
  r[5] = static_cast<uint8_t>(r.size());
  return r;
}

TEST_P(PcrBanks, PublishedFromTheCapabilityWalk) {
  sim::Tcg2MachineOptions o = Options();
  o.Engine.Kind = sim::TpmKind::Model;
  o.Tpm.HobWord1 = 0x01020304;
  o.Tpm.HobWord2 = 0x05060708;
  o.Tpm.RequestedPcrBanks = 0x2;
  sim::Tcg2Machine m(o);
  // SHA-1 implemented with no PCR selected, SHA-256 selected, and an algorithm outside the table.
  m.Model()->ScriptResponse(0x17A, PcrsResponse({{0x0004, 0x00}, {0x000B, 0xFF}, {0x0027, 0xFF}}));
  ASSERT_EQ(m.Start().Status, EFI_SUCCESS);
  EXPECT_EQ(ActiveBanks(m), 0x2u);
  EXPECT_EQ(Variable(m, u"PCRBitmap", PCR_BANK_VARIABLE_GUID), Words({3, 2, 0, 0x01020304, 0x05060708}));
  EXPECT_EQ(m.Platform().Variables().Find(u"PCRBitmap", PCR_BANK_VARIABLE_GUID)->Attributes, 3u);
}

TEST_P(PcrBanks, FailedQueryPublishesSha1AndTheHobWords) {
  sim::Tcg2MachineOptions o = Options();
  o.Registers = sim::TpmInterface::None;
  o.Tpm.HobWord1 = 0xAABBCCDD;
  o.Tpm.HobWord2 = 0x11223344;
  sim::Tcg2Machine m(o);
  m.Start();
  EXPECT_EQ(Variable(m, u"PCRBitmap", PCR_BANK_VARIABLE_GUID), Words({1, 1, 0, 0xAABBCCDD, 0x11223344}));
  EXPECT_EQ(ActiveBanks(m), 0u) << "the bank fields stay as they were";
}

// libtpms, but the next Failures TPM_CAP_PCRS queries are answered TPM_RC_FAILURE.
class PcrsQueryFails : public sim::TpmEngine {
 public:
  void FailNext(int Failures) { failures_ = Failures; }
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override {
    const bool pcrsQuery = Command.size() >= 14 && Command[8] == 0x01 && Command[9] == 0x7A && Command[13] == 5;
    if (pcrsQuery && failures_ > 0) {
      --failures_;
      return {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x01};
    }
    return tpm_.Execute(Command);
  }
  void PowerCycle() override { tpm_.PowerCycle(); }

 private:
  sim::LibtpmsEngine tpm_;
  int failures_ = 0;
};

size_t CommandsWithCode(sim::Tcg2Machine& m, uint16_t Code) {
  size_t n = 0;
  for (const sim::TpmExchange& e : m.TpmExchanges()) n += e.Command.size() >= 10 && e.Command[8] == (Code >> 8) && e.Command[9] == (Code & 0xFF);
  return n;
}

// A TPM that fails the bank query once is asked again and measured into as usual. One that fails
// it twice leaves the banks unknown: no extend can be trusted then, so every static PCR is capped
// in every bank the TPM has (the digest of the error separator value), no PCR_Extend is sent, and
// each logging call, whose event is still logged, returns EFI_DEVICE_ERROR.
TEST_P(PcrBanks, UnknownBanksCapTheStaticPcrsAndFailEveryMeasurement) {
  for (int failures : {1, 2}) {
    SCOPED_TRACE(testing::Message() << failures << " failed queries");
    PcrsQueryFails engine;
    sim::Tcg2MachineOptions o = Options();
    o.Engine.Kind = sim::TpmKind::Given;
    o.Engine.Engine = &engine;
    o.StatusCodes = HostBuild(GetParam());
    LoggingMachine L(GetParam(), o);
    engine.FailNext(failures);  // the platform's own queries before the driver runs are answered
    L.Boot();
    const bool unknown = failures == 2;
    const std::vector<uint8_t> imported = L.Inputs().PreDxeLog();
    ParseResult parsed = ParseEventLog(imported.data(), imported.size(), true);
    ASSERT_TRUE(parsed.Log) << parsed.Error;
    std::map<uint16_t, PcrBank> expected = ReplayEventLog(*parsed.Log);
    if (unknown) {
      for (uint16_t alg : kAllBanks) {
        for (uint32_t pcr = 0; pcr < 16; ++pcr) ReplayExtend(expected, alg, pcr, sim::SoftwareDigest(alg, {1, 0, 0, 0}));
      }
    }
    ExpectReplayMatchesTpm(L, expected);
    EXPECT_EQ(ActiveBanks(L), unknown ? 0u : 0xFu);

    if (!unknown) {
      for (uint16_t alg : kAllBanks) ReplayExtend(expected, alg, 4, sim::SoftwareDigest(alg, {1, 2, 3}));
    }
    const size_t extendsBefore = CommandsWithCode(L, 0x182);
    const size_t logBefore = L.LogUsed();
    EXPECT_EQ(L.Log({4, EV_POST_CODE, {1, 2, 3}}), unknown ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    ExpectReplayMatchesTpm(L, expected);
    EXPECT_EQ(CommandsWithCode(L, 0x182) - extendsBefore, unknown ? 0u : 1u);
    EXPECT_GT(L.LogUsed(), logBefore) << "the event is logged either way";
    if (HostBuild(GetParam())) {
      size_t reported = 0;
      for (const sim::StatusReport& r : L.StatusCodes().Reports()) reported += r.Value == 0x03058A2B && r.Type == 0x80000002;
      EXPECT_EQ(reported, unknown ? 1u : 0u);
    }
  }
}

// The last TPM2_PCR_Allocate the driver sent, or empty.
std::vector<uint8_t> LastAllocate(sim::Tcg2Machine& m) {
  for (auto it = m.TpmExchanges().rbegin(); it != m.TpmExchanges().rend(); ++it) {
    const std::vector<uint8_t>& c = it->Command;
    if (c.size() >= 10 && c[9] == 0x2B && c[8] == 0x01) return c;
  }
  return {};
}

TEST_P(PcrBanks, AllocationCommandsAndTheirResets) {
  struct Case {
    const char* name;
    UINT32 requested;
    std::vector<uint16_t> allocated;  // banks the TPM has at manufacture
    std::vector<uint8_t> selections;  // expected entries after the fixed 31 bytes; empty: no command
  } cases[] = {
      {"enable SHA-256, disable SHA-1", 0x2, {0x0004}, {0x00, 0x0B, 3, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 3, 0, 0, 0}},
      // Sent, the command would disable both banks and leave none.
      {"unsupported request keeps the banks", 0x4, {0x0004, 0x000B}, {}},
      {"already in line", 0x3, {0x0004, 0x000B}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Tcg2MachineOptions o = Options();
    o.Engine.Kind = sim::TpmKind::Model;
    o.Engine.Model.Banks = {0x0004, 0x000B};
    o.Engine.Model.AllocatedBanks = c.allocated;
    o.Tpm.RequestedPcrBanks = c.requested;
    sim::Tcg2Machine m(o);
    const sim::BootOutcome out = m.Start();
    const std::vector<uint8_t> command = LastAllocate(m);
    if (c.selections.empty()) {
      EXPECT_TRUE(command.empty());
      EXPECT_EQ(out.End, sim::BootEnd::Returned);
      EXPECT_EQ(ActiveBanks(m), 0x3u);
      EXPECT_EQ(m.Platform().Variables().Find(u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID), nullptr);
      continue;
    }
    ASSERT_EQ(command.size(), 31 + c.selections.size());
    EXPECT_EQ(std::vector<uint8_t>(command.begin() + 31, command.end()), c.selections);
    EXPECT_EQ(out.End, sim::BootEnd::Reset);
    EXPECT_EQ(out.ResetType, EfiResetCold);
    EXPECT_EQ(Variable(m, u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID), std::vector<uint8_t>{1});

    // The next boot takes the new allocation, skips the comparison and clears the flag.
    m.Reboot();
    const size_t before = m.TpmExchanges().size();
    ASSERT_EQ(m.Start().End, sim::BootEnd::Returned);
    EXPECT_EQ(Variable(m, u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID), std::vector<uint8_t>{0});
    for (size_t i = before; i < m.TpmExchanges().size(); ++i) EXPECT_NE(m.TpmExchanges()[i].Command[9], 0x2B);
    EXPECT_EQ(ActiveBanks(m), c.requested & 0x3);
  }
}

TEST_P(PcrBanks, Sha256OnlyOnLibtpmsOverThreeBoots) {
  sim::Tcg2MachineOptions o;
  o.Tpm.RequestedPcrBanks = 0x2;
  LoggingMachine L(GetParam(), o);
  sim::Tcg2Machine& m = L;

  // Boot N: the allocation (SHA-256 enabled, SHA-1, SHA-384, SHA-512 disabled), flag 1, cold reset.
  const sim::BootOutcome first = m.Start();
  ASSERT_EQ(first.End, sim::BootEnd::Reset);
  EXPECT_EQ(first.ResetType, EfiResetCold);
  const std::vector<uint8_t> expected = {
      0x80, 0x02, 0x00, 0x00, 0x00, 0x37, 0x00, 0x00, 0x01, 0x2B,  // header, 55 bytes, TPM_CC_PCR_Allocate
      0x40, 0x00, 0x00, 0x0C,                                      // TPM_RH_PLATFORM
      0x00, 0x00, 0x00, 0x09, 0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,  // empty password
      0x00, 0x00, 0x00, 0x04,                                      // four selections
      0x00, 0x0B, 0x03, 0xFF, 0xFF, 0xFF,                          // SHA-256 on
      0x00, 0x04, 0x03, 0x00, 0x00, 0x00,                          // SHA-1 off
      0x00, 0x0C, 0x03, 0x00, 0x00, 0x00,                          // SHA-384 off
      0x00, 0x0D, 0x03, 0x00, 0x00, 0x00};                         // SHA-512 off
  EXPECT_EQ(LastAllocate(m), expected);
  EXPECT_EQ(Variable(m, u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID), std::vector<uint8_t>{1});

  // Boot N+1: no comparison, flag 0, SHA-256 alone is allocated and logged.
  m.Reboot();
  L.Boot();
  EXPECT_EQ(Variable(m, u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID), std::vector<uint8_t>{0});
  EXPECT_EQ(sim::TpmClient(*m.Engine()).ActiveBanks(), std::vector<uint16_t>{0x000B});
  EXPECT_EQ(Variable(m, u"PCRBitmap", PCR_BANK_VARIABLE_GUID), Words({0x0F, 0x02, 0, 0, 0}));
  UINT32 active = 0;
  ASSERT_EQ(L.Tcg2()->GetActivePcrBanks(L.Tcg2(), &active), EFI_SUCCESS);
  EXPECT_EQ(active, 0x2u);
  ASSERT_EQ(L.Log({8, EV_POST_CODE, {1, 2, 3}}), EFI_SUCCESS);
  const std::vector<uint8_t> log = L.LogBytes();
  ParseResult parsed = ParseEventLog(log.data(), log.size(), true);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const LoggedEvent& ours = parsed.Log->Events.back();
  ASSERT_EQ(ours.Digests.size(), 1u);
  EXPECT_EQ(ours.Digests.begin()->first, 0x000B);

  // Boot N+2: banks in line, nothing sent.
  m.Reboot();
  const size_t before = m.TpmExchanges().size();
  ASSERT_EQ(m.Start().End, sim::BootEnd::Returned);
  for (size_t i = before; i < m.TpmExchanges().size(); ++i) EXPECT_NE(m.TpmExchanges()[i].Command[9], 0x2B);
}

TEST_P(PcrBanks, FailingFlagWritePreventsTheReset) {
  sim::Tcg2MachineOptions o = Options();
  o.Tpm.RequestedPcrBanks = 0x2;
  sim::Tcg2Machine m(o);
  m.Platform().Variables().FailSet(u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID, EFI_WRITE_PROTECTED);
  const uint64_t setsBefore = m.Platform().Faults().Calls("SetVariable");
  EXPECT_EQ(m.Start().End, sim::BootEnd::Returned);
  EXPECT_FALSE(LastAllocate(m).empty());
  EXPECT_TRUE(m.Platform().Resets().empty());
  // PCRBitmap, the flag as 1, then the flag as 0 again.
  EXPECT_EQ(m.Platform().Faults().Calls("SetVariable") - setsBefore, 3u);
}

TEST_P(PcrBanks, Sha1IsAddedToAnEmptyRequestAndTheRecordHandedBack) {
  sim::Tcg2MachineOptions o = Options();
  o.Tpm.RequestedPcrBanks = 0;
  sim::Tcg2Machine m(o);
  const sim::BootOutcome out = m.Start();  // libtpms has four banks active: SHA-1 only is asked for
  ASSERT_GE(m.Inputs().Updates().size(), 1u);
  EXPECT_EQ(UINT32{m.Inputs().Updates()[0].Record.PcrBanks}, 0x1u);  // a packed field, read by value
  EXPECT_EQ(m.Inputs().Updates()[0].TpmFound, TRUE);
  EXPECT_EQ(out.End, sim::BootEnd::Reset);
}

TEST_P(PcrBanks, RefusedAllocationReportsEachRequestedBank) {
  sim::Tcg2MachineOptions o = Options();
  o.Engine.Kind = sim::TpmKind::Model;
  o.Tpm.RequestedPcrBanks = 0x0B;
  o.StatusCodes = HostBuild(GetParam());  // an image carries the switch as built: off
  sim::Tcg2Machine m(o);
  // Response code 0, size 35, allocationSuccess 0.
  std::vector<uint8_t> refused(35, 0);
  refused[0] = 0x80;
  refused[1] = 0x02;
  refused[5] = 35;
  m.Model()->ScriptResponse(0x12B, refused);
  const sim::BootOutcome out = m.Start();
  EXPECT_EQ(out.End, sim::BootEnd::Returned);
  std::vector<UINT32> values;
  for (const auto& r : m.StatusCodes().Reports()) {
    if (r.Type == 0x80000002) values.push_back(r.Value);
  }
  if (HostBuild(GetParam())) {
    EXPECT_EQ(values, (std::vector<UINT32>{0x03058A05, 0x03058A06, 0x03058A08}));
  }
  EXPECT_FALSE(LastAllocate(m).empty());
  EXPECT_EQ(m.Platform().Variables().Find(u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID), nullptr);
}

// No TPM2_PCR_Allocate that would leave no bank active is ever sent, at start-up or through the
// log-extend protocol: the banks stay as they are, and the request is reported as failed.
TEST_P(PcrBanks, AllocationThatLeavesNoBankIsNeverSent) {
  sim::Tcg2MachineOptions o = Options();
  o.Tpm.RequestedPcrBanks = EFI_TCG2_BOOT_HASH_ALG_SM3_256;  // libtpms has no SM3-256 bank
  o.StatusCodes = HostBuild(GetParam());  // an image carries the switch as built: off
  sim::Tcg2Machine m(o);
  for (int boot = 1; boot <= 2; ++boot) {
    SCOPED_TRACE(testing::Message() << "boot " << boot);
    if (boot > 1) m.Reboot();
    m.StatusCodes().Clear();
    ASSERT_EQ(m.Start().End, sim::BootEnd::Returned);
    EXPECT_TRUE(LastAllocate(m).empty());
    EXPECT_EQ(ActiveBanks(m), 0xFu);
    EXPECT_EQ(m.Platform().Variables().Find(u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID), nullptr);
    if (HostBuild(GetParam())) {
      std::vector<UINT32> values;
      for (const auto& r : m.StatusCodes().Reports()) {
        if (r.Type == 0x80000002) values.push_back(r.Value);
      }
      EXPECT_EQ(values, std::vector<UINT32>{0x03058A09});
    }
  }

  // Sent allocations meet libtpms, which has no SM3-256 bank and accepts the others.
  struct Case {
    UINT32 requested, active, supported;
    bool sent;
    EFI_STATUS status;
  } cases[] = {
      {EFI_TCG2_BOOT_HASH_ALG_SM3_256, 0xF, 0xF, false, EFI_UNSUPPORTED},
      {0, 0xF, 0xF, false, EFI_UNSUPPORTED},
      {0x20, 0x1, 0xF, false, EFI_UNSUPPORTED},  // no bank of the table
      {EFI_TCG2_BOOT_HASH_ALG_SM3_256, 0x10, 0x0, true, EFI_SUCCESS},  // the active SM3-256 bank stays: no entry
      {EFI_TCG2_BOOT_HASH_ALG_SHA256, 0xF, 0xF, true, EFI_SUCCESS},
  };
  auto* logExtend = m.Find<TCG2_LOG_EXTEND_PROTOCOL>(TCG2_LOG_EXTEND_PROTOCOL_GUID);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "requested 0x" << std::hex << c.requested << ", active 0x" << c.active
                                    << ", supported 0x" << c.supported);
    const size_t sent = m.TpmExchanges().size();
    UINT32 code = 0xA5A5A5A5;
    EFI_STATUS status = EFI_SUCCESS;
    m.Platform().Run([&] { return status = logExtend->AllocatePcrBanks(c.requested, c.active, c.supported, &code); });
    EXPECT_EQ(m.TpmExchanges().size() > sent, c.sent);
    EXPECT_EQ(status, c.status);
    if (!c.sent) {
      EXPECT_EQ(code, 0xA5A5A5A5u) << "no response, no response code";
    }
  }
}

TEST_P(PcrBanks, FlagAtStartSkipsTheComparison) {
  for (uint8_t flag : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "flag " << int(flag));
    sim::Tcg2MachineOptions o = Options();
    o.Tpm.RequestedPcrBanks = 0x2;  // differs from libtpms' four banks
    sim::Tcg2Machine m(o);
    m.Platform().Variables().Seed(u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID, 3, std::vector<uint8_t>{flag});
    EXPECT_EQ(m.Start().End, sim::BootEnd::Returned);
    EXPECT_TRUE(LastAllocate(m).empty());
    EXPECT_EQ(Variable(m, u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID),
              std::vector<uint8_t>{static_cast<uint8_t>(flag == 1 ? 0 : 2)});
  }
}

// Copies of the driver's variables made runtime-writable (attributes 7, as an operating system
// could plant them) are deleted at start-up with an error code each: the bank reconciliation runs
// although the planted flag said an allocation was pending, and SetActivePcrBanks and PCRBitmap
// are written again, with the driver's attributes.
TEST_P(PcrBanks, ForeignCopiesOfTheDriversVariablesAreDeletedAtStartUp) {
  sim::Tcg2MachineOptions o = Options();
  o.Tpm.RequestedPcrBanks = 0x2;  // differs from libtpms' four banks
  o.StatusCodes = HostBuild(GetParam());  // the image is built with its status-code switch off
  sim::Tcg2Machine m(o);
  constexpr UINT32 kRuntime = 7;
  sim::VariableStore& store = m.Platform().Variables();
  store.Seed(u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID, kRuntime, std::vector<uint8_t>{1});
  store.Seed(u"PCRBitmap", PCR_BANK_VARIABLE_GUID, kRuntime, Words({0, 0, 0, 0, 0}));
  store.Seed(u"QELTCGPPIVAR2", PPI_VARIABLE_GUID, kRuntime, Words({23, 23, 0, 0, 0, 0x01}));

  EXPECT_EQ(m.Start().End, sim::BootEnd::Reset) << "the allocation and its reset";
  EXPECT_FALSE(LastAllocate(m).empty());
  for (const auto& [name, guid] : {std::pair{u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID},
                                   std::pair{u"PCRBitmap", PCR_BANK_VARIABLE_GUID}}) {
    const auto* v = store.Find(name, guid);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Attributes, 3u);
  }
  EXPECT_EQ(store.Find(u"QELTCGPPIVAR2", PPI_VARIABLE_GUID), nullptr);
  if (HostBuild(GetParam())) {
    size_t deleted = 0;
    for (const sim::StatusReport& r : m.StatusCodes().Reports()) deleted += r.Value == 0x03058A2A && r.Type == 0x40000002;
    EXPECT_EQ(deleted, 3u);
  }

  m.Reboot();
  ASSERT_EQ(m.Start().End, sim::BootEnd::Returned);
  auto* tcg2 = m.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
  EFI_STATUS status = EFI_ABORTED;
  m.Platform().Run([&] { return status = tcg2->SetActivePcrBanks(tcg2, 0x06); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(Variable(m, u"QELTCGPPIVAR2", PPI_VARIABLE_GUID), Words({23, 23, 0, 0, 0, 0x06}));
}

TEST_P(PcrBanks, DeferredResetOnceTheResetServiceArrives) {
  sim::Tcg2MachineOptions o = Options();
  o.Tpm.RequestedPcrBanks = 0x2;
  sim::Tcg2Machine m(o);
  m.Platform().SetResetOperational(false);
  ASSERT_EQ(m.Start().End, sim::BootEnd::Returned);
  ASSERT_EQ(m.Platform().Resets().size(), 1u);
  EXPECT_TRUE(m.Platform().Resets()[0].Returned);
  // The flag is already written back as 0 in this boot.
  EXPECT_EQ(Variable(m, u"Tpm20PCRallocateReset", PCR_BANK_VARIABLE_GUID), std::vector<uint8_t>{0});

  m.Platform().SetResetOperational(true);
  static int resetArch;
  const sim::BootOutcome out = m.Platform().Run([&] {
    EFI_HANDLE handle = nullptr;
    return m.BootServices()->InstallProtocolInterface(&handle, &EFI_RESET_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                      &resetArch);
  });
  EXPECT_EQ(out.End, sim::BootEnd::Reset);
  EXPECT_EQ(out.ResetType, EfiResetCold);
  // The reset-system notification, armed after the policy step, shut the TPM down.
  const auto& last = m.TpmExchanges().back().Command;
  EXPECT_EQ(last, (std::vector<uint8_t>{0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x45, 0, 0}));
}

TEST_P(PcrBanks, SetAndResultThroughThePhysicalPresenceVariables) {
  sim::Tcg2MachineOptions o;
  o.StatusCodes = true;
  LoggingMachine L(GetParam(), o);
  L.Boot();
  EFI_TCG2_PROTOCOL* tcg2 = L.Tcg2();
  sim::Tcg2Machine& m = L;
  EXPECT_EQ(ActiveBanks(m), 0x0Fu);
  EFI_STATUS nullStatus = EFI_SUCCESS;
  m.Platform().Run([&] { return nullStatus = tcg2->GetActivePcrBanks(tcg2, nullptr); });
  EXPECT_EQ(nullStatus, EFI_INVALID_PARAMETER);

  struct SetCase {
    UINT32 banks;
    EFI_STATUS status;
    bool written;
  } sets[] = {{0, EFI_INVALID_PARAMETER, false}, {0x10, EFI_INVALID_PARAMETER, false},
              {0x0F, EFI_SUCCESS, false}, {0x06, EFI_SUCCESS, true}};
  for (const SetCase& c : sets) {
    SCOPED_TRACE(testing::Message() << "banks " << c.banks);
    m.StatusCodes().Clear();
    EFI_STATUS status = EFI_SUCCESS;
    m.Platform().Run([&] { return status = tcg2->SetActivePcrBanks(tcg2, c.banks); });
    EXPECT_EQ(status, c.status);
    if (HostBuild(GetParam())) {
      EXPECT_EQ(m.StatusCodes().Reports().at(0).Value, 0x03058A28u) << "progress code first";
    }
    EXPECT_EQ(m.Platform().Variables().Find(u"QELTCGPPIVAR2", PPI_VARIABLE_GUID) != nullptr, c.written);
  }
  EXPECT_EQ(Variable(m, u"QELTCGPPIVAR2", PPI_VARIABLE_GUID), Words({23, 23, 0, 0, 0, 0x06}));

  struct ResultCase {
    std::vector<uint8_t> record;
    EFI_STATUS status;
    UINT32 present, response;
  } results[] = {{Words({0, 23, 0, 0, 0, 0}), EFI_SUCCESS, 1, 0},
                 {Words({0, 23, 0x80, 0, 0, 0}), EFI_UNSUPPORTED, 1, 0x80},
                 {Words({0, 5, 0x80, 0, 0, 0}), EFI_SUCCESS, 0, 0xEE}};
  for (const ResultCase& c : results) {
    m.Platform().Variables().Seed(u"QELTCGPPIVAR", PPI_VARIABLE_GUID, 3, c.record);
    UINT32 present = 0xEE, response = 0xEE;
    EFI_STATUS status = EFI_SUCCESS;
    m.Platform().Run([&] { return status = tcg2->GetResultOfSetActivePcrBanks(tcg2, &present, &response); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(response, c.response);
  }
  UINT32 present, response;
  EFI_STATUS statuses[2] = {};
  m.Platform().Run([&] {
    statuses[0] = tcg2->GetResultOfSetActivePcrBanks(tcg2, nullptr, &response);
    statuses[1] = tcg2->GetResultOfSetActivePcrBanks(nullptr, &present, &response);  // This is not tested
    return EFI_SUCCESS;
  });
  EXPECT_EQ(statuses[0], EFI_INVALID_PARAMETER);
  EXPECT_EQ(statuses[1], EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Builds, PcrBanks, testing::ValuesIn(kBuilds), BuildName);

}  // namespace
}  // namespace tests
