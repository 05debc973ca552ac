/*
 * Drives the reset register through the port I/O helpers on an attached bus: which bytes reach the
 * handler, that the written byte and the bus trace are kept when the handler throws, and that a
 * reset with no handler aborts with its message.
 */
#include "sim/devices/reset_control.h"

#include <gtest/gtest.h>

#include <vector>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"
#include "sim/devices/post_code_port.h"

namespace sim {
namespace {

class ResetControlTest : public ::testing::Test {
 protected:
  ResetControlTest() {
    bus.MapIo(ResetControl::kPort, ResetControl::kSize, &reset);
    // This handler only records, so every write returns and the loop can go on past each reset.
    reset.SetResetHandler([this](uint8_t value) { requests.push_back(value); });
  }
  AttachedBus bus;
  ResetControl reset;
  std::vector<uint8_t> requests;
};

TEST_F(ResetControlTest, OnlyWritesThatSetRstCpuRequestAReset) {
  struct {
    uint8_t value;
    bool resets;
  } const cases[] = {
      {0x00, false}, {0x02, false}, {0x08, false}, {0x0A, false},  // selections without RST_CPU
      {0x06, true},                                                // hard reset
      {0x0E, true},                                                // full reset (power cycle)
      {0x04, true},                                                // CPU-only reset
  };
  EXPECT_EQ(IoRead8(0xCF9), 0x00);
  std::vector<uint8_t> written, expected_requests;
  for (const auto& c : cases) {
    IoWrite8(0xCF9, c.value);
    written.push_back(c.value);
    if (c.resets) expected_requests.push_back(c.value);
    // Each byte reads back as the last one written, whether or not it requested a reset.
    EXPECT_EQ(IoRead8(0xCF9), c.value);
  }
  EXPECT_EQ(reset.Writes(), written);
  EXPECT_EQ(requests, expected_requests);
}

// The platform's handler ends the boot by unwinding; what the board wrote on its way out must be
// on record all the same.
TEST_F(ResetControlTest, ResetWriteIsRecordedWhenTheHandlerNeverReturns) {
  struct BootEnded {};
  PostCodePort post;
  bus.MapIo(PostCodePort::kPort, PostCodePort::kSize, &post);
  // A throwing handler leaves the write without returning, as a platform handler that unwinds the
  // boot would.
  reset.SetResetHandler([](uint8_t) { throw BootEnded{}; });
  bus.SetTracing(true);

  IoWrite8(0x80, 0xDD);
  EXPECT_THROW(IoWrite8(0xCF9, 0x06), BootEnded);

  EXPECT_EQ(post.Codes(), std::vector<uint8_t>{0xDD});
  EXPECT_EQ(reset.Writes(), std::vector<uint8_t>{0x06});
  // One entry for the POST write and one for the reset write, which is traced although its handler
  // threw.
  ASSERT_EQ(bus.Trace().size(), 2u);
  EXPECT_EQ(bus.Trace()[1].Address, 0xCF9u);
  EXPECT_TRUE(bus.Trace()[1].IsWrite);
  EXPECT_EQ(bus.Trace()[1].Value, 0x06u);
}

TEST(ResetControlDeathTest, ResetWithNoHandlerAborts) {
  // The 0x02 write lacks RST_CPU and passes without a handler; only the 0x06 write aborts, and the
  // message must name it.
  EXPECT_DEATH(
      {
        AttachedBus bus;
        ResetControl reset;
        bus.MapIo(ResetControl::kPort, ResetControl::kSize, &reset);
        IoWrite8(0xCF9, 0x02);
        IoWrite8(0xCF9, 0x06);
      },
      "reset 0x06 requested at port 0xCF9 with no reset handler");
}

}  // namespace
}  // namespace sim
