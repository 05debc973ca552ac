// The Super I/O logical-device variables as the board driver switches them, through boots in
// which the identifier changes from 2 to 3 with Setup byte 1727 = 1: identifier 3 disables
// logical devices 3 to 8.
#include "board-config-driver/sio_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "board-config-driver/board_test_machine.h"

namespace {

using board_test::Attributes;
using board_test::BoardMachine;
using board_test::Bytes;

constexpr uint32_t kSwitchable = sim::kSioKindSwitchable;

struct SIO_VARIABLE {
  uint32_t Chip, Entry;
  std::vector<uint8_t> Data;  // empty: absent
  UINT32 Attributes = sim::kNvBootRuntimeAccess;
};

TEST(SioPolicy, SwitchesTheVariablesOfMatchingEntriesThatCanBeRead) {
  struct {
    const char* Name;
    uint32_t ChipCount;
    std::vector<sim::SuperIoEntry> Entries;
    std::vector<SIO_VARIABLE> Before, After;
    uint64_t Lookups;  // LocateProtocol calls: one once the table is found, else one per device
    std::function<void(sim::SuperIoDescription&)> Describe = nullptr;
    std::function<void(BoardMachine&)> Arrange = nullptr;
  } const cases[] = {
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
       [](BoardMachine& m) {
         m.platform.Variables().FailGet(u"NV_SIO0_LD0", sim::kSioVariableGuid, EFI_DEVICE_ERROR);
         m.platform.Variables().FailSet(u"NV_SIO0_LD1", sim::kSioVariableGuid, EFI_WRITE_PROTECTED);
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
       [](BoardMachine& m) { m.platform.Faults().FailCall("LocateProtocol", 1, EFI_NOT_FOUND); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::BoardDescription description;
    description.HardwareId = 3;
    description.SuperIo.ChipCount = c.ChipCount;
    description.SuperIo.Entries = c.Entries;
    if (c.Describe) c.Describe(description.SuperIo);
    BoardMachine machine(description);
    machine.board.SeedVarkaSetup({0, 2, 0, 0, 0, 0, 0});
    machine.board.SeedVarkaHwId({2, 0, 0});
    machine.board.SeedSetup(1);
    for (const SIO_VARIABLE& v : c.Before) {
      if (!v.Data.empty()) machine.board.SeedSioDevice(v.Chip, v.Entry, v.Data, v.Attributes);
    }
    if (c.Arrange) c.Arrange(machine);

    // The hook asks for the reset whatever the variables did.
    EXPECT_EQ(machine.Start().End, sim::BootEnd::HardReset);
    EXPECT_EQ(machine.platform.Faults().Calls("LocateProtocol"), c.Lookups);
    for (const SIO_VARIABLE& v : c.After) {
      SCOPED_TRACE(testing::Message() << "chip " << v.Chip << " entry " << v.Entry);
      EXPECT_EQ(Bytes(machine.board.SioDevice(v.Chip, v.Entry)), v.Data);
      EXPECT_EQ(Attributes(machine.board.SioDevice(v.Chip, v.Entry)), v.Data.empty() ? 0 : v.Attributes);
    }
  }
}

}  // namespace
