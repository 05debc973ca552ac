#include "vm/dxe/pool.h"

#include "vm/dxe/memory.h"

namespace vm::dxe {

namespace {

// Every block starts with this header; the caller's buffer follows it, 16-byte aligned. Small
// blocks come in power-of-two sizes carved from pages of their memory type and go back to a free
// list of their size; larger ones (and those of OEM and OS types) have whole pages of their own.
struct POOL_HEADER {
  UINT32 Signature;
  UINT32 Type;
  UINT64 Size;  // bytes of the block, header included
};
static_assert(sizeof(POOL_HEADER) == 16);

constexpr UINT32 POOL_IN_USE = 0x4C4F4F50;  // "POOL"
constexpr UINT32 POOL_FREE = 0x45455246;    // "FREE"
constexpr UINT64 MIN_BLOCK = 32;
constexpr UINTN BIN_COUNT = 8;  // 32 bytes to one page

struct FREE_BLOCK {
  POOL_HEADER Header;
  FREE_BLOCK* Next;
};

struct POOL_STATE {
  FREE_BLOCK* FreeLists[EfiMaxMemoryType][BIN_COUNT];
};
POOL_STATE State;

bool HasOwnPages(const POOL_HEADER& Header) { return Header.Type >= EfiMaxMemoryType || Header.Size > EFI_PAGE_SIZE; }

// The bin whose block holds Total bytes; BIN_COUNT when none does.
UINTN BinFor(UINT64 Total) {
  UINTN bin = 0;
  while (bin < BIN_COUNT && (MIN_BLOCK << bin) < Total) ++bin;
  return bin;
}

// Cuts one page of Type into blocks of the bin; FALSE when no page is left.
bool Refill(UINT32 Type, UINTN Bin) {
  EFI_PHYSICAL_ADDRESS page = 0;
  if (EFI_ERROR(AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(Type), 1, &page))) return false;
  const UINT64 size = MIN_BLOCK << Bin;
  for (UINT64 offset = EFI_PAGE_SIZE; offset >= size; offset -= size) {
    auto* block = reinterpret_cast<FREE_BLOCK*>(page + offset - size);
    block->Header = POOL_HEADER{POOL_FREE, Type, size};
    block->Next = State.FreeLists[Type][Bin];
    State.FreeLists[Type][Bin] = block;
  }
  return true;
}

}  // namespace

void PoolInit() { State = POOL_STATE{}; }

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (Buffer == nullptr || !IsAllocatableType(PoolType)) return EFI_INVALID_PARAMETER;
  if (Size > ~0ULL - sizeof(POOL_HEADER) - EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  const UINT64 total = Size + sizeof(POOL_HEADER);
  const UINTN bin = BinFor(total);

  POOL_HEADER* header = nullptr;
  if (PoolType < EfiMaxMemoryType && bin < BIN_COUNT) {
    FREE_BLOCK** list = &State.FreeLists[PoolType][bin];
    if (*list == nullptr && !Refill(PoolType, bin)) return EFI_OUT_OF_RESOURCES;
    FREE_BLOCK* block = *list;
    *list = block->Next;
    header = &block->Header;
  } else {
    EFI_PHYSICAL_ADDRESS pages = 0;
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, PoolType, EFI_SIZE_TO_PAGES(total), &pages))) {
      return EFI_OUT_OF_RESOURCES;
    }
    header = reinterpret_cast<POOL_HEADER*>(pages);
    header->Size = EFI_SIZE_TO_PAGES(total) * EFI_PAGE_SIZE;
  }
  header->Signature = POOL_IN_USE;
  header->Type = PoolType;
  *Buffer = header + 1;
  return EFI_SUCCESS;
}

// A pointer is ours only if its header lies in allocated pages and is marked in use, so a
// foreign or twice-freed pointer is refused without touching memory the core does not own.
EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  const UINT64 address = reinterpret_cast<UINT64>(Buffer);
  if (Buffer == nullptr || (address & 15) != 0 || address < sizeof(POOL_HEADER) ||
      !MemoryIsAllocated(address - sizeof(POOL_HEADER), sizeof(POOL_HEADER))) {
    return EFI_INVALID_PARAMETER;
  }
  auto* header = static_cast<POOL_HEADER*>(Buffer) - 1;
  if (header->Signature != POOL_IN_USE) return EFI_INVALID_PARAMETER;
  header->Signature = POOL_FREE;
  if (HasOwnPages(*header)) {
    return FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(header), header->Size / EFI_PAGE_SIZE);
  }
  auto* block = reinterpret_cast<FREE_BLOCK*>(header);
  const UINTN bin = BinFor(header->Size);
  block->Next = State.FreeLists[header->Type][bin];
  State.FreeLists[header->Type][bin] = block;
  return EFI_SUCCESS;
}

VOID* AllocateZeroPool(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(AllocatePool(PoolType, Size, &buffer))) return nullptr;
  __builtin_memset(buffer, 0, Size);
  return buffer;
}

}  // namespace vm::dxe
