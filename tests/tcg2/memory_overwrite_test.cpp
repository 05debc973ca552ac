// The memory-overwrite request through the simulated platform: which memory the driver clears,
// byte for byte over the whole simulated machine, when it clears nothing, and what it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/platform/status_code_recorder.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/policy/memory_overwrite.h"
#include "sim/machine/tcg2_machine.h"

namespace tests {
namespace {

constexpr UINT32 kNvBoot = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint8_t kFreeFill = 0x5A;
constexpr uint8_t kAllocatedFill = 0xC3;
constexpr uint64_t kRangePages = 3;

struct Report {
  UINT32 Type;
  UINT32 Value;
  bool operator==(const Report&) const = default;
};
const Report kCleared{0x00000001, 0x03058A29};
const Report kClearFailed{0x80000002, 0x03058A18};

std::vector<Report> Reports(const sim::StatusCodeRecorder& Recorder) {
  std::vector<Report> out;
  for (const sim::StatusReport& r : Recorder.Reports()) out.push_back({r.Type, r.Value});
  return out;
}

// Memory of every type, and whether the request must clear it. Types the allocator hands out
// are taken from the arenas; the others are ranges of their own in the map.
struct TypedRange {
  UINT32 Type;
  bool Cleared;
};
constexpr TypedRange kTypes[] = {
    {EfiReservedMemoryType, false},  {EfiLoaderCode, false},          {EfiLoaderData, false},
    {EfiBootServicesCode, false},    {EfiBootServicesData, false},    {EfiRuntimeServicesCode, false},
    {EfiRuntimeServicesData, false}, {EfiConventionalMemory, true},   {EfiUnusableMemory, false},
    {EfiACPIReclaimMemory, false},   {EfiACPIMemoryNVS, false},       {EfiMemoryMappedIO, false},
    {EfiMemoryMappedIOPortSpace, false}, {EfiPalCode, false},         {EfiPersistentMemory, false},
    {EfiUnacceptedMemoryType, false}, {16, false},                    {0x6FFFFFFF, false},
    {0x70000001, false},  // OEM
    {0x80000001, false},  // operating system
};

bool Allocatable(UINT32 Type) {
  return Type >= 0x70000000 ||
         (Type < 16 && Type != EfiConventionalMemory && Type != EfiPersistentMemory && Type != EfiUnacceptedMemoryType);
}

// What the memory held before the operation: every range of the map with its bytes.
struct Snapshot {
  sim::MemoryRange Range;
  std::vector<uint8_t> Bytes;
};

std::vector<Snapshot> Take(sim::Memory& M) {
  std::vector<Snapshot> out;
  for (const sim::MemoryRange& r : M.Map()) {
    if (r.Pages == 0) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(r.Start);
    out.push_back({r, std::vector<uint8_t>(p, p + r.Pages * EFI_PAGE_SIZE)});
  }
  return out;
}

bool ClearedType(UINT32 Type) {
  for (const TypedRange& t : kTypes) {
    if (t.Type == Type) return t.Cleared;
  }
  ADD_FAILURE() << "type " << Type << " not in the table";
  return false;
}

// Compares memory with the snapshot. With Cleared, ranges of the types to clear must read zero
// except for [SkipStart, SkipEnd), and every other range must be unchanged; without, all of it.
void ExpectMemory(const std::vector<Snapshot>& Before, bool Cleared, uint64_t SkipStart = 0, uint64_t SkipEnd = 0) {
  for (const Snapshot& s : Before) {
    const auto* now = reinterpret_cast<const uint8_t*>(s.Range.Start);
    const bool zero = Cleared && ClearedType(s.Range.Type);
    for (size_t i = 0; i < s.Bytes.size(); ++i) {
      const uint64_t address = s.Range.Start + i;
      if (address >= SkipStart && address < SkipEnd) continue;
      const uint8_t expected = zero ? 0 : s.Bytes[i];
      if (now[i] != expected) {
        ADD_FAILURE() << "type " << s.Range.Type << " range at 0x" << std::hex << s.Range.Start << ", byte 0x" << i
                      << ": 0x" << int(now[i]) << ", expected 0x" << int(expected);
        break;
      }
    }
  }
}

// A bare platform, no driver started: the driver's firmware handles attached as its entry point
// would attach them, memory of every type in the map, and free memory filled with a known byte.
class MorFixture {
 public:
  explicit MorFixture(uint32_t DescriptorSize = 48) : platform_(Config(DescriptorSize)), status_(platform_) {
    RestoreDriverLoadState();
    DriverState.SystemTable = platform_.SystemTable();
    DriverState.BootServices = platform_.BootServices();
    DriverState.RuntimeServices = platform_.RuntimeServices();
    DriverState.StatusCodeEnabled = TRUE;
    sim::Memory& memory = platform_.Memory();
    for (const TypedRange& t : kTypes) {
      if (Allocatable(t.Type)) {
        EFI_PHYSICAL_ADDRESS at = 0;
        if (memory.AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(t.Type), kRangePages, &at) != EFI_SUCCESS) {
          ADD_FAILURE() << "no pages of type " << t.Type;
          continue;
        }
        std::memset(reinterpret_cast<void*>(at), kAllocatedFill, kRangePages * EFI_PAGE_SIZE);
      } else {
        memory.AddRange(t.Type, kRangePages);
      }
    }
    // A free descriptor of no pages lies at an address that faults when touched.
    memory.AddRange(EfiConventionalMemory, 0);
    memory.FillFree(kFreeFill);
  }
  ~MorFixture() { RestoreDriverLoadState(); }

  sim::Platform& Platform() { return platform_; }
  sim::StatusCodeRecorder& StatusCodes() { return status_; }
  void SetRequest(std::vector<uint8_t> Data) {
    platform_.Variables().Seed(MEMORY_OVERWRITE_REQUEST_VARIABLE, MEMORY_ONLY_RESET_CONTROL_GUID, kNvBoot, Data);
  }
  void Process() {
    platform_.Run([] {
      ProcessMemoryOverwriteRequest();
      return EFI_SUCCESS;
    });
  }
  // Where the map buffer of the clearing will lie: allocation is top-down and deterministic, so
  // a pool buffer of the same size taken and given back now lands on the same pages.
  std::pair<uint64_t, uint64_t> MapBufferPages() {
    sim::Memory& memory = platform_.Memory();
    UINTN size = 0;
    memory.GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr);
    VOID* buffer = nullptr;
    EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, size + 4096, &buffer), EFI_SUCCESS);
    memory.FreePool(buffer);
    const uint64_t start = reinterpret_cast<uint64_t>(buffer);
    return {start, start + EFI_SIZE_TO_PAGES(size + 4096) * EFI_PAGE_SIZE};
  }

 private:
  static sim::PlatformConfig Config(uint32_t DescriptorSize) {
    sim::PlatformConfig config;
    config.Memory.DescriptorSize = DescriptorSize;
    return config;
  }
  sim::Platform platform_;
  sim::StatusCodeRecorder status_;
};

TEST(MemoryOverwrite, RequestClearsConventionalMemoryOnly) {
  struct Case {
    uint8_t request;
    uint32_t descriptorSize;
  } cases[] = {{0x01, 48}, {0x11, 40}, {0x01, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "request 0x" << std::hex << int(c.request) << std::dec << ", descriptors of "
                                    << c.descriptorSize << " bytes");
    MorFixture m(c.descriptorSize);
    m.SetRequest({c.request});
    const auto [bufferStart, bufferEnd] = m.MapBufferPages();
    const std::vector<Snapshot> before = Take(m.Platform().Memory());
    const uint64_t poolMark = m.Platform().Memory().PoolMark();
    m.Process();
    // The map buffer is pool memory of its own type while the walk runs: it holds the map.
    ExpectMemory(before, true, bufferStart, bufferEnd);
    EXPECT_EQ(Reports(m.StatusCodes()), std::vector<Report>{kCleared});
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(poolMark).empty());
    EXPECT_EQ(m.Platform().Variables().Find(MEMORY_OVERWRITE_REQUEST_VARIABLE, MEMORY_ONLY_RESET_CONTROL_GUID)->Data,
              std::vector<uint8_t>{c.request});
  }
}

TEST(MemoryOverwrite, NoRequestClearsNothingAndReportsNothing) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> variable;
    EFI_STATUS readFault;
  } cases[] = {
      {"only another bit set", std::vector<uint8_t>{0x10}, EFI_SUCCESS},
      {"zero", std::vector<uint8_t>{0x00}, EFI_SUCCESS},
      {"two bytes long", std::vector<uint8_t>{0x01, 0x00}, EFI_SUCCESS},
      {"absent", std::nullopt, EFI_SUCCESS},
      {"unreadable", std::vector<uint8_t>{0x01}, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MorFixture m;
    if (c.variable) m.SetRequest(*c.variable);
    if (c.readFault != EFI_SUCCESS) {
      m.Platform().Variables().FailGet(MEMORY_OVERWRITE_REQUEST_VARIABLE, MEMORY_ONLY_RESET_CONTROL_GUID, c.readFault);
    }
    const std::vector<Snapshot> before = Take(m.Platform().Memory());
    m.Process();
    ExpectMemory(before, false);
    EXPECT_TRUE(m.StatusCodes().Reports().empty());
    EXPECT_EQ(m.Platform().Faults().Calls("GetMemoryMap"), 0u);
  }
}

// GetMemoryMap of a faulty firmware: the map as the platform lays it out, with another
// descriptor size reported.
EFI_STATUS(EFIAPI* gGetMemoryMap)(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) = nullptr;
UINTN gReportedDescriptorSize = 0;
EFI_STATUS EFIAPI GetMemoryMapWrongDescriptorSize(UINTN* MapSize, EFI_MEMORY_DESCRIPTOR* Map, UINTN* MapKey,
                                                  UINTN* DescriptorSize, UINT32* Version) {
  const EFI_STATUS status = gGetMemoryMap(MapSize, Map, MapKey, DescriptorSize, Version);
  *DescriptorSize = gReportedDescriptorSize;
  return status;
}

// A map that cannot be had, or whose descriptor size is below the descriptor's (zero included:
// the walk must not divide by it), clears nothing.
TEST(MemoryOverwrite, FailuresToGetTheMapReportAndClearNothing) {
  struct Case {
    const char* service;  // fails, or none
    uint64_t nth;
    UINTN descriptorSize;  // with no failing service: reported by GetMemoryMap instead of the map's 48
  } cases[] = {{"AllocatePool", 1, 0}, {"GetMemoryMap", 2, 0}, {nullptr, 0, 0}, {nullptr, 0, 8}, {nullptr, 0, 39}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.service != nullptr ? c.service : "descriptor size") << ", "
                                    << c.descriptorSize);
    MorFixture m;
    if (c.service == nullptr) {
      EFI_BOOT_SERVICES* bs = m.Platform().BootServices();
      gGetMemoryMap = bs->GetMemoryMap;
      gReportedDescriptorSize = c.descriptorSize;
      bs->GetMemoryMap = GetMemoryMapWrongDescriptorSize;
    }
    m.SetRequest({0x01});
    if (c.service != nullptr) m.Platform().Faults().FailCall(c.service, c.nth, EFI_OUT_OF_RESOURCES);
    // A map that was taken lies in its buffer, free again afterwards.
    std::pair<uint64_t, uint64_t> buffer = {0, 0};
    if (c.service == nullptr) buffer = m.MapBufferPages();
    const std::vector<Snapshot> before = Take(m.Platform().Memory());
    const uint64_t poolMark = m.Platform().Memory().PoolMark();
    m.Process();
    ExpectMemory(before, false, buffer.first, buffer.second);
    EXPECT_EQ(Reports(m.StatusCodes()), std::vector<Report>{kClearFailed});
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(poolMark).empty());
  }
}

// End to end: start-up honours the request before anything else takes memory.
TEST(MemoryOverwrite, StartupHonoursTheRequest) {
  sim::Tcg2MachineOptions o;
  o.StatusCodes = true;
  sim::Tcg2Machine m(o);
  sim::Memory& memory = m.Platform().Memory();
  std::vector<std::pair<TypedRange, uint64_t>> ranges;
  for (UINT32 type : std::initializer_list<UINT32>{EfiPersistentMemory, EfiUnacceptedMemoryType, EfiReservedMemoryType, 16, 0x80000001}) {
    ranges.push_back({{type, ClearedType(type)}, memory.AddRange(type, kRangePages)});
  }
  m.Platform().Variables().Seed(MEMORY_OVERWRITE_REQUEST_VARIABLE, MEMORY_ONLY_RESET_CONTROL_GUID, kNvBoot,
                                std::vector<uint8_t>{0x01});
  const sim::BootOutcome out = m.Start();
  EXPECT_EQ(out.Status, EFI_SUCCESS);
  for (const auto& [range, start] : ranges) {
    SCOPED_TRACE(testing::Message() << "type " << range.Type);
    const auto* p = reinterpret_cast<const uint8_t*>(start);
    const uint8_t expected = range.Cleared ? 0 : sim::Memory::kInitialFill;
    EXPECT_TRUE(std::all_of(p, p + kRangePages * EFI_PAGE_SIZE, [&](uint8_t b) { return b == expected; }));
  }
  const std::vector<Report> reports = Reports(m.StatusCodes());
  EXPECT_EQ(std::count(reports.begin(), reports.end(), kCleared), 1);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), kClearFailed), 0);
}

}  // namespace
}  // namespace tests
