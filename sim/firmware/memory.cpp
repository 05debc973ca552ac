#include "sim/firmware/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "sim/firmware/fatal.h"

namespace sim {

namespace {

constexpr uint64_t kFourGiB = 1ULL << 32;
// Windows that the image loader reserves for the hardware it traps: PCIe ECAM and the chipset
// range holding the TPM. The low arena must not take them.
constexpr uint64_t kReservedWindows[][2] = {{0xE0000000, 0xF0000000}, {0xFED00000, 0xFEE00000}};
// Where the arenas go when that address range is free, so that the same boot hands out the same
// addresses in every run and two identical boots write identical logs. Both lie where the host
// lets a program map memory, also under AddressSanitizer (below 2 GiB, and above its shadow).
constexpr uint64_t kLowArenaAt = 0x40000000;
constexpr uint64_t kHighArenaAt = 0x200000000000;

// Memory attributes (UEFI 2.10 section 7.2, GetMemoryMap).
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_NV = 0x8000;
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

// Types that AllocatePages and AllocatePool hand out: the defined types except free,
// persistent and unaccepted memory, and the OEM and operating-system ranges.
bool AllocatableType(uint32_t type) {
  if (type >= 0x70000000) return true;
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
         type != EfiUnacceptedMemoryType;
}

uint64_t Attributes(uint32_t type) {
  if (type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData) return EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;
  if (type == EfiPersistentMemory) return EFI_MEMORY_WB | EFI_MEMORY_NV;
  return EFI_MEMORY_WB;
}

void* MapAnonymous(uint64_t size, int flags, int protection) {
  void* p = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | flags, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// An arena at its fixed address; anywhere Flags allow when something else holds that range (a
// second machine alive in the same process).
void* MapArena(uint64_t at, uint64_t size, int flags) {
  void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != MAP_FAILED && reinterpret_cast<uint64_t>(p) == at) return p;
  // Kernels before 4.17 take MAP_FIXED_NOREPLACE as a hint and may map elsewhere.
  if (p != MAP_FAILED) munmap(p, size);
  return MapAnonymous(size, flags, PROT_READ | PROT_WRITE);
}

}  // namespace

Memory::Memory(const MemoryConfig& Config) : descriptor_size_(Config.DescriptorSize) {
  if (descriptor_size_ < sizeof(EFI_MEMORY_DESCRIPTOR) || descriptor_size_ % 8 != 0) {
    Fatal("memory descriptor size %u is not a multiple of 8 of at least 40", descriptor_size_);
  }
  if (Config.LowPages != 0) {
    uint64_t size = Config.LowPages * EFI_PAGE_SIZE;
    void* low = MapArena(kLowArenaAt, size, MAP_32BIT);
    if (low == nullptr) Fatal("cannot map a %llu-page arena below 4 GiB", static_cast<unsigned long long>(Config.LowPages));
    uint64_t start = reinterpret_cast<uint64_t>(low);
    for (const auto& window : kReservedWindows) {
      if (start + size > kFourGiB || (start < window[1] && window[0] < start + size)) {
        Fatal("low arena at 0x%llx does not fit below 4 GiB outside the hardware windows",
              static_cast<unsigned long long>(start));
      }
    }
    arenas_.push_back(Span{start, Config.LowPages});
  }
  if (Config.HighPages != 0) {
    void* high = MapArena(kHighArenaAt, Config.HighPages * EFI_PAGE_SIZE, 0);
    if (high == nullptr) Fatal("cannot map a %llu-page arena", static_cast<unsigned long long>(Config.HighPages));
    arenas_.push_back(Span{reinterpret_cast<uint64_t>(high), Config.HighPages});
  }
  std::sort(arenas_.begin(), arenas_.end(), [](const Span& a, const Span& b) { return a.Start < b.Start; });
  for (const Span& arena : arenas_) {
    std::memset(reinterpret_cast<void*>(arena.Start), kInitialFill, arena.Pages * EFI_PAGE_SIZE);
    used_.emplace_back(arena.Pages, false);
  }
}

Memory::~Memory() {
  for (const Span& arena : arenas_) munmap(reinterpret_cast<void*>(arena.Start), arena.Pages * EFI_PAGE_SIZE);
  for (const ExtraRange& extra : extras_) munmap(extra.Mapping, extra.MappingSize);
}

// Visits the free runs of one arena in ascending order.
template <typename Visit>
void Memory::ForEachGap(const Span& Arena, Visit&& Visitor) const {
  uint64_t cursor = Arena.Start;
  for (auto it = blocks_.lower_bound(Arena.Start); it != blocks_.end() && it->first < Arena.End(); ++it) {
    if (it->first > cursor) Visitor(cursor, (it->first - cursor) / EFI_PAGE_SIZE);
    cursor = it->first + it->second.Pages * EFI_PAGE_SIZE;
  }
  if (cursor < Arena.End()) Visitor(cursor, (Arena.End() - cursor) / EFI_PAGE_SIZE);
}

// Highest run of Pages free pages that ends at or below Limit (exclusive, page aligned).
bool Memory::FindFree(uint64_t Pages, uint64_t Limit, uint64_t* Start) const {
  bool found = false;
  for (const Span& arena : arenas_) {
    ForEachGap(arena, [&](uint64_t gap, uint64_t gap_pages) {
      uint64_t top = std::min(gap + gap_pages * EFI_PAGE_SIZE, Limit);
      if (top <= gap || (top - gap) / EFI_PAGE_SIZE < Pages) return;
      uint64_t candidate = top - Pages * EFI_PAGE_SIZE;
      if (!found || candidate > *Start) *Start = candidate;
      found = true;
    });
  }
  return found;
}

bool Memory::IsFree(uint64_t Start, uint64_t Pages) const {
  uint64_t end = Start + Pages * EFI_PAGE_SIZE;
  bool in_arena = std::any_of(arenas_.begin(), arenas_.end(),
                              [&](const Span& a) { return Start >= a.Start && end <= a.End(); });
  if (!in_arena) return false;
  auto next = blocks_.lower_bound(Start);
  if (next != blocks_.end() && next->first < end) return false;
  if (next != blocks_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.Pages * EFI_PAGE_SIZE > Start) return false;
  }
  return true;
}

void Memory::Allocate(uint64_t Start, Block B) {
  blocks_.emplace(Start, B);
  ++map_key_;
  for (size_t i = 0; i < arenas_.size(); ++i) {
    const Span& arena = arenas_[i];
    if (Start < arena.Start || Start >= arena.End()) continue;
    const uint64_t first = (Start - arena.Start) / EFI_PAGE_SIZE;
    for (uint64_t page = first; page < first + B.Pages && page < arena.Pages; ++page) used_[i][page] = true;
  }
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                 EFI_PHYSICAL_ADDRESS* Memory) {
  if (Type >= MaxAllocateType || !AllocatableType(MemoryType) || Memory == nullptr || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Pages > (~0ULL >> EFI_PAGE_SHIFT)) return EFI_OUT_OF_RESOURCES;
  uint64_t start = 0;
  if (Type == AllocateAddress) {
    start = *Memory;
    if (start % EFI_PAGE_SIZE != 0) return EFI_INVALID_PARAMETER;
    if (start + Pages * EFI_PAGE_SIZE < start || !IsFree(start, Pages)) return EFI_NOT_FOUND;
  } else {
    // AllocateMaxAddress: the last byte of the allocation may be *Memory itself.
    uint64_t limit = ~0ULL;
    if (Type == AllocateMaxAddress && *Memory != ~0ULL) limit = *Memory + 1;
    limit &= ~(EFI_PAGE_SIZE - 1);
    if (!FindFree(Pages, limit, &start)) return EFI_OUT_OF_RESOURCES;
  }
  Allocate(start, Block{Pages, MemoryType, false, 0, 0});
  *Memory = start;
  return EFI_SUCCESS;
}

// Any page range wholly covered by page allocations may be freed, also part of one allocation
// or several adjacent ones; pool pages are not page allocations.
EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (Memory % EFI_PAGE_SIZE != 0 || Pages == 0) return EFI_INVALID_PARAMETER;
  if (Pages > (~0ULL >> EFI_PAGE_SHIFT) || Memory + Pages * EFI_PAGE_SIZE < Memory) return EFI_NOT_FOUND;
  uint64_t end = Memory + Pages * EFI_PAGE_SIZE;
  auto first = blocks_.upper_bound(Memory);
  if (first == blocks_.begin()) return EFI_NOT_FOUND;
  first = std::prev(first);
  uint64_t cursor = Memory;
  for (auto it = first; cursor < end; ++it) {
    if (it == blocks_.end() || it->second.Pool || it->first > cursor) return EFI_NOT_FOUND;
    uint64_t block_end = it->first + it->second.Pages * EFI_PAGE_SIZE;
    if (block_end <= cursor) return EFI_NOT_FOUND;
    cursor = block_end;
  }
  // Every page is allocated: cut the range out, keeping the parts of blocks outside it.
  for (auto it = first; it != blocks_.end() && it->first < end;) {
    uint64_t block_start = it->first;
    Block block = it->second;
    uint64_t block_end = block_start + block.Pages * EFI_PAGE_SIZE;
    it = blocks_.erase(it);
    if (block_start < Memory) blocks_.emplace(block_start, Block{(Memory - block_start) / EFI_PAGE_SIZE, block.Type, false, 0, 0});
    if (block_end > end) it = blocks_.emplace(end, Block{(block_end - end) / EFI_PAGE_SIZE, block.Type, false, 0, 0}).first;
  }
  ++map_key_;
  return EFI_SUCCESS;
}

// Every pool buffer gets pages of its own, so its type shows in the memory map exactly and a
// stray access past its end lands in a page the map does not give to it.
EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (!AllocatableType(PoolType) || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t pages = std::max<uint64_t>(1, EFI_SIZE_TO_PAGES(Size));
  uint64_t start = 0;
  if (!FindFree(pages, ~0ULL & ~(EFI_PAGE_SIZE - 1), &start)) return EFI_OUT_OF_RESOURCES;
  Allocate(start, Block{pages, PoolType, true, Size, next_serial_++});
  *Buffer = reinterpret_cast<VOID*>(start);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(VOID* Buffer) {
  auto it = blocks_.find(reinterpret_cast<uint64_t>(Buffer));
  if (Buffer == nullptr || it == blocks_.end() || !it->second.Pool) return EFI_INVALID_PARAMETER;
  blocks_.erase(it);
  ++map_key_;
  return EFI_SUCCESS;
}

std::vector<MemoryRange> Memory::Map() const {
  std::vector<MemoryRange> raw;
  for (const Span& arena : arenas_) {
    ForEachGap(arena, [&](uint64_t start, uint64_t pages) { raw.push_back({EfiConventionalMemory, start, pages}); });
    for (auto it = blocks_.lower_bound(arena.Start); it != blocks_.end() && it->first < arena.End(); ++it) {
      raw.push_back({it->second.Type, it->first, it->second.Pages});
    }
  }
  for (const ExtraRange& extra : extras_) raw.push_back(extra.Range);
  std::sort(raw.begin(), raw.end(), [](const MemoryRange& a, const MemoryRange& b) { return a.Start < b.Start; });
  std::vector<MemoryRange> merged;
  for (const MemoryRange& r : raw) {
    if (!merged.empty()) {
      MemoryRange& last = merged.back();
      if (last.Type == r.Type && last.Pages != 0 && r.Pages != 0 && last.Start + last.Pages * EFI_PAGE_SIZE == r.Start) {
        last.Pages += r.Pages;
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

EFI_STATUS Memory::GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                UINTN* DescriptorSize, UINT32* DescriptorVersion) const {
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<MemoryRange> ranges = Map();
  UINTN needed = ranges.size() * descriptor_size_;
  if (DescriptorSize != nullptr) *DescriptorSize = descriptor_size_;
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*MemoryMapSize < needed) {
    *MemoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr) return EFI_INVALID_PARAMETER;
  auto* out = reinterpret_cast<uint8_t*>(MemoryMap);
  for (const MemoryRange& r : ranges) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.Type;
    d.PhysicalStart = r.Start;
    d.NumberOfPages = r.Pages;
    d.Attribute = Attributes(r.Type);
    std::memset(out, 0, descriptor_size_);
    std::memcpy(out, &d, sizeof(d));
    out += descriptor_size_;
  }
  *MemoryMapSize = needed;
  if (MapKey != nullptr) *MapKey = map_key_;
  return EFI_SUCCESS;
}

uint64_t Memory::AddRange(uint32_t Type, uint64_t Pages, uint64_t At) {
  uint64_t size = std::max<uint64_t>(Pages, 1) * EFI_PAGE_SIZE;
  const int protection = Pages == 0 ? PROT_NONE : PROT_READ | PROT_WRITE;
  void* mapping = nullptr;
  if (At != 0) {
    void* p = mmap(reinterpret_cast<void*>(At), size, protection,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return 0;
    // Kernels before 4.17 take MAP_FIXED_NOREPLACE as a hint and may map elsewhere.
    if (reinterpret_cast<uint64_t>(p) != At) {
      munmap(p, size);
      return 0;
    }
    mapping = p;
  } else {
    mapping = MapAnonymous(size, 0, protection);
  }
  if (mapping == nullptr) Fatal("cannot map a %llu-page range", static_cast<unsigned long long>(Pages));
  if (Pages != 0) std::memset(mapping, kInitialFill, size);
  uint64_t start = reinterpret_cast<uint64_t>(mapping);
  extras_.push_back(ExtraRange{MemoryRange{Type, start, Pages}, mapping, size});
  ++map_key_;
  return start;
}

void Memory::FillFree(uint8_t Value) {
  for (const Span& arena : arenas_) {
    ForEachGap(arena, [&](uint64_t start, uint64_t pages) {
      std::memset(reinterpret_cast<void*>(start), Value, pages * EFI_PAGE_SIZE);
    });
  }
}

MemoryUsage Memory::Usage(uint32_t Type) const {
  MemoryUsage usage{};
  for (const auto& [start, block] : blocks_) {
    if (block.Type != Type) continue;
    if (block.Pool) {
      ++usage.PoolBuffers;
      usage.PoolBytes += block.PoolSize;
    } else {
      usage.Pages += block.Pages;
    }
  }
  return usage;
}

uint64_t Memory::PoolOutstanding() const {
  return std::count_if(blocks_.begin(), blocks_.end(), [](const auto& entry) { return entry.second.Pool; });
}

std::vector<PoolBuffer> Memory::PoolLiveSince(uint64_t Mark) const {
  std::vector<PoolBuffer> live;
  for (const auto& [start, block] : blocks_) {
    if (block.Pool && block.Serial >= Mark) live.push_back(PoolBuffer{start, block.PoolSize, block.Type, block.Serial});
  }
  std::sort(live.begin(), live.end(), [](const PoolBuffer& a, const PoolBuffer& b) { return a.Serial < b.Serial; });
  return live;
}

void Memory::ResetForBoot() {
  blocks_.clear();
  ++map_key_;
}

void Memory::Renew() {
  ResetForBoot();
  for (size_t i = 0; i < arenas_.size(); ++i) {
    std::vector<bool>& used = used_[i];
    for (uint64_t page = 0; page < used.size();) {
      if (!used[page]) {
        ++page;
        continue;
      }
      uint64_t end = page;
      while (end < used.size() && used[end]) used[end++] = false;
      std::memset(reinterpret_cast<void*>(arenas_[i].Start + page * EFI_PAGE_SIZE), kInitialFill,
                  (end - page) * EFI_PAGE_SIZE);
      page = end;
    }
  }
}

}  // namespace sim
