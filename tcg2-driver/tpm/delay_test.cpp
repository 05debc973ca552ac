#include "tcg2-driver/tpm/delay.h"

#include <gtest/gtest.h>

#include "sim/devices/attached_bus.h"
#include "sim/devices/pm_timer.h"

namespace {

class DelayTest : public ::testing::Test {
 protected:
  DelayTest() { bus.MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &timer); }

  // Reads cost PerRead ticks, a PAUSE PerPause; the counter starts at Start.
  uint64_t TicksWaited(uint64_t PerRead, uint64_t PerPause, uint32_t Start, auto Wait) {
    timer.SetTicksPerRead(PerRead);
    bus.SetPauseTicks(PerPause);
    timer.SetCounter(Start);
    const uint64_t before = bus.Clock().Ticks();
    Wait();
    return bus.Clock().Ticks() - before;
  }

  sim::AttachedBus bus;
  sim::PmTimer timer{bus.Clock()};
};

// With free reads and one tick per PAUSE, a wait of n ticks pauses until the counter reads one
// past the target: exactly n + 1 ticks, so the tick count the delay asked for is seen exactly.
TEST_F(DelayTest, MicrosecondsBecomeFlooredTicksAndAWrapChangesNothing) {
  struct Case {
    uint64_t us;
    uint64_t ticks;
  };
  const Case cases[] = {{0, 0}, {1, 3}, {30, 107}, {50, 178}, {150, 536}, {1000000, 3579545}};
  for (uint32_t start : {0x00000000u, 0x7FFFFFF0u, 0xFFFFFFFFu - 50}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.us << " us from 0x" << std::hex << start);
      EXPECT_EQ(TicksWaited(0, 1, start, [&] { DelayMicroseconds(c.us); }), c.ticks + 1);
    }
  }
}

// A counter that moves only on reads still ends a zero-length wait after one tick.
TEST_F(DelayTest, ZeroWaitsForTheCounterToMove) {
  EXPECT_EQ(TicksWaited(1, 0, 0xFFFFFFFF, [] { DelayMicroseconds(0); }), 2u);
}

// Waits of 2^30 ticks and more are made of pieces, so that none ends early on the signed
// comparison, across the wrap of the counter as well.
TEST_F(DelayTest, LongWaitsLastTheirFullLength) {
  constexpr uint64_t kPerRead = 1 << 16;
  for (uint32_t ticks : {0x3FFFFFFFu, 0x40000000u, 0x80000005u, 0xFFFFFFFFu}) {
    for (uint32_t start : {0u, 0xFFFFFF00u}) {
      SCOPED_TRACE(testing::Message() << std::hex << ticks << " from " << start);
      const uint64_t waited = TicksWaited(kPerRead, 0, start, [&] { PmTimerWaitTicks(ticks); });
      EXPECT_GT(waited, ticks);
      EXPECT_LE(waited, ticks + 5 * 2 * kPerRead);  // at most two reads of overshoot per piece
    }
  }
}

}  // namespace
