// The redirection of an image's hardware-access routines: in a hand-made image laid out as the
// image backend lays it out, every routine reaches the current platform's bus through the host
// backend, with no trap handler in place; a table that is not what the backend writes refuses the
// image, unless the image is loaded to run under traps.
#include "sim/loader/routine_redirect.h"

#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/loader/image_loader.h"
#include "sim/loader/test_pe_builder.h"

namespace sim {
namespace {

using testing::FreeAddress;
using testing::RoutineImage;
using testing::TestImage;

class Pattern : public BusDevice {
 public:
  uint64_t Read(uint64_t, uint8_t) override { return 0x8877665544332211; }
  void Write(uint64_t, uint8_t, uint64_t) override {}
};

struct RoutineAccess {
  HWIO_SPACE Space;
  bool IsWrite;
  uint8_t Width;
};

// The access each routine makes, in HWIO_ROUTINES order up to CpuPause, which makes none.
constexpr RoutineAccess kAccesses[HWIO_ROUTINE_COUNT - 1] = {
    {HWIO_SPACE::Mmio, false, 1}, {HWIO_SPACE::Mmio, false, 2}, {HWIO_SPACE::Mmio, false, 4},
    {HWIO_SPACE::Mmio, false, 8}, {HWIO_SPACE::Mmio, true, 1},  {HWIO_SPACE::Mmio, true, 2},
    {HWIO_SPACE::Mmio, true, 4},  {HWIO_SPACE::Mmio, true, 8},  {HWIO_SPACE::Io, false, 1},
    {HWIO_SPACE::Io, false, 2},   {HWIO_SPACE::Io, false, 4},   {HWIO_SPACE::Io, true, 1},
    {HWIO_SPACE::Io, true, 2},    {HWIO_SPACE::Io, true, 4},
};
constexpr size_t kCpuPause = HWIO_ROUTINE_COUNT - 1;

uint64_t Mask(uint8_t Width) { return Width == 8 ? ~0ULL : (1ULL << (8 * Width)) - 1; }

// Every routine takes at most an address and a value, in RCX and RDX.
uint64_t CallRoutine(const LoadedImage& Image, uint32_t Routine, uint64_t Address, uint64_t Value) {
  return reinterpret_cast<uint64_t(EFIAPI*)(uint64_t, uint64_t)>(Image.Base() + Routine)(Address, Value);
}

RoutineAddresses RoutinesOf(const LoadedImage& Image, const std::vector<uint8_t>& File) {
  std::string error;
  const std::optional<PeLayout> layout = ReadPeLayout(File, error);
  EXPECT_TRUE(layout.has_value()) << error;
  const std::optional<RoutineAddresses> routines = ReadRoutineTable({Image.Base(), Image.Size()}, *layout, error);
  EXPECT_TRUE(routines.has_value()) << error;
  return routines.value_or(RoutineAddresses{});
}

TEST(RoutineRedirect, EveryRoutineReachesThePlatformBusWithoutATrap) {
  Platform platform;
  Pattern device;
  platform.Bus().MapMmio(0xFED40000, 0x1000, &device);
  platform.Bus().MapIo(0x600, 8, &device);
  platform.Bus().SetTracing(true);
  const std::vector<uint8_t> file = RoutineImage(FreeAddress(0x10000)).Build();
  LoadResult r = LoadImage(file);
  ASSERT_NE(r.Image, nullptr) << r.Error;
  const RoutineAddresses routines = RoutinesOf(*r.Image, file);

  const uint64_t value = 0xAAAAAAAAAAAAAAAA;
  for (size_t i = 0; i < std::size(kAccesses); ++i) {
    const RoutineAccess& access = kAccesses[i];
    SCOPED_TRACE(::testing::Message() << "routine " << i);
    const uint64_t address = access.Space == HWIO_SPACE::Io ? 0x604 : 0xFED40010;
    platform.Bus().ClearTrace();
    const uint64_t result = CallRoutine(*r.Image, routines[i], address, value);
    ASSERT_EQ(platform.Bus().Trace().size(), 1u);
    const BusAccess& seen = platform.Bus().Trace()[0];
    EXPECT_EQ(seen.Space, access.Space);
    EXPECT_EQ(seen.IsWrite, access.IsWrite);
    EXPECT_EQ(seen.Address, address);
    EXPECT_EQ(seen.Width, access.Width);
    EXPECT_EQ(seen.Value, (access.IsWrite ? value : 0x8877665544332211) & Mask(access.Width));
    if (!access.IsWrite) {
      EXPECT_EQ(result & Mask(access.Width), 0x8877665544332211 & Mask(access.Width));
    }
  }

  // PAUSE costs virtual time, as it does for the host-built drivers.
  platform.Bus().ClearTrace();
  platform.Bus().SetPauseTicks(5);
  const uint64_t before = platform.Bus().Clock().Ticks();
  CallRoutine(*r.Image, routines[kCpuPause], 0, 0);
  EXPECT_EQ(platform.Bus().Clock().Ticks() - before, 5u);
  EXPECT_TRUE(platform.Bus().Trace().empty());
}

TEST(RoutineRedirect, RefusesATableTheBackendDoesNotWrite) {
  using Spoil = std::function<void(HWIO_ROUTINE_TABLE&, uint32_t)>;  // the table and the section's address
  struct Case {
    const char* expected;
    Spoil spoil;
  } cases[] = {
      {"does not end with the routine table", [](auto& T, uint32_t) { T.Signature[7] = 'X'; }},
      {"a routine lies outside the section", [](auto& T, uint32_t Section) { T.Routine[3] = Section - 0x10; }},
      {"a routine lies outside the section", [](auto& T, uint32_t Section) { T.Routine[3] = Section + 0x1000; }},
      {"a routine has no room for a jump", [](auto& T, uint32_t) { T.Routine[1] = T.Routine[0] + 8; }},
      {"a routine has no room for a jump", [](auto& T, uint32_t) { T.Routine[2] = T.Routine[5]; }},
      // The last routine, 8 bytes before the table.
      {"a routine has no room for a jump", [](auto& T, uint32_t) { T.Routine[kCpuPause] += 8; }},
  };
  for (const Case& c : cases) {
    TestImage t = RoutineImage(FreeAddress(0x10000));
    std::vector<uint8_t>& section = t.Sections[1].Data;
    HWIO_ROUTINE_TABLE table;
    uint8_t* at = section.data() + section.size() - sizeof(table);
    std::memcpy(&table, at, sizeof(table));
    c.spoil(table, t.SectionAddress(1));
    std::memcpy(at, &table, sizeof(table));
    const std::vector<uint8_t> file = t.Build();

    const LoadResult r = LoadImage(file);
    EXPECT_EQ(r.Image, nullptr) << c.expected;
    EXPECT_NE(r.Error.find(c.expected), std::string::npos) << "expected \"" << c.expected << "\", got \"" << r.Error << "\"";
    EXPECT_NE(LoadImage(file, HardwareAccess::Trap).Image, nullptr) << "an image run under traps keeps its table unread";
  }

  // A section too short to hold a table.
  TestImage t = RoutineImage(FreeAddress(0x10000));
  t.Sections[1].VirtualSize = 0x20;
  const LoadResult r = LoadImage(t.Build());
  EXPECT_EQ(r.Image, nullptr);
  EXPECT_EQ(r.Error, "section .hwio: too small for the routine table (at 0x2000)");
}

}  // namespace
}  // namespace sim
