#include "sim/devices/sideband_bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"
#include "sim/devices/pcie_ecam.h"

namespace sim {
namespace {

constexpr uint64_t kConfig = 0xE0068000;  // 0:13.0
constexpr uint32_t kWindow = 0xFD000000;

struct Access {
  bool IsWrite;
  uint64_t Register;
  uint8_t Width;
  uint64_t Value;
  bool operator==(const Access&) const = default;
};

// A sideband port's register space: answers with a value made of the register offset, keeps
// every access.
class ProbeEndpoint : public BusDevice {
 public:
  static uint32_t ValueAt(uint64_t Register) { return 0xA5000000u | static_cast<uint32_t>(Register); }
  uint64_t Read(uint64_t Register, uint8_t Width) override {
    accesses.push_back({false, Register, Width, 0});
    return ValueAt(Register);
  }
  void Write(uint64_t Register, uint8_t Width, uint64_t Value) override {
    accesses.push_back({true, Register, Width, Value});
  }
  std::vector<Access> accesses;
};

class SidebandBridgeTest : public ::testing::Test {
 protected:
  SidebandBridgeTest() {
    bus.MapMmio(PcieEcam::kBase, PcieEcam::kSize, &ecam);
    ecam.Attach(0, 13, 0, &bridge);
    bridge.AttachEndpoint(0xC5, &endpoint);
  }
  // A register read through the message registers, in the order the board driver uses.
  uint32_t MessageRead(uint8_t Port, uint16_t Register) {
    MmioWrite32(kConfig + 0xDC, 0);
    MmioWrite32(kConfig + 0xD4, 0);
    MmioWrite32(kConfig + 0xD0, uint32_t{Port} << 24 | Register);
    MmioWrite16(kConfig + 0xDA, 0xF000);
    MmioWrite16(kConfig + 0xD8, 0x0601);
    return MmioRead32(kConfig + 0xD4);
  }
  AttachedBus bus;
  PcieEcam ecam;
  SidebandBridge bridge{bus};
  ProbeEndpoint endpoint;
};

TEST_F(SidebandBridgeTest, HiddenBridgeReadsAllOnesAndTakesOnlyTheHideControl) {
  bridge.SetWindow(kWindow, true);
  bridge.SetHidden(true);
  for (uint64_t r : {0x00, 0x04, 0x10, 0xD4, 0xE0}) EXPECT_EQ(MmioRead32(kConfig + r), 0xFFFFFFFFu) << r;
  MmioWrite16(kConfig + 0x04, 0);           // dropped: the window stays enabled
  MmioWrite32(kConfig + 0xD0, 0x12345678);  // dropped
  // The window decodes, hidden or not.
  EXPECT_EQ(MmioRead32(kWindow + 0xC50508), ProbeEndpoint::ValueAt(0x508));

  MmioWrite8(kConfig + 0xE1, 0);
  EXPECT_FALSE(bridge.Hidden());
  EXPECT_EQ(MmioRead16(kConfig + 0x00), SidebandBridge::kVendorId);
  EXPECT_EQ(MmioRead16(kConfig + 0x04), SidebandBridge::kCommandMemoryEnable);
  EXPECT_EQ(MmioRead32(kConfig + 0xD0), 0u);
  MmioWrite8(kConfig + 0xE1, 1);
  EXPECT_TRUE(bridge.Hidden());
  EXPECT_EQ(MmioRead16(kConfig + 0x00), 0xFFFF);
}

TEST_F(SidebandBridgeTest, WindowDecodesPortAndRegisterWhileEnabledAtANonzeroBase) {
  // Read-only identifiers, and the window base's size probe: bits 23..0 stay 0.
  MmioWrite32(kConfig + 0x00, 0);
  EXPECT_EQ(MmioRead32(kConfig + 0x00), uint32_t{SidebandBridge::kDeviceId} << 16 | SidebandBridge::kVendorId);
  MmioWrite32(kConfig + 0x10, 0xFFFFFFFF);
  EXPECT_EQ(MmioRead32(kConfig + 0x10), 0xFF000000u);

  MmioWrite32(kConfig + 0x10, kWindow);
  EXPECT_EQ(MmioRead32(kWindow + 0xC50500), 0xFFFFFFFFu);  // decode still off
  MmioWrite16(kConfig + 0x04, SidebandBridge::kCommandMemoryEnable);
  EXPECT_EQ(MmioRead32(kWindow + 0xC50500), ProbeEndpoint::ValueAt(0x500));
  EXPECT_EQ(MmioRead16(kWindow + 0xC50502), ProbeEndpoint::ValueAt(0x502) & 0xFFFF);
  MmioWrite32(kWindow + 0xC50504, 0xCAFE);
  EXPECT_EQ(MmioRead32(kWindow + 0xC40500), 0xFFFFFFFFu);  // port 0xC4 has no endpoint
  EXPECT_EQ(endpoint.accesses,
            (std::vector<Access>{{false, 0x500, 4, 0}, {false, 0x502, 2, 0}, {true, 0x504, 4, 0xCAFE}}));

  // Moving the base moves the window; a zero base or a cleared enable bit stops decoding.
  MmioWrite32(kConfig + 0x10, 0xFC000000);
  EXPECT_EQ(MmioRead32(kWindow + 0xC50500), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead32(0xFCC50500), ProbeEndpoint::ValueAt(0x500));
  MmioWrite32(kConfig + 0x10, 0);
  EXPECT_EQ(MmioRead32(0xFCC50500), 0xFFFFFFFFu);
  MmioWrite32(kConfig + 0x10, kWindow);
  MmioWrite16(kConfig + 0x04, 0);
  EXPECT_EQ(MmioRead32(kWindow + 0xC50500), 0xFFFFFFFFu);
}

TEST_F(SidebandBridgeTest, MessageReadsTheAddressedRegisterWhenStarted) {
  EXPECT_EQ(MessageRead(0xC5, 0x0768), ProbeEndpoint::ValueAt(0x768));
  EXPECT_EQ(MessageRead(0xC5, 0x0502), ProbeEndpoint::ValueAt(0x502));  // any offset, not only dwords
  EXPECT_EQ(endpoint.accesses, (std::vector<Access>{{false, 0x768, 4, 0}, {false, 0x502, 4, 0}}));
  EXPECT_EQ(MmioRead16(kConfig + 0xD8), 0x0600);  // the start bit cleared itself
  EXPECT_EQ(MmioRead16(kConfig + 0xDA), 0xF000);
  EXPECT_EQ(MessageRead(0xC4, 0x0500), 0xFFFFFFFFu);  // no endpoint behind the port

  // The extended address supplies the register's upper bits.
  MmioWrite32(kConfig + 0xDC, 1);
  MmioWrite32(kConfig + 0xD0, 0xC5000010);
  MmioWrite16(kConfig + 0xD8, 0x0601);
  EXPECT_EQ(endpoint.accesses.back(), (Access{false, 0x10010, 4, 0}));

  // The message runs when started, with the registers as they are then: an address written
  // afterwards is not used, and data cleared afterwards stays cleared.
  endpoint.accesses.clear();
  MmioWrite32(kConfig + 0xDC, 0);
  MmioWrite16(kConfig + 0xD8, 0x0601);
  MmioWrite32(kConfig + 0xD0, 0xC5000500);
  MmioWrite32(kConfig + 0xD4, 0);
  EXPECT_EQ(MmioRead32(kConfig + 0xD4), 0u);
  EXPECT_EQ(endpoint.accesses, (std::vector<Access>{{false, 0x10, 4, 0}}));

  // Another opcode leaves the data register alone.
  MmioWrite32(kConfig + 0xD4, 0x5A5A5A5A);
  MmioWrite16(kConfig + 0xD8, 0x0701);
  EXPECT_EQ(MmioRead32(kConfig + 0xD4), 0x5A5A5A5Au);
  EXPECT_EQ(endpoint.accesses.size(), 1u);
}

}  // namespace
}  // namespace sim
