#include "sim/devices/gpio_pads.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

constexpr uint32_t kInput = GpioPadGroup::kTxDisable;   // output buffer off
constexpr uint32_t kOutput = GpioPadGroup::kRxDisable;  // input buffer off
constexpr uint32_t kBothOff = GpioPadGroup::kTxDisable | GpioPadGroup::kRxDisable;

TEST(GpioPadGroup, InputLevelShowsOnlyWhileTheInputBufferIsOn) {
  struct {
    uint32_t Dw0;
    bool Driven;
    uint32_t Read;
  } const cases[] = {
      {kInput, true, kInput | GpioPadGroup::kRxState},
      {kInput, false, kInput},
      {0, true, GpioPadGroup::kRxState},  // both buffers on
      {kOutput | GpioPadGroup::kTxState, true, kOutput | GpioPadGroup::kTxState},
      {kBothOff, true, kBothOff},
      {0xFFFFFFFF, true, 0xFFFFFFFD},
      {kInput | GpioPadGroup::kRxState, false, kInput},  // a stored RX bit is no level
  };
  for (const auto& c : cases) {
    GpioPadGroup group(5);
    group.SetConfig(4, c.Dw0);
    group.SetInputLevel(4, c.Driven);
    EXPECT_EQ(group.Config(4), c.Read) << std::hex << c.Dw0;
    EXPECT_EQ(group.Read(0x520, 4), c.Read) << std::hex << c.Dw0;
  }
}

TEST(GpioPadGroup, RegistersLieAtTheirOffsetsAndServeAnyWidth) {
  GpioPadGroup group(3);
  group.Write(0x510, 4, 0x12340000 | kInput);  // pad 2 dword 0
  group.Write(0x514, 4, 0xCAFEF00D);           // pad 2 dword 1
  group.SetInputLevel(2, true);
  EXPECT_EQ(group.Read(0x510, 4), 0x12340102u);  // with the input level in bit 1
  EXPECT_EQ(group.Read(0x514, 4), 0xCAFEF00Du);
  EXPECT_EQ(group.Read(0x512, 4), 0xF00D1234u);  // straddles the two dwords
  EXPECT_EQ(group.Read(0x510, 1), 0x02u);
  group.Write(0x515, 1, 0xAA);
  EXPECT_EQ(group.Read(0x514, 4), 0xCAFEAA0Du);

  // Outside the pad area: below it, and past the last pad.
  group.Write(0x4FC, 4, 0xFFFFFFFF);
  group.Write(0x518, 4, 0xFFFFFFFF);
  EXPECT_EQ(group.Read(0x4FC, 4), 0u);
  EXPECT_EQ(group.Read(0x518, 4), 0u);
  EXPECT_EQ(group.Read(0x500, 4), 0u);
}

}  // namespace
}  // namespace sim
