// Builds a HOB list (PI specification 1.8, volume 3, chapter 5) as the pre-DXE phase hands it
// over: HOBs in the order added, each with an 8-byte aligned length, then the end-of-list HOB.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "uefi/hob.h"

namespace sim {

class HobBuilder {
 public:
  // A GUID-extension HOB (type 4) carrying Data after its name.
  HobBuilder& AddGuid(const EFI_GUID& Name, std::span<const uint8_t> Data);
  // A HOB of any type whose Body follows the generic header.
  HobBuilder& Add(UINT16 Type, std::span<const uint8_t> Body);
  std::vector<uint8_t> Build() const;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace sim
