/*
 * Keeps the page allocator and memory map for one free region handed over at start-up, with the
 * RAM below it listed under fixed types. MemoryInit seeds a sorted range table with a single
 * conventional range. AllocatePages and FreePages validate a request, then retype pages through
 * SetType, which splits ranges at the request's edges, overwrites the covered ranges and re-merges
 * equal neighbours. Every retype bumps MapKey. GetMemoryMap runs BuildMap twice, first only to
 * count descriptors and then to write them, with the fixed layout always emitted before the table.
 */
#include "vm/dxe/memory.h"

#include "vm/platform/memory_layout.h"

namespace vm::dxe {

namespace {

// Low twelve bits of an address; for example 0x481234 & PAGE_MASK is 0x234, and & ~PAGE_MASK gives
// 0x481000.
constexpr UINT64 PAGE_MASK = EFI_PAGE_SIZE - 1;
// Memory types from this value upward are accepted by IsAllocatableType without further checks.
constexpr UINT32 OEM_RESERVED_MIN = 0x70000000;

// The free region as sorted, gap-free ranges; neighbours always differ in type. Static storage
// (the firmware's own data), so the bookkeeping never sits in memory the map calls free.
struct RANGE {
  UINT64 Start;
  UINT64 End;
  UINT32 Type;
};
constexpr UINTN MAX_RANGES = 1024;

// Count is the number of used entries in Ranges; MapKey starts at 1 in MemoryInit and grows by one
// on each successful SetType.
struct MEMORY_STATE {
  RANGE Ranges[MAX_RANGES];
  UINTN Count;
  UINTN MapKey;
};
MEMORY_STATE State;

struct FIXED_RANGE {
  UINT64 Start;
  UINT64 End;
  UINT32 Type;
};
// Emitted ahead of the table by BuildMap in this order and never changed, so they must stay in
// ascending address order for the map to be sorted.
constexpr FIXED_RANGE FIXED_RANGES[] = {
    {0, LOW_MEMORY_BASE, EfiReservedMemoryType},
    {LOW_MEMORY_BASE, LEGACY_HOLE_BASE, EfiBootServicesData},  // free for the OS once boot services end
    {LEGACY_HOLE_BASE, FIRMWARE_BASE, EfiReservedMemoryType},
    {FIRMWARE_BASE, FIRMWARE_END, EfiBootServicesCode},
    {PERSISTENT_BASE, PERSISTENT_END, EfiRuntimeServicesData},  // the variable store
    {PAGE_TABLES_BASE, STACK_TOP, EfiBootServicesData},         // page tables and stack
};

// Index of the first range whose End lies above Address, which is the range containing Address
// when one does; Count when Address is at or past the last End.
UINTN IndexOf(UINT64 Address) {
  UINTN i = 0;
  while (i < State.Count && State.Ranges[i].End <= Address) ++i;
  return i;
}

// Shifts entries up by one with no bound check, so callers must have made room; SetType reserves
// it before splitting.
void Insert(UINTN Index, const RANGE& Range) {
  for (UINTN i = State.Count; i > Index; --i) State.Ranges[i] = State.Ranges[i - 1];
  State.Ranges[Index] = Range;
  ++State.Count;
}

// Closes a gap of Count entries starting at Index; Count 0 leaves the table unchanged.
void Remove(UINTN Index, UINTN Count) {
  for (UINTN i = Index; i + Count < State.Count; ++i) State.Ranges[i] = State.Ranges[i + Count];
  State.Count -= Count;
}

// Makes Address a range boundary.
void SplitAt(UINT64 Address) {
  // Nothing to do when Address is past the table or already starts a range; otherwise the
  // containing range is cut in two, both halves keeping its type.
  const UINTN i = IndexOf(Address);
  if (i == State.Count || State.Ranges[i].Start == Address) return;
  Insert(i + 1, RANGE{Address, State.Ranges[i].End, State.Ranges[i].Type});
  State.Ranges[i].End = Address;
}

// Gives [Start, End) (inside the free region) the type Type. FALSE when the table is full.
bool SetType(UINT64 Start, UINT64 End, UINT32 Type) {
  // Each of the two splits adds at most one entry, so the check guarantees room before anything
  // changes and a FALSE return leaves the map untouched.
  if (State.Count + 2 > MAX_RANGES) return false;
  SplitAt(Start);
  SplitAt(End);
  // Example: one range [A, B) with A < S < E < B becomes [A, S), [S, E), [E, B); first and last
  // are then both 1, so nothing is removed and entry 1 takes the new type.
  UINTN first = IndexOf(Start);
  const UINTN last = IndexOf(End - 1);
  Remove(first + 1, last - first);
  State.Ranges[first] = RANGE{Start, End, Type};
  // Merging with the right neighbour first keeps first valid for the left merge, and together they
  // keep the rule that neighbours differ in type.
  if (first + 1 < State.Count && State.Ranges[first + 1].Type == Type) {
    State.Ranges[first].End = State.Ranges[first + 1].End;
    Remove(first + 1, 1);
  }
  if (first > 0 && State.Ranges[first - 1].Type == Type) {
    State.Ranges[first - 1].End = State.Ranges[first].End;
    Remove(first, 1);
  }
  ++State.MapKey;
  return true;
}

// TRUE when every range meeting [Start, End) is of the type wanted (or, with Free FALSE, of any
// other than conventional).
bool AllOfKind(UINT64 Start, UINT64 End, bool Free) {
  const RANGE* ranges = State.Ranges;
  // Refuses empty or inverted spans and any span reaching outside the table, so addresses in the
  // fixed layout never count as free or allocated.
  if (State.Count == 0 || Start < ranges[0].Start || End > ranges[State.Count - 1].End || Start >= End) {
    return false;
  }
  for (UINTN i = IndexOf(Start); i < State.Count && ranges[i].Start < End; ++i) {
    if ((ranges[i].Type == EfiConventionalMemory) != Free) return false;
  }
  return true;
}

// The highest free run of Size bytes that ends at or below Limit; 0 when there is none (page 0
// never lies in the free region).
UINT64 FindFree(UINT64 Size, UINT64 Limit) {
  // Walks from the highest range down, so the first fit found is the highest one, taken from the
  // top of its range.
  for (UINTN i = State.Count; i-- > 0;) {
    const RANGE& r = State.Ranges[i];
    if (r.Type != EfiConventionalMemory || r.Start >= Limit) continue;
    // Example: a free range [0x500000, 0x900000) with Limit 0x700000 gives top 0x700000, and a
    // two-page request returns 0x6FE000.
    const UINT64 top = r.End < Limit ? r.End : Limit;
    if (top - r.Start >= Size) return top - Size;
  }
  return 0;
}

UINT64 AttributesOf(UINT32 Type) {
  const UINT64 caching = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  // Every descriptor offers all four caching kinds; only runtime code and data add
  // EFI_MEMORY_RUNTIME.
  const bool runtime = Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData;
  return runtime ? caching | EFI_MEMORY_RUNTIME : caching;
}

// Emits the map's descriptors in address order, merging neighbours of one type. Counts every
// descriptor; writes those that fit in the caller's buffer.
class MAP_WRITER {
 public:
  MAP_WRITER(EFI_MEMORY_DESCRIPTOR* Out, UINTN Capacity) : Out_(Out), Capacity_(Capacity) {}

  void Add(UINT64 Start, UINT64 End, UINT32 Type) {
    // NumberOfPages 0 marks that no descriptor is pending; a new range is appended only when it
    // has the same type and starts exactly where the pending one ends.
    if (Pending_.NumberOfPages != 0 && Pending_.Type == Type &&
        Pending_.PhysicalStart + Pending_.NumberOfPages * EFI_PAGE_SIZE == Start) {
      Pending_.NumberOfPages += (End - Start) / EFI_PAGE_SIZE;
      return;
    }
    Flush();
    Pending_ = EFI_MEMORY_DESCRIPTOR{Type, 0, Start, 0, (End - Start) / EFI_PAGE_SIZE, AttributesOf(Type)};
  }

  UINTN Finish() {
    Flush();
    return Count_;
  }

 private:
  void Flush() {
    if (Pending_.NumberOfPages == 0) return;
    // Descriptors beyond Capacity are still counted, which lets a call with capacity 0 report the
    // size needed.
    if (Count_ < Capacity_) Out_[Count_] = Pending_;
    ++Count_;
  }

  EFI_MEMORY_DESCRIPTOR* Out_;
  UINTN Capacity_;
  UINTN Count_ = 0;
  EFI_MEMORY_DESCRIPTOR Pending_{};
};

UINTN BuildMap(EFI_MEMORY_DESCRIPTOR* Out, UINTN Capacity) {
  MAP_WRITER writer(Out, Capacity);
  for (const FIXED_RANGE& r : FIXED_RANGES) writer.Add(r.Start, r.End, r.Type);
  // The first table range can merge into the last fixed descriptor when it starts where that one
  // ends and has its type.
  for (UINTN i = 0; i < State.Count; ++i) writer.Add(State.Ranges[i].Start, State.Ranges[i].End, State.Ranges[i].Type);
  return writer.Finish();
}

}  // namespace

bool MemoryInit(UINT64 FreeStart, UINT64 FreeEnd) {
  // Rounds inwards: FreeStart 0x480800 gives 0x481000, and FreeEnd 0x880FFF gives 0x880000.
  const UINT64 start = (FreeStart + PAGE_MASK) & ~PAGE_MASK;
  const UINT64 end = FreeEnd & ~PAGE_MASK;
  // The table is emptied before validation, so a refused region leaves no usable ranges.
  State.Count = 0;
  State.MapKey = 1;
  if (FreeStart < FREE_MEMORY_BASE || start >= end) return false;
  State.Ranges[0] = RANGE{start, end, EfiConventionalMemory};
  State.Count = 1;
  return true;
}

bool MemoryIsAllocated(UINT64 Address, UINT64 Size) {
  // The first test refuses a span that wraps past the top of the address space.
  return Address + Size >= Address && AllOfKind(Address, Address + Size, false);
}

UINTN MemoryMapKey() { return State.MapKey; }

bool IsAllocatableType(UINT32 MemoryType) {
  if (MemoryType >= OEM_RESERVED_MIN) return true;
  return MemoryType < EfiMaxMemoryType && MemoryType != EfiConventionalMemory &&
         MemoryType != EfiPersistentMemory && MemoryType != EfiUnacceptedMemoryType;
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  if (Type >= MaxAllocateType || !IsAllocatableType(MemoryType) || Memory == nullptr || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == AllocateAddress && (*Memory & PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  // Spans the whole free region, allocated parts included, so a request larger than this can never
  // fit; the check also keeps Pages * EFI_PAGE_SIZE from overflowing.
  const UINT64 regionSize = State.Ranges[State.Count - 1].End - State.Ranges[0].Start;
  if (Pages > regionSize / EFI_PAGE_SIZE) return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  const UINT64 size = Pages * EFI_PAGE_SIZE;

  UINT64 start = 0;
  if (Type == AllocateAddress) {
    start = *Memory;
    // A wrapped end is refused before AllOfKind, which then demands that every page be
    // conventional.
    if (start + size < start || !AllOfKind(start, start + size, true)) return EFI_NOT_FOUND;
  } else {
    // Allocations end at or below the last whole page that the maximum address covers.
    UINT64 limit = ~PAGE_MASK;
    // Example: a maximum of 0x500FFF gives limit 0x501000, and one of 0x5007FF gives 0x500000, so
    // the last byte never exceeds the maximum; a maximum at or above the default limit keeps the
    // default and skips the +1 wrap.
    if (Type == AllocateMaxAddress && *Memory < limit) limit = (*Memory + 1) & ~PAGE_MASK;
    start = FindFree(size, limit);
    if (start == 0) return EFI_OUT_OF_RESOURCES;
  }
  // A full range table fails the request without changing the map.
  if (!SetType(start, start + size, MemoryType)) return EFI_OUT_OF_RESOURCES;
  *Memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & PAGE_MASK) != 0 || Pages == 0) return EFI_INVALID_PARAMETER;
  // Rejects any run whose end would pass the top of the 64-bit address space before the end is
  // computed.
  if (Pages > (~0ULL - Memory) / EFI_PAGE_SIZE) return EFI_NOT_FOUND;
  const UINT64 end = Memory + Pages * EFI_PAGE_SIZE;
  // Only pages that are all allocated may be freed; free pages, fixed-layout pages and spans
  // partly outside the table give EFI_NOT_FOUND.
  if (!AllOfKind(Memory, end, false)) return EFI_NOT_FOUND;
  return SetType(Memory, end, EfiConventionalMemory) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  if (DescriptorSize != nullptr) *DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  // First pass only counts descriptors, since capacity 0 writes nothing.
  const UINTN needed = BuildMap(nullptr, 0) * sizeof(EFI_MEMORY_DESCRIPTOR);
  // The size is checked before the pointer arguments, so a caller may ask for the size with a null
  // buffer.
  if (*MemoryMapSize < needed) {
    *MemoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr || MapKey == nullptr || DescriptorSize == nullptr || DescriptorVersion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *MemoryMapSize = BuildMap(MemoryMap, needed / sizeof(EFI_MEMORY_DESCRIPTOR)) * sizeof(EFI_MEMORY_DESCRIPTOR);
  *MapKey = State.MapKey;
  return EFI_SUCCESS;
}

}  // namespace vm::dxe
