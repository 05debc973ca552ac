/*
 * Tests the Memory allocator, its memory map, its pool leak tracking, what a new boot does to it,
 * and where its arenas are placed. Each fixture test builds a fresh Memory with 64 pages in each
 * arena. Two helpers read the memory back: one through the two-call GetMemoryMap protocol, the
 * other through Map(). Since physical addresses are host addresses, tests read and write memory
 * directly through the addresses the allocator returns.
 */
#include "sim/firmware/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim {
namespace {

constexpr uint64_t kFourGiB = 1ULL << 32;

class MemoryTest : public ::testing::Test {
 protected:
  // 64 low plus 64 high pages gives 128 in all; later tests rely on that total (129 is one too
  // many, and 123 pages stay conventional).
  static MemoryConfig Small() {
    MemoryConfig config;
    config.LowPages = 64;
    config.HighPages = 64;
    return config;
  }

  // The map as GetMemoryMap returns it, read with the returned stride.
  std::vector<EFI_MEMORY_DESCRIPTOR> ReadMap() {
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    // A zero size with a null buffer must fail with EFI_BUFFER_TOO_SMALL and set size to the bytes
    // needed; the second call then fills a buffer of exactly that size.
    EXPECT_EQ(memory.GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> buffer(size);
    EXPECT_EQ(memory.GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                                  &descriptor_size, &version),
              EFI_SUCCESS);
    // Walks by the returned stride (48 bytes by default) rather than by sizeof, copying only the
    // leading structure from each slot.
    std::vector<EFI_MEMORY_DESCRIPTOR> map(size / descriptor_size);
    for (size_t i = 0; i < map.size(); ++i) std::memcpy(&map[i], buffer.data() + i * descriptor_size, sizeof(map[i]));
    return map;
  }

  uint32_t TypeAt(uint64_t address) {
    for (const MemoryRange& r : memory.Map()) {
      if (address >= r.Start && address < r.Start + r.Pages * EFI_PAGE_SIZE) return r.Type;
    }
    // Returned for an address no range covers, so a type comparison against it fails visibly.
    return 0xFFFFFFFF;
  }

  // Rebuilt for every test and destroyed after it, so no fixture Memory holds the fixed arena
  // addresses between tests.
  Memory memory{Small()};
};

TEST_F(MemoryTest, EachAllocateTypeFindsPagesWhereItMay) {
  EFI_PHYSICAL_ADDRESS any = 0;
  // The first and last byte of the 16 pages must both report the allocated type.
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 16, &any), EFI_SUCCESS);
  EXPECT_EQ(any % EFI_PAGE_SIZE, 0u);
  EXPECT_EQ(TypeAt(any), EfiACPIMemoryNVS);
  EXPECT_EQ(TypeAt(any + 16 * EFI_PAGE_SIZE - 1), EfiACPIMemoryNVS);

  // The last byte of the allocation may be the maximum address itself.
  EFI_PHYSICAL_ADDRESS low = 0xFFFFFFFF;
  // With the maximum at 0xFFFFFFFF, the two pages must come from the low arena and end no higher
  // than 4 GiB.
  ASSERT_EQ(memory.AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 2, &low), EFI_SUCCESS);
  EXPECT_LE(low + 2 * EFI_PAGE_SIZE, kFourGiB);
  // Uses the previous allocation's last byte as the maximum; top-down allocation must give back
  // the same pages, which shows the limit is inclusive.
  EFI_PHYSICAL_ADDRESS exact = low + 2 * EFI_PAGE_SIZE - 1;
  ASSERT_EQ(memory.FreePages(low, 2), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 2, &exact), EFI_SUCCESS);
  EXPECT_EQ(exact, low);
  // No whole page fits at or below 0xFFF, so the call fails and must leave the in/out address as
  // it was.
  EFI_PHYSICAL_ADDRESS nothing_below = 0xFFF;
  EXPECT_EQ(memory.AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &nothing_below), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(nothing_below, 0xFFFu);

  // AllocateAddress takes exactly the pages asked for, and only when they are free.
  EFI_PHYSICAL_ADDRESS at = exact;
  EXPECT_EQ(memory.AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND);
  ASSERT_EQ(memory.FreePages(exact, 2), EFI_SUCCESS);
  EXPECT_EQ(memory.AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_SUCCESS);
  EXPECT_EQ(at, exact);
  // One page above exact, plus 8 bytes: the page is free, but the address is unaligned, so the
  // call returns EFI_INVALID_PARAMETER rather than EFI_NOT_FOUND.
  EFI_PHYSICAL_ADDRESS unaligned = exact + EFI_PAGE_SIZE + 8;
  EXPECT_EQ(memory.AllocatePages(AllocateAddress, EfiLoaderData, 1, &unaligned), EFI_INVALID_PARAMETER);

  EFI_PHYSICAL_ADDRESS too_many = 0;
  // 129 pages is more than both arenas hold together, so neither arena can supply them.
  EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 129, &too_many), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.Usage(EfiACPIMemoryNVS).Pages, 16u);
  EXPECT_EQ(memory.Usage(EfiLoaderData).Pages, 1u);
}

TEST_F(MemoryTest, AllocationRejectsTypesThatCannotBeAllocated) {
  struct {
    EFI_ALLOCATE_TYPE allocate;
    uint32_t type;
    EFI_STATUS status;
  } const cases[] = {
      {AllocateAnyPages, EfiConventionalMemory, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiPersistentMemory, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiUnacceptedMemoryType, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiMaxMemoryType, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, 0x6FFFFFFF, EFI_INVALID_PARAMETER},
      {MaxAllocateType, EfiLoaderData, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, 0x70000000, EFI_SUCCESS},  // OEM range
      {AllocateAnyPages, 0x80000001, EFI_SUCCESS},  // operating-system range
      {AllocateAnyPages, EfiReservedMemoryType, EFI_SUCCESS},
  };
  // Each case is run through both AllocatePages and AllocatePool, and both must return the same
  // status.
  for (const auto& c : cases) {
    EFI_PHYSICAL_ADDRESS pages = 0;
    VOID* pool = nullptr;
    // The cast is needed because values such as 0x6FFFFFFF and 0x80000001 are not enumerators.
    auto type = static_cast<EFI_MEMORY_TYPE>(c.type);
    EXPECT_EQ(memory.AllocatePages(c.allocate, type, 1, &pages), c.status) << std::hex << c.type;
    // Pool has no allocate type, so the MaxAllocateType case is run only through AllocatePages.
    if (c.allocate != MaxAllocateType) {
      EXPECT_EQ(memory.AllocatePool(type, 8, &pool), c.status) << std::hex << c.type;
    }
  }
  // A null output pointer is refused even for a type and size that would otherwise succeed.
  EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(memory.AllocatePool(EfiLoaderData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, LowArenaLiesBelow4GiBOutsideTheHardwareWindows) {
  bool any_low = false;
  for (const MemoryRange& r : memory.Map()) {
    uint64_t end = r.Start + r.Pages * EFI_PAGE_SIZE;
    // Ranges at or above 4 GiB belong to the high arena and are skipped.
    if (r.Start >= kFourGiB) continue;
    any_low = true;
    EXPECT_LE(end, kFourGiB);
    // A range [Start, end) overlaps [0xE0000000, 0xF0000000) exactly when Start < 0xF0000000 and
    // end > 0xE0000000; for example, [0xDFFFF000, 0xE0001000) fails the check.
    EXPECT_FALSE(r.Start < 0xF0000000 && end > 0xE0000000);
    EXPECT_FALSE(r.Start < 0xFEE00000 && end > 0xFED00000);
  }
  // Without this check, a map with no low range would pass the loop vacuously.
  EXPECT_TRUE(any_low);
}

TEST_F(MemoryTest, FreePagesTakesAnyRangeOfAllocatedPagesAndNothingElse) {
  EFI_PHYSICAL_ADDRESS base = 0;
  // Allocating and then freeing six pages finds a run of free pages that the AllocateAddress calls
  // below can claim.
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 6, &base), EFI_SUCCESS);
  ASSERT_EQ(memory.FreePages(base, 6), EFI_SUCCESS);
  // Two allocations side by side, then one free across both, after a hole punched in the middle.
  EFI_PHYSICAL_ADDRESS first = base, second = base + 3 * EFI_PAGE_SIZE;
  ASSERT_EQ(memory.AllocatePages(AllocateAddress, EfiLoaderData, 3, &first), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePages(AllocateAddress, EfiBootServicesData, 3, &second), EFI_SUCCESS);
  // Frees pages 2 and 3, which are the last page of the first block and the first page of the
  // second.
  EXPECT_EQ(memory.FreePages(base + 2 * EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(base + EFI_PAGE_SIZE), EfiLoaderData);
  EXPECT_EQ(TypeAt(base + 2 * EFI_PAGE_SIZE), EfiConventionalMemory);
  EXPECT_EQ(TypeAt(base + 4 * EFI_PAGE_SIZE), EfiBootServicesData);
  EXPECT_EQ(memory.FreePages(base, 6), EFI_NOT_FOUND);  // the hole is not allocated
  EXPECT_EQ(TypeAt(base), EfiLoaderData);                // and nothing was freed
  EXPECT_EQ(memory.FreePages(base, 2), EFI_SUCCESS);
  EXPECT_EQ(memory.FreePages(base + 4 * EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  EXPECT_EQ(memory.Usage(EfiLoaderData).Pages + memory.Usage(EfiBootServicesData).Pages, 0u);

  VOID* pool = nullptr;
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 100, &pool), EFI_SUCCESS);
  // Memory that came from AllocatePool cannot be released through FreePages.
  EXPECT_EQ(memory.FreePages(reinterpret_cast<uint64_t>(pool), 1), EFI_NOT_FOUND);
  EXPECT_EQ(memory.FreePages(base + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(memory.FreePages(base, 0), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, PoolLeakCheckListsWhatAnOperationLeftBehind) {
  VOID* before = nullptr;
  // Allocated before the mark, so PoolLiveSince must leave it out, but PoolOutstanding still
  // counts it.
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 10, &before), EFI_SUCCESS);
  uint64_t mark = memory.PoolMark();
  VOID* a = nullptr;
  VOID* b = nullptr;
  VOID* c = nullptr;
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 5000, &a), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePool(EfiRuntimeServicesData, 24, &b), EFI_SUCCESS);
  // A zero-byte pool request succeeds and can be freed like any other buffer.
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 0, &c), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(a) % 8, 0u);
  // Writes all 5000 bytes, more than one page, so the whole requested size must be usable.
  std::memset(a, 0x11, 5000);
  ASSERT_EQ(memory.FreePool(a), EFI_SUCCESS);
  ASSERT_EQ(memory.FreePool(c), EFI_SUCCESS);

  std::vector<PoolBuffer> left = memory.PoolLiveSince(mark);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Address, reinterpret_cast<uint64_t>(b));
  EXPECT_EQ(left[0].Size, 24u);
  EXPECT_EQ(left[0].Type, EfiRuntimeServicesData);
  // Two buffers are outstanding: before, and b.
  EXPECT_EQ(memory.PoolOutstanding(), 2u);
  // PoolBytes counts the 24 bytes requested, not any rounding the allocator applies.
  EXPECT_EQ(memory.Usage(EfiRuntimeServicesData).PoolBytes, 24u);
  EXPECT_EQ(memory.Usage(EfiBootServicesData).PoolBuffers, 1u);

  EXPECT_EQ(memory.FreePool(a), EFI_INVALID_PARAMETER);  // already freed
  EXPECT_EQ(memory.FreePool(static_cast<uint8_t*>(b) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(memory.FreePool(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(memory.FreePool(b), EFI_SUCCESS);
  EXPECT_TRUE(memory.PoolLiveSince(mark).empty());
}

TEST_F(MemoryTest, GetMemoryMapNegotiatesSizeAndReportsItsStride) {
  MemoryConfig config = Small();
  // A 64-byte stride checks that the reported size comes from the config and not from the
  // structure.
  config.DescriptorSize = 64;
  Memory wide(config);
  // Size 1 with a non-null 8-byte buffer is too small, so only the size negotiation happens.
  UINTN size = 1, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  uint64_t scratch = 0;
  ASSERT_EQ(wide.GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(&scratch), &key, &descriptor_size,
                              &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptor_size, 64u);
  EXPECT_EQ(version, 1u);
  // The needed size is exactly one stride per Map() entry.
  EXPECT_EQ(size % 64, 0u);
  EXPECT_EQ(size / 64, wide.Map().size());
  UINTN needed = size;

  // The 200 spare bytes filled with 0xEE reveal any write past the map.
  std::vector<uint8_t> buffer(needed + 200, 0xEE);
  // One byte short still fails, and the needed size is reported again.
  UINTN short_size = needed - 1;
  EXPECT_EQ(wide.GetMemoryMap(&short_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                              &descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(short_size, needed);
  UINTN big = buffer.size();
  EXPECT_EQ(wide.GetMemoryMap(&big, nullptr, &key, &descriptor_size, &version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(wide.GetMemoryMap(nullptr, nullptr, &key, &descriptor_size, &version), EFI_INVALID_PARAMETER);

  ASSERT_EQ(wide.GetMemoryMap(&big, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptor_size,
                              &version),
            EFI_SUCCESS);
  // On success, the size is rewritten to the bytes actually used, not the buffer's length.
  EXPECT_EQ(big, needed);
  EXPECT_EQ(buffer[needed], 0xEE);  // nothing written past the map
  std::vector<MemoryRange> map = wide.Map();
  for (size_t i = 0; i < map.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buffer.data() + i * 64, sizeof(d));
    // The leading structure of each 64-byte slot must match Map() entry for entry.
    EXPECT_EQ(MemoryRange({d.Type, d.PhysicalStart, d.NumberOfPages}), map[i]);
  }

  // Any change of the map gives a new key.
  UINTN old_key = key;
  VOID* pool = nullptr;
  // Even a one-byte pool buffer takes arena pages out of conventional memory, which changes the
  // map.
  ASSERT_EQ(wide.AllocatePool(EfiBootServicesData, 1, &pool), EFI_SUCCESS);
  big = buffer.size();
  ASSERT_EQ(wide.GetMemoryMap(&big, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptor_size,
                              &version),
            EFI_SUCCESS);
  EXPECT_NE(key, old_key);
}

// The map describes every byte it reports with its type, so an operation that clears memory by
// the map can be checked byte for byte: here the clearing rule of a memory-overwrite request.
TEST_F(MemoryTest, MapLetsAClearingWalkBeCheckedByteForByte) {
  EFI_PHYSICAL_ADDRESS nvs = 0, runtime = 0;
  VOID* pool = nullptr;
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 3, &nvs), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &runtime), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 300, &pool), EFI_SUCCESS);
  // None of the added ranges comes from an arena, so they leave the conventional page count alone.
  uint64_t persistent = memory.AddRange(EfiPersistentMemory, 2);
  uint64_t reserved = memory.AddRange(EfiReservedMemoryType, 1);
  uint64_t os_defined = memory.AddRange(0x80000001, 1);
  uint64_t unaccepted = memory.AddRange(EfiUnacceptedMemoryType, 1);
  // Zero pages: the range must still appear in the map, at the returned address.
  uint64_t empty = memory.AddRange(EfiConventionalMemory, 0);

  // type >= 16 takes in OEM and operating-system values such as 0x80000001, but not
  // EfiUnacceptedMemoryType.
  auto cleared = [](uint32_t type) { return type == EfiConventionalMemory || type == EfiPersistentMemory || type >= 16; };
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap();
  for (const auto& d : map) {
    // The zero-page range memsets no bytes, so its untouchable address is never written.
    if (cleared(d.Type)) std::memset(reinterpret_cast<void*>(d.PhysicalStart), 0, d.NumberOfPages * EFI_PAGE_SIZE);
  }

  auto has = [&](uint32_t type, uint64_t start) {
    return std::any_of(map.begin(), map.end(), [&](const auto& d) { return d.Type == type && d.PhysicalStart <= start &&
                                                                             start < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE; });
  };
  EXPECT_TRUE(has(EfiACPIMemoryNVS, nvs));
  EXPECT_TRUE(has(EfiRuntimeServicesData, runtime));
  EXPECT_TRUE(has(EfiBootServicesData, reinterpret_cast<uint64_t>(pool)));
  EXPECT_TRUE(has(EfiPersistentMemory, persistent));
  EXPECT_TRUE(has(0x80000001, os_defined));
  EXPECT_TRUE(std::any_of(map.begin(), map.end(), [&](const auto& d) { return d.PhysicalStart == empty && d.NumberOfPages == 0; }));
  // Descriptors must ascend and must not overlap.
  for (size_t i = 1; i < map.size(); ++i) {
    EXPECT_GE(map[i].PhysicalStart, map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * EFI_PAGE_SIZE);
  }

  uint64_t conventional_pages = 0;
  for (const auto& d : map) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(d.PhysicalStart);
    uint64_t length = d.NumberOfPages * EFI_PAGE_SIZE;
    // Allocated pages were never written, so everything that was not cleared must still hold
    // kInitialFill.
    uint8_t expected = cleared(d.Type) ? 0 : Memory::kInitialFill;
    EXPECT_EQ(std::count(bytes, bytes + length, expected), static_cast<std::ptrdiff_t>(length)) << "type " << d.Type;
    if (d.Type == EfiConventionalMemory) conventional_pages += d.NumberOfPages;
  }
  // 128 arena pages minus 3 NVS pages, 1 runtime page and 1 page for the 300-byte pool leaves 123.
  EXPECT_EQ(conventional_pages, 128u - 3 - 1 - 1);
  // Reads the returned addresses directly to confirm that these kept ranges were not cleared.
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(reserved), Memory::kInitialFill);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(unaccepted), Memory::kInitialFill);
}

// A range can be asked for at an address of the test's choosing (here one whose low half is the
// TPM window's), and is refused when the host has something there already.
TEST_F(MemoryTest, RangeAtAChosenAddress) {
  constexpr uint64_t kAt = 0x2000FED40000;  // above AddressSanitizer's shadow, outside both arenas
  // On success, AddRange returns the requested address itself.
  ASSERT_EQ(memory.AddRange(EfiReservedMemoryType, 2, kAt), kAt);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(kAt + 2 * EFI_PAGE_SIZE - 1), Memory::kInitialFill);
  // The second page of the existing range is already mapped, so this request returns 0.
  EXPECT_EQ(memory.AddRange(EfiReservedMemoryType, 1, kAt + EFI_PAGE_SIZE), 0u);
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap();
  // Exactly one two-page descriptor shows the refused request added nothing and did not merge with
  // the existing range.
  EXPECT_EQ(std::count_if(map.begin(), map.end(), [](const EFI_MEMORY_DESCRIPTOR& d) {
              return d.Type == EfiReservedMemoryType && d.PhysicalStart == kAt && d.NumberOfPages == 2;
            }),
            1);
}

TEST_F(MemoryTest, NewBootFreesEveryPageAndKeepsTheBytes) {
  EFI_PHYSICAL_ADDRESS secret = 0;
  VOID* pool = nullptr;
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &secret), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 8, &pool), EFI_SUCCESS);
  std::memcpy(reinterpret_cast<void*>(secret), "secret", 6);
  memory.ResetForBoot();
  EXPECT_EQ(memory.PoolOutstanding(), 0u);
  EXPECT_EQ(memory.Usage(EfiBootServicesData).Pages, 0u);
  // Every range is conventional, so both the page and the pool allocation are gone from the map.
  for (const MemoryRange& r : memory.Map()) EXPECT_EQ(r.Type, EfiConventionalMemory);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(secret), "secret", 6), 0);
  // The page is free after the reset, so FillFree overwrites the bytes written before it.
  memory.FillFree(0x3C);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(secret), 0x3C);
}


// Arenas sit at fixed addresses, so a run hands out what the run before it handed out; a second
// memory alive at the same time still gets both arenas, elsewhere.
TEST(MemoryPlacement, ArenasReturnToTheSameAddressesAndASecondMemoryGoesElsewhere) {
  MemoryConfig config;
  config.LowPages = 16;
  config.HighPages = 16;
  auto allocations = [](Memory& M) {
    // got[0] starts as 0xFFFFFFFF, the maximum address for the first call; AllocateAnyPages
    // ignores the input value of got[1].
    std::vector<EFI_PHYSICAL_ADDRESS> got(2, 0xFFFFFFFF);
    EXPECT_EQ(M.AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 1, &got[0]), EFI_SUCCESS);
    EXPECT_EQ(M.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &got[1]), EFI_SUCCESS);
    return got;
  };
  std::vector<EFI_PHYSICAL_ADDRESS> first;
  {
    // Destroyed at the end of the block, which lets the next Memory take the same fixed addresses.
    Memory m(config);
    first = allocations(m);
  }
  Memory again(config);
  EXPECT_EQ(allocations(again), first);
  // Built while again still holds the fixed addresses, so its arenas must go elsewhere.
  Memory second(config);
  const std::vector<EFI_PHYSICAL_ADDRESS> elsewhere = allocations(second);
  EXPECT_NE(elsewhere, first);
  EXPECT_LT(elsewhere[0], kFourGiB);
  // Each arena holds one allocation and its remaining free pages, which gives 4 ranges.
  EXPECT_EQ(second.Map().size(), 4u) << "two arenas, each with a free and an allocated range";
}

}  // namespace
}  // namespace sim
