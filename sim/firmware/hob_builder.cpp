/*
 * Appends each HOB's header, body and zero padding to bytes_ as it is added. Build copies those
 * bytes and ends the copy with an end-of-list header, so one builder can be built several times
 * and extended between builds.
 */
#include "sim/firmware/hob_builder.h"

#include <cstring>

#include "sim/firmware/fatal.h"

namespace sim {

namespace {

void AppendHeader(std::vector<uint8_t>& out, UINT16 type, UINT16 length) {
  // The reserved field is zero.
  EFI_HOB_GENERIC_HEADER header{type, length, 0};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  out.insert(out.end(), bytes, bytes + sizeof(header));
}

}  // namespace

HobBuilder& HobBuilder::AddGuid(const EFI_GUID& Name, std::span<const uint8_t> Data) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + Data.size());
  std::memcpy(body.data(), &Name, sizeof(EFI_GUID));
  if (!Data.empty()) std::memcpy(body.data() + sizeof(EFI_GUID), Data.data(), Data.size());
  return Add(EFI_HOB_TYPE_GUID_EXTENSION, body);
}

// The body is padded with zeros to the next multiple of 8, and HobLength covers the padding.
HobBuilder& HobBuilder::Add(UINT16 Type, std::span<const uint8_t> Body) {
  // A 27-byte body gives 8 + 27 = 35, rounded up to 40.
  size_t length = (sizeof(EFI_HOB_GENERIC_HEADER) + Body.size() + 7) & ~size_t{7};
  // 0xFFF8 is the largest multiple of 8 that fits in 16 bits.
  if (length > 0xFFF8) Fatal("a HOB of %zu bytes does not fit the 16-bit HobLength", length);
  AppendHeader(bytes_, Type, static_cast<UINT16>(length));
  bytes_.insert(bytes_.end(), Body.begin(), Body.end());
  // Adds the padding: 40 - 8 - 27 = 5 zero bytes for the 27-byte body.
  bytes_.resize(bytes_.size() + length - sizeof(EFI_HOB_GENERIC_HEADER) - Body.size(), 0);
  return *this;
}

std::vector<uint8_t> HobBuilder::Build() const {
  std::vector<uint8_t> list = bytes_;
  AppendHeader(list, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  return list;
}

}  // namespace sim
