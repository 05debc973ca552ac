// The records a boot manager hands to tcg2-driver's protocols, built as a caller builds them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

// An EFI_TCG2_EVENT for HashLogExtendEvent: the 18-byte prefix (Size, then the header: its size,
// version 1, PCR and event type), then Data.
std::vector<uint8_t> Tcg2EventRecord(uint32_t Pcr, uint32_t Type, std::span<const uint8_t> Data);

// The device path of a file as an image loader names it: one media file-path node holding
// "\FileName" in UCS-2 with its terminator, then the end node.
std::vector<uint8_t> FilePathDevicePath(const std::string& FileName);

}  // namespace sim
