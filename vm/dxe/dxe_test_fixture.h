// A fresh core for each test over host buffers: pages and pool from a page-aligned buffer, the
// variable store in a second one that outlives Restart(), as RAM outlives a platform reset.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "vm/dxe/dxe_core.h"

namespace vm::dxe {

class DxeCoreTest : public ::testing::Test {
 protected:
  static constexpr UINTN kFreeSize = 4u << 20;
  static constexpr UINTN kStoreSize = 16u << 10;

  void SetUp() override { Restart(); }

  void Restart() {
    st_ = DxeCoreStart(FreeStart(), FreeEnd(), store_.get(), kStoreSize);
    ASSERT_NE(st_, nullptr);
    bs_ = st_->BootServices;
    rt_ = st_->RuntimeServices;
  }

  UINT64 FreeStart() const { return reinterpret_cast<UINT64>(free_.get()); }
  UINT64 FreeEnd() const { return FreeStart() + kFreeSize; }
  UINT8* Store() { return static_cast<UINT8*>(store_.get()); }

  // The current memory map, read with the size negotiation a caller does.
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap(UINTN* Key = nullptr) {
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs_->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    std::vector<EFI_MEMORY_DESCRIPTOR> map(size / sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(bs_->GetMemoryMap(&size, map.data(), &key, &descriptorSize, &version), EFI_SUCCESS);
    EXPECT_EQ(size, map.size() * sizeof(EFI_MEMORY_DESCRIPTOR));
    if (Key != nullptr) *Key = key;
    return map;
  }

  // The map's type of the page holding Address; EfiMaxMemoryType when the map omits it.
  UINT32 TypeAt(UINT64 Address) {
    for (const EFI_MEMORY_DESCRIPTOR& d : MemoryMap()) {
      if (Address >= d.PhysicalStart && Address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) return d.Type;
    }
    return EfiMaxMemoryType;
  }

  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_BOOT_SERVICES* bs_ = nullptr;
  EFI_RUNTIME_SERVICES* rt_ = nullptr;

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, FreeDeleter> free_{std::aligned_alloc(EFI_PAGE_SIZE, kFreeSize)};
  std::unique_ptr<void, FreeDeleter> store_{std::calloc(1, kStoreSize)};
};

}  // namespace vm::dxe
