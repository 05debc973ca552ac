#include "vm/tpm/poll.h"

#include <gtest/gtest.h>

#include "sim/devices/attached_bus.h"
#include "sim/devices/pm_timer.h"

namespace {

// A wait that never succeeds lasts its bound in timer time, whatever the counter's width and
// wherever it starts: across a 24-bit wrap, across a 32-bit wrap, and past 2^24 on a 32-bit
// counter (which is no wrap).
TEST(PollTest, WaitLastsItsBoundOnEitherCounterWidth) {
  struct Case {
    unsigned bits;
    uint32_t start;
  };
  const Case cases[] = {{24, 0}, {24, 0xFFFF00}, {32, 0xFFFFFF00u}, {32, 0xFFFF00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits from " << c.start);
    sim::AttachedBus bus;
    sim::PmTimer timer{bus.Clock()};
    bus.MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &timer);
    timer.SetWidth(c.bits);
    timer.SetCounter(c.start);
    timer.SetTicksPerRead(64);
    const uint64_t before = bus.Clock().Ticks();
    EXPECT_FALSE(vm::WaitUntil(100, [] { return false; }));
    const uint64_t waited = bus.Clock().Ticks() - before;
    EXPECT_GE(waited, vm::MillisecondsToTicks(100));
    EXPECT_LE(waited, vm::MillisecondsToTicks(101));
  }
}

// Waits longer than a 24-bit wrap (4.7 s) count every lap.
TEST(PollTest, StopwatchCountsSeveralWrapsOfA24BitCounter) {
  sim::AttachedBus bus;
  sim::PmTimer timer{bus.Clock()};
  bus.MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &timer);
  timer.SetWidth(24);
  timer.SetTicksPerRead(1u << 20);
  vm::PM_STOPWATCH watch;
  vm::StopwatchStart(&watch);
  const uint64_t start = bus.Clock().Ticks();
  uint64_t ticks = 0;
  for (int i = 0; i < 100; ++i) ticks = vm::StopwatchTicks(&watch);
  EXPECT_EQ(ticks, bus.Clock().Ticks() - start);
  EXPECT_GT(ticks, uint64_t{5} << 24);
}

TEST(PollTest, ConditionThatComesTrueEndsTheWaitAtOnce) {
  sim::AttachedBus bus;
  sim::PmTimer timer{bus.Clock()};
  bus.MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &timer);
  int calls = 0;
  EXPECT_TRUE(vm::WaitUntil(1000, [&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
}

}  // namespace
