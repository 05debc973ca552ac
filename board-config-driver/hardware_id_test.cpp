/*
 * Checks the sideband register read, the pad-configuration read and the hardware-identifier update
 * against a simulated board. The SidebandTest fixture attaches a ProbeEndpoint as port 0x6A, whose
 * registers answer with a value built from their offset, so a read's result shows which register
 * it reached. Each sideband case arranges the bridge's window and hide state, records the bus only
 * while the call runs, and compares the accesses, written as text, with the expected sequence. The
 * identifier tests take their pad arrangements from the shared board scenarios and check the
 * buffers and the flags that ReadHardwareId leaves.
 */
#include "board-config-driver/hardware_id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/board/board_scenarios.h"

namespace {

using sim::GpioPadGroup;

// Its top byte is neither 0 nor all ones, so the window path is taken when decoding is on; port
// 0x6A, offset 0x508 then maps to FD6A0508.
constexpr uint32_t kWindow = 0xFD000000;

// One bus access as text, e.g. "R16 E0068000 = FFFF" or "W8 E00680E1 <- 0".
std::string Describe(const sim::BusAccess& A) {
  char text[64];
  // Width is in bits, and address and value are in uppercase hex without leading zeros, as in "W16
  // E00680D8 <- 601"; even two full 64-bit values fit in the buffer.
  std::snprintf(text, sizeof(text), "%c%u %llX %s %llX", A.IsWrite ? 'W' : 'R', A.Width * 8,
                static_cast<unsigned long long>(A.Address), A.IsWrite ? "<-" : "=",
                static_cast<unsigned long long>(A.Value));
  return text;
}

// Keeps the bus order, so a mismatch shows up as a difference between two string lists.
std::vector<std::string> Trace(const sim::Bus& Bus) {
  std::vector<std::string> lines;
  for (const sim::BusAccess& a : Bus.Trace()) lines.push_back(Describe(a));
  return lines;
}

// A sideband port's register space that answers with a value made of the register offset.
class ProbeEndpoint : public sim::BusDevice {
 public:
  // The 0x5A top byte marks the probe's answers; offset 0x508 gives 0x5A000508.
  static uint32_t ValueAt(uint64_t Register) { return 0x5A000000u | static_cast<uint32_t>(Register); }
  uint64_t Read(uint64_t Register, uint8_t) override { return ValueAt(Register); }
  void Write(uint64_t, uint8_t, uint64_t) override {}
};

class SidebandTest : public ::testing::Test {
 protected:
  // Attaching it as port 0x6A sends every read of that port, by either path, to the probe.
  SidebandTest() { machine.Board().Bridge().AttachEndpoint(0x6A, &probe); }
  sim::BoardMachine machine;
  ProbeEndpoint probe;
};

// The accesses chained per case, with the bridge's configuration space at E0068000.
TEST_F(SidebandTest, ReadsThroughTheWindowOrTheMessageRegistersAndRestoresTheHideControl) {
  // The message path for port 0x6A, register R; the result is then read from the data register.
  auto message = [](const char* Address) {
    // The five writes in the order ReadSidebandRegister issues them; Address is port << 24 |
    // offset, e.g. 0x6A << 24 | 0x508 = 6A000508.
    return std::vector<std::string>{
        "W32 E00680DC <- 0",                        // extended address
        "W32 E00680D4 <- 0",                        // data
        std::string("W32 E00680D0 <- ") + Address,  // port and register
        "W16 E00680DA <- F000",                     // routing
        "W16 E00680D8 <- 601",                      // control: read, start
    };
  };
  // Appends B to a copy of A, to build each expectation from its prefix, the message writes and
  // its suffix.
  auto join = [](std::vector<std::string> A, const std::vector<std::string>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  struct {
    const char* Name;
    bool Hidden;
    uint32_t Base;
    bool Enabled;
    uint16_t Offset;
    // Hidden is the bridge's state before the call, Base the window-base register and Enabled the
    // memory-decode bit.
    std::vector<std::string> Expected;
  } const cases[] = {
      // clang-format off
      {"visible, window", false, kWindow, true, 0x508,
       {"R16 E0068000 = 5B1D",       // vendor identifier: shown
        "R32 E0068010 = FD000000",   // window base
        "R16 E0068004 = 2",          // command: window enabled
        "R32 FD6A0508 = 5A000508"}}, // the register, through the window
      {"hidden, window", true, kWindow, true, 0x508,
       {"R16 E0068000 = FFFF",       // hidden
        "W8 E00680E1 <- 0",          // shown for the access
        "R32 E0068010 = FD000000",
        "R16 E0068004 = 2",
        "R32 FD6A0508 = 5A000508",
        "W8 E00680E1 <- 1"}},        // hidden again
      {"hidden, window decode off", true, kWindow, false, 0x508,
       join(join({"R16 E0068000 = FFFF", "W8 E00680E1 <- 0", "R32 E0068010 = FD000000", "R16 E0068004 = 0"},
                 message("6A000508")),
            {"R32 E00680D4 = 5A000508", "W8 E00680E1 <- 1"})},
      {"visible, no window base", false, 0, true, 0x508,
       join(join({"R16 E0068000 = 5B1D", "R32 E0068010 = 0"}, message("6A000508")),
            {"R32 E00680D4 = 5A000508"})},
      {"visible, window base all ones", false, 0xFF000000, true, 0x508,
       join(join({"R16 E0068000 = 5B1D", "R32 E0068010 = FF000000"}, message("6A000508")),
            {"R32 E00680D4 = 5A000508"})},
      {"visible, window, offset not a multiple of 4", false, kWindow, true, 0x50A,
       join(join({"R16 E0068000 = 5B1D", "R32 E0068010 = FD000000", "R16 E0068004 = 2"}, message("6A00050A")),
            {"R32 E00680D4 = 5A00050A"})},
      // clang-format on
  };
  sim::Bus& bus = machine.Platform().Bus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    machine.Board().Bridge().SetWindow(c.Base, c.Enabled);
    machine.Board().Bridge().SetHidden(c.Hidden);
    // Clearing before tracing starts keeps the arranging accesses out of the record.
    bus.ClearTrace();
    bus.SetTracing(true);
    // Both paths must return the probe's value for the same offset.
    EXPECT_EQ(ReadSidebandRegister(0x6A, c.Offset), ProbeEndpoint::ValueAt(c.Offset));
    bus.SetTracing(false);
    // With a window base of 0 or all ones, the command register is never read, because the
    // condition stops first.
    EXPECT_EQ(Trace(bus), c.Expected);
    // The call must leave the hide state as it found it.
    EXPECT_EQ(machine.Board().Bridge().Hidden(), c.Hidden);
  }
}

// Expected addresses are FD000000 | port << 16 | 0x500 + 8 * pad; group 0, pad 77 gives 0x500 +
// 0x268 = FDC50768.
TEST_F(SidebandTest, PadConfigOfEveryGroupUpToItsHighestPad) {
  struct {
    uint32_t Group;
    uint8_t Pad;
    uint64_t Register;  // 0: outside the table, all ones without any access
  } const cases[] = {
      {0, 0, 0xFDC50500},  {0, 77, 0xFDC50768}, {0, 78, 0},          {1, 0, 0xFDC40500},
      {1, 76, 0xFDC40760}, {1, 77, 0},          {2, 42, 0xFDC00650}, {2, 43, 0},
      {3, 46, 0xFDC70670}, {3, 47, 0},          {4, 0, 0},           {0xFFFFFFFF, 3, 0},
  };
  sim::Bus& bus = machine.Platform().Bus();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "group " << c.Group << " pad " << int{c.Pad});
    // Pad and group are folded into the value, so a read of the wrong pad or group would not
    // match.
    const uint32_t config = GpioPadGroup::kRxDisable | uint32_t{c.Pad} << 16 | c.Group << 12;
    // Only pads inside the table are configured; the others must return all ones without any bus
    // access.
    if (c.Register != 0) machine.Board().Gpio(c.Group).SetConfig(c.Pad, config);
    bus.ClearTrace();
    bus.SetTracing(true);
    const uint32_t read = ReadPadConfig(c.Group, c.Pad);
    bus.SetTracing(false);
    if (c.Register == 0) {
      EXPECT_EQ(read, 0xFFFFFFFFu);
      EXPECT_TRUE(bus.Trace().empty());
    } else {
      EXPECT_EQ(read, config);
      ASSERT_FALSE(bus.Trace().empty());
      // The index relies on the bridge starting hidden, so that a re-hide write ends every trace.
      EXPECT_EQ(bus.Trace()[bus.Trace().size() - 2].Address, c.Register);  // before hiding again
    }
  }
}

// Pad 3 of group 0 gives bit 0 of the identifier, pad 4 bit 1.
TEST_F(SidebandTest, IdentifierBitIsTheLevelOfAnInputOrAnOutputAndOtherwise0) {
  for (const board_test::PAD_CASE& c : board_test::PadCases()) {
    SCOPED_TRACE(board_test::PadCaseName(c));
    board_test::ArrangePads(machine, c);
    UINT8 varka_setup[7] = {0x10, 0xEE, 0x12, 0x13, 0x14, 0x15, 0x16};
    // Identifiers run from 0 to 3, so 0xEE always differs: each case must report a change and a
    // reset.
    UINT8 varka_hw_id[3] = {0xEE, 0x21, 0x22};
    BOOLEAN setup_changed = FALSE, hw_id_changed = FALSE;
    EXPECT_TRUE(ReadHardwareId(varka_setup, varka_hw_id, &setup_changed, &hw_id_changed));
    EXPECT_EQ(varka_hw_id[0], c.Id);
    EXPECT_EQ(varka_setup[1], c.Id);
  }
}

TEST_F(SidebandTest, IdentifierUpdatesTheBuffersAndSetsOnlyTheFlagsOfWhatChanged) {
  struct {
    uint8_t Id, HwId, SetupByte;
    bool FlagsBefore;  // the flags as earlier steps left them
    bool Reset, HwIdChanged, SetupChanged;
  } const cases[] = {
      // clang-format off
      {2, 2, 2, false, false, false, false},
      {3, 2, 2, false, true, true, true},
      {3, 2, 3, false, true, true, false},
      {2, 2, 0, false, false, false, true},
      {2, 2, 2, true, false, true, true},  // flags are never cleared
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.HwId} << " -> " << int{c.Id} << ", VarkaSetup byte 1 "
                                    << int{c.SetupByte});
    // Arranges the identifier pads so that they read as c.Id.
    machine.Board().SetHardwareId(c.Id);
    UINT8 varka_setup[7] = {0x10, c.SetupByte, 0x12, 0x13, 0x14, 0x15, 0x16};
    UINT8 varka_hw_id[3] = {c.HwId, 0x21, 0x22};
    // Both flags start as an earlier hook might have left them.
    BOOLEAN setup_changed = c.FlagsBefore, hw_id_changed = c.FlagsBefore;
    EXPECT_EQ(ReadHardwareId(varka_setup, varka_hw_id, &setup_changed, &hw_id_changed) != FALSE, c.Reset);
    EXPECT_EQ(hw_id_changed != FALSE, c.HwIdChanged);
    EXPECT_EQ(setup_changed != FALSE, c.SetupChanged);
    // Only VarkaSetup byte 1 and VarkaHwId byte 0 may change; all other bytes stay as they were.
    const UINT8 setup_after[7] = {0x10, c.Id, 0x12, 0x13, 0x14, 0x15, 0x16};
    const UINT8 hw_id_after[3] = {c.Id, 0x21, 0x22};
    EXPECT_EQ(std::vector<UINT8>(varka_setup, varka_setup + 7), std::vector<UINT8>(setup_after, setup_after + 7));
    EXPECT_EQ(std::vector<UINT8>(varka_hw_id, varka_hw_id + 3), std::vector<UINT8>(hw_id_after, hw_id_after + 3));
  }
}

}  // namespace
