#include "tcg2-driver/tpm/delay.h"

#include <gtest/gtest.h>

#include "sim/devices/attached_bus.h"
#include "sim/devices/pm_timer.h"

namespace {

// A PM timer of one width, started at one reading.
struct Timer {
  unsigned bits;
  uint32_t start;
};

class DelayTest : public ::testing::Test {
 protected:
  DelayTest() { bus.MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &timer); }

  // Reads cost PerRead ticks, a PAUSE PerPause.
  uint64_t TicksWaited(const Timer& T, uint64_t PerRead, uint64_t PerPause, auto Wait) {
    SCOPED_TRACE(testing::Message() << T.bits << "-bit timer from 0x" << std::hex << T.start);
    timer.SetWidth(T.bits);
    timer.SetTicksPerRead(PerRead);
    bus.SetPauseTicks(PerPause);
    timer.SetCounter(T.start);
    const uint64_t before = bus.Clock().Ticks();
    Wait();
    return bus.Clock().Ticks() - before;
  }

  sim::AttachedBus bus;
  sim::PmTimer timer{bus.Clock()};
};

// With free reads and one tick per PAUSE, a wait of n ticks pauses until the counter reads one
// past the target: exactly n + 1 ticks, so the tick count the delay asked for is seen exactly,
// on either width, through 0xFFFFFF on a 32-bit counter and across the wrap of either.
TEST_F(DelayTest, MicrosecondsBecomeFlooredTicksOnEitherWidthAndAcrossEitherWrap) {
  struct Case {
    uint64_t us;
    uint64_t ticks;
  };
  const Case cases[] = {{0, 0}, {1, 3}, {30, 107}, {50, 178}, {150, 536}, {1000000, 3579545}};
  const Timer timers[] = {{32, 0x00000000}, {32, 0x00FFFFFF - 50}, {32, 0x7FFFFFF0}, {32, 0xFFFFFFFF - 50},
                          {24, 0x000000},   {24, 0xFFFFFF - 50}};
  for (const Timer& t : timers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.us << " us");
      EXPECT_EQ(TicksWaited(t, 0, 1, [&] { DelayMicroseconds(c.us); }), c.ticks + 1);
    }
  }
}

// With every read costing PerRead ticks and free pauses, the first reading more than the wait's
// ticks past the start ends it: the wait lasts to the end of that read. Long waits last their
// full length, across many wraps of a 24-bit counter too, even with reads almost a wrap apart.
TEST_F(DelayTest, WaitsEndAtTheFirstReadingPastTheirTicks) {
  struct Case {
    Timer timer;
    uint32_t ticks;
    uint64_t per_read;
  };
  const Case cases[] = {
      // A zero wait lasts until the counter moves, at the wrap as anywhere.
      {{32, 0xFFFFFFFF}, 0, 1},
      {{24, 0xFFFFFF}, 0, 1},
      {{24, 0xFFFFFF - 50}, 107, 1},
      {{24, 0xFFFFC0}, 107, sim::PmTimer::kDefaultTicksPerRead},
      {{32, 0x00000000}, 0x3FFFFFFF, 1 << 16},
      {{32, 0x00000000}, 0x40000000, 1 << 16},
      {{32, 0xFFFFFF00}, 0x40000000, 1 << 16},
      {{32, 0x00000000}, 0x80000005, 1 << 16},
      {{32, 0xFFFFFF00}, 0xFFFFFFFF, 1 << 16},
      {{24, 0x000000}, 0x3FFFFFFF, 1 << 16},
      {{24, 0xFFFF00}, 0x80000005, 1 << 16},
      {{24, 0xFFFF00}, 0xFFFFFFFF, 1 << 16},
      {{24, 0x000010}, 0x40000000, 0xFFFFF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << c.ticks << " ticks, 0x" << c.per_read << " per read");
    const uint64_t reads = c.ticks / c.per_read + 2;  // the one at the start, then one a PerRead on
    EXPECT_EQ(TicksWaited(c.timer, c.per_read, 0, [&] { PmTimerWaitTicks(c.ticks); }), reads * c.per_read);
  }
}

}  // namespace
