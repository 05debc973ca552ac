#include "sim/devices/post_code_port.h"

#include <gtest/gtest.h>

#include <vector>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"

namespace sim {
namespace {

TEST(PostCodePort, KeepsEveryByteInOrderAndReadsBackTheLast) {
  AttachedBus bus;
  PostCodePort port;
  bus.MapIo(PostCodePort::kPort, PostCodePort::kSize, &port);
  EXPECT_EQ(IoRead8(0x80), 0x00);
  IoWrite8(0x80, 0x12);
  IoWrite8(0x80, 0xDD);
  IoWrite8(0x80, 0xDD);  // a repeated code is a second write, not a no-op
  EXPECT_EQ(IoRead8(0x80), 0xDD);
  EXPECT_EQ(port.Codes(), (std::vector<uint8_t>{0x12, 0xDD, 0xDD}));
}

}  // namespace
}  // namespace sim
