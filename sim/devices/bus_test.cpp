#include "sim/devices/bus.h"

#include <gtest/gtest.h>

#include <vector>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"

namespace sim {
namespace {

struct Call {
  bool IsWrite;
  uint64_t Offset;
  uint8_t Width;
  uint64_t Value;
  bool operator==(const Call&) const = default;
};

// Answers every read with a pattern wider than any access and keeps every call, so that a test
// sees exactly what the bus handed to the model.
class ProbeDevice : public BusDevice {
 public:
  static constexpr uint64_t kPattern = 0x8877665544332211;
  uint64_t Read(uint64_t Offset, uint8_t Width) override {
    calls.push_back({false, Offset, Width, 0});
    return kPattern;
  }
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override { calls.push_back({true, Offset, Width, Value}); }
  std::vector<Call> calls;
};

TEST(Bus, UnclaimedReadsFloatHighAtEveryWidthAndWritesVanish) {
  AttachedBus bus;
  ProbeDevice mmio_only;
  bus.MapMmio(0x408, 4, &mmio_only);

  MmioWrite32(0xFED40000, 0);
  IoWrite8(0x80, 0x12);
  EXPECT_EQ(MmioRead8(0xFED40000), 0xFF);
  EXPECT_EQ(MmioRead16(0xFED40000), 0xFFFF);
  EXPECT_EQ(MmioRead32(0xFED40000), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead64(0xFED40000), ~0ULL);
  EXPECT_EQ(IoRead8(0x80), 0xFF);
  EXPECT_EQ(IoRead16(0x80), 0xFFFF);
  // MMIO and I/O are separate spaces: the MMIO model at 0x408 does not answer port 0x408.
  EXPECT_EQ(IoRead32(0x408), 0xFFFFFFFFu);
  IoWrite32(0x408, 0);
  EXPECT_TRUE(mmio_only.calls.empty());
}

TEST(Bus, ModelSeesOffsetFromItsBaseAndTheAccessWidth) {
  AttachedBus bus;
  ProbeDevice window;
  ProbeDevice ports;
  bus.MapMmio(0xFED40000, 0x1000, &window);
  bus.MapIo(0x400, 0x10, &ports);

  // Reads return the model's value cut to the access width.
  EXPECT_EQ(MmioRead8(0xFED40000), 0x11);
  EXPECT_EQ(MmioRead16(0xFED40018), 0x2211);
  EXPECT_EQ(MmioRead32(0xFED40F00), 0x44332211u);
  EXPECT_EQ(MmioRead64(0xFED40FF8), ProbeDevice::kPattern);  // the last 8 bytes of the window
  MmioWrite8(0xFED40024, 0xAB);
  MmioWrite16(0xFED40026, 0xABCD);
  MmioWrite32(0xFED40040, 0x01020304);
  MmioWrite64(0xFED40048, 0x0102030405060708);
  EXPECT_EQ(IoRead8(0x400), 0x11);
  EXPECT_EQ(IoRead32(0x40C), 0x44332211u);
  IoWrite16(0x40E, 0xBEEF);

  EXPECT_EQ(window.calls, (std::vector<Call>{{false, 0x000, 1, 0},
                                             {false, 0x018, 2, 0},
                                             {false, 0xF00, 4, 0},
                                             {false, 0xFF8, 8, 0},
                                             {true, 0x024, 1, 0xAB},
                                             {true, 0x026, 2, 0xABCD},
                                             {true, 0x040, 4, 0x01020304},
                                             {true, 0x048, 8, 0x0102030405060708}}));
  EXPECT_EQ(ports.calls, (std::vector<Call>{{false, 0x0, 1, 0}, {false, 0xC, 4, 0}, {true, 0xE, 2, 0xBEEF}}));
}

// The image loader hands the bus whole registers (an `out dx, al` traps with all of RAX); a model
// sees only the bytes the access carries.
TEST(Bus, WriteValueIsCutToTheAccessWidth) {
  Bus bus;
  ProbeDevice dev;
  bus.MapIo(0xCF8, 8, &dev);
  bus.Write(HWIO_SPACE::Io, 0xCF9, 1, 0x1234567806);
  bus.Write(HWIO_SPACE::Io, 0xCFC, 2, 0xFFFF0001);
  EXPECT_EQ(dev.calls, (std::vector<Call>{{true, 1, 1, 0x06}, {true, 4, 2, 0x0001}}));
}

TEST(Bus, AccessRunningPastTheEndOfARangeIsUnclaimed) {
  AttachedBus bus;
  ProbeDevice dev;
  bus.MapMmio(0xFED40000, 0x1000, &dev);
  bus.MapIo(0xCF9, 1, &dev);
  EXPECT_EQ(MmioRead32(0xFED40FFE), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead16(0xFED3FFFF), 0xFFFF);
  EXPECT_EQ(IoRead16(0xCF9), 0xFFFF);
  IoWrite32(0xCF8, 0x80000000);
  EXPECT_TRUE(dev.calls.empty());
}

struct BadMapping {
  const char* what;
  HWIO_SPACE space;
  uint64_t base;
  uint64_t size;
};

// Maps the bad range onto a bus that holds MMIO [0x1000, 0x1100) and ports [0x400, 0x408).
void MapNextTo(const BadMapping& c) {
  Bus bus;
  ProbeDevice first;
  ProbeDevice second;
  bus.MapMmio(0x1000, 0x100, &first);
  bus.MapIo(0x400, 8, &first);
  if (c.space == HWIO_SPACE::Mmio) {
    bus.MapMmio(c.base, c.size, &second);
  } else {
    bus.MapIo(static_cast<uint16_t>(c.base), static_cast<uint16_t>(c.size), &second);
  }
}

TEST(BusDeathTest, MappingAnOverlappingEmptyOrWrappingRangeAborts) {
  const BadMapping cases[] = {
      {"same range", HWIO_SPACE::Mmio, 0x1000, 0x100},
      {"last byte shared", HWIO_SPACE::Mmio, 0x10FF, 0x10},
      {"first byte shared", HWIO_SPACE::Mmio, 0x0F00, 0x101},
      {"inside", HWIO_SPACE::Mmio, 0x1010, 0x10},
      {"around", HWIO_SPACE::Mmio, 0x0000, 0x10000},
      {"port inside", HWIO_SPACE::Io, 0x403, 1},
      {"empty", HWIO_SPACE::Mmio, 0x5000, 0},
      {"past the top of memory", HWIO_SPACE::Mmio, ~0ULL - 0xF, 0x20},
      {"past port 0xFFFF", HWIO_SPACE::Io, 0xFFF0, 0x20},
  };
  for (const BadMapping& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(MapNextTo(c), "sim::Bus: ");
  }
}

TEST(Bus, NeighbouringRangesAndTheOtherSpaceMayBeMapped) {
  AttachedBus bus;
  ProbeDevice a, below, above, port, top;
  bus.MapMmio(0x1000, 0x100, &a);
  bus.MapMmio(0x0F00, 0x100, &below);
  bus.MapMmio(0x1100, 0x100, &above);
  bus.MapIo(0x1000, 0x100, &port);
  bus.MapMmio(~0ULL - 0xFFF, 0x1000, &top);
  MmioRead8(0x0FFF);
  MmioRead8(0x1000);
  MmioRead8(0x10FF);
  MmioRead8(0x1100);
  IoRead8(0x1000);
  MmioRead64(~0ULL - 7);
  EXPECT_EQ(below.calls, (std::vector<Call>{{false, 0xFF, 1, 0}}));
  EXPECT_EQ(a.calls, (std::vector<Call>{{false, 0x00, 1, 0}, {false, 0xFF, 1, 0}}));
  EXPECT_EQ(above.calls, (std::vector<Call>{{false, 0x00, 1, 0}}));
  EXPECT_EQ(port.calls, (std::vector<Call>{{false, 0x00, 1, 0}}));
  EXPECT_EQ(top.calls, (std::vector<Call>{{false, 0xFF8, 8, 0}}));
}

TEST(Bus, UnmapReleasesEveryRangeOfTheModel) {
  AttachedBus bus;
  ProbeDevice gone, stays;
  bus.MapMmio(0xFED40000, 0x1000, &gone);
  bus.MapIo(0x80, 1, &gone);
  bus.MapIo(0x408, 4, &stays);
  bus.Unmap(&gone);
  EXPECT_EQ(MmioRead32(0xFED40000), 0xFFFFFFFFu);
  EXPECT_EQ(IoRead8(0x80), 0xFF);
  EXPECT_EQ(IoRead32(0x408), 0x44332211u);
  EXPECT_TRUE(gone.calls.empty());

  ProbeDevice replacement;
  bus.MapMmio(0xFED40000, 0x1000, &replacement);
  EXPECT_EQ(MmioRead8(0xFED40000), 0x11);
}

TEST(Bus, TraceKeepsEveryAccessInOrderWhileOn) {
  AttachedBus bus;
  ProbeDevice dev;
  bus.MapMmio(0xFED40000, 0x1000, &dev);

  MmioRead8(0xFED40000);
  EXPECT_TRUE(bus.Trace().empty());  // off until asked for

  bus.SetTracing(true);
  MmioWrite8(0xFED40000, 0x02);  // claimed write
  MmioRead32(0xFED40018);        // claimed read: the value the caller saw
  IoWrite8(0x80, 0xDD);          // unclaimed write: traced, then dropped
  IoRead16(0x80);                // unclaimed read: all ones
  const std::vector<BusAccess>& t = bus.Trace();
  ASSERT_EQ(t.size(), 4u);
  auto expect = [&](size_t i, HWIO_SPACE space, bool is_write, uint64_t address, uint8_t width, uint64_t value) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].Space, space);
    EXPECT_EQ(t[i].IsWrite, is_write);
    EXPECT_EQ(t[i].Address, address);
    EXPECT_EQ(t[i].Width, width);
    EXPECT_EQ(t[i].Value, value);
  };
  expect(0, HWIO_SPACE::Mmio, true, 0xFED40000, 1, 0x02);
  expect(1, HWIO_SPACE::Mmio, false, 0xFED40018, 4, 0x44332211);
  expect(2, HWIO_SPACE::Io, true, 0x80, 1, 0xDD);
  expect(3, HWIO_SPACE::Io, false, 0x80, 2, 0xFFFF);

  bus.ClearTrace();
  EXPECT_TRUE(bus.Trace().empty());
  bus.SetTracing(false);
  MmioRead8(0xFED40000);
  EXPECT_TRUE(bus.Trace().empty());
}

// Memory a device serves: its bytes move at every width, in the facade and through the bus (a
// trapped access) alike, without the device seeing a call; a part mapped beside it sees offsets
// of the device's own; tracing sees memory accesses too; unmapping the owner ends both.
TEST(Bus, MemoryRangesMoveBytesWithoutCallingTheDevice) {
  AttachedBus bus;
  ProbeDevice dev;
  uint8_t bytes[16] = {};
  bus.MapMmioPart(0xFED40000, 0x10, &dev, 0);
  bus.MapMemory(0xFED40010, sizeof(bytes), bytes, &dev);
  bus.MapMmioPart(0xFED40020, 0x10, &dev, 0x20);

  MmioWrite32(0xFED40010, 0x44332211);
  MmioWrite8(0xFED4001F, 0x99);
  bus.Write(HWIO_SPACE::Mmio, 0xFED40014, 2, 0xBBAA);
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[3], 0x44);
  EXPECT_EQ(bytes[4], 0xAA);
  EXPECT_EQ(bytes[15], 0x99);
  EXPECT_EQ(MmioRead64(0xFED40010), 0x0000BBAA44332211u);
  EXPECT_EQ(bus.Read(HWIO_SPACE::Mmio, 0xFED4001F, 1), 0x99u);
  EXPECT_TRUE(dev.calls.empty());
  // An access running out of the memory is nobody's.
  EXPECT_EQ(MmioRead32(0xFED4001E), 0xFFFFFFFFu);

  MmioRead8(0xFED40024);
  EXPECT_EQ(dev.calls, (std::vector<Call>{{false, 0x24, 1, 0}}));

  bus.SetTracing(true);
  MmioWrite8(0xFED40011, 0x55);
  ASSERT_EQ(bus.Trace().size(), 1u);
  EXPECT_EQ(bus.Trace()[0].Address, 0xFED40011u);
  EXPECT_EQ(bytes[1], 0x55);
  bus.SetTracing(false);

  bus.Unmap(&dev);
  EXPECT_EQ(MmioRead8(0xFED40010), 0xFFu);
  MmioWrite8(0xFED40010, 0x00);
  EXPECT_EQ(bytes[0], 0x11);
}

TEST(Bus, PauseCostsTheConfiguredTicks) {
  AttachedBus bus;
  CpuPause();
  EXPECT_EQ(bus.Clock().Ticks(), 1u);
  bus.SetPauseTicks(5);
  CpuPause();
  CpuPause();
  EXPECT_EQ(bus.Clock().Ticks(), 11u);
  bus.SetPauseTicks(0);
  CpuPause();
  EXPECT_EQ(bus.Clock().Ticks(), 11u);
}

// Reference conversions in 128-bit arithmetic.
uint64_t FloorMicroseconds(uint64_t ticks) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000 / VirtualClock::kTicksPerSecond);
}
uint64_t CeilTicks(uint64_t us) {
  unsigned __int128 scaled = static_cast<unsigned __int128>(us) * VirtualClock::kTicksPerSecond;
  return static_cast<uint64_t>((scaled + 999999) / 1000000);
}

TEST(VirtualClock, MicrosecondsRoundDown) {
  std::vector<uint64_t> ticks = {0, 3, 4, 107, 3579544, 3579545, 3579546, 1ULL << 40, 1ULL << 63, ~0ULL};
  for (uint64_t t = 0; t < 5000; t += 7) ticks.push_back(t);
  for (uint64_t t : ticks) {
    VirtualClock clock;
    clock.AdvanceTicks(t);
    EXPECT_EQ(clock.Microseconds(), FloorMicroseconds(t)) << t;
  }
}

TEST(VirtualClock, AdvancingByMicrosecondsRoundsUpToWholeTicks) {
  std::vector<uint64_t> us = {0, 1, 30, 50, 150, 999999, 1000000, 1000001, 90000000, 4500000000000ULL, 1ULL << 42};
  for (uint64_t u = 0; u < 3000; u += 3) us.push_back(u);
  for (uint64_t u : us) {
    VirtualClock clock;
    clock.AdvanceTicks(5);
    clock.AdvanceMicroseconds(u);
    EXPECT_EQ(clock.Ticks(), 5 + CeilTicks(u)) << u;
  }
}

}  // namespace
}  // namespace sim
