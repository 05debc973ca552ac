// EFI_TCG2_PROTOCOL's capability, event-log and hash-log-extend operations, and the logging rules
// behind them, through the installed protocol on libtpms, in the host build and the shipped
// image alike: every check reads what the platform sees.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/machine/boot_records.h"
#include "sim/tpm/tpm_client.h"
#include "tests/support/logging_machine.h"
#include "uefi/pe.h"

namespace tests {
namespace {

std::vector<uint8_t> Text(const char* s) { return {s, s + std::strlen(s)}; }

class Tcg2Protocol : public testing::TestWithParam<BuildUnderTest> {
 protected:
  LoggingMachine Machine(sim::Tcg2MachineOptions Options = {}) { return LoggingMachine(GetParam(), Options); }
};

TEST_P(Tcg2Protocol, EfiActionOutsidePcr7IsDroppedAndNoActionIsLoggedNotExtended) {
  sim::Tcg2MachineOptions o;
  o.Tpm.RequestedPcrBanks = 0x3;  // the allocation cycle runs first
  LoggingMachine L(GetParam(), o);
  L.Boot();
  UINT32 active = 0;
  ASSERT_EQ(L.Tcg2()->GetActivePcrBanks(L.Tcg2(), &active), EFI_SUCCESS);
  ASSERT_EQ(active, 0x3u);

  const std::vector<uint8_t> pcr4 = L.PcrRead(0x000B, 4);
  const size_t used = L.LogUsed();
  EXPECT_EQ(L.Log({4, EV_EFI_ACTION, Text("Calling EFI Application from Boot Option")}), EFI_SUCCESS);
  EXPECT_EQ(L.LogUsed(), used);
  EXPECT_EQ(L.PcrRead(0x000B, 4), pcr4);

  const std::vector<uint8_t> pcr0 = L.PcrRead(0x0004, 0);
  ASSERT_EQ(L.Log({0, EV_NO_ACTION, Text("x")}), EFI_SUCCESS);
  EXPECT_EQ(L.PcrRead(0x0004, 0), pcr0);
  // count 2, SHA-1 with 20 zero bytes, SHA-256 with 32 zero bytes.
  const std::vector<uint8_t> log = L.LogBytes();
  ASSERT_EQ(log.size(), used + 16 + 2 * 2 + 20 + 32 + 1);
  const uint8_t* e = log.data() + used;
  EXPECT_EQ(std::vector<uint8_t>(e + 8, e + 14), (std::vector<uint8_t>{2, 0, 0, 0, 0x04, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(e + 14, e + 34), std::vector<uint8_t>(20, 0));
  EXPECT_EQ(std::vector<uint8_t>(e + 34, e + 36), (std::vector<uint8_t>{0x0B, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(e + 36, e + 68), std::vector<uint8_t>(32, 0));

  // The same action event for PCR 7 is extended and logged.
  EXPECT_EQ(L.Log({7, EV_EFI_ACTION, Text("Calling EFI Application from Boot Option")}), EFI_SUCCESS);
  EXPECT_NE(L.PcrRead(0x000B, 7), InitialPcrValue(0x000B, 7));
}

TEST_P(Tcg2Protocol, LogFullAtTheExactBoundary) {
  for (int over : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "bytes over the end: " << over);
    LoggingMachine L = Machine();
    L.Boot();
    // Four banks: 16 + 2 x 4 + (20 + 32 + 48 + 64) bytes around the data.
    const size_t frame = 16 + 8 + 164;
    const size_t room = 0x10000 - L.LogUsed();
    Measurement big{9, EV_POST_CODE, std::vector<uint8_t>(room - frame + over, 0x5A)};
    const std::vector<uint8_t> before = L.PcrRead(0x000B, 9);
    const EFI_STATUS status = L.Log(big);
    EXPECT_NE(L.PcrRead(0x000B, 9), before) << "extended whatever the fit test says";
    EXPECT_EQ(status, over == 0 ? EFI_SUCCESS : EFI_VOLUME_FULL);
    EXPECT_EQ(L.GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2).Truncated, over == 0 ? FALSE : TRUE);
    if (over == 0) {
      EXPECT_EQ(L.LogUsed(), 0x10000u);
    }
    // Every later call reports the full log, after extending.
    const std::vector<uint8_t> mid = L.PcrRead(0x000B, 9);
    EXPECT_EQ(L.Log({9, EV_POST_CODE, {1}}), EFI_VOLUME_FULL);
    EXPECT_NE(L.PcrRead(0x000B, 9), mid);
    EXPECT_TRUE(L.GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2).Truncated);
  }
}

TEST_P(Tcg2Protocol, ExtendOnlyAndEmptyImportedLog) {
  sim::Tcg2MachineOptions o;
  o.Tpm.RawPreDxeLog = std::vector<uint8_t>{};
  LoggingMachine L(GetParam(), o);
  L.Boot();
  EXPECT_EQ(L.LogUsed(), 0u);
  EXPECT_EQ(L.Log({1, EV_POST_CODE, {1, 2, 3}, 1}), EFI_SUCCESS);
  EXPECT_EQ(L.LogUsed(), 0u) << "extend-only logs nothing";
  EXPECT_EQ(L.Log({1, EV_NO_ACTION, {1, 2, 3}, 1}), EFI_SUCCESS);
  const auto v = L.GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(v.Last, v.Location) << "extend-only EV_NO_ACTION is logged, at offset 0";
}

TEST_P(Tcg2Protocol, Sha1OnlyModeWritesTcgPcrEventEntries) {
  sim::Tcg2MachineOptions o;
  o.Tpm.TpmType = 1;
  LoggingMachine L(GetParam(), o);
  L.Boot();
  const size_t used = L.LogUsed(false);  // also switches the final-events table on
  const std::vector<uint8_t> data(10, 0x42);
  ASSERT_EQ(L.Log({3, EV_POST_CODE, data}), EFI_SUCCESS);
  const std::vector<uint8_t> log = L.LogBytes(false);
  ASSERT_EQ(log.size(), used + 42);
  const uint8_t* e = log.data() + used;
  EXPECT_EQ(std::vector<uint8_t>(e + 8, e + 28), sim::SoftwareDigest(0x0004, data));
  const EFI_TCG2_FINAL_EVENTS_TABLE* table = L.FinalEventsTable();
  EXPECT_EQ(table->NumberOfEvents, 1u);
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const uint8_t*>(table) + 16, e, 42));
  // The whole log (pre-DXE SHA-1 entries and ours) replays to the SHA-1 bank.
  ParseResult parsed = ParseEventLog(log.data(), log.size(), false);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const auto replay = ReplayEventLog(*parsed.Log);
  EXPECT_EQ(replay.at(0x0004).at(3), L.PcrRead(0x0004, 3));
  EXPECT_EQ(replay.at(0x0004).at(0), L.PcrRead(0x0004, 0));
}

TEST_P(Tcg2Protocol, CapabilitySizeMatrixInBothModes) {
  struct Case {
    UINT8 mode;
    UINT8 callerSize;
    EFI_STATUS status;
    UINT8 sizeAfter;
    UINT8 minor;  // structure and protocol versions 1.minor, when an answer is copied
    bool copied;
  } cases[] = {
      {2, 36, EFI_SUCCESS, 36, 1, true},           {2, 40, EFI_SUCCESS, 36, 1, true},
      {2, 28, EFI_SUCCESS, 28, 0, true},           {2, 35, EFI_SUCCESS, 28, 0, true},
      {2, 20, EFI_BUFFER_TOO_SMALL, 36, 0, false}, {1, 20, EFI_BUFFER_TOO_SMALL, 28, 0, false},
      {1, 28, EFI_SUCCESS, 28, 0, true},           {1, 36, EFI_SUCCESS, 28, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " size " << int(c.callerSize));
    sim::Tcg2MachineOptions o;
    o.Tpm.TpmType = c.mode;
    LoggingMachine L(GetParam(), o);
    L.Boot();
    EFI_TCG2_BOOT_SERVICE_CAPABILITY cap;
    std::memset(&cap, 0xEE, sizeof(cap));
    cap.Size = c.callerSize;
    EXPECT_EQ(L.GetCapability(&cap), c.status);
    EXPECT_EQ(cap.Size, c.sizeAfter);
    if (!c.copied) {
      EXPECT_EQ(cap.StructureVersion.Major, 0xEE);
      continue;
    }
    EXPECT_EQ(cap.StructureVersion.Major, 1);
    EXPECT_EQ(cap.StructureVersion.Minor, c.minor);
    EXPECT_EQ(cap.ProtocolVersion.Minor, c.minor);
    EXPECT_EQ(cap.HashAlgorithmBitmap, 0x0Fu);
    EXPECT_EQ(cap.SupportedEventLogs, c.mode == 1 ? 1u : 3u);
    EXPECT_EQ(cap.TPMPresentFlag, 1);
    EXPECT_EQ(cap.ManufacturerID, 0x49424D00u);
    EXPECT_GT(cap.MaxCommandSize, 0);
    if (c.sizeAfter == 36) {
      EXPECT_EQ(cap.NumberOfPcrBanks, 4u);
      EXPECT_EQ(cap.ActivePcrBanks, 0x0Fu);
    } else {
      EXPECT_EQ(cap.NumberOfPcrBanks, 0xEEEEEEEEu) << "the 28-byte answer stops before the bank fields";
    }
  }
}

TEST_P(Tcg2Protocol, WithoutSha1TheOnlyLogIsTheAgileOne) {
  sim::Tcg2MachineOptions o;
  o.Tpm.RequestedPcrBanks = 0x2;
  LoggingMachine L(GetParam(), o);
  L.Boot();
  EFI_TCG2_BOOT_SERVICE_CAPABILITY cap{};
  cap.Size = sizeof(cap);
  ASSERT_EQ(L.GetCapability(&cap), EFI_SUCCESS);
  EXPECT_EQ(cap.ActivePcrBanks, 0x2u);
  EXPECT_EQ(cap.SupportedEventLogs, 2u);
  EXPECT_EQ(L.GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2).Status, EFI_INVALID_PARAMETER);
}

TEST_P(Tcg2Protocol, CapabilityCachesAreFilledOnceAndFallBackTo2048) {
  {
    LoggingMachine L = Machine();
    L.Boot();
    EFI_TCG2_BOOT_SERVICE_CAPABILITY cap{};
    cap.Size = sizeof(cap);
    ASSERT_EQ(L.GetCapability(&cap), EFI_SUCCESS);
    const size_t commands = L.TpmExchanges().size();
    ASSERT_EQ(L.GetCapability(&cap), EFI_SUCCESS);
    EXPECT_EQ(L.TpmExchanges().size(), commands) << "queries are never repeated";
  }
  // A TPM whose window reads all ones answers no size query: 2048 for both sizes, success.
  sim::Tcg2MachineOptions o;
  o.Registers = sim::TpmInterface::None;
  o.Tpm.RequestedPcrBanks = 0;
  LoggingMachine empty(GetParam(), o);
  empty.Boot();
  EFI_TCG2_BOOT_SERVICE_CAPABILITY fallback{};
  fallback.Size = sizeof(fallback);
  ASSERT_EQ(empty.GetCapability(&fallback), EFI_SUCCESS);
  EXPECT_EQ(fallback.MaxCommandSize, 2048);
  EXPECT_EQ(fallback.MaxResponseSize, 2048);
  EXPECT_EQ(fallback.ManufacturerID, 0u);
}

TEST_P(Tcg2Protocol, EventLogFormatsByMode) {
  struct Case {
    UINT8 mode;
    EFI_TCG2_EVENT_LOG_FORMAT format;
    EFI_STATUS status;
    bool view12;  // the 1.2-format view, which leaves the final-events table off
  } cases[] = {
      {2, 2, EFI_SUCCESS, false}, {2, 4, EFI_SUCCESS, false},           {2, 1, EFI_SUCCESS, true},
      {1, 1, EFI_SUCCESS, false}, {1, 2, EFI_INVALID_PARAMETER, false}, {1, 4, EFI_SUCCESS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " format " << c.format);
    sim::Tcg2MachineOptions o;
    o.Tpm.TpmType = c.mode;
    LoggingMachine L(GetParam(), o);
    L.Boot();
    const auto v = L.GetEventLog(c.format);
    EXPECT_EQ(v.Status, c.status);
    if (c.status != EFI_SUCCESS) continue;
    const EFI_PHYSICAL_ADDRESS native = L.GetEventLog(c.mode == 1 ? 1 : 2).Location;
    if (c.view12) {
      EXPECT_NE(v.Location, native);
      EXPECT_EQ(v.Last, v.Location) << "nothing logged yet: the view's start";
    } else {
      EXPECT_EQ(v.Location, native);
      EXPECT_EQ(v.Last, 0u) << "nothing logged by the driver yet";
    }
  }
}

TEST_P(Tcg2Protocol, Tcg12ViewHoldsOneSha1EntryPerLaterEventAndLeavesFinalEventsOff) {
  LoggingMachine L = Machine();
  L.Boot();
  const std::vector<std::vector<uint8_t>> datas = {Text("one"), Text("two two"), {}};
  for (const auto& d : datas) ASSERT_EQ(L.Log({5, EV_POST_CODE, d}), EFI_SUCCESS);
  const auto v = L.GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  ASSERT_EQ(v.Status, EFI_SUCCESS);
  const auto* view = reinterpret_cast<const uint8_t*>(v.Location);
  const size_t viewSize = v.Last - v.Location + 32;  // the last entry has no data
  ParseResult parsed = ParseEventLog(view, viewSize, false);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  // The TCG Spec ID event is skipped; the two pre-DXE events and ours remain.
  const std::vector<uint8_t>& pei = L.Inputs().PreDxeLog();
  const size_t preDxe = ParseEventLog(pei.data(), pei.size(), true).Log->Events.size() - 1;
  ASSERT_EQ(parsed.Log->Events.size(), preDxe + datas.size());
  for (size_t i = 0; i < datas.size(); ++i) {
    const LoggedEvent& e = parsed.Log->Events[preDxe + i];
    EXPECT_EQ(e.Data, datas[i]);
    EXPECT_EQ(e.Digests.at(0x0004), sim::SoftwareDigest(0x0004, datas[i]));
  }
  ASSERT_EQ(L.Log({5, EV_POST_CODE, {1}}), EFI_SUCCESS);
  EXPECT_EQ(L.FinalEventsTable()->NumberOfEvents, 0u) << "the view leaves the final-events table off";
}

// A TCG_PCR_EVENT2 entry of the pre-DXE phase with its digest list as given.
std::vector<uint8_t> PreDxeEntry(uint32_t Pcr, const std::vector<std::pair<uint16_t, size_t>>& Digests, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> e;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(Pcr);
  put32(EV_POST_CODE);
  put32(static_cast<uint32_t>(Digests.size()));
  for (auto [alg, size] : Digests) {
    e.push_back(static_cast<uint8_t>(alg));
    e.push_back(static_cast<uint8_t>(alg >> 8));
    e.insert(e.end(), size, 0x11);
  }
  put32(static_cast<uint32_t>(Data.size()));
  e.insert(e.end(), Data.begin(), Data.end());
  return e;
}

// The 1.2 view ends at the last entry it could convert and says it is truncated, when an entry
// names an algorithm outside the bank table or the view's area is full (entries without digests
// grow by 16 bytes in the view). A reader then never takes unconverted bytes for the last entry.
TEST_P(Tcg2Protocol, Tcg12ViewThatStopsEarlyEndsAtItsLastEntryAndIsTruncated) {
  const std::vector<uint8_t> spec = sim::BuildPreDxeLog(sim::PreDxeLogFormat::CryptoAgile, {0x0004, 0x000B}, {}, nullptr);
  const std::vector<uint8_t> known = PreDxeEntry(0, {{0x0004, 20}, {0x000B, 32}}, Text("known"));
  std::vector<uint8_t> unknownAlgorithm = spec;
  for (const std::vector<uint8_t>& e : {known, PreDxeEntry(0, {{0x0004, 20}, {0x0027, 32}}, Text("sha3")), known}) {
    unknownAlgorithm.insert(unknownAlgorithm.end(), e.begin(), e.end());
  }
  std::vector<uint8_t> viewFull = spec;
  const size_t undigested = 3000;  // 48,000 bytes of log, 96,000 of view
  for (size_t i = 0; i < undigested; ++i) {
    const std::vector<uint8_t> e = PreDxeEntry(1, {}, {});
    viewFull.insert(viewFull.end(), e.begin(), e.end());
  }
  const struct Case {
    const char* What;
    std::vector<uint8_t> PreDxe;
    size_t Converted;  // entries in the view
  } cases[] = {{"unknown algorithm", unknownAlgorithm, 1}, {"view full", viewFull, 65536 / 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    sim::Tcg2MachineOptions o;
    o.Tpm.RawPreDxeLog = c.PreDxe;
    o.Tpm.RequestedPcrBanks = 0x3;
    LoggingMachine L(GetParam(), o);
    L.Boot();
    ASSERT_EQ(L.Log({5, EV_POST_CODE, Text("after")}), EFI_SUCCESS);
    const auto v = L.GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
    ASSERT_EQ(v.Status, EFI_SUCCESS);
    EXPECT_TRUE(v.Truncated);
    const auto* view = reinterpret_cast<const uint8_t*>(v.Location);
    ASSERT_EQ(v.Last - v.Location, (c.Converted - 1) * 32);
    uint32_t lastSize = 0;
    std::memcpy(&lastSize, view + (v.Last - v.Location) + 28, 4);
    ParseResult parsed = ParseEventLog(view, v.Last - v.Location + 32 + lastSize, false);
    ASSERT_TRUE(parsed.Log) << parsed.Error;
    EXPECT_EQ(parsed.Log->Events.size(), c.Converted);
  }
}

TEST_P(Tcg2Protocol, HashLogExtendEventArgumentChecks) {
  sim::Tcg2MachineOptions o;
  o.StatusCodes = true;
  LoggingMachine L(GetParam(), o);
  L.Boot();
  const bool reports = HostBuild(GetParam());
  const std::vector<uint8_t> data = {1, 2, 3};
  struct Case {
    const char* name;
    UINT32 size, headerSize;
    UINT16 version;
    UINT32 pcr;
    uint64_t flags;
    EFI_STATUS status;
  } cases[] = {
      {"PCR 24", 18, 14, 1, 24, 0, EFI_INVALID_PARAMETER},
      {"header version 2", 18, 14, 2, 0, 0, EFI_INVALID_PARAMETER},
      {"size 17", 17, 14, 1, 0, 0, EFI_INVALID_PARAMETER},
      {"header size 13", 18, 13, 1, 0, 0, EFI_INVALID_PARAMETER},
      {"PE/COFF flag alone", 18, 14, 1, 0, 0x10, EFI_UNSUPPORTED},
      {"extend-only with PE/COFF bit", 18, 14, 1, 0, 0x11, EFI_SUCCESS},
      {"no data bytes", 18, 14, 1, 0, 0, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t record[64] = {};
    EFI_TCG2_EVENT event{};
    event.Size = c.size;
    event.Header = {c.headerSize, c.version, c.pcr, EV_POST_CODE};
    std::memcpy(record, &event, sizeof(event));
    const size_t used = L.LogUsed();
    L.StatusCodes().Clear();
    EXPECT_EQ(L.HashLogExtendRaw(L.Tcg2(), c.flags, data.data(), data.size(), record), c.status);
    if (reports) {
      bool reported = false;
      for (const auto& r : L.StatusCodes().Reports()) {
        reported = reported || (r.Value == 0x03058A13 && r.Type == 0x80000002);
      }
      EXPECT_EQ(reported, c.status == EFI_INVALID_PARAMETER);
    }
    EXPECT_EQ(L.LogUsed() > used, c.status == EFI_SUCCESS && (c.flags & 1) == 0);
  }
  uint8_t record[18] = {};
  EXPECT_EQ(L.HashLogExtendRaw(nullptr, 0, data.data(), 3, record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(L.HashLogExtendRaw(L.Tcg2(), 0, nullptr, 3, record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(L.HashLogExtendRaw(L.Tcg2(), 0, data.data(), 3, nullptr), EFI_INVALID_PARAMETER);
}

TEST_P(Tcg2Protocol, EmptyMessageIsMeasuredSoLogAndPcrsAgree) {
  LoggingMachine L = Machine();
  L.Boot();
  const uint8_t nothing = 0;
  std::vector<uint8_t> record = sim::Tcg2EventRecord(12, EV_POST_CODE, {});
  ASSERT_EQ(L.HashLogExtendRaw(L.Tcg2(), 0, &nothing, 0, record.data()), EFI_SUCCESS);
  std::map<uint16_t, PcrBank> expected;
  for (uint16_t alg : kAllBanks) ReplayExtend(expected, alg, 12, sim::SoftwareDigest(alg, {}));
  for (uint16_t alg : kAllBanks) EXPECT_EQ(L.PcrRead(alg, 12), expected[alg][12]) << TpmAlgorithmName(alg);
}

// MeasureLoadedImage of Image as the loader calls it for a boot-service driver without a path.
EFI_STATUS MeasureDriver(LoggingMachine& L, const std::vector<uint8_t>& Image) {
  auto* measure = L.Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID);
  EFI_STATUS status = EFI_NOT_FOUND;
  L.Run([&] {
    return status = measure->MeasureLoadedImage(FALSE, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Image.data()),
                                                Image.size(), 0, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
                                                nullptr, nullptr);
  });
  return status;
}

// Fills the log to its last byte with one event in PCR 9 (four banks on libtpms).
void FillLog(LoggingMachine& L) {
  const size_t frame = 16 + 8 + 164;
  ASSERT_EQ(L.Log({9, EV_POST_CODE, std::vector<uint8_t>(0x10000 - L.LogUsed() - frame, 0x5A)}), EFI_SUCCESS);
  ASSERT_EQ(L.LogUsed(), 0x10000u);
}

// A TPM that fails an extend shows in the status of both logging operations, a log that has no
// room in HashLogExtendEvent's (MeasureLoadedImage extended every PCR and succeeds, so that the
// image loader goes on); a failed extend still leaves its event in the log, so that a verifier
// sees what was meant to be measured.
TEST_P(Tcg2Protocol, FailedExtendsAndAFullLogReachTheCaller) {
  const std::vector<uint8_t> image(3000, 0xE7);  // no PE or TE signature: its raw bytes are digested
  struct Case {
    const char* name;
    bool fillLog;
    bool tpmGone;  // the TPM window reads all ones from here on
    bool image;    // MeasureLoadedImage, else HashLogExtendEvent
    uint32_t pcr;
    EFI_STATUS status;
    bool logged;
  } cases[] = {
      {"TPM gone, event", false, true, false, 8, EFI_DEVICE_ERROR, true},
      {"extend refused: PCR 17 takes no extend at locality 0", false, false, false, 17, EFI_DEVICE_ERROR, true},
      {"TPM gone, image", false, true, true, 2, EFI_DEVICE_ERROR, true},
      {"log full, image: measured, and the truncation is GetEventLog's to report", true, false, true, 2, EFI_SUCCESS, false},
      {"log full and TPM gone, event", true, true, false, 8, EFI_DEVICE_ERROR, false},
      {"log full and TPM gone, image", true, true, true, 2, EFI_DEVICE_ERROR, false},
      {"image", false, false, true, 2, EFI_SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggingMachine L = Machine();
    L.Boot();
    if (c.fillLog) FillLog(L);
    if (c.tpmGone) L.Window()->Select(sim::TpmInterface::None);
    const size_t used = L.LogUsed();
    const std::vector<uint8_t> before = L.PcrRead(0x000B, c.pcr);
    const std::vector<uint8_t> data = {'e', 'v', 'e', 'n', 't'};
    const EFI_STATUS status = c.image ? MeasureDriver(L, image) : L.Log({c.pcr, EV_SEPARATOR, data});
    EXPECT_EQ(status, c.status) << std::hex << status;
    const bool extended = status != EFI_DEVICE_ERROR;
    EXPECT_EQ(L.PcrRead(0x000B, c.pcr) != before, extended);
    const std::vector<uint8_t> log = L.LogBytes();
    ASSERT_EQ(log.size() > used, c.logged);
    if (!c.logged) continue;
    const ParseResult parsed = ParseEventLog(log.data(), log.size(), true);
    ASSERT_TRUE(parsed.Log) << parsed.Error;
    const LoggedEvent& last = parsed.Log->Events.back();
    EXPECT_EQ(last.Pcr, c.pcr);
    EXPECT_EQ(last.Type, c.image ? EV_EFI_BOOT_SERVICES_DRIVER : EV_SEPARATOR);
    for (uint16_t alg : kAllBanks) {
      EXPECT_EQ(last.Digests.at(alg), sim::SoftwareDigest(alg, c.image ? image : data)) << TpmAlgorithmName(alg);
    }
  }
}

// SHA-1-only mode logs TCG_PCR_EVENT entries with the SHA-1 digest alone, and extends every
// active bank with its own digest of each event: no active bank stays at its reset value. A
// LogAndExtend caller that supplies its SHA-1 digest alone has it extended into SHA-1; the other
// banks take their digest of the event data, not the bytes left in the header's other slots.
TEST_P(Tcg2Protocol, Sha1OnlyModeExtendsEveryActiveBank) {
  sim::Tcg2MachineOptions o;
  o.Tpm.TpmType = 1;
  LoggingMachine L(GetParam(), o);
  L.Boot();
  UINT32 active = 0;
  ASSERT_EQ(L.Tcg2()->GetActivePcrBanks(L.Tcg2(), &active), EFI_SUCCESS);
  ASSERT_EQ(active, 0xFu) << "libtpms keeps its four banks; SHA-1 is among them";

  const uint32_t pcrs[] = {0, 2, 9};
  std::map<uint16_t, PcrBank> expected;
  for (uint16_t alg : kAllBanks) {
    for (uint32_t pcr : pcrs) expected[alg][pcr] = L.PcrRead(alg, pcr);
  }
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint8_t> image(5000, 0x3C);
  const uint8_t nothing = 0;
  std::vector<uint8_t> empty = sim::Tcg2EventRecord(9, EV_POST_CODE, {});
  ASSERT_EQ(L.Log({9, EV_POST_CODE, data}), EFI_SUCCESS);
  ASSERT_EQ(L.HashLogExtendRaw(L.Tcg2(), 0, &nothing, 0, empty.data()), EFI_SUCCESS);
  ASSERT_EQ(L.Log({0, EV_NO_ACTION, data}), EFI_SUCCESS);
  ASSERT_EQ(MeasureDriver(L, image), EFI_SUCCESS);
  LOG_EVENT_HEADER header;
  std::memset(&header, 0xEE, sizeof(header));
  header.PCRIndex = 9;
  header.EventType = EV_POST_CODE;
  header.EventSize = static_cast<UINT32>(data.size());
  const std::vector<uint8_t> callersSha1(20, 0x5A);
  std::memcpy(header.Digests.digests[0].digest, callersSha1.data(), callersSha1.size());
  auto* logExtend = L.Find<TCG2_LOG_EXTEND_PROTOCOL>(TCG2_LOG_EXTEND_PROTOCOL_GUID);
  std::vector<uint8_t> eventData = data;
  L.Run([&] { return logExtend->LogAndExtend(L.Tcg2(), nullptr, 0, 0, &header, eventData.data()); });
  for (uint16_t alg : kAllBanks) {
    ReplayExtend(expected, alg, 9, sim::SoftwareDigest(alg, data));
    ReplayExtend(expected, alg, 9, sim::SoftwareDigest(alg, {}));
    ReplayExtend(expected, alg, 2, sim::SoftwareDigest(alg, image));
    ReplayExtend(expected, alg, 9, alg == 0x0004 ? callersSha1 : sim::SoftwareDigest(alg, data));
  }
  for (uint16_t alg : kAllBanks) {
    for (uint32_t pcr : pcrs) {
      EXPECT_EQ(L.PcrRead(alg, pcr), expected[alg][pcr]) << TpmAlgorithmName(alg) << " PCR " << pcr;
      if (pcr != 0) {
        EXPECT_NE(L.PcrRead(alg, pcr), InitialPcrValue(alg, pcr)) << TpmAlgorithmName(alg) << " PCR " << pcr;
      }
    }
  }

  // The log holds five SHA-1 entries and replays to the SHA-1 bank as before.
  const std::vector<uint8_t> log = L.LogBytes(false);
  const ParseResult parsed = ParseEventLog(log.data(), log.size(), false);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const size_t imported = L.Inputs().PreDxeLog().size();
  size_t ours = 0;
  for (const LoggedEvent& e : parsed.Log->Events) {
    if (e.Offset < imported) continue;
    ++ours;
    EXPECT_EQ(e.Digests.size(), 1u);
    EXPECT_EQ(e.Size, 32 + e.Data.size());
  }
  EXPECT_EQ(ours, 5u);
  const auto replay = ReplayEventLog(*parsed.Log);
  for (uint32_t pcr = 0; pcr < 24; ++pcr) {
    const auto& bank = replay.at(0x0004);
    const std::vector<uint8_t> value = bank.count(pcr) != 0 ? bank.at(pcr) : InitialPcrValue(0x0004, pcr);
    EXPECT_EQ(value, L.PcrRead(0x0004, pcr)) << "SHA-1 PCR " << pcr;
  }
}

// An EV_EFI_ACTION event outside PCR 7 is dropped before anything is hashed: with an SM3-256
// bank, whose digests the TPM computes, the TPM sees no command at all, even for the empty
// message. In PCR 7 the same event takes hash sequences and the extend.
TEST_P(Tcg2Protocol, DroppedActionEventSendsNothingToTheTpm) {
  for (uint32_t pcr : {4u, 7u}) {
    SCOPED_TRACE(testing::Message() << "PCR " << pcr);
    sim::Tcg2MachineOptions o;
    o.Engine.Kind = sim::TpmKind::Model;
    o.Tpm.RequestedPcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256;
    LoggingMachine L(GetParam(), o);
    L.Boot();
    const size_t used = L.LogUsed();
    const size_t sent = L.TpmExchanges().size();
    const uint8_t nothing = 0;
    std::vector<uint8_t> record = sim::Tcg2EventRecord(pcr, EV_EFI_ACTION, Text("Calling EFI Application"));
    EXPECT_EQ(L.HashLogExtendRaw(L.Tcg2(), 0, &nothing, 0, record.data()), EFI_SUCCESS);
    EXPECT_EQ(L.TpmExchanges().size() == sent, pcr != 7);
    EXPECT_EQ(L.LogUsed() == used, pcr != 7);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, Tcg2Protocol, testing::ValuesIn(kBuilds), BuildName);

}  // namespace
}  // namespace tests
