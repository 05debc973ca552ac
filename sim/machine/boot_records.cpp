/*
 * Builds the byte records a boot manager passes to tcg2-driver: an EFI_TCG2_EVENT prefix followed
 * by event data, and a one-node file-path device path.
 */
#include "sim/machine/boot_records.h"

#include <cstring>

#include "uefi/device_path.h"
#include "uefi/tcg.h"

namespace sim {

std::vector<uint8_t> Tcg2EventRecord(uint32_t Pcr, uint32_t Type, std::span<const uint8_t> Data) {
  std::vector<uint8_t> record(sizeof(EFI_TCG2_EVENT) + Data.size());
  EFI_TCG2_EVENT event{};
  // Size covers the prefix and the data: two data bytes give 18 + 2 = 20.
  event.Size = static_cast<UINT32>(record.size());
  event.Header = {sizeof(EFI_TCG2_EVENT_HEADER), EFI_TCG2_EVENT_HEADER_VERSION, Pcr, Type};
  std::memcpy(record.data(), &event, sizeof(event));
  if (!Data.empty()) std::memcpy(record.data() + sizeof(event), Data.data(), Data.size());
  return record;
}

std::vector<uint8_t> FilePathDevicePath(const std::string& FileName) {
  const std::string name = "\\" + FileName;
  // A 4-byte header plus the UCS-2 characters and terminator: "\a.efi" is 6 characters, so 4 + 2 *
  // 7 = 18.
  const size_t nodeLength = 4 + 2 * (name.size() + 1);
  std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(nodeLength),
                               static_cast<uint8_t>(nodeLength >> 8)};
  for (char c : name) path.insert(path.end(), {static_cast<uint8_t>(c), 0});
  path.insert(path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

}  // namespace sim
