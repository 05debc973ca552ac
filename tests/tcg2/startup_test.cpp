// Start-up of tcg2-driver through the simulated platform: every outcome and failure of the
// sequence, what it leaves behind, and the notifications it arms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/firmware/hob_builder.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/policy/memory_overwrite.h"
#include "sim/machine/tcg2_machine.h"
#include "uefi/component_name.h"
#include "uefi/driver_binding.h"

namespace tests {
namespace {

// Pairs the type and value of one status-code report so that a whole run of reports can be
// compared against a vector literal; the defaulted == compares both fields, which std::find and
// EXPECT_EQ on vectors rely on.
struct ValueOfReport {
  UINT32 Type;
  UINT32 Value;
  bool operator==(const ValueOfReport&) const = default;
};

// Copies the type and value of each report the machine's status-code sink holds, in the order
// recorded, so tests check exact order and count and ignore any other fields.
std::vector<ValueOfReport> Reported(sim::Tcg2Machine& m) {
  std::vector<ValueOfReport> out;
  for (const sim::StatusReport& r : m.StatusCodes().Reports()) out.push_back({r.Type, r.Value});
  return out;
}

// Reads through memcpy because the pointers passed in point into HOB data that need not be
// four-byte aligned; the byte order is the host's.
UINT32 Read32(const void* p) {
  UINT32 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Counts start-up as having reached installation when the machine's protocol lookup finds an
// EFI_TCG2_PROTOCOL instance.
bool Tcg2Installed(sim::Tcg2Machine& m) { return m.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID) != nullptr; }

// Without the device-info protocol, start-up must stop with EFI_NOT_FOUND before installing
// anything or publishing the final-events table; the pool mark taken before Start lets the last
// check see that every pool allocation made during start-up was freed.
TEST(Startup, NotStartedWithoutDeviceInfoProtocol) {
  sim::Tcg2MachineOptions o;
  o.Tpm.DeviceInfoProtocol = false;
  sim::Tcg2Machine m(o);
  const uint64_t poolMark = m.Platform().Memory().PoolMark();
  const sim::BootOutcome out = m.Start();
  EXPECT_EQ(out.Status, EFI_NOT_FOUND);
  EXPECT_FALSE(Tcg2Installed(m));
  EXPECT_EQ(m.Platform().ConfigurationTables().Find(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), nullptr);
  EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(poolMark).empty());
}

// In every case start-up succeeds without installing the protocol or sending a status code, and
// frees all the pool it took; only the number of device-info updates differs, and any update says
// no TPM.
TEST(Startup, DisabledAndInactiveTpms) {
  struct Case {
    UINT8 support, enabled;
    size_t updates;
  } cases[] = {
      {1, 0, 1},  // disabled
      {0, 0, 1},  // disabled wins over inactive
      {0, 1, 0},  // inactive: the record is never handed back
  };
  // A fresh machine for each case, so no case sees another's platform state.
  for (const Case& c : cases) {
    sim::Tcg2MachineOptions o;
    o.Tpm.TpmSupport = c.support;
    o.Tpm.TpmEnabled = c.enabled;
    o.StatusCodes = true;
    sim::Tcg2Machine m(o);
    const uint64_t poolMark = m.Platform().Memory().PoolMark();
    const sim::BootOutcome out = m.Start();
    SCOPED_TRACE(testing::Message() << "support " << int(c.support) << " enabled " << int(c.enabled));
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(poolMark).empty());
    EXPECT_EQ(out.Status, EFI_SUCCESS);
    // ASSERT, so index 0 below is read only when an update was recorded.
    ASSERT_EQ(m.Inputs().Updates().size(), c.updates);
    if (c.updates == 1) {
      EXPECT_EQ(m.Inputs().Updates()[0].Record.TpmPresent, 0);
      EXPECT_EQ(m.Inputs().Updates()[0].TpmFound, FALSE);
    }
    EXPECT_FALSE(Tcg2Installed(m));
    EXPECT_TRUE(m.StatusCodes().Reports().empty());
  }
}

// The operating system's memory-overwrite request is honoured whatever became of the TPM: turned
// off in setup, not supported by the platform, missing from the HOB, or there.
TEST(Startup, MemoryOverwriteRequestIsHonouredWithOrWithoutATpm) {
  struct Case {
    const char* name;
    UINT8 support, enabled;
    bool hob;
  } cases[] = {
      {"disabled in setup", 1, 0, true}, {"no TPM support", 0, 1, true}, {"no TPM found", 1, 1, false}, {"TPM present", 1, 1, true}};
  // Marks free pages: a page whose first byte still holds this value after Start was not
  // overwritten.
  constexpr uint8_t kFree = 0xA5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Tcg2MachineOptions o;
    o.Tpm.TpmSupport = c.support;
    o.Tpm.TpmEnabled = c.enabled;
    o.Tpm.InfoHob = c.hob;
    o.StatusCodes = true;
    sim::Tcg2Machine m(o);
    const uint8_t request[] = {0x01};
    // Seeds the request variable with one byte, 1, before start-up reads it.
    m.Platform().Variables().Seed(MEMORY_OVERWRITE_REQUEST_VARIABLE, MEMORY_ONLY_RESET_CONTROL_GUID, 7, request);
    // Counts conventional-memory pages in the current map whose first byte is kFree; only the
    // first byte of each page is tested.
    auto marked = [&m] {
      size_t pages = 0;
      for (const sim::MemoryRange& r : m.Platform().Memory().Map()) {
        if (r.Type != EfiConventionalMemory) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(r.Start);
        for (uint64_t i = 0; i < r.Pages * EFI_PAGE_SIZE; i += EFI_PAGE_SIZE) pages += bytes[i] == kFree ? 1 : 0;
      }
      return pages;
    };
    m.Platform().Memory().FillFree(kFree);
    // Proves the fill reached over 100 pages, so a later count of at most one shows clearing and
    // not an empty or unfilled map.
    ASSERT_GT(marked(), 100u);
    m.Start();
    const std::vector<ValueOfReport> reports = Reported(m);
    // Searches among all reports, so other reports, in any order, do not affect this check.
    EXPECT_NE(std::find(reports.begin(), reports.end(), ValueOfReport{0x00000001, 0x03058A29}), reports.end())
        << "the clearing's progress code";
    // None but the page of the map buffer the clearing itself held, free again after it.
    EXPECT_LE(marked(), 1u) << "free pages still holding the old content";
  }
}

// With no HOB, or a HOB saying present 2, and nothing answering in the register window, both
// reports appear in that order; a HOB saying 0 while the FIFO interface answers yields only the
// first. The two HOB words reach DriverState only when the HOB exists, otherwise both read 0.
TEST(Startup, NoTpmReportsAndKeepsHobWords) {
  struct Case {
    bool hob;
    UINT8 present;
    bool windowAnswers;
    std::vector<ValueOfReport> reports;
  } cases[] = {
      {false, 1, false, {{0x40000002, 0x03058A02}, {0x40000002, 0x03058A04}}},
      {true, 2, false, {{0x40000002, 0x03058A02}, {0x40000002, 0x03058A04}}},
      {true, 0, true, {{0x40000002, 0x03058A02}}},
  };
  for (const Case& c : cases) {
    sim::Tcg2MachineOptions o;
    o.Tpm.InfoHob = c.hob;
    o.Tpm.Present = c.present;
    // Distinctive words, so a copy into DriverState is visible.
    o.Tpm.HobWord1 = 0x11223344;
    o.Tpm.HobWord2 = 0x55667788;
    o.StatusCodes = true;
    // An empty window reads all ones; a TPM that the HOB does not announce still answers.
    o.Registers = c.windowAnswers ? sim::TpmInterface::Fifo : sim::TpmInterface::None;
    sim::Tcg2Machine m(o);
    const uint64_t poolMark = m.Platform().Memory().PoolMark();
    const sim::BootOutcome out = m.Start();
    SCOPED_TRACE(testing::Message() << "hob " << c.hob << " present " << int(c.present));
    EXPECT_EQ(out.Status, EFI_UNSUPPORTED);
    EXPECT_EQ(Reported(m), c.reports);
    ASSERT_EQ(m.Inputs().Updates().size(), 1u);
    EXPECT_EQ(m.Inputs().Updates()[0].Record.TpmPresent, 0);
    EXPECT_EQ(m.Inputs().Updates()[0].TpmFound, FALSE);
    EXPECT_EQ(DriverState.TpmHobData != nullptr, c.hob);
    EXPECT_EQ(DriverState.HobWord1, c.hob ? 0x11223344u : 0u);
    EXPECT_EQ(DriverState.HobWord2, c.hob ? 0x55667788u : 0u);
    EXPECT_FALSE(Tcg2Installed(m));
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(poolMark).empty());
  }
}

// The update's warning status becomes start-up's own result unchanged, and the record handed back
// has the fields start-up edits set, as traced below.
TEST(Startup, RunningHandsBackTheEditedRecordAndReturnsItsStatus) {
  sim::Tcg2MachineOptions o;
  o.Tpm.InterfaceType = 1;
  o.Tpm.UpdateResult = EFI_WARN_WRITE_FAILURE;
  sim::Tcg2Machine m(o);
  // Non-zero bytes where start-up must write 0, so the writes are seen.
  m.Inputs().DeviceInfo().Info.Byte7 = 0x5A;
  m.Inputs().DeviceInfo().Info.Byte12 = 0x5A;
  const uint64_t poolMark = m.Platform().Memory().PoolMark();
  const sim::BootOutcome out = m.Start();
  EXPECT_EQ(out.End, sim::BootEnd::Returned);
  EXPECT_EQ(out.Status, EFI_WARN_WRITE_FAILURE);
  ASSERT_EQ(m.Inputs().Updates().size(), 1u);
  // The only update, since the size was asserted as 1.
  const sim::DeviceInfoUpdate& u = m.Inputs().Updates().back();
  EXPECT_EQ(u.TpmFound, TRUE);
  EXPECT_EQ(u.Record.TpmPresent, 1);
  EXPECT_EQ(u.Record.InterfaceType, 1);
  EXPECT_EQ(u.Record.Byte7, 0);
  EXPECT_EQ(u.Record.Byte11, 1);
  EXPECT_EQ(u.Record.Byte12, 0);
  // A packed field, read by value: libtpms' four allocated banks, SHA-1 to SHA-512.
  EXPECT_EQ(UINT32{u.Record.PcrBanks}, 0xFu);

  // The four protocols, then binding and component names, all on the image handle.
  const std::vector<EFI_GUID> onImage = m.Platform().Protocols().ProtocolsOn(out.Image);
  const EFI_GUID expected[] = {EFI_TCG2_PROTOCOL_GUID,           TCG2_LOG_EXTEND_PROTOCOL_GUID,
                               TCG2_HASH_PROTOCOL_GUID,          TCG2_IMAGE_MEASURE_PROTOCOL_GUID,
                               EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_COMPONENT_NAME_PROTOCOL_GUID,
                               EFI_COMPONENT_NAME2_PROTOCOL_GUID};
  // Keeps only the expected GUIDs, in the order they sit on the handle; with the size equal and
  // each index matching, the test checks both that each is there and the order of installation.
  std::vector<EFI_GUID> ours;
  for (const EFI_GUID& g : onImage) {
    for (const EFI_GUID& e : expected) {
      if (GuidEquals(g, e)) ours.push_back(g);
    }
  }
  ASSERT_EQ(ours.size(), std::size(expected));
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(GuidEquals(ours[i], expected[i])) << i;

  // Log areas: the imported pre-DXE log over 0xFF, an all-0xFF 1.2 area, the final-events table.
  const std::vector<uint8_t>& pei = m.Inputs().PreDxeLog();
  // A memcmp over an empty log would pass for any content, so an empty log fails here.
  ASSERT_FALSE(pei.empty());
  EXPECT_EQ(0, std::memcmp(DriverState.LogArea, pei.data(), pei.size()));
  EXPECT_EQ(DriverState.LogNext, DriverState.LogArea + pei.size());
  // The byte right after the copied log, and the byte at 0xFFFF, show the 0xFF fill runs from the
  // log's end that far.
  EXPECT_EQ(DriverState.LogArea[pei.size()], 0xFF);
  EXPECT_EQ(DriverState.LogArea[0xFFFF], 0xFF);
  EXPECT_EQ(DriverState.Log12Area[0], 0xFF);
  // Nothing has been appended since the import, so no last entry is recorded.
  EXPECT_EQ(DriverState.LastEntry, nullptr);
  // The configuration table published is the driver's own pointer, not a copy.
  EXPECT_EQ(m.Platform().ConfigurationTables().Find(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), DriverState.FinalEventsTable);
  EXPECT_EQ(DriverState.FinalEventsTable->Version, 1u);
  EXPECT_EQ(DriverState.FinalEventsTable->NumberOfEvents, 0u);
  EXPECT_EQ(Read32(m.Inputs().PreDxeLogHobData()), 0x10000u) << "AreaLength rewritten";
  EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(poolMark).empty());
}

// Failing the second AllocatePages leaves LogArea set but Log12Area and FinalEventsTable null;
// with the log HOB missing, all three exist and the table is already installed when start-up gives
// up. Allocated areas stay in DriverState after the abort; the pool check covers pool only.
TEST(Startup, AbortsWhenServicesCannotBeInstalled) {
  struct Case {
    const char* name;
    const char* service;
    uint64_t nth;
    bool logHob;
    int areasLeft;        // log areas allocated when start-up gives up
    bool finalTable;      // final-events configuration table installed
  } cases[] = {
      {"first area", "AllocatePages", 1, true, 0, false},
      {"second area", "AllocatePages", 2, true, 1, false},
      {"third area", "AllocatePages", 3, true, 2, false},
      {"pre-DXE log missing", nullptr, 0, false, 3, true},
      {"protocol installation", "InstallMultipleProtocolInterfaces", 1, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Tcg2MachineOptions o;
    o.Tpm.LogHob = c.logHob;
    o.StatusCodes = true;
    sim::Tcg2Machine m(o);
    // The nth call to the named service returns EFI_OUT_OF_RESOURCES; cases without a service fail
    // no call.
    if (c.service != nullptr) m.Platform().Faults().FailCall(c.service, c.nth, EFI_OUT_OF_RESOURCES);
    const uint64_t poolMark = m.Platform().Memory().PoolMark();
    const sim::BootOutcome out = m.Start();
    EXPECT_EQ(out.Status, EFI_ABORTED);
    // Each abort path sends exactly this one report.
    EXPECT_EQ(Reported(m), (std::vector<ValueOfReport>{{0x40000002, 0x03058A04}}));
    EXPECT_FALSE(Tcg2Installed(m));
    EXPECT_EQ(DriverState.LogArea != nullptr, c.areasLeft >= 1);
    EXPECT_EQ(DriverState.Log12Area != nullptr, c.areasLeft >= 2);
    EXPECT_EQ(DriverState.FinalEventsTable != nullptr, c.areasLeft >= 3);
    auto* table = static_cast<EFI_TCG2_FINAL_EVENTS_TABLE*>(
        m.Platform().ConfigurationTables().Find(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    ASSERT_EQ(table != nullptr, c.finalTable);
    if (table != nullptr) {
      EXPECT_EQ(table->Version, 1u);
      EXPECT_EQ(table->NumberOfEvents, 0u);
    }
    // An abort never hands the device-info record back.
    EXPECT_TRUE(m.Inputs().Updates().empty());
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(poolMark).empty());
  }
}

// With a 1.10 system table, everything is installed first, and start-up returns EFI_UNSUPPORTED
// before creating the reset-system event and before the device-info hand-back.
TEST(Startup, OldSystemTableFailsAfterEverythingIsInstalled) {
  sim::Tcg2Machine m;
  m.Platform().SetSystemTableRevision(EFI_1_10_SYSTEM_TABLE_REVISION);
  const sim::BootOutcome out = m.Start();
  EXPECT_EQ(out.Status, EFI_UNSUPPORTED);
  EXPECT_TRUE(Tcg2Installed(m));
  EXPECT_NE(m.Find<EFI_DRIVER_BINDING_PROTOCOL>(EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(DriverState.ResetSystemEvent, nullptr);
  EXPECT_TRUE(m.Inputs().Updates().empty()) << "the final hand-back is never reached";
}

// A second HOB list carries another TPM information HOB; its values, not those of the first list,
// reach the record and DriverState.
TEST(Startup, LaterHobListWins) {
  sim::Tcg2MachineOptions o;
  o.Tpm.InterfaceType = 1;
  sim::Tcg2Machine m(o);
  m.Inputs().InstallExtraInfoHob(1, 0, 0xAAAA0001, 0xAAAA0002);
  m.Start();
  ASSERT_EQ(m.Inputs().Updates().size(), 1u);
  EXPECT_EQ(m.Inputs().Updates()[0].Record.InterfaceType, 0);
  EXPECT_EQ(DriverState.HobWord1, 0xAAAA0001u);
}

// The pre-DXE log is copied from its HOB and from nowhere else: a LogLength beyond the HOB's own
// length keeps what the HOB holds (its padding included) and marks the log truncated.
TEST(Startup, PreDxeLogCopyStopsAtTheEndOfItsHob) {
  struct Case {
    const char* name;
    int64_t pastTheHob;  // LogLength less the bytes the HOB holds after its header; none: as built
    bool truncated;
  } cases[] = {
      {"as built", INT64_MIN, false},
      {"the padding too", 0, false},
      {"eight bytes past the HOB", 8, true},
      {"all ones", INT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Tcg2Machine m;
    UINT8* data = m.Inputs().PreDxeLogHobData();
    // The GUID HOB's generic header holds the type in its low 16 bits and the length in its high
    // 16, so the shift yields the HOB's length.
    const size_t hobLength = Read32(data - sizeof(EFI_HOB_GUID_TYPE)) >> 16;
    // logBytes counts what follows the GUID HOB header and the PEI_EVENT_LOG_HOB record, log and
    // padding both.
    const size_t logBytes = hobLength - sizeof(EFI_HOB_GUID_TYPE) - sizeof(PEI_EVENT_LOG_HOB);
    const std::vector<uint8_t>& pei = m.Inputs().PreDxeLog();
    ASSERT_LT(logBytes - pei.size(), 8u) << "the log and its padding";
    size_t expected = pei.size();
    if (c.pastTheHob != INT64_MIN) {
      // Rewrites LogLength at offset 4 of the record. If logBytes were 0x100, "eight bytes past"
      // writes 0x108 and the copy stops at 0x100 with LogFull set; "the padding too" writes
      // exactly 0x100 and copies the padding without truncation.
      const UINT32 length = c.pastTheHob == INT64_MAX ? 0xFFFFFFFF : static_cast<UINT32>(logBytes + c.pastTheHob);
      std::memcpy(data + 4, &length, sizeof(length));
      expected = logBytes;
    }
    ASSERT_EQ(m.Start().Status, EFI_SUCCESS);
    EXPECT_EQ(DriverState.LogNext, DriverState.LogArea + expected);
    EXPECT_EQ(0, std::memcmp(DriverState.LogArea, data + sizeof(PEI_EVENT_LOG_HOB), expected));
    // The 16 bytes after the copy keep the area's 0xFF fill, so nothing past the HOB was copied.
    for (size_t i = expected; i < expected + 16; ++i) EXPECT_EQ(DriverState.LogArea[i], 0xFF) << i;
    EXPECT_EQ(DriverState.LogFull, c.truncated ? TRUE : FALSE);
  }
}

// A GUID HOB whose data is shorter than the record the driver reads from it counts as absent:
// alone, the TPM or its log is missing; in a later HOB list, the earlier HOB is used.
TEST(Startup, ShortGuidHobsCountAsAbsent) {
  struct Case {
    const char* name;
    const EFI_GUID* hob;
    size_t dataBytes;  // below the record, after padding to 8: 8 of 11, 16 of 40
    bool alone;
    EFI_STATUS status;
  } cases[] = {
      {"TPM information HOB, alone", &TPM_INFO_HOB_GUID, 8, true, EFI_UNSUPPORTED},
      {"TPM information HOB, in a later list", &TPM_INFO_HOB_GUID, 8, false, EFI_SUCCESS},
      {"pre-DXE log HOB, alone", &PEI_EVENT_LOG_HOB_GUID, 16, true, EFI_ABORTED},
      {"pre-DXE log HOB, in a later list", &PEI_EVENT_LOG_HOB_GUID, 16, false, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Tcg2MachineOptions o;
    o.Tpm.InterfaceType = 1;
    o.Tpm.HobWord1 = 0x11111111;
    const bool info = c.hob == &TPM_INFO_HOB_GUID;
    // Alone: the machine's own HOB of that kind is dropped, so the short one is the only one;
    // otherwise the full HOB sits in the first list and the short one in the later list.
    if (c.alone) (info ? o.Tpm.InfoHob : o.Tpm.LogHob) = false;
    sim::Tcg2Machine m(o);
    // Present 1, CRB interface, HobWord1 0x22222222 as far as it goes; a log header that says 8 bytes.
    std::vector<uint8_t> short_(c.dataBytes, 0);
    if (info) {
      short_ = {1, 0, 0, 0x22, 0x22, 0x22, 0x22, 0x22};
    } else {
      // For the log HOB, byte 4 of the data is the length field.
      short_[4] = 8;
    }
    sim::HobBuilder hobs;
    hobs.AddGuid(*c.hob, short_);
    // The built list holds a 24-byte GUID HOB header, the data as given, and 8 more bytes, so the
    // data was not padded up to the record's size.
    ASSERT_EQ(hobs.Build().size(), 24 + c.dataBytes + 8);
    m.Platform().InstallHobList(hobs);
    const sim::BootOutcome out = m.Start();
    EXPECT_EQ(out.Status, c.status);
    // Only success cases go on, checking that the earlier full HOB's values were used rather than
    // the short one's.
    if (c.status != EFI_SUCCESS) continue;
    ASSERT_EQ(m.Inputs().Updates().size(), 1u);
    EXPECT_EQ(m.Inputs().Updates()[0].Record.InterfaceType, 1);
    EXPECT_EQ(DriverState.HobWord1, 0x11111111u);
    EXPECT_EQ(DriverState.LogNext, DriverState.LogArea + m.Inputs().PreDxeLog().size());
  }
}

// A notification of another driver that runs while the protocols are being installed, and
// checks that everything the protocols read is already in place.
struct InstallWatch {
  // Guid is watched; Runs counts calls that found a new instance; LogInPlace holds the last call's
  // result; Registration is the key RegisterProtocolNotify returns.
  const EFI_GUID* Guid;
  int Runs = 0;
  bool LogInPlace = false;
  VOID* Registration = nullptr;
};

// LocateProtocol with the registration key returns only instances installed since the last call,
// so a signal with nothing new returns early and Runs counts installations.
VOID EFIAPI WatchInstall(EFI_EVENT, VOID* Context) {
  auto* w = static_cast<InstallWatch*>(Context);
  VOID* interface = nullptr;
  if (EFI_ERROR(sim::Platform::Current().BootServices()->LocateProtocol(w->Guid, w->Registration, &interface))) return;
  ++w->Runs;
  w->LogInPlace = DriverState.LogArea != nullptr && DriverState.Log12Area != nullptr &&
                  DriverState.FinalEventsTable != nullptr && DriverState.LogNext != nullptr &&
                  DriverState.TpmHobData != nullptr &&
                  sim::Platform::Current().Protocols().Find(EFI_TCG2_PROTOCOL_GUID) != nullptr;
}

// Each of the four protocols must raise its notification exactly once, and each run must already
// find every log area, the HOB data and the TCG2 protocol in place.
TEST(Startup, ProtocolNotificationsFindTheDriverReady) {
  sim::Tcg2Machine m;
  InstallWatch watches[] = {{&EFI_TCG2_PROTOCOL_GUID},
                            {&TCG2_LOG_EXTEND_PROTOCOL_GUID},
                            {&TCG2_HASH_PROTOCOL_GUID},
                            {&TCG2_IMAGE_MEASURE_PROTOCOL_GUID}};
  EFI_BOOT_SERVICES* bs = m.BootServices();
  for (InstallWatch& w : watches) {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchInstall, &w, &event), EFI_SUCCESS);
    ASSERT_EQ(bs->RegisterProtocolNotify(w.Guid, event, &w.Registration), EFI_SUCCESS);
  }
  m.Start();
  for (const InstallWatch& w : watches) {
    EXPECT_EQ(w.Runs, 1);
    EXPECT_TRUE(w.LogInPlace);
  }
}

// The flag stays false after start-up, a first ready-to-boot signal sets it, and a second leaves
// it set.
TEST(Startup, ReadyToBootFlagIsSetByTheGroupAndStays) {
  sim::Tcg2Machine m;
  m.Start();
  EXPECT_FALSE(DriverState.ReadyToBootSignalled);
  m.Platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_TRUE(DriverState.ReadyToBootSignalled);
  m.Platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_TRUE(DriverState.ReadyToBootSignalled);
}

// Tracing is turned on only after start-up, so the trace holds the reset's bus accesses alone;
// with a shutdown hook present, the hook runs once and nothing in the 0xFED40000 to 0xFED44FFF
// MMIO window is touched.
TEST(Startup, ResetWithShutdownHookLeavesTheTpmAlone) {
  sim::Tcg2MachineOptions o;
  o.Tpm.ShutdownHook = true;
  sim::Tcg2Machine m(o);
  m.Start();
  m.Platform().Bus().SetTracing(true);
  const sim::BootOutcome out = m.Platform().Run([&] {
    m.Platform().RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(out.End, sim::BootEnd::Reset);
  EXPECT_EQ(m.Inputs().ShutdownHookCalls(), 1u);
  for (const sim::BusAccess& a : m.Platform().Bus().Trace()) {
    EXPECT_FALSE(a.Space == HWIO_SPACE::Mmio && a.Address >= 0xFED40000 && a.Address < 0xFED45000)
        << "TPM register touched at reset: 0x" << std::hex << a.Address;
  }
}

}  // namespace
}  // namespace tests
