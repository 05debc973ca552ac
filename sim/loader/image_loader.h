// Loads a PE32+ driver image into the simulator's process so that it runs as firmware would run
// it: the headers and sections are mapped at the image's preferred base, or anywhere with the base
// relocations applied when that address is taken; each section gets the page protection its
// characteristics ask for (headers read-only, pages outside any section inaccessible). The entry
// point is called through the Microsoft x64 convention with the image handle and the system
// table, like every function an image exports through a table.
//
// The image's register and port accesses reach the simulated bus in one of two ways, chosen when
// it is loaded: its hardware-access routines are redirected to the bus (routine_redirect.h), or
// the image runs unchanged and HardwareTraps (trap_handler.h) carries out every access it makes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sim/firmware/platform.h"

namespace sim {

enum class HardwareAccess {
  Redirect,  // a call per access; an image without a routine table is left as it is
  Trap,      // a fault per access; the image runs exactly as it is, under HardwareTraps
};

struct LoadResult;
LoadResult LoadImage(std::span<const uint8_t> File, HardwareAccess Access);

class LoadedImage {
 public:
  ~LoadedImage();  // unmaps the image
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  uint8_t* Base() const { return base_; }
  uint64_t Size() const { return size_; }
  uint64_t PreferredBase() const { return preferred_base_; }
  bool Rebased() const { return reinterpret_cast<uint64_t>(base_) != preferred_base_; }
  EFI_IMAGE_ENTRY_POINT Entry() const { return entry_; }
  ImageInfo Info() const { return ImageInfo{base_, size_}; }
  // Starts the image as the DXE dispatcher would (Platform::StartImage).
  BootOutcome Start(Platform& Machine) const { return Machine.StartImage(entry_, Info()); }

 private:
  friend LoadResult LoadImage(std::span<const uint8_t> File, HardwareAccess Access);
  LoadedImage(uint8_t* Base, uint64_t Size, uint64_t PreferredBase, EFI_IMAGE_ENTRY_POINT Entry)
      : base_(Base), size_(Size), preferred_base_(PreferredBase), entry_(Entry) {}

  uint8_t* base_;
  uint64_t size_;
  uint64_t preferred_base_;
  EFI_IMAGE_ENTRY_POINT entry_;
};

struct LoadResult {
  std::unique_ptr<LoadedImage> Image;  // null when the image was refused
  std::string Error;                   // why it was refused
};

// Refuses an image that is no x64 PE32+ boot-service driver, has a malformed layout, relocation
// table or (when redirected) routine table, or would have to be rebased while its relocations are
// stripped.
LoadResult LoadImage(std::span<const uint8_t> File, HardwareAccess Access = HardwareAccess::Redirect);
LoadResult LoadImageFile(const std::string& Path, HardwareAccess Access = HardwareAccess::Redirect);

}  // namespace sim
