// System memory of the simulated machine. "Physical addresses" are host addresses: pages and pool
// come from arenas that this object maps and tracks by memory type, one arena below 4 GiB (for
// anything a 32-bit field must reach, such as ACPI tables) and one above. Both sit at fixed
// addresses while no other Memory holds them, so a run's allocations land where they landed in
// the run before.
// The memory map describes the arenas (allocated ranges with their types, free ranges as
// EfiConventionalMemory) and any extra typed ranges a test adds.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "uefi/system_table.h"

namespace sim {

struct MemoryConfig {
  uint64_t LowPages = 2048;   // arena below 4 GiB (8 MiB)
  uint64_t HighPages = 2048;  // arena above 4 GiB (8 MiB)
  // Stride of the descriptors GetMemoryMap returns; larger than the 40-byte structure, as on
  // real firmware, so that a caller who walks the map by sizeof goes wrong visibly.
  uint32_t DescriptorSize = 48;
};

// One entry of the memory map: adjacent ranges of one type are merged, ascending by address.
struct MemoryRange {
  uint32_t Type;
  uint64_t Start;
  uint64_t Pages;
  bool operator==(const MemoryRange&) const = default;
};

struct PoolBuffer {
  uint64_t Address;
  uint64_t Size;
  uint32_t Type;
  uint64_t Serial;  // allocation order over the platform's life
};

struct MemoryUsage {
  uint64_t Pages;        // pages held by AllocatePages allocations
  uint64_t PoolBuffers;  // live pool buffers
  uint64_t PoolBytes;    // bytes requested by those buffers
};

class Memory {
 public:
  // Content of the arenas when the machine is built. Afterwards memory keeps whatever was last
  // written to it, through frees and reboots alike, as DRAM does.
  static constexpr uint8_t kInitialFill = 0xA5;

  explicit Memory(const MemoryConfig& Config);
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // The boot services of UEFI 2.10 section 7.2. Allocation is top-down, as firmware does it.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS FreePool(VOID* Buffer);
  EFI_STATUS GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                          UINTN* DescriptorSize, UINT32* DescriptorVersion) const;

  std::vector<MemoryRange> Map() const;

  // Adds host memory of the given type to the memory map (persistent memory, reserved or
  // vendor-defined ranges, ...). The allocator never hands it out. Its bytes start as
  // kInitialFill; a range of zero pages gets an address nobody may touch. At: the page-aligned
  // address the range must start at, 0 for anywhere; 0 is returned, and nothing added, when
  // the host has something else there.
  uint64_t AddRange(uint32_t Type, uint64_t Pages, uint64_t At = 0);
  // Writes Value over every free arena page, e.g. to give free memory a known content again.
  void FillFree(uint8_t Value);

  MemoryUsage Usage(uint32_t Type) const;
  uint64_t PoolOutstanding() const;
  // Leak check: take a mark, run an operation, and list the pool buffers it left allocated.
  uint64_t PoolMark() const { return next_serial_; }
  std::vector<PoolBuffer> PoolLiveSince(uint64_t Mark) const;

  // A new boot: every arena page is free again; the bytes stay as they are.
  void ResetForBoot();
  // The memory as built, in place: every arena page free and filled with kInitialFill again (the
  // pages allocated since it was built or last renewed, which are all that can have changed);
  // the typed ranges added stay.
  void Renew();

 private:
  struct Span {
    uint64_t Start;
    uint64_t Pages;
    uint64_t End() const { return Start + Pages * EFI_PAGE_SIZE; }
  };
  struct Block {
    uint64_t Pages;
    uint32_t Type;
    bool Pool;
    uint64_t PoolSize;
    uint64_t Serial;
  };
  struct ExtraRange {
    MemoryRange Range;
    void* Mapping;
    uint64_t MappingSize;
  };

  bool FindFree(uint64_t Pages, uint64_t Limit, uint64_t* Start) const;
  bool IsFree(uint64_t Start, uint64_t Pages) const;
  void Allocate(uint64_t Start, Block B);
  template <typename Visit>
  void ForEachGap(const Span& Arena, Visit&& Visitor) const;

  std::vector<Span> arenas_;  // ascending by address
  std::vector<std::vector<bool>> used_;  // per arena, per page: allocated since built or renewed
  std::map<uint64_t, Block> blocks_;  // allocated blocks, by start address
  std::vector<ExtraRange> extras_;
  uint32_t descriptor_size_;
  uint64_t map_key_ = 1;
  uint64_t next_serial_ = 1;
};

}  // namespace sim
