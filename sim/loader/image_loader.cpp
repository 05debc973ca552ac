/*
 * Loads a PE32+ image in a fixed order. ReadPeLayout checks the file first, then the image is
 * mapped at its preferred base, or anywhere if it can be rebased. From that point the mapping is
 * owned by a LoadedImage so that every refusal unmaps it. The headers and sections are copied in,
 * the base relocations are applied, and in Redirect mode the hardware routines are patched. Page
 * protections come last because the earlier steps write into pages that end up read-only or
 * executable. LoadImageFile reads a file and prefixes its path to any error.
 */
#include "sim/loader/image_loader.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "sim/loader/base_relocations.h"
#include "sim/loader/pe_layout.h"
#include "sim/loader/routine_redirect.h"
#include "uefi/pe.h"

namespace sim {

namespace {

constexpr uint64_t kPageSize = 4096;

// Rounds up to a multiple of 4096; for example, 0x1801 becomes 0x2000.
uint64_t PageRoundUp(uint64_t Value) { return (Value + kPageSize - 1) & ~(kPageSize - 1); }

std::string Hex(uint64_t Value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(Value));
  return text;
}

// A fresh mapping is zero-filled, which is what the bytes of a section beyond its raw data must be.
uint8_t* MapAt(uint64_t Address, uint64_t Size, bool Fixed) {
  // Without Fixed, an address of 0 lets the kernel choose where to map.
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (Fixed ? MAP_FIXED_NOREPLACE : 0);
  void* p = mmap(reinterpret_cast<void*>(Address), Size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Kernels before 4.17 take MAP_FIXED_NOREPLACE as a hint and may map elsewhere.
  if (Fixed && reinterpret_cast<uint64_t>(p) != Address) {
    munmap(p, Size);
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

int Protection(uint32_t Characteristics) {
  int protection = PROT_NONE;
  if ((Characteristics & EFI_IMAGE_SCN_MEM_READ) != 0) protection |= PROT_READ;
  if ((Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0) protection |= PROT_WRITE;
  if ((Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0) protection |= PROT_EXEC;
  return protection;
}

// The sections are page-aligned and do not overlap, so each page gets exactly one protection.
bool Protect(uint8_t* Base, uint64_t Size, const PeLayout& Layout) {
  // Everything is made inaccessible first, so gaps between sections and the rounding at the end
  // stay PROT_NONE. The headers and each section are then opened to what they need.
  if (mprotect(Base, Size, PROT_NONE) != 0) return false;
  if (mprotect(Base, PageRoundUp(Layout.SizeOfHeaders), PROT_READ) != 0) return false;
  for (const PeSection& s : Layout.Sections) {
    if (s.VirtualSize == 0) continue;
    if (mprotect(Base + s.VirtualAddress, PageRoundUp(s.VirtualSize), Protection(s.Characteristics)) != 0) return false;
  }
  return true;
}

}  // namespace

LoadedImage::~LoadedImage() { munmap(base_, size_); }

LoadResult LoadImage(std::span<const uint8_t> File, HardwareAccess Access) {
  LoadResult result;
  std::optional<PeLayout> layout = ReadPeLayout(File, result.Error);
  if (!layout) return result;

  // The mapping covers whole pages; SizeOfImage alone bounds the relocations and routine table
  // below.
  const uint64_t size = PageRoundUp(layout->SizeOfImage);
  uint8_t* base = MapAt(layout->ImageBase, size, true);
  if (base == nullptr) {
    // An image without relocations is refused only when its preferred base is taken; at a free
    // base it loads as it is.
    if (layout->RelocationsStripped || layout->RelocationsSize == 0) {
      result.Error = "the image must be rebased (its preferred base " + Hex(layout->ImageBase) +
                     " is taken) but its base relocations are stripped";
      return result;
    }
    base = MapAt(0, size, false);
    if (base == nullptr) {
      result.Error = "cannot map " + Hex(size) + " bytes for the image: " + std::strerror(errno);
      return result;
    }
  }
  // Owns the mapping from here on, so every refusal below unmaps it.
  std::unique_ptr<LoadedImage> image(new LoadedImage(
      base, size, layout->ImageBase, reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(base + layout->EntryPoint)));

  // Relies on ReadPeLayout having refused headers or section data that lie outside the file, as
  // the loader tests show.
  std::memcpy(base, File.data(), layout->SizeOfHeaders);
  for (const PeSection& s : layout->Sections) std::memcpy(base + s.VirtualAddress, File.data() + s.RawOffset, s.RawSize);
  // Delta is 0 when the image sits at its preferred base, so the table is only checked. When the
  // base is lower than preferred, the subtraction wraps, and adding it wraps back to the right
  // address modulo 2^64.
  result.Error = ApplyBaseRelocations({base, layout->SizeOfImage}, layout->RelocationsAddress, layout->RelocationsSize,
                                      reinterpret_cast<uint64_t>(base) - layout->ImageBase);
  if (!result.Error.empty()) return result;
  // In Trap mode the code stays unchanged. In Redirect mode an image without a routine table is
  // also left as it is.
  if (Access == HardwareAccess::Redirect) {
    const std::optional<RoutineAddresses> routines = ReadRoutineTable({base, layout->SizeOfImage}, *layout, result.Error);
    if (!result.Error.empty()) return result;
    if (routines) RedirectRoutines({base, layout->SizeOfImage}, *routines);
  }
  if (!Protect(base, size, *layout)) {
    result.Error = std::string("cannot set the page protections of the image: ") + std::strerror(errno);
    return result;
  }
  result.Image = std::move(image);
  return result;
}

LoadResult LoadImageFile(const std::string& Path, HardwareAccess Access) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) return LoadResult{nullptr, "cannot open " + Path};
  // The extra parentheses make this a variable definition rather than a function declaration.
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoadResult result = LoadImage(file, Access);
  if (!result.Error.empty()) result.Error = Path + ": " + result.Error;
  return result;
}

}  // namespace sim
