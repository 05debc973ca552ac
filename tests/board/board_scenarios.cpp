/*
 * Builds the board driver's scenario lists from static case tables. Each entry pairs a name made
 * by ScenarioName, a simulated board description and a body. The body seeds variables, pads or the
 * bridge, calls Start on the BoardMachine and checks the outcome. It then calls
 * Platform().Reboot() and starts again to check that the second boot finds everything in step. The
 * bodies capture references to the table rows, which have static storage and so outlive every
 * returned scenario. The boot and failure bodies expect the board built by SioBoard, and the Super
 * I/O bodies the one built by SioCaseBoard.
 */
#include "tests/board/board_scenarios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace board_test {

namespace {

// A case name as a scenario name: group "Boot_" and case "2 to 3, devices follow" give
// "Boot_2_to_3_devices_follow".
std::string ScenarioName(const std::string& Group, const std::string& Case) {
  // Separators collapse: a run of non-alphanumeric characters adds one underscore, since one is
  // added only when the name does not already end in one. The group's own trailing underscore thus
  // absorbs a leading separator in the case, and trailing underscores are stripped at the end. The
  // cast to unsigned char keeps std::isalnum defined for bytes above 127.
  std::string name = Group;
  for (char c : Case) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  while (name.back() == '_') name.pop_back();
  return name;
}

}  // namespace

// A new BoardMachine per scenario, built from its description, so each body starts from that
// description alone; SCOPED_TRACE tags every failed expectation with the scenario's name.
void RunOnHostBuild(const std::vector<BOARD_SCENARIO>& Scenarios) {
  for (const BOARD_SCENARIO& s : Scenarios) {
    SCOPED_TRACE(s.Name);
    sim::BoardMachine machine(s.Description);
    s.Body(machine);
  }
}

namespace {

// The ports a boot wrote, in order, from the bus trace.
std::vector<std::pair<uint64_t, uint64_t>> PortWrites(const sim::Bus& Bus) {
  // Keeps only I/O-space writes, as address/value pairs in trace order; the trace records accesses
  // only once SetTracing(true) is called, which RunBootCase does before Start.
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  for (const sim::BusAccess& a : Bus.Trace()) {
    if (a.Space == HWIO_SPACE::Io && a.IsWrite) writes.emplace_back(a.Address, a.Value);
  }
  return writes;
}

// ---- Boots that keep VarkaHwId, VarkaSetup and the logical-device variables in step ----------

constexpr UINT32 kRuntimeToo = sim::kNvBootRuntimeAccess;  // differs from what the driver creates with
// The bytes other than the one set per case are distinct markers, so an expectation catches a
// write that touches any other byte.
const std::vector<uint8_t> kVarkaSetup = {0x10, 0x00, 0x12, 0x13, 0x14, 0x15, 0x16};  // byte 1 set per case
const std::vector<uint8_t> kVarkaHwId = {0x00, 0x21, 0x22};                           // byte 0 set per case
// Distinct from the 0 and 1 the policy writes, so a device the boot left alone stays recognisable.
constexpr uint8_t kUntouched = 0x5A;  // byte 0 of every logical-device variable before the boot

// One Super I/O entry of kind 6 for each of logical devices 2 to 8, entry j for device j + 2.
sim::BoardDescription SioBoard() {
  sim::BoardDescription d;
  // Seven entries, index j naming device j + 2; SeedSioDevices and SioBytes walk the same seven
  // indices of chip 0.
  for (uint8_t device = 2; device <= 8; ++device) d.SuperIo.Entries.push_back({sim::kSioKindSwitchable, device});
  return d;
}

void SeedSioDevices(sim::BoardPlatformInputs& Board) {
  // Every device variable gets three bytes and the runtime attributes; SioBytes later expects both
  // kept, with only byte 0 free to change.
  for (uint32_t j = 0; j < 7; ++j) Board.SeedSioDevice(0, j, {kUntouched, 0xB1, 0xB2}, kRuntimeToo);
}

// Byte 0 of the variable of logical devices 2 to 8.
std::vector<uint8_t> SioBytes(sim::BoardPlatformInputs& Board) {
  std::vector<uint8_t> bytes;
  for (uint32_t j = 0; j < 7; ++j) {
    // Size and attributes must survive the policy's write; an absent variable yields empty data
    // and a pushed 0, so the comparison with SioAfter fails instead of indexing past the end.
    const std::vector<uint8_t> data = Bytes(Board.SioDevice(0, j));
    EXPECT_EQ(data.size(), 3u);
    EXPECT_EQ(Attributes(Board.SioDevice(0, j)), kRuntimeToo);
    bytes.push_back(data.empty() ? 0 : data[0]);
  }
  return bytes;
}

// One boot's stored state, and the writes, device value and ending it should produce; the
// defaulted sizes keep Setup and both board variables at full length.
struct BOOT_CASE {
  const char* Name;
  uint8_t Id;                         // the pads' identifier
  std::optional<uint8_t> HwId;        // VarkaHwId byte 0; absent when empty
  uint8_t SetupByte;                  // VarkaSetup byte 1
  std::optional<uint8_t> SioFollows;  // Setup byte 1727; Setup absent when empty
  // Shortened to 1727 bytes, Setup lacks byte 1727 and no device changes; lengthened to 1772, its
  // read fails with EFI_BUFFER_TOO_SMALL.
  size_t SetupSize = sim::kSetupSize;
  size_t VarkaSetupSize = 7;
  size_t HwIdSize = 3;
  // Outcome.
  bool SetupWritten;
  bool HwIdWritten;
  std::optional<uint8_t> SioValue = {};  // byte 0 the policy writes; no logical-device variable changes when empty
  // True when the boot ends in a hard reset instead of returning.
  bool Reset;
  // The status of reading Setup. A boot that writes nothing returns it: that read is its latest
  // variable-service call.
  EFI_STATUS SetupRead = EFI_SUCCESS;
};

// clang-format off
const BOOT_CASE kBootCases[] = {
    {.Name = "identifier as recorded", .Id = 2, .HwId = 2, .SetupByte = 2, .SioFollows = 1,
     .SetupWritten = false, .HwIdWritten = false, .Reset = false},
    {.Name = "first boot, identifier 0", .Id = 0, .HwId = {}, .SetupByte = 0, .SioFollows = 1,
     .SetupWritten = false, .HwIdWritten = true, .Reset = false},
    {.Name = "first boot, identifier 0, VarkaSetup differs", .Id = 0, .HwId = {}, .SetupByte = 2, .SioFollows = 1,
     .SetupWritten = true, .HwIdWritten = true, .SioValue = 1, .Reset = true},
    {.Name = "first boot, identifier 3", .Id = 3, .HwId = {}, .SetupByte = 3, .SioFollows = 1,
     .SetupWritten = false, .HwIdWritten = true, .Reset = true},
    {.Name = "2 to 3, devices follow", .Id = 3, .HwId = 2, .SetupByte = 2, .SioFollows = 1,
     .SetupWritten = true, .HwIdWritten = true, .SioValue = 0, .Reset = true},
    {.Name = "2 to 3, Setup byte 1727 is 0", .Id = 3, .HwId = 2, .SetupByte = 2, .SioFollows = 0,
     .SetupWritten = true, .HwIdWritten = true, .Reset = true},
    {.Name = "2 to 3, VarkaSetup already 3", .Id = 3, .HwId = 2, .SetupByte = 3, .SioFollows = 1,
     .SetupWritten = false, .HwIdWritten = true, .Reset = true},
    {.Name = "3 to 1, devices follow", .Id = 1, .HwId = 3, .SetupByte = 3, .SioFollows = 1,
     .SetupWritten = true, .HwIdWritten = true, .SioValue = 1, .Reset = true},
    {.Name = "VarkaSetup behind, devices follow", .Id = 2, .HwId = 2, .SetupByte = 0, .SioFollows = 1,
     .SetupWritten = true, .HwIdWritten = false, .SioValue = 1, .Reset = true},
    {.Name = "VarkaSetup behind, Setup byte 1727 is 0", .Id = 2, .HwId = 2, .SetupByte = 0, .SioFollows = 0,
     .SetupWritten = true, .HwIdWritten = false, .Reset = false},
    {.Name = "2 to 3, Setup absent", .Id = 3, .HwId = 2, .SetupByte = 2, .SioFollows = {},
     .SetupWritten = true, .HwIdWritten = true, .Reset = true, .SetupRead = EFI_NOT_FOUND},
    {.Name = "2 to 3, Setup too short for byte 1727", .Id = 3, .HwId = 2, .SetupByte = 2, .SioFollows = 1,
     .SetupSize = 1727, .SetupWritten = true, .HwIdWritten = true, .Reset = true},
    {.Name = "2 to 3, Setup longer than 1771 bytes", .Id = 3, .HwId = 2, .SetupByte = 2, .SioFollows = 1,
     .SetupSize = 1772, .SetupWritten = true, .HwIdWritten = true, .Reset = true,
     .SetupRead = EFI_BUFFER_TOO_SMALL},
    {.Name = "2 to 3, short board variables", .Id = 3, .HwId = 2, .SetupByte = 2, .SioFollows = 1,
     .VarkaSetupSize = 2, .HwIdSize = 1, .SetupWritten = true, .HwIdWritten = true, .SioValue = 0, .Reset = true},
    // Grown to two bytes to hold the copy: kept at one, every boot would reset again.
    {.Name = "2 to 3, VarkaSetup of one byte", .Id = 3, .HwId = 2, .SetupByte = 0, .SioFollows = 1,
     .VarkaSetupSize = 1, .SetupWritten = true, .HwIdWritten = true, .SioValue = 0, .Reset = true},
    {.Name = "identifier as recorded, Setup absent", .Id = 2, .HwId = 2, .SetupByte = 2, .SioFollows = {},
     .SetupWritten = false, .HwIdWritten = false, .Reset = false, .SetupRead = EFI_NOT_FOUND},
};
// clang-format on

// Identifiers 0 to 2 enable logical devices 2 to 8, identifier 3 disables 3 to 8.
std::vector<uint8_t> SioAfter(const BOOT_CASE& C) {
  // Starts from all kUntouched; with SioValue set, identifier 3 skips index 0 (device 2) and every
  // other index takes the value. Example: Id 3 with SioValue 0 gives {0x5A, 0, 0, 0, 0, 0, 0}; Id
  // 1 with SioValue 1 gives seven 1s.
  std::vector<uint8_t> bytes(7, kUntouched);
  if (!C.SioValue) return bytes;
  for (size_t j = C.Id == 3 ? 1 : 0; j < bytes.size(); ++j) bytes[j] = *C.SioValue;
  return bytes;
}

// On SioBoard().
void RunBootCase(sim::BoardMachine& Machine, const BOOT_CASE& C) {
  sim::BoardPlatformInputs& board = Machine.Board();
  board.SetHardwareId(C.Id);
  // Truncates the template to the case's size; with a size of 1 there is no byte 1 to set.
  std::vector<uint8_t> varka_setup(kVarkaSetup.begin(), kVarkaSetup.begin() + C.VarkaSetupSize);
  if (varka_setup.size() > 1) varka_setup[1] = C.SetupByte;
  board.SeedVarkaSetup(varka_setup, kRuntimeToo);
  std::vector<uint8_t> hw_id(kVarkaHwId.begin(), kVarkaHwId.begin() + C.HwIdSize);
  // VarkaHwId is seeded only when the case gives it; otherwise it is absent and the driver must
  // create it, as checked below.
  if (C.HwId) {
    hw_id[0] = *C.HwId;
    board.SeedVarkaHwId(hw_id, kRuntimeToo);
  }
  // Setup exists only when SioFollows is set, holding that value at byte 1727 with the case's
  // total size.
  if (C.SioFollows) board.SeedSetup(*C.SioFollows, C.SetupSize);
  SeedSioDevices(board);
  Machine.Platform().Bus().SetTracing(true);

  const sim::BootOutcome first = Machine.Start();

  EXPECT_EQ(first.End, C.Reset ? sim::BootEnd::HardReset : sim::BootEnd::Returned);
  // A resetting boot must write exactly these two port pairs in this order and report reset
  // control 0x06; a returning boot writes no port at all.
  if (C.Reset) {
    EXPECT_EQ(first.ResetControl, 0x06);
    EXPECT_EQ(PortWrites(Machine.Platform().Bus()),
              (std::vector<std::pair<uint64_t, uint64_t>>{{0x80, 0xDD}, {0xCF9, 0x06}}));
  } else {
    // Returning after a write gives EFI_SUCCESS; returning without one passes on the status of the
    // Setup read.
    EXPECT_EQ(first.Status, C.SetupWritten || C.HwIdWritten ? EFI_SUCCESS : C.SetupRead);
    EXPECT_TRUE(PortWrites(Machine.Platform().Bus()).empty());
  }
  // All pool taken during the boot must be freed, whichever way it ends.
  EXPECT_EQ(Machine.PoolLeft(), 0u);
  // Expected writes: one per board variable changed, plus six device variables for identifier 3
  // (device 2 skipped) or seven otherwise. Example: "2 to 3, devices follow" expects 1 + 1 + 6 =
  // 8.
  const size_t sio_writes = !C.SioValue ? 0 : C.Id == 3 ? 6 : 7;
  EXPECT_EQ(Machine.VariableWrites(), size_t{C.SetupWritten} + size_t{C.HwIdWritten} + sio_writes);

  if (C.SetupWritten) {
    // A one-byte VarkaSetup grows to two with byte 1 taking the identifier: {0x10} becomes {0x10,
    // 3}.
    varka_setup.resize(std::max<size_t>(varka_setup.size(), 2), 0);
    varka_setup[1] = C.Id;
  }
  EXPECT_EQ(Bytes(board.VarkaSetup()), varka_setup);
  // Attributes stay as seeded, not the ones the driver creates with.
  EXPECT_EQ(Attributes(board.VarkaSetup()), kRuntimeToo);
  if (C.HwId) {
    if (C.HwIdWritten) hw_id[0] = C.Id;
    EXPECT_EQ(Bytes(board.VarkaHwId()), hw_id);
    EXPECT_EQ(Attributes(board.VarkaHwId()), kRuntimeToo);
  } else {
    // A created VarkaHwId is three bytes, the identifier then zeros, with boot-service-only
    // attributes.
    EXPECT_EQ(Bytes(board.VarkaHwId()), (std::vector<uint8_t>{C.Id, 0, 0}));
    EXPECT_EQ(Attributes(board.VarkaHwId()), sim::kNvBootAccess);
  }
  EXPECT_EQ(SioBytes(board), SioAfter(C));
  // Whatever the ending, the bridge is left hidden.
  EXPECT_TRUE(Machine.Board().Bridge().Hidden());

  // The next boot finds every copy in step: it writes nothing and does not reset.
  Machine.Platform().Reboot();
  // The rebooted platform's boot returns the Setup read's status with no write; for "VarkaSetup of
  // one byte" this holds only because the first boot grew the variable.
  const sim::BootOutcome next = Machine.Start();
  EXPECT_EQ(next.End, sim::BootEnd::Returned);
  EXPECT_EQ(next.Status, C.SetupRead);
  EXPECT_EQ(Machine.VariableWrites(), 0u);
}

}  // namespace

std::vector<BOARD_SCENARIO> BootScenarios() {
  std::vector<BOARD_SCENARIO> scenarios;
  for (const BOOT_CASE& c : kBootCases) {
    // The lambda captures the table row by reference; kBootCases has static storage, so the
    // reference stays valid after BootScenarios returns.
    scenarios.push_back({ScenarioName("Boot_", c.Name), SioBoard(), [&c](sim::BoardMachine& M) { RunBootCase(M, c); }});
  }
  return scenarios;
}

namespace {

// ---- Failures: the boot ends with their status and without a reset --------------------------

// The case's set-up would otherwise write everything and reset (identifier 2 to 3, devices
// follow). A failure that the stored variables cause comes back at the next boot; a service
// failure is gone then, and the next boot does all the work.
struct FAILURE_CASE {
  // Arrange injects one failure onto the common set-up; the three flags say which writes still
  // land before the boot stops.
  const char* Name;
  std::function<void(sim::BoardMachine&)> Arrange;
  EFI_STATUS Status;
  bool SetupWritten, HwIdWritten, SioWritten;
  // True for failures caused by stored variables (absent or oversized), false for a one-time
  // service fault.
  bool Persists;
};

const FAILURE_CASE kFailureCases[] = {
    {"VarkaSetup absent",
     [](sim::BoardMachine& m) { m.Platform().Variables().Set(u"VarkaSetup", &sim::kBoardVariableGuid, 0, 0, nullptr); },
     EFI_NOT_FOUND, false, false, false, true},
    {"VarkaSetup longer than 7 bytes",
     [](sim::BoardMachine& m) {
       // Eight bytes, one more than the seven the driver reads, giving EFI_BUFFER_TOO_SMALL.
       m.Board().SeedVarkaSetup({0x10, 2, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17});
     },
     EFI_BUFFER_TOO_SMALL, false, false, false, true},
    {"VarkaSetup read error",
     [](sim::BoardMachine& m) {
       m.Platform().Variables().FailGet(u"VarkaSetup", sim::kBoardVariableGuid, EFI_DEVICE_ERROR);
     },
     EFI_DEVICE_ERROR, false, false, false, false},
    {"VarkaHwId longer than 3 bytes",
     [](sim::BoardMachine& m) {
       // Four bytes, one beyond the three the driver reads.
       m.Board().SeedVarkaHwId({2, 0x21, 0x22, 0x23});
     },
     EFI_BUFFER_TOO_SMALL, false, false, false, true},
    {"VarkaHwId read error",
     [](sim::BoardMachine& m) { m.Platform().Variables().FailGet(u"VarkaHwId", sim::kBoardVariableGuid, EFI_DEVICE_ERROR); },
     EFI_DEVICE_ERROR, false, false, false, false},
    {"no pool for the VarkaHwId buffer",
     [](sim::BoardMachine& m) { m.Platform().Faults().FailCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
     EFI_OUT_OF_RESOURCES, false, false, false, false},
    // The hook has run by then: the devices are already switched.
    {"VarkaSetup write fails",
     [](sim::BoardMachine& m) {
       // Device variables are switched before this write; since VarkaSetup's write fails first,
       // neither board variable changes.
       m.Platform().Variables().FailSet(u"VarkaSetup", sim::kBoardVariableGuid, EFI_WRITE_PROTECTED);
     },
     EFI_WRITE_PROTECTED, false, false, true, false},
    {"VarkaHwId write fails",
     [](sim::BoardMachine& m) {
       // The writes go devices, VarkaSetup, then VarkaHwId, so a failing VarkaHwId write leaves
       // VarkaSetup already at 3.
       m.Platform().Variables().FailSet(u"VarkaHwId", sim::kBoardVariableGuid, EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES, true, false, true, false},
};

// On SioBoard().
void RunFailureCase(sim::BoardMachine& Machine, const FAILURE_CASE& C) {
  // Identifier 3 against stored 2 with Setup byte 1727 = 1: without a fault this boot would switch
  // devices 3 to 8, write both board variables and reset.
  sim::BoardPlatformInputs& board = Machine.Board();
  board.SetHardwareId(3);
  board.SeedVarkaSetup({0x10, 2, 0x12, 0x13, 0x14, 0x15, 0x16});
  board.SeedVarkaHwId({2, 0x21, 0x22});
  board.SeedSetup(1);
  SeedSioDevices(board);
  // Arrange runs after seeding so it can replace or delete the seeded variables; the snapshots
  // below include its changes.
  C.Arrange(Machine);
  const std::vector<uint8_t> setup_before = Bytes(board.VarkaSetup());
  const std::vector<uint8_t> hw_id_before = Bytes(board.VarkaHwId());

  const sim::BootOutcome outcome = Machine.Start();

  EXPECT_EQ(outcome.End, sim::BootEnd::Returned);
  EXPECT_EQ(outcome.Status, C.Status);
  // A failed boot writes neither reset control nor a post code.
  EXPECT_TRUE(Machine.Platform().ResetControl().Writes().empty());
  EXPECT_TRUE(Machine.Platform().PostCodes().Codes().empty());
  EXPECT_EQ(Machine.PoolLeft(), 0u);
  std::vector<uint8_t> setup_after = setup_before;
  // Only the VarkaHwId-write case expects VarkaSetup written, byte 1 taking identifier 3.
  if (C.SetupWritten) setup_after[1] = 3;
  EXPECT_EQ(Bytes(board.VarkaSetup()), setup_after);
  std::vector<uint8_t> hw_id_after = hw_id_before;
  if (C.HwIdWritten) hw_id_after[0] = 3;
  EXPECT_EQ(Bytes(board.VarkaHwId()), hw_id_after);
  // Device 2 (index 0) keeps kUntouched since identifier 3 leaves it enabled; devices 3 to 8 read
  // 0.
  const std::vector<uint8_t> switched = {kUntouched, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(SioBytes(board), C.SioWritten ? switched : std::vector<uint8_t>(7, kUntouched));
  // The write count is checked only when no write should have landed.
  if (!C.SetupWritten && !C.HwIdWritten && !C.SioWritten) {
    EXPECT_EQ(Machine.VariableWrites(), 0u);
  }

  Machine.Platform().Reboot();
  const sim::BootOutcome next = Machine.Start();
  // A persisting failure repeats exactly: same status, no write, variables as snapshotted, no post
  // code.
  if (C.Persists) {
    EXPECT_EQ(next.End, sim::BootEnd::Returned);
    EXPECT_EQ(next.Status, C.Status);
    EXPECT_EQ(Machine.VariableWrites(), 0u);
    EXPECT_EQ(Bytes(board.VarkaSetup()), setup_before);
    EXPECT_EQ(Bytes(board.VarkaHwId()), hw_id_before);
    EXPECT_TRUE(Machine.Platform().PostCodes().Codes().empty());
    return;
  }
  // With the fault gone, the next boot finishes: it resets and leaves both board variables at
  // identifier 3 and all of devices 3 to 8 switched.
  EXPECT_EQ(next.End, sim::BootEnd::HardReset);
  EXPECT_EQ(next.ResetControl, 0x06);
  EXPECT_EQ(Machine.PoolLeft(), 0u);
  setup_after[1] = 3;
  hw_id_after[0] = 3;
  EXPECT_EQ(Bytes(board.VarkaSetup()), setup_after);
  EXPECT_EQ(Bytes(board.VarkaHwId()), hw_id_after);
  EXPECT_EQ(SioBytes(board), switched);
}

}  // namespace

std::vector<BOARD_SCENARIO> FailureScenarios() {
  std::vector<BOARD_SCENARIO> scenarios;
  for (const FAILURE_CASE& c : kFailureCases) {
    scenarios.push_back(
        {ScenarioName("Failure_", c.Name), SioBoard(), [&c](sim::BoardMachine& M) { RunFailureCase(M, c); }});
  }
  return scenarios;
}

namespace {

// ---- Super I/O logical-device variables ------------------------------------------------------

// The identifier changes from 2 to 3 with Setup byte 1727 = 1: identifier 3 disables logical
// devices 3 to 8.
struct SIO_VARIABLE {
  // Chip and Entry select the logical-device variable the way SeedSioDevice and SioDevice index
  // it.
  uint32_t Chip, Entry;
  std::vector<uint8_t> Data;  // empty: absent
  UINT32 Attributes = sim::kNvBootRuntimeAccess;
};

// The chip count and entry list shape the board; Before is seeded and After checked variable by
// variable.
struct SIO_CASE {
  const char* Name;
  uint32_t ChipCount;
  std::vector<sim::SuperIoEntry> Entries;
  std::vector<SIO_VARIABLE> Before, After;
  uint64_t Lookups;  // LocateProtocol calls: one once the table is found, else one per device
  // Describe edits the Super I/O description before the machine exists; Arrange injects faults
  // after seeding.
  std::function<void(sim::SuperIoDescription&)> Describe = nullptr;
  std::function<void(sim::BoardMachine&)> Arrange = nullptr;
};

constexpr uint32_t kSwitchable = sim::kSioKindSwitchable;

// In the first row the kind-4 entry and the entry for device 2 stay at 1, while both kind-6
// entries for device 5 drop byte 0 to 0 and keep the rest. The third row shows only chip indices
// below ChipCount (0 and 1) being visited. The rows without a usable protocol expect six lookups,
// one for each of devices 3 to 8.
const SIO_CASE kSioCases[] = {
    {"only entries of kind 6, every one that matches",
     1,
     {{kSwitchable, 5}, {4, 5}, {kSwitchable, 5}, {kSwitchable, 2}},
     {{0, 0, {1, 7, 8}}, {0, 1, {1, 7, 8}}, {0, 2, {1, 7, 8}}, {0, 3, {1, 7, 8}}},
     {{0, 0, {0, 7, 8}}, {0, 1, {1, 7, 8}}, {0, 2, {0, 7, 8}}, {0, 3, {1, 7, 8}}},
     1},
    {"attributes and size as read; absent and longer variables left alone",
     1,
     {{kSwitchable, 3}, {kSwitchable, 4}, {kSwitchable, 6}, {kSwitchable, 7}},
     {{0, 0, {1}, sim::kNvBootAccess}, {0, 1, {1, 2, 3, 4, 5}}, {0, 2, {}}, {0, 3, {1, 0xCC}}},
     {{0, 0, {0}, sim::kNvBootAccess}, {0, 1, {1, 2, 3, 4, 5}}, {0, 2, {}}, {0, 3, {0, 0xCC}}},
     1},
    {"every chip index with the one entry list, named in hexadecimal",
     2,
     {{0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {kSwitchable, 4}},
     {{0, 10, {1, 0, 0}}, {1, 10, {1, 0, 0}}, {2, 10, {1, 0, 0}}, {0, 0, {1, 0, 0}}},
     {{0, 10, {0, 0, 0}}, {1, 10, {0, 0, 0}}, {2, 10, {1, 0, 0}}, {0, 0, {1, 0, 0}}},
     1},
    {"an unreadable variable is skipped, a failed write ignored",
     1,
     {{kSwitchable, 3}, {kSwitchable, 4}, {kSwitchable, 5}},
     {{0, 0, {1, 0, 0}}, {0, 1, {1, 0, 0}}, {0, 2, {1, 0, 0}}},
     {{0, 0, {1, 0, 0}}, {0, 1, {1, 0, 0}}, {0, 2, {0, 0, 0}}},
     1,
     nullptr,
     [](sim::BoardMachine& m) {
       // Entry 0's read fails and it is skipped; entry 1's write fails and is ignored; entry 2 is
       // still switched.
       m.Platform().Variables().FailGet(u"NV_SIO0_LD0", sim::kSioVariableGuid, EFI_DEVICE_ERROR);
       m.Platform().Variables().FailSet(u"NV_SIO0_LD1", sim::kSioVariableGuid, EFI_WRITE_PROTECTED);
     }},
    {"no Super I/O protocol",
     1,
     {{kSwitchable, 3}},
     {{0, 0, {1, 0, 0}}},
     {{0, 0, {1, 0, 0}}},
     6,
     [](sim::SuperIoDescription& d) { d.Protocol = false; }},
    {"a protocol without a table counts as absent",
     1,
     {{kSwitchable, 3}},
     {{0, 0, {1, 0, 0}}},
     {{0, 0, {1, 0, 0}}},
     6,
     [](sim::SuperIoDescription& d) { d.Table = false; }},
    // Device 3 comes first: its lookup fails, device 4's finds the protocol.
    {"a failed lookup is tried again by the next device",
     1,
     {{kSwitchable, 3}, {kSwitchable, 4}},
     {{0, 0, {1, 0, 0}}, {0, 1, {1, 0, 0}}},
     {{0, 0, {1, 0, 0}}, {0, 1, {0, 0, 0}}},
     2,
     nullptr,
     [](sim::BoardMachine& m) { m.Platform().Faults().FailCall("LocateProtocol", 1, EFI_NOT_FOUND); }},
};

sim::BoardDescription SioCaseBoard(const SIO_CASE& C) {
  sim::BoardDescription description;
  // Identifier 3 goes in the description; Describe runs last so it can clear the protocol or table
  // flag.
  description.HardwareId = 3;
  description.SuperIo.ChipCount = C.ChipCount;
  description.SuperIo.Entries = C.Entries;
  if (C.Describe) C.Describe(description.SuperIo);
  return description;
}

// On SioCaseBoard(C).
void RunSioCase(sim::BoardMachine& Machine, const SIO_CASE& C) {
  // VarkaSetup byte 1 and VarkaHwId both hold 2 and Setup byte 1727 is 1: the 2-to-3 change with
  // devices following.
  Machine.Board().SeedVarkaSetup({0, 2, 0, 0, 0, 0, 0});
  Machine.Board().SeedVarkaHwId({2, 0, 0});
  Machine.Board().SeedSetup(1);
  // Empty data leaves the variable absent.
  for (const SIO_VARIABLE& v : C.Before) {
    if (!v.Data.empty()) Machine.Board().SeedSioDevice(v.Chip, v.Entry, v.Data, v.Attributes);
  }
  if (C.Arrange) C.Arrange(Machine);

  // The hook asks for the reset whatever the variables did.
  EXPECT_EQ(Machine.Start().End, sim::BootEnd::HardReset);
  // The lookups made in this boot, compared with the case's count.
  EXPECT_EQ(Machine.Platform().Faults().Calls("LocateProtocol"), C.Lookups);
  for (const SIO_VARIABLE& v : C.After) {
    SCOPED_TRACE(testing::Message() << "chip " << v.Chip << " entry " << v.Entry);
    EXPECT_EQ(Bytes(Machine.Board().SioDevice(v.Chip, v.Entry)), v.Data);
    // An absent variable reads as empty with attributes 0, through Bytes and Attributes.
    EXPECT_EQ(Attributes(Machine.Board().SioDevice(v.Chip, v.Entry)), v.Data.empty() ? 0 : v.Attributes);
  }

  // Identifier and copies agree from then on: the devices are not visited again.
  Machine.Platform().Reboot();
  // The next boot returns success, writes nothing and makes no protocol lookup.
  const sim::BootOutcome next = Machine.Start();
  EXPECT_EQ(next.End, sim::BootEnd::Returned);
  EXPECT_EQ(next.Status, EFI_SUCCESS);
  EXPECT_EQ(Machine.VariableWrites(), 0u);
  EXPECT_EQ(Machine.Platform().Faults().Calls("LocateProtocol"), 0u);
}

}  // namespace

std::vector<BOARD_SCENARIO> SioScenarios() {
  std::vector<BOARD_SCENARIO> scenarios;
  for (const SIO_CASE& c : kSioCases) {
    // Each case gets its own board; the body captures the static row by reference.
    scenarios.push_back({ScenarioName("Sio_", c.Name), SioCaseBoard(c), [&c](sim::BoardMachine& M) { RunSioCase(M, c); }});
  }
  return scenarios;
}

namespace {

// ---- The identifier pads ---------------------------------------------------------------------

constexpr PAD_SETTING kInputHigh{"input high", sim::GpioPadGroup::kTxDisable, true};
constexpr PAD_SETTING kInputLow{"input low", sim::GpioPadGroup::kTxDisable, false};
// Output high: no level is driven from outside, yet with TxState set the table expects the bit to
// read 1.
constexpr PAD_SETTING kOutputHigh{"output high", sim::GpioPadGroup::kRxDisable | sim::GpioPadGroup::kTxState, false};
// The outside level does not count.
constexpr PAD_SETTING kOutputLow{"output low", sim::GpioPadGroup::kRxDisable, true};
// Both directions disabled: the table expects 0 even though the pad is driven and TxState is set.
constexpr PAD_SETTING kBothDisabled{
    "both disabled", sim::GpioPadGroup::kTxDisable | sim::GpioPadGroup::kRxDisable | sim::GpioPadGroup::kTxState, true};
// Both directions enabled also reads 0 in the table.
constexpr PAD_SETTING kBothEnabled{"both enabled", sim::GpioPadGroup::kTxState, true};

// Rows hold pad 3, pad 4, whether group 0's port answers, and the expected identifier. Example:
// pad 3 input high (bit 0) with pad 4 input low gives 1; output high on both gives 3; a silent
// port gives 0 even with both pads driven high.
const PAD_CASE kPadCases[] = {
    {kInputHigh, kInputLow, true, 1},      {kInputLow, kInputHigh, true, 2},    {kOutputHigh, kOutputHigh, true, 3},
    {kOutputLow, kInputHigh, true, 2},     {kBothDisabled, kOutputHigh, true, 2}, {kBothEnabled, kInputHigh, true, 2},
    {kInputHigh, kBothDisabled, true, 1},  {kInputHigh, kBothEnabled, true, 1}, {kInputHigh, kInputHigh, false, 0},
};

}  // namespace

// The span views the static table, so it stays valid.
std::span<const PAD_CASE> PadCases() { return kPadCases; }

std::string PadCaseName(const PAD_CASE& C) {
  // Example: "pad 3 input high, pad 4 input low", which ScenarioName turns into
  // "Pads_pad_3_input_high_pad_4_input_low".
  return std::string("pad 3 ") + C.Pad3.Name + ", pad 4 " + C.Pad4.Name + (C.Answering ? "" : ", port silent");
}

void ArrangePads(sim::BoardMachine& Machine, const PAD_CASE& C) {
  sim::GpioPadGroup& group0 = Machine.Board().Gpio(0);
  // Configuration, then level, for each pad; a null endpoint for port 0xC5 makes group 0 silent,
  // so its reads come back all ones.
  group0.SetConfig(3, C.Pad3.Dw0);
  group0.SetInputLevel(3, C.Pad3.Driven);
  group0.SetConfig(4, C.Pad4.Dw0);
  group0.SetInputLevel(4, C.Pad4.Driven);
  Machine.Board().Bridge().AttachEndpoint(0xC5, C.Answering ? &group0 : nullptr);
}

namespace {

// The pads' identifier reaches both board variables and resets the board once; the next boot
// reads the same and passes through.
void RunPadCase(sim::BoardMachine& Machine, const PAD_CASE& C) {
  ArrangePads(Machine, C);
  // 0xEE matches no identifier from 0 to 3, so the first boot always rewrites both board variables
  // and resets.
  Machine.Board().SeedVarkaSetup({0x10, 0xEE, 0x12, 0x13, 0x14, 0x15, 0x16});
  Machine.Board().SeedVarkaHwId({0xEE, 0x21, 0x22});

  const sim::BootOutcome first = Machine.Start();
  EXPECT_EQ(first.End, sim::BootEnd::HardReset);
  EXPECT_EQ(Bytes(Machine.Board().VarkaSetup()), (std::vector<uint8_t>{0x10, C.Id, 0x12, 0x13, 0x14, 0x15, 0x16}));
  EXPECT_EQ(Bytes(Machine.Board().VarkaHwId()), (std::vector<uint8_t>{C.Id, 0x21, 0x22}));

  Machine.Platform().Reboot();
  // The pads read the same on the second boot, so it returns without a write.
  const sim::BootOutcome next = Machine.Start();
  EXPECT_EQ(next.End, sim::BootEnd::Returned);
  EXPECT_EQ(Machine.VariableWrites(), 0u);
}

}  // namespace

std::vector<BOARD_SCENARIO> PadScenarios() {
  std::vector<BOARD_SCENARIO> scenarios;
  for (const PAD_CASE& c : kPadCases) {
    // An empty description: pad cases need no Super I/O entries.
    scenarios.push_back({ScenarioName("Pads_", PadCaseName(c)), {}, [&c](sim::BoardMachine& M) { RunPadCase(M, c); }});
  }
  return scenarios;
}

namespace {

// ---- The sideband bridge as earlier firmware leaves it ---------------------------------------

struct BRIDGE_CASE {
  const char* Name;
  bool Hidden;
  uint32_t Base;
  bool Enabled;
  bool Window;  // the pads are read through the window, else through the message registers
};

// In the table the window is used only when decode is enabled and the base is neither 0 nor
// 0xFF000000; the other rows expect the message registers.
constexpr BRIDGE_CASE kBridgeCases[] = {
    {"hidden, window", true, 0xFD000000, true, true},
    {"hidden, window decode off", true, 0xFD000000, false, false},
    {"visible, window", false, 0xFD000000, true, true},
    {"visible, window decode off", false, 0xFD000000, false, false},
    {"visible, no window base", false, 0, true, false},
    {"visible, window base all ones", false, 0xFF000000, true, false},
};

// Identifier 2 read at every boot the way the bridge allows, with the hide control as found.
void RunBridgeCase(sim::BoardMachine& Machine, const BRIDGE_CASE& C) {
  // Identifier 2 against stored 1 makes the first boot reset and the second return.
  Machine.Board().SetHardwareId(2);
  Machine.Board().SeedVarkaSetup({0x10, 1, 0x12, 0x13, 0x14, 0x15, 0x16});
  Machine.Board().SeedVarkaHwId({1, 0x21, 0x22});
  sim::Bus& bus = Machine.Platform().Bus();
  bus.SetTracing(true);

  // The pad registers of pads 3 and 4 in the window (port 0xC5), or as message addresses.
  const std::vector<uint64_t> window_reads = {0xFDC50518, 0xFDC50520};
  const std::vector<uint64_t> messages = {0xC5000518, 0xC5000520};
  // Two boots with a reboot between; each must read the identifier the same way.
  for (int boot = 1; boot <= 2; ++boot) {
    SCOPED_TRACE(testing::Message() << "boot " << boot);
    const sim::BootOutcome outcome = Machine.Start();
    EXPECT_EQ(outcome.End, boot == 1 ? sim::BootEnd::HardReset : sim::BootEnd::Returned);
    EXPECT_EQ(Bytes(Machine.Board().VarkaHwId()), (std::vector<uint8_t>{2, 0x21, 0x22}));
    // The hide control is left as the description set it.
    EXPECT_EQ(Machine.Board().Bridge().Hidden(), C.Hidden);
    std::vector<uint64_t> window, message;
    for (const sim::BusAccess& a : bus.Trace()) {
      if (a.Space != HWIO_SPACE::Mmio) continue;
      // Any MMIO access in the window range counts; values written to 0xE00680D0 form the message
      // list.
      if (a.Address >= 0xFD000000 && a.Address < 0xFE000000) window.push_back(a.Address);
      if (a.IsWrite && a.Address == 0xE00680D0) message.push_back(a.Value);
    }
    // Exactly one path per boot: the window reads or the message writes, never both.
    EXPECT_EQ(window, C.Window ? window_reads : std::vector<uint64_t>{});
    EXPECT_EQ(message, C.Window ? std::vector<uint64_t>{} : messages);
    // Reboot only between the two boots.
    if (boot == 1) Machine.Platform().Reboot();
  }
}

}  // namespace

std::vector<BOARD_SCENARIO> BridgeScenarios() {
  std::vector<BOARD_SCENARIO> scenarios;
  for (const BRIDGE_CASE& c : kBridgeCases) {
    sim::BoardDescription description;
    // The case fields map straight to the description's window base, decode and hide settings.
    description.WindowBase = c.Base;
    description.WindowEnabled = c.Enabled;
    description.BridgeHidden = c.Hidden;
    scenarios.push_back({ScenarioName("Bridge_", c.Name), description, [&c](sim::BoardMachine& M) { RunBridgeCase(M, c); }});
  }
  return scenarios;
}

}  // namespace board_test
