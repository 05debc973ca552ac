// boot-sim's own reading of a UEFI image file: its format and the byte ranges that its image
// digest covers. The rules are those tcg2-driver measures images by: the PE/COFF image hash
// (headers without CheckSum and the certificate-table entry, the sections in file order with equal
// offsets in table order, the data after them up to the certificate table), as Authenticode tools
// take it, its TE counterpart, and every byte of the image for one those rules cannot digest
// (among them headers and section data adding up to more than the file, which section data lying
// in the headers or under other section data can do; so the ranges add up to at most the file's
// size). Kept apart from the driver so that its digests can be checked against an independent
// reading; image files are outside input and any content reads safely.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bootsim {

enum class ImageFormat { Pe32, Pe32Plus, Te, Unknown };

struct ImageLayout {
  ImageFormat Format = ImageFormat::Unknown;
  uint16_t Subsystem = 0;    // from the header; 0 when it has none
  uint64_t ImageBase = 0;    // link-time base from the header; 0 when it has none
  bool RawBytes = false;     // the PE/TE rules cannot digest the image: all its bytes are digested
  std::string RawReason;     // why, when RawBytes
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;  // (offset, length), in digest order
};

ImageLayout ReadImageLayout(std::span<const uint8_t> File);

// The digest of the ranges with a TPM algorithm (SHA-1, SHA-256, SHA-384, SHA-512, SM3-256),
// taken from the file where they lie.
std::vector<uint8_t> ImageDigest(std::span<const uint8_t> File, const ImageLayout& Layout, uint16_t Algorithm);
// The digest of all of Bytes with a TPM algorithm.
std::vector<uint8_t> BytesDigest(std::span<const uint8_t> Bytes, uint16_t Algorithm);

// A section of a PE image's section table, as the table gives it.
struct PeSection {
  std::string Name;  // up to 8 characters
  uint32_t VirtualSize;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
};
// The section table of a PE image in table order; nothing when the file is no PE image or its
// table lies outside it.
std::optional<std::vector<PeSection>> ReadPeSections(std::span<const uint8_t> File);
// A section's bytes as a loader maps them: VirtualSize bytes, from the file up to its raw data and
// zeros after; nothing when the raw data lies outside the file.
std::optional<std::vector<uint8_t>> MappedSectionBytes(std::span<const uint8_t> File, const PeSection& Section);

std::string FormatName(ImageFormat Format);
// "PE/COFF image hash", "TE image hash" or "raw bytes: <reason>".
std::string RuleName(const ImageLayout& Layout);

}  // namespace bootsim
