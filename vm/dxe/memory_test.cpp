/*
 * Checks the page allocator, the memory map and the pool through the boot-services table set up by
 * the DxeCoreTest fixture, which gives each test a fresh core over a free region bounded by
 * FreeStart and FreeEnd. The tests cover the map's layout and merging, the size and key handshake
 * of GetMemoryMap, each allocation kind and its refusals, freeing and re-merging, pool alignment,
 * reuse and typing, recovery from exhausted memory, and that zeroing all conventional memory
 * leaves the core working. Two tests start the core directly, one at the VM's own addresses and
 * one with regions it must refuse.
 */
#include <sys/mman.h>

#include <cstring>

#include "vm/dxe/dxe_test_fixture.h"
#include "vm/platform/memory_layout.h"

namespace vm::dxe {
namespace {

using MemoryTest = DxeCoreTest;

// 1 << 20 bytes, one mebibyte.
constexpr UINT64 MiB = 1u << 20;

TEST_F(MemoryTest, MapListsTheFixedLayoutThenTheFreeRegionSortedAndMerged) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = MemoryMap();
  struct EXPECTED {
    UINT64 Start;
    UINT64 End;
    UINT32 Type;
  };
  // Mirrors the fixed ranges of the map in order; the page counts follow from End - Start.
  const EXPECTED fixed[] = {
      {0, 0x1000, EfiReservedMemoryType},          {0x1000, 0xA0000, EfiBootServicesData},
      {0xA0000, 0x100000, EfiReservedMemoryType},  {0x100000, 0x300000, EfiBootServicesCode},
      {0x300000, 0x400000, EfiRuntimeServicesData}, {0x400000, 0x480000, EfiBootServicesData},
  };
  // Strictly greater, so at least one descriptor from the free region follows the fixed ones.
  ASSERT_GT(map.size(), std::size(fixed));
  for (size_t i = 0; i < std::size(fixed); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(map[i].PhysicalStart, fixed[i].Start);
    EXPECT_EQ(map[i].NumberOfPages, (fixed[i].End - fixed[i].Start) / EFI_PAGE_SIZE);
    EXPECT_EQ(map[i].Type, fixed[i].Type);
  }
  // Entry 4 is the runtime-services data range.
  EXPECT_NE(map[4].Attribute & 0x8000000000000000ULL, 0u) << "runtime data carries EFI_MEMORY_RUNTIME";

  // The rest tiles the free region exactly; neighbours differ in type.
  UINT64 next = FreeStart();
  // Each descriptor must start where the previous one ended, and the total must end exactly at
  // FreeEnd.
  for (size_t i = std::size(fixed); i < map.size(); ++i) {
    EXPECT_EQ(map[i].PhysicalStart, next);
    EXPECT_NE(map[i].Type, map[i - 1].Type);
    next += map[i].NumberOfPages * EFI_PAGE_SIZE;
  }
  EXPECT_EQ(next, FreeEnd());
}

TEST_F(MemoryTest, MapSizeIsNegotiatedExactlyAndTheKeyFollowsChanges) {
  // A size of 1 is below any real map, and scratch gives a non-null buffer, so the refusal comes
  // from the size check alone.
  UINTN size = 1, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  UINT64 scratch = 0;
  ASSERT_EQ(bs_->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(&scratch), &key, &descriptorSize,
                              &version),
            EFI_BUFFER_TOO_SMALL);
  // 40 is the size of one EFI_MEMORY_DESCRIPTOR, and version 1 the descriptor version reported.
  EXPECT_EQ(descriptorSize, 40u);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(size % 40, 0u);
  const UINTN needed = size;

  std::vector<EFI_MEMORY_DESCRIPTOR> map(needed / 40);
  // One byte short still fails and rewrites size to the exact amount needed, which the next call
  // then accepts.
  size = needed - 1;
  EXPECT_EQ(bs_->GetMemoryMap(&size, map.data(), &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(bs_->GetMemoryMap(&size, map.data(), &key, &descriptorSize, &version), EFI_SUCCESS);
  EXPECT_EQ(bs_->GetMemoryMap(nullptr, map.data(), &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
  // A null map with enough size passes the size check, so the pointer check refuses it.
  EXPECT_EQ(bs_->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);

  // The key stays the same across reads with no change, then must differ after both an allocation
  // and the matching free.
  UINTN first = 0, again = 0, afterAllocate = 0, afterFree = 0;
  MemoryMap(&first);
  MemoryMap(&again);
  EXPECT_EQ(first, again);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &pages), EFI_SUCCESS);
  MemoryMap(&afterAllocate);
  EXPECT_NE(afterAllocate, first);
  ASSERT_EQ(bs_->FreePages(pages, 3), EFI_SUCCESS);
  MemoryMap(&afterFree);
  EXPECT_NE(afterFree, afterAllocate);
}

TEST_F(MemoryTest, AllocationKindsPlacePagesAndRecordTheirType) {
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 16, &any), EFI_SUCCESS);
  EXPECT_EQ(any % EFI_PAGE_SIZE, 0u);
  EXPECT_GE(any, FreeStart());
  EXPECT_LE(any + 16 * EFI_PAGE_SIZE, FreeEnd());
  EXPECT_EQ(TypeAt(any), EfiACPIMemoryNVS);
  EXPECT_EQ(TypeAt(any + 15 * EFI_PAGE_SIZE), EfiACPIMemoryNVS);

  // The maximum address is the highest byte the allocation may occupy.
  const UINT64 max = FreeStart() + 1 * MiB + 0x7FF;
  EFI_PHYSICAL_ADDRESS below = max;
  ASSERT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &below), EFI_SUCCESS);
  EXPECT_LE(below + 2 * EFI_PAGE_SIZE - 1, max);
  EXPECT_EQ(below + 2 * EFI_PAGE_SIZE, FreeStart() + 1 * MiB);

  const EFI_PHYSICAL_ADDRESS wanted = FreeStart() + 2 * MiB;
  EFI_PHYSICAL_ADDRESS at = wanted;
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiRuntimeServicesCode, 4, &at), EFI_SUCCESS);
  EXPECT_EQ(at, wanted);
  EXPECT_EQ(TypeAt(wanted), EfiRuntimeServicesCode);

  // Overlaps the four runtime-code pages just placed, so not all its pages are conventional.
  EFI_PHYSICAL_ADDRESS taken = wanted + EFI_PAGE_SIZE;
  EXPECT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_NOT_FOUND);
  // FreeEnd lies past the last range, so AllOfKind refuses it.
  EFI_PHYSICAL_ADDRESS outside = FreeEnd();
  EXPECT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderData, 1, &outside), EFI_NOT_FOUND);
  // The limit rounds to FreeStart, and no conventional range starts below it, so FindFree returns
  // 0.
  EFI_PHYSICAL_ADDRESS tooLow = FreeStart() - 1;
  EXPECT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &tooLow), EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS huge = 0;
  // One page more than the region holds; ~0ULL is refused by the same size check before any
  // multiplication.
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiLoaderData, kFreeSize / EFI_PAGE_SIZE + 1, &huge),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiLoaderData, ~0ULL, &huge), EFI_OUT_OF_RESOURCES);
}

TEST_F(MemoryTest, InvalidAllocationRequestsAreRefused) {
  struct CASE {
    EFI_ALLOCATE_TYPE Type;
    UINT32 MemoryType;
    UINTN Pages;
    UINT64 Address;
  };
  const UINT64 aligned = FreeStart() + 1 * MiB;
  // Each case fails on the parameter checks before any search: the type bound, unallocatable
  // memory types, 0x6FFFFFFF just below the OEM range, zero pages, and an unaligned fixed address.
  const CASE cases[] = {
      {MaxAllocateType, EfiLoaderData, 1, 0},
      {AllocateAnyPages, EfiConventionalMemory, 1, 0},
      {AllocateAnyPages, EfiPersistentMemory, 1, 0},
      {AllocateAnyPages, EfiUnacceptedMemoryType, 1, 0},
      {AllocateAnyPages, EfiMaxMemoryType, 1, 0},
      {AllocateAnyPages, 0x6FFFFFFF, 1, 0},
      {AllocateAnyPages, EfiLoaderData, 0, 0},
      {AllocateAddress, EfiLoaderData, 1, aligned + 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Type << "/" << c.MemoryType << "/" << c.Pages);
    EFI_PHYSICAL_ADDRESS address = c.Address;
    EXPECT_EQ(bs_->AllocatePages(c.Type, static_cast<EFI_MEMORY_TYPE>(c.MemoryType), c.Pages, &address),
              EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);

  EFI_PHYSICAL_ADDRESS oem = 0;
  // A value from 0x70000000 upward is accepted and shows in the map as given.
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x70000001), 1, &oem), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(oem), 0x70000001u);
}

TEST_F(MemoryTest, NeighboursOfOneTypeMergeAndFreedPagesRejoinConventionalMemory) {
  const UINT64 base = FreeStart() + 1 * MiB;
  // a and b are adjacent, while c follows b directly with another type.
  EFI_PHYSICAL_ADDRESS a = base, b = base + 2 * EFI_PAGE_SIZE, c = base + 4 * EFI_PAGE_SIZE;
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderData, 2, &b), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &c), EFI_SUCCESS);

  const auto countAt = [&](UINT64 start, UINT32 type, UINT64 pages) {
    size_t n = 0;
    for (const EFI_MEMORY_DESCRIPTOR& d : MemoryMap()) {
      if (d.PhysicalStart == start && d.Type == type && d.NumberOfPages == pages) ++n;
    }
    return n;
  };
  // The map writer joins a and b into one four-page descriptor; c stays separate since its type
  // differs.
  EXPECT_EQ(countAt(base, EfiLoaderData, 4), 1u) << "two adjacent loader-data allocations are one descriptor";
  EXPECT_EQ(countAt(c, EfiLoaderCode, 1), 1u);

  ASSERT_EQ(bs_->FreePages(c, 1), EFI_SUCCESS);
  ASSERT_EQ(bs_->FreePages(a, 2), EFI_SUCCESS);
  // Freeing a leaves b allocated, so only a's pages rejoin the conventional memory below it.
  EXPECT_EQ(TypeAt(a), EfiConventionalMemory);
  EXPECT_EQ(TypeAt(b), EfiLoaderData);
  ASSERT_EQ(bs_->FreePages(b, 2), EFI_SUCCESS);
  for (const EFI_MEMORY_DESCRIPTOR& d : MemoryMap()) {
    // Any conventional descriptor starting at or below base must now reach past c's page, showing
    // all five pages rejoined free memory on both sides.
    if (d.Type == EfiConventionalMemory && d.PhysicalStart <= base) {
      EXPECT_GE(d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE, base + 5 * EFI_PAGE_SIZE)
          << "the freed pages merged with the free memory around them";
    }
  }
}

TEST_F(MemoryTest, FreePagesRefusesWhatWasNotAllocated) {
  const UINT64 base = FreeStart() + 1 * MiB;
  EFI_PHYSICAL_ADDRESS a = base;
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
  // The second page of this span is conventional, so the whole request is refused.
  EXPECT_EQ(bs_->FreePages(base + EFI_PAGE_SIZE, 2), EFI_NOT_FOUND) << "runs past the allocation";
  EXPECT_EQ(bs_->FreePages(base - EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  // 0x200000 is in the fixed firmware range, outside the table.
  EXPECT_EQ(bs_->FreePages(0x200000, 1), EFI_NOT_FOUND) << "the firmware's own range is not the caller's";
  EXPECT_EQ(bs_->FreePages(base + 8, 1), EFI_INVALID_PARAMETER);
  // Fails the overflow check on the run's end.
  EXPECT_EQ(bs_->FreePages(base, ~0ULL), EFI_NOT_FOUND);
  EXPECT_EQ(TypeAt(base), EfiLoaderData) << "a refused free changes nothing";
  EXPECT_EQ(bs_->FreePages(base, 2), EFI_SUCCESS);
  // The pages are now conventional, so a second free is refused.
  EXPECT_EQ(bs_->FreePages(base, 2), EFI_NOT_FOUND) << "twice";
}

TEST_F(MemoryTest, PoolBuffersAreAlignedDisjointAndReused) {
  std::vector<std::pair<UINT8*, UINTN>> buffers;
  // Sizes include zero and values on both sides of one page; each buffer is filled with its own
  // byte value so any overlap between buffers shows up in the check below.
  for (UINTN size : {0u, 1u, 7u, 8u, 16u, 17u, 100u, 1000u, 4000u, 4080u, 4081u, 10000u, 70000u}) {
    VOID* p = nullptr;
    ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS) << size;
    EXPECT_EQ(reinterpret_cast<UINT64>(p) % 8, 0u) << size;
    EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(p)), EfiBootServicesData) << size;
    std::memset(p, static_cast<int>(buffers.size() + 1), size);
    buffers.emplace_back(static_cast<UINT8*>(p), size);
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    for (UINTN j = 0; j < buffers[i].second; ++j) ASSERT_EQ(buffers[i].first[j], i + 1) << "buffer " << i;
  }
  for (auto& [p, size] : buffers) EXPECT_EQ(bs_->FreePool(p), EFI_SUCCESS) << size;

  VOID* first = nullptr;
  VOID* second = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 24, &first), EFI_SUCCESS);
  ASSERT_EQ(bs_->FreePool(first), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 24, &second), EFI_SUCCESS);
  // Freeing then asking again for the same size returns the same address.
  EXPECT_EQ(second, first);
}

TEST_F(MemoryTest, PoolTakesItsMemoryTypeAndLargeBuffersGiveTheirPagesBack) {
  VOID* nvs = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiACPIMemoryNVS, 64, &nvs), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(nvs)), EfiACPIMemoryNVS);
  VOID* oem = nullptr;
  ASSERT_EQ(bs_->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x80000000), 64, &oem), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(oem)), 0x80000000u);
  EXPECT_EQ(bs_->FreePool(oem), EFI_SUCCESS);

  VOID* large = nullptr;
  // Five pages, well above one page, and after FreePool the address reads as conventional again.
  ASSERT_EQ(bs_->AllocatePool(EfiLoaderData, 5 * EFI_PAGE_SIZE, &large), EFI_SUCCESS);
  const UINT64 address = reinterpret_cast<UINT64>(large);
  EXPECT_EQ(TypeAt(address), EfiLoaderData);
  ASSERT_EQ(bs_->FreePool(large), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(address), EfiConventionalMemory);

  VOID* p = nullptr;
  // Pool refuses the same unallocatable types as AllocatePages, and a null result pointer.
  EXPECT_EQ(bs_->AllocatePool(EfiConventionalMemory, 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, FreePoolRefusesForeignAndFreedPointers) {
  VOID* pool = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 32, &pool), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  // Zeroes the page so its bytes are known when FreePool is given an address inside it.
  std::memset(reinterpret_cast<void*>(pages), 0, EFI_PAGE_SIZE);
  UINT64 onStack[4] = {};
  auto onHeap = std::make_unique<UINT64[]>(4);

  // Each pointer was never returned by AllocatePool or lies inside a buffer that was, so every one
  // must be refused.
  VOID* const foreign[] = {
      nullptr,
      &onStack[2],
      &onHeap[2],
      reinterpret_cast<VOID*>(pages + 64),                             // inside AllocatePages memory
      reinterpret_cast<VOID*>(FreeStart() + 64),                       // free memory
      static_cast<UINT8*>(pool) + 8,                                   // inside a pool buffer
  };
  for (VOID* p : foreign) EXPECT_EQ(bs_->FreePool(p), EFI_INVALID_PARAMETER) << p;
  EXPECT_EQ(bs_->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(pool), EFI_INVALID_PARAMETER) << "twice";
}

TEST_F(MemoryTest, ExhaustedMemoryGivesOutOfResourcesAndFreeingRecovers) {
  std::vector<VOID*> buffers;
  for (;;) {
    VOID* p = nullptr;
    const EFI_STATUS status = bs_->AllocatePool(EfiBootServicesData, 50000, &p);
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      break;
    }
    buffers.push_back(p);
    // Bounds the loop, since the region cannot hold this many buffers of this size.
    ASSERT_LT(buffers.size(), kFreeSize / 50000);
  }
  VOID* small = nullptr;
  EFI_PHYSICAL_ADDRESS page = 0;
  // Takes every remaining page one at a time so no free page is left for the pool.
  while (bs_->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &page) == EFI_SUCCESS) {
  }
  EXPECT_EQ(bs_->AllocatePool(EfiLoaderCode, 8, &small), EFI_OUT_OF_RESOURCES);
  // A size near the top of the range must fail rather than wrap.
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, ~0ULL - 8, &small), EFI_OUT_OF_RESOURCES);

  // Releasing one buffer must be enough for a small buffer of a type not used before.
  ASSERT_EQ(bs_->FreePool(buffers.back()), EFI_SUCCESS);
  EXPECT_EQ(bs_->AllocatePool(EfiLoaderCode, 8, &small), EFI_SUCCESS);
}

// The TPM driver's memory-overwrite request zeroes every range the map calls conventional; the
// core must keep working afterwards, so none of its own data may sit there.
TEST_F(MemoryTest, ZeroingEveryConventionalRangeLeavesTheCoreIntact) {
  // An arbitrary identifier used only by this test.
  static constexpr EFI_GUID kProtocol = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  int interface = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kProtocol, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  VOID* pool = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 100, &pool), EFI_SUCCESS);
  ASSERT_EQ(bs_->FreePool(pool), EFI_SUCCESS);  // a free block of the pool

  for (const EFI_MEMORY_DESCRIPTOR& d : MemoryMap()) {
    if (d.Type == EfiConventionalMemory) {
      // Guards the memset so it never writes below the free region.
      ASSERT_GE(d.PhysicalStart, FreeStart());
      std::memset(reinterpret_cast<void*>(d.PhysicalStart), 0, d.NumberOfPages * EFI_PAGE_SIZE);
    }
  }

  // The protocol, the event and the pool must all still work after the zeroing.
  VOID* found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&kProtocol, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface);
  EXPECT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 100, &pool), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
}

// With the free region where the VM has it, right above the page tables and the stack, boot-
// services data allocated at its bottom joins their descriptor.
TEST(MemoryVmLayoutTest, TheFreeRegionJoinsTheFixedLayoutWhereTheyMeet) {
  constexpr UINT64 kStart = FREE_MEMORY_BASE;
  constexpr UINT64 kSize = 4 * MiB;
  // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping, so the test skips when
  // these addresses are in use.
  void* region = mmap(reinterpret_cast<void*>(kStart), kSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (region != reinterpret_cast<void*>(kStart)) {
    if (region != MAP_FAILED) munmap(region, kSize);
    GTEST_SKIP() << "the VM's addresses are taken in this process";
  }
  alignas(8) static UINT8 store[4096];
  EFI_SYSTEM_TABLE* st = DxeCoreStart(kStart, kStart + kSize, store, sizeof(store));
  ASSERT_NE(st, nullptr);
  EFI_PHYSICAL_ADDRESS bottom = kStart;
  ASSERT_EQ(st->BootServices->AllocatePages(AllocateAddress, EfiBootServicesData, 2, &bottom), EFI_SUCCESS);

  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  // A size of 0 with a null buffer is answered with the size needed.
  ASSERT_EQ(st->BootServices->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<EFI_MEMORY_DESCRIPTOR> map(size / sizeof(EFI_MEMORY_DESCRIPTOR));
  ASSERT_EQ(st->BootServices->GetMemoryMap(&size, map.data(), &key, &descriptorSize, &version), EFI_SUCCESS);
  munmap(region, kSize);
  ASSERT_GE(map.size(), 7u);
  EXPECT_EQ(map[5].PhysicalStart, PAGE_TABLES_BASE);
  EXPECT_EQ(map[5].Type, EfiBootServicesData);
  // Two more pages than the fixed range: the boot-services data pages at the region's bottom
  // merged into the page-table and stack descriptor.
  EXPECT_EQ(map[5].NumberOfPages, (STACK_TOP - PAGE_TABLES_BASE) / EFI_PAGE_SIZE + 2);
  // The conventional remainder starts right after those two pages.
  EXPECT_EQ(map[6].PhysicalStart, kStart + 2 * EFI_PAGE_SIZE);
  EXPECT_EQ(map[6].Type, EfiConventionalMemory);
}

TEST(MemoryStartTest, RefusesARegionBelowTheFixedLayoutOrWithoutAWholePage) {
  alignas(8) static UINT8 store[4096];
  // Starts below FREE_MEMORY_BASE, so MemoryInit refuses it.
  EXPECT_EQ(DxeCoreStart(0x200000, 0x800000, store, sizeof(store)), nullptr);
  // With FREE_MEMORY_BASE page-aligned, rounding gives start FREE_MEMORY_BASE + 0x1000 and end the
  // same, so no whole page remains.
  EXPECT_EQ(DxeCoreStart(FREE_MEMORY_BASE + 0x800, FREE_MEMORY_BASE + 0x1800, store, sizeof(store)), nullptr);
}

}  // namespace
}  // namespace vm::dxe
