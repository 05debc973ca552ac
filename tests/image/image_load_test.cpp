// The shipped tcg2-driver image as the loader sees it: it loads where it prefers, and a copy with
// its relocations stripped is refused once it would have to move.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "sim/loader/image_loader.h"
#include "uefi/pe.h"

namespace {

// Reads the whole file as raw bytes. An unreadable file gives an empty vector, which the size
// assertion of the stripped-copy test then catches.
std::vector<uint8_t> ReadImage() {
  std::ifstream in(TCG2_DRIVER_IMAGE, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ShippedImage, LoadsAtItsPreferredBase) {
  sim::LoadResult r = sim::LoadImageFile(TCG2_DRIVER_IMAGE);
  ASSERT_NE(r.Image, nullptr) << r.Error;
  EXPECT_FALSE(r.Image->Rebased());
  EXPECT_EQ(r.Image->PreferredBase(), 0x180000000u);
}

TEST(ShippedImage, StrippedCopyIsRefusedWhenItMustMove) {
  std::vector<uint8_t> file = ReadImage();
  ASSERT_GT(file.size(), 0x200u);
  uint32_t pe;
  // e_lfanew gives the file offset of the NT headers. memcpy reads it because the file bytes carry
  // no alignment for a direct cast.
  std::memcpy(&pe, file.data() + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), sizeof(pe));
  EFI_IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, file.data() + pe, sizeof(nt));
  // The shipped image must carry relocations, or stripping them would prove nothing.
  ASSERT_NE(nt.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 0u);
  nt.FileHeader.Characteristics |= EFI_IMAGE_FILE_RELOCS_STRIPPED;
  nt.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0, 0};
  std::memcpy(file.data() + pe, &nt, sizeof(nt));

  // This first load runs while nothing occupies the preferred base.
  EXPECT_NE(sim::LoadImage(file).Image, nullptr) << "at its preferred base it needs no relocation";
  // MAP_FIXED_NOREPLACE fails rather than replacing an existing mapping. The assertion below
  // therefore confirms the page at ImageBase really is taken before the second load.
  void* taken = mmap(reinterpret_cast<void*>(nt.OptionalHeader.ImageBase), 4096, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(taken, reinterpret_cast<void*>(nt.OptionalHeader.ImageBase));
  const sim::LoadResult r = sim::LoadImage(file);
  // The reservation is released as soon as the second load has been tried.
  munmap(taken, 4096);
  EXPECT_EQ(r.Image, nullptr);
  EXPECT_EQ(r.Error, "the image must be rebased (its preferred base 0x180000000 is taken) but its base relocations are stripped");
}

}  // namespace
