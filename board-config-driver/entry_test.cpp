// Boots of the board driver on the simulated board, started as the DXE dispatcher starts it.
#include "board-config-driver/entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "board-config-driver/board_test_machine.h"

namespace {

using board_test::Attributes;
using board_test::BoardMachine;
using board_test::Bytes;
using sim::BoardPlatformInputs;
using sim::BootEnd;

constexpr UINT32 kRuntimeToo = sim::kNvBootRuntimeAccess;  // differs from what the driver creates with
const std::vector<uint8_t> kVarkaSetup = {0x10, 0x00, 0x12, 0x13, 0x14, 0x15, 0x16};  // byte 1 set per case
const std::vector<uint8_t> kVarkaHwId = {0x00, 0x21, 0x22};                           // byte 0 set per case
constexpr uint8_t kUntouched = 0x5A;  // byte 0 of every logical-device variable before the boot

// One Super I/O entry of kind 6 for each of logical devices 2 to 8, entry j for device j + 2.
sim::BoardDescription SioBoard() {
  sim::BoardDescription d;
  for (uint8_t device = 2; device <= 8; ++device) d.SuperIo.Entries.push_back({sim::kSioKindSwitchable, device});
  return d;
}

void SeedSioDevices(BoardPlatformInputs& Board) {
  for (uint32_t j = 0; j < 7; ++j) Board.SeedSioDevice(0, j, {kUntouched, 0xB1, 0xB2}, kRuntimeToo);
}

// Byte 0 of the variable of logical devices 2 to 8.
std::vector<uint8_t> SioBytes(BoardPlatformInputs& Board) {
  std::vector<uint8_t> bytes;
  for (uint32_t j = 0; j < 7; ++j) {
    const std::vector<uint8_t> data = Bytes(Board.SioDevice(0, j));
    EXPECT_EQ(data.size(), 3u);
    EXPECT_EQ(Attributes(Board.SioDevice(0, j)), kRuntimeToo);
    bytes.push_back(data.empty() ? 0 : data[0]);
  }
  return bytes;
}

// The ports a boot wrote, in order.
std::vector<std::pair<uint64_t, uint64_t>> PortWrites(const sim::Bus& Bus) {
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  for (const sim::BusAccess& a : Bus.Trace()) {
    if (a.Space == HWIO_SPACE::Io && a.IsWrite) writes.emplace_back(a.Address, a.Value);
  }
  return writes;
}

struct BOOT_CASE {
  const char* Name;
  uint8_t Id;                         // the pads' identifier
  std::optional<uint8_t> HwId;        // VarkaHwId byte 0; absent when empty
  uint8_t SetupByte;                  // VarkaSetup byte 1
  std::optional<uint8_t> SioFollows;  // Setup byte 1727; Setup absent when empty
  size_t SetupSize = sim::kSetupSize;
  size_t VarkaSetupSize = 7;
  size_t HwIdSize = 3;
  // Outcome.
  bool SetupWritten;
  bool HwIdWritten;
  std::optional<uint8_t> SioValue = {};  // byte 0 the policy writes; no logical-device variable changes when empty
  bool Reset;
  // The status of reading Setup. A boot that writes nothing returns it: that read is its latest
  // variable-service call.
  EFI_STATUS SetupRead = EFI_SUCCESS;
};

// Identifiers 0 to 2 enable logical devices 2 to 8, identifier 3 disables 3 to 8.
std::vector<uint8_t> SioAfter(const BOOT_CASE& C) {
  std::vector<uint8_t> bytes(7, kUntouched);
  if (!C.SioValue) return bytes;
  for (size_t j = C.Id == 3 ? 1 : 0; j < bytes.size(); ++j) bytes[j] = *C.SioValue;
  return bytes;
}

TEST(BoardConfigDriver, BootsKeepTheBoardVariablesInStepWithTheIdentifier) {
  // clang-format off
  const BOOT_CASE cases[] = {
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
      {.Name = "identifier as recorded, Setup absent", .Id = 2, .HwId = 2, .SetupByte = 2, .SioFollows = {},
       .SetupWritten = false, .HwIdWritten = false, .Reset = false, .SetupRead = EFI_NOT_FOUND},
  };
  // clang-format on
  for (const BOOT_CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    BoardMachine machine(SioBoard());
    BoardPlatformInputs& board = machine.board;
    board.SetHardwareId(c.Id);
    std::vector<uint8_t> varka_setup(kVarkaSetup.begin(), kVarkaSetup.begin() + c.VarkaSetupSize);
    varka_setup[1] = c.SetupByte;
    board.SeedVarkaSetup(varka_setup, kRuntimeToo);
    std::vector<uint8_t> hw_id(kVarkaHwId.begin(), kVarkaHwId.begin() + c.HwIdSize);
    if (c.HwId) {
      hw_id[0] = *c.HwId;
      board.SeedVarkaHwId(hw_id, kRuntimeToo);
    }
    if (c.SioFollows) board.SeedSetup(*c.SioFollows, c.SetupSize);
    SeedSioDevices(board);
    machine.platform.Bus().SetTracing(true);

    const sim::BootOutcome first = machine.Start();

    EXPECT_EQ(first.End, c.Reset ? BootEnd::HardReset : BootEnd::Returned);
    if (c.Reset) {
      EXPECT_EQ(first.ResetControl, 0x06);
      EXPECT_EQ(PortWrites(machine.platform.Bus()),
                (std::vector<std::pair<uint64_t, uint64_t>>{{0x80, 0xDD}, {0xCF9, 0x06}}));
    } else {
      EXPECT_EQ(first.Status, c.SetupWritten || c.HwIdWritten ? EFI_SUCCESS : c.SetupRead);
      EXPECT_TRUE(PortWrites(machine.platform.Bus()).empty());
    }
    EXPECT_EQ(machine.PoolLeft(), 0u);
    const size_t sio_writes = !c.SioValue ? 0 : c.Id == 3 ? 6 : 7;
    EXPECT_EQ(machine.VariableWrites(), size_t{c.SetupWritten} + size_t{c.HwIdWritten} + sio_writes);

    if (c.SetupWritten) varka_setup[1] = c.Id;
    EXPECT_EQ(Bytes(board.VarkaSetup()), varka_setup);
    EXPECT_EQ(Attributes(board.VarkaSetup()), kRuntimeToo);
    if (c.HwId) {
      if (c.HwIdWritten) hw_id[0] = c.Id;
      EXPECT_EQ(Bytes(board.VarkaHwId()), hw_id);
      EXPECT_EQ(Attributes(board.VarkaHwId()), kRuntimeToo);
    } else {
      EXPECT_EQ(Bytes(board.VarkaHwId()), (std::vector<uint8_t>{c.Id, 0, 0}));
      EXPECT_EQ(Attributes(board.VarkaHwId()), sim::kNvBootAccess);
    }
    EXPECT_EQ(SioBytes(board), SioAfter(c));
    EXPECT_TRUE(machine.board.Bridge().Hidden());

    // The next boot finds every copy in step: it writes nothing and does not reset.
    machine.platform.Reboot();
    const sim::BootOutcome next = machine.Start();
    EXPECT_EQ(next.End, BootEnd::Returned);
    EXPECT_EQ(next.Status, c.SetupRead);
    EXPECT_EQ(machine.VariableWrites(), 0u);
  }
}

// Every failure ends the boot with its status and without a reset; the case's set-up would
// otherwise write everything and reset (identifier 2 to 3, devices follow).
TEST(BoardConfigDriver, FailuresEndTheBootWithTheirStatusAndNoReset) {
  struct {
    const char* Name;
    std::function<void(BoardMachine&)> Arrange;
    EFI_STATUS Status;
    bool SetupWritten, HwIdWritten, SioWritten;
  } const cases[] = {
      {"VarkaSetup absent",
       [](BoardMachine& m) { m.platform.Variables().Set(u"VarkaSetup", &sim::kBoardVariableGuid, 0, 0, nullptr); },
       EFI_NOT_FOUND, false, false, false},
      {"VarkaSetup longer than 7 bytes",
       [](BoardMachine& m) {
         m.board.SeedVarkaSetup({0x10, 2, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17});
       },
       EFI_BUFFER_TOO_SMALL, false, false, false},
      {"VarkaSetup read error",
       [](BoardMachine& m) {
         m.platform.Variables().FailGet(u"VarkaSetup", sim::kBoardVariableGuid, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR, false, false, false},
      {"VarkaHwId longer than 3 bytes",
       [](BoardMachine& m) {
         m.board.SeedVarkaHwId({2, 0x21, 0x22, 0x23});
       },
       EFI_BUFFER_TOO_SMALL, false, false, false},
      {"VarkaHwId read error",
       [](BoardMachine& m) { m.platform.Variables().FailGet(u"VarkaHwId", sim::kBoardVariableGuid, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, false, false, false},
      {"no pool for the VarkaHwId buffer",
       [](BoardMachine& m) { m.platform.Faults().FailCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, false, false, false},
      // The hook has run by then: the devices are already switched.
      {"VarkaSetup write fails",
       [](BoardMachine& m) {
         m.platform.Variables().FailSet(u"VarkaSetup", sim::kBoardVariableGuid, EFI_WRITE_PROTECTED);
       },
       EFI_WRITE_PROTECTED, false, false, true},
      {"VarkaHwId write fails",
       [](BoardMachine& m) {
         m.platform.Variables().FailSet(u"VarkaHwId", sim::kBoardVariableGuid, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    BoardMachine machine(SioBoard());
    BoardPlatformInputs& board = machine.board;
    board.SetHardwareId(3);
    board.SeedVarkaSetup({0x10, 2, 0x12, 0x13, 0x14, 0x15, 0x16});
    board.SeedVarkaHwId({2, 0x21, 0x22});
    board.SeedSetup(1);
    SeedSioDevices(board);
    c.Arrange(machine);
    const std::vector<uint8_t> setup_before = Bytes(board.VarkaSetup());
    const std::vector<uint8_t> hw_id_before = Bytes(board.VarkaHwId());

    const sim::BootOutcome outcome = machine.Start();

    EXPECT_EQ(outcome.End, BootEnd::Returned);
    EXPECT_EQ(outcome.Status, c.Status);
    EXPECT_TRUE(machine.platform.ResetControl().Writes().empty());
    EXPECT_TRUE(machine.platform.PostCodes().Codes().empty());
    EXPECT_EQ(machine.PoolLeft(), 0u);
    std::vector<uint8_t> setup_after = setup_before;
    if (c.SetupWritten) setup_after[1] = 3;
    EXPECT_EQ(Bytes(board.VarkaSetup()), setup_after);
    std::vector<uint8_t> hw_id_after = hw_id_before;
    if (c.HwIdWritten) hw_id_after[0] = 3;
    EXPECT_EQ(Bytes(board.VarkaHwId()), hw_id_after);
    const std::vector<uint8_t> sio_after =
        c.SioWritten ? std::vector<uint8_t>{kUntouched, 0, 0, 0, 0, 0, 0} : std::vector<uint8_t>(7, kUntouched);
    EXPECT_EQ(SioBytes(board), sio_after);
    if (!c.SetupWritten && !c.HwIdWritten && !c.SioWritten) {
      EXPECT_EQ(machine.VariableWrites(), 0u);
    }
  }
}

}  // namespace
