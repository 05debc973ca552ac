// boot-sim's own reading of a UEFI image file: its format and the byte ranges that its image
// digest covers. The rules are those tcg2-driver measures images by: the PE/COFF image hash
// (headers without CheckSum and the certificate-table entry, the sections in file order, the data
// after them up to the certificate table), its TE counterpart, and every byte of the image for
// one those rules cannot digest (section data overlapping the headers or other section data among
// them, so that no byte is taken twice and the ranges add up to at most the file's size). Kept
// apart from the driver so that its digests can be checked against an independent reading; image
// files are outside input and any content reads safely.
#pragma once

#include <cstdint>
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

std::string FormatName(ImageFormat Format);
// "PE/COFF image hash", "TE image hash" or "raw bytes: <reason>".
std::string RuleName(const ImageLayout& Layout);

}  // namespace bootsim
