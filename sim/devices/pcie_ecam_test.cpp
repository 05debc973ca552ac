#include "sim/devices/pcie_ecam.h"

#include <gtest/gtest.h>

#include <vector>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"

namespace sim {
namespace {

struct Access {
  bool IsWrite;
  uint64_t Offset;
  uint8_t Width;
  uint64_t Value;
  bool operator==(const Access&) const = default;
};

// A function's configuration space that answers with its own tag and keeps every access.
class ProbeFunction : public BusDevice {
 public:
  explicit ProbeFunction(uint32_t Tag) : tag(Tag) {}
  uint64_t Read(uint64_t Offset, uint8_t Width) override {
    accesses.push_back({false, Offset, Width, 0});
    return tag;
  }
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override {
    accesses.push_back({true, Offset, Width, Value});
  }
  uint32_t tag;
  std::vector<Access> accesses;
};

class PcieEcamTest : public ::testing::Test {
 protected:
  PcieEcamTest() { bus.MapMmio(PcieEcam::kBase, PcieEcam::kSize, &ecam); }
  AttachedBus bus;
  PcieEcam ecam;
};

TEST_F(PcieEcamTest, BusDeviceAndFunctionSelectTheConfigurationSpace) {
  ProbeFunction bridge(0x11111111), other_bus(0x22222222), last(0x33333333);
  ecam.Attach(0, 13, 0, &bridge);
  ecam.Attach(1, 13, 0, &other_bus);
  ecam.Attach(255, 31, 7, &last);

  EXPECT_EQ(PcieEcam::ConfigAddress(0, 13, 0, 0), 0xE0068000u);
  EXPECT_EQ(MmioRead32(0xE0068000), 0x11111111u);
  EXPECT_EQ(MmioRead16(0xE01680D8), 0x2222u);
  EXPECT_EQ(MmioRead32(0xEFFFFFFC), 0x33333333u);
  MmioWrite8(0xE00680E1, 0x01);
  EXPECT_EQ(bridge.accesses, (std::vector<Access>{{false, 0x000, 4, 0}, {true, 0x0E1, 1, 0x01}}));
  EXPECT_EQ(other_bus.accesses, (std::vector<Access>{{false, 0x0D8, 2, 0}}));
  EXPECT_EQ(last.accesses, (std::vector<Access>{{false, 0xFFC, 4, 0}}));

  // Neighbours of a populated function are empty: function 1, device 12, device 13 on bus 2.
  for (uint64_t address : {0xE0069000ull, 0xE0060000ull, 0xE0268000ull}) {
    EXPECT_EQ(MmioRead32(address), 0xFFFFFFFFu) << std::hex << address;
    EXPECT_EQ(MmioRead8(address), 0xFFu);
    MmioWrite32(address, 0);
  }
  // An access that runs past the end of its function is claimed by nobody.
  EXPECT_EQ(MmioRead32(0xE0068FFE), 0xFFFFFFFFu);
  EXPECT_EQ(bridge.accesses.size(), 2u);

  ecam.Attach(0, 13, 0, nullptr);
  EXPECT_EQ(MmioRead16(0xE0068000), 0xFFFF);
}

}  // namespace
}  // namespace sim
