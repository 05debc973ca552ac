#include "sim/devices/pm_timer.h"

#include <gtest/gtest.h>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"

namespace sim {
namespace {

class PmTimerTest : public ::testing::Test {
 protected:
  PmTimerTest() { bus.MapIo(PmTimer::kPort, PmTimer::kSize, &timer); }
  AttachedBus bus;
  PmTimer timer{bus.Clock()};
};

TEST_F(PmTimerTest, CountsAt3579545HzOfVirtualTime) {
  uint32_t before = IoRead32(0x408);
  bus.Clock().AdvanceMicroseconds(1000000);
  uint32_t after = IoRead32(0x408);
  EXPECT_EQ(after - before, 3579545u + PmTimer::kDefaultTicksPerRead);
}

TEST_F(PmTimerTest, EveryReadReturnsTheCounterThenAdvancesTheClock) {
  for (uint64_t per_read : {uint64_t{1}, PmTimer::kDefaultTicksPerRead, uint64_t{1000}}) {
    SCOPED_TRACE(per_read);
    timer.SetTicksPerRead(per_read);
    timer.SetCounter(0x1000);
    uint64_t start = bus.Clock().Ticks();
    EXPECT_EQ(IoRead32(0x408), 0x1000u);
    EXPECT_EQ(IoRead32(0x408), 0x1000u + per_read);
    EXPECT_EQ(IoRead32(0x408), 0x1000u + 2 * per_read);
    EXPECT_EQ(bus.Clock().Ticks() - start, 3 * per_read);
  }
}

// The default 32-bit counter carries on past 0xFFFFFF to its wrap at 2^32; a 24-bit one wraps
// there, and a start value set on it is cut to 24 bits.
TEST_F(PmTimerTest, CounterWrapsAtItsWidth) {
  timer.SetTicksPerRead(8);
  timer.SetCounter(0x00FFFFF8);
  EXPECT_EQ(IoRead32(0x408), 0x00FFFFF8u);
  EXPECT_EQ(IoRead32(0x408), 0x01000000u);
  timer.SetCounter(0xFFFFFFF0);
  EXPECT_EQ(IoRead32(0x408), 0xFFFFFFF0u);
  EXPECT_EQ(IoRead32(0x408), 0xFFFFFFF8u);
  EXPECT_EQ(IoRead32(0x408), 0x00000000u);
  EXPECT_EQ(IoRead32(0x408), 0x00000008u);

  timer.SetWidth(24);
  timer.SetCounter(0x00FFFFF0);
  EXPECT_EQ(IoRead32(0x408), 0x00FFFFF0u);
  EXPECT_EQ(IoRead32(0x408), 0x00FFFFF8u);
  EXPECT_EQ(IoRead32(0x408), 0x00000000u);
  EXPECT_EQ(IoRead32(0x408), 0x00000008u);
  timer.SetCounter(0xABFFFFF8);
  EXPECT_EQ(IoRead32(0x408), 0x00FFFFF8u);
  EXPECT_EQ(IoRead32(0x408), 0x00000000u);
}

TEST_F(PmTimerTest, NarrowReadsSeeTheCounterBytesAndWritesChangeNothing) {
  timer.SetTicksPerRead(0);
  timer.SetCounter(0x12345678);
  EXPECT_EQ(IoRead8(0x408), 0x78);
  EXPECT_EQ(IoRead8(0x40B), 0x12);
  EXPECT_EQ(IoRead16(0x40A), 0x1234);
  IoWrite32(0x408, 0);
  IoWrite8(0x409, 0);
  EXPECT_EQ(IoRead32(0x408), 0x12345678u);
}

// A busy-wait on the 32-bit timer: take a target, then pause and re-read until the signed 32-bit
// distance to the target turns negative.
struct WaitCase {
  const char* what;
  uint64_t per_read;
  uint64_t per_pause;
  uint32_t start;
  uint32_t wait;
  uint64_t reads;    // reads the wait takes
  uint64_t elapsed;  // virtual ticks it takes
};

TEST_F(PmTimerTest, BusyWaitEndsAfterAFewReadsAtAnExactVirtualTime) {
  const WaitCase cases[] = {
      // 30 us = 107 ticks: reads at +0, +32, +65, +98, +131; three pauses between them.
      {"30 us, defaults", PmTimer::kDefaultTicksPerRead, 1, 0, 107, 5, 5 * 32 + 3},
      {"30 us, defaults, across the wrap", PmTimer::kDefaultTicksPerRead, 1, 0xFFFFFFC0, 107, 5, 5 * 32 + 3},
      // One tick per read and free pauses: every tick is seen, the wait ends one tick past the target.
      {"30 us, exact", 1, 0, 0, 107, 109, 109},
      {"30 us, exact, across the wrap", 1, 0, 0xFFFFFFFF - 50, 107, 109, 109},
      {"zero ticks still sees the counter move", 1, 0, 0x7FFFFFFF, 0, 2, 2},
      {"50 us, defaults", PmTimer::kDefaultTicksPerRead, 1, 0x80000000, 178, 7, 7 * 32 + 5},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.what);
    timer.SetTicksPerRead(c.per_read);
    bus.SetPauseTicks(c.per_pause);
    timer.SetCounter(c.start);
    uint64_t start = bus.Clock().Ticks();

    uint64_t reads = 1;
    uint32_t target = IoRead32(0x408) + c.wait;
    for (;; ++reads) {
      uint32_t now = IoRead32(0x408);
      if (static_cast<int32_t>(target - now) < 0) break;
      CpuPause();
    }
    EXPECT_EQ(reads + 1, c.reads);
    EXPECT_EQ(bus.Clock().Ticks() - start, c.elapsed);
    EXPECT_GT(bus.Clock().Ticks() - start, c.wait);
  }
}

}  // namespace
}  // namespace sim
