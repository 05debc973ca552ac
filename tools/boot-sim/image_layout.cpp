/*
 * Works out which byte ranges of an image file go into its digest, and hashes them with OpenSSL.
 * ReadImageLayout finds the header at e_lfanew after an "MZ" stub, or else at offset 0, and passes
 * a TE signature to ReadTe and anything else to ReadPe. Each reader returns an ImageLayout whose
 * Ranges are (offset, length) pairs, or, through Raw, one range over the whole file with a reason.
 * Both readers check each field's range before reading it and keep a running total so that the
 * ranges never add up to more than the file. ImageDigest feeds the ranges, in order, into one
 * digest context.
 */
#include "tools/boot-sim/image_layout.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "uefi/tcg.h"

namespace bootsim {

namespace {

// PE/COFF offsets, from the PE signature unless said otherwise.
constexpr uint64_t kDosSignature = 0x5A4D;       // "MZ"
// e_lfanew, the 32-bit offset of the PE signature.
constexpr uint64_t kLfanew = 0x3C;               // from the image start
constexpr uint32_t kPeSignature = 0x00004550;    // "PE\0\0"
constexpr uint16_t kTeSignature = 0x5A56;        // "VZ"
constexpr uint64_t kNumberOfSections = 6;
constexpr uint64_t kSizeOfOptionalHeader = 20;
constexpr uint64_t kOptionalHeader = 24;
constexpr uint16_t kPe32Magic = 0x10B;
// PE32 has BaseOfData in front of ImageBase, so its 32-bit ImageBase lies 4 bytes later than
// PE32+'s 64-bit one.
constexpr uint64_t kImageBase32 = kOptionalHeader + 28;  // 32 bits in PE32
constexpr uint64_t kImageBase64 = kOptionalHeader + 24;  // 64 bits in PE32+
constexpr uint64_t kSizeOfHeaders = kOptionalHeader + 60;
constexpr uint64_t kCheckSum = kOptionalHeader + 64;
constexpr uint64_t kSubsystem = kOptionalHeader + 68;
// NumberOfRvaAndSizes; the data directory starts right after it, at +96 in PE32 and +112 in PE32+.
constexpr uint64_t kRvaCount32 = kOptionalHeader + 92;
constexpr uint64_t kRvaCount64 = kOptionalHeader + 108;
// Entries are 8 bytes each, so entry 4 lies at 24 + 96 + 32 = 152 bytes past the PE signature in
// PE32.
constexpr uint64_t kSecurityEntry32 = kOptionalHeader + 96 + 4 * 8;  // data directory entry 4
constexpr uint64_t kSecurityEntry64 = kOptionalHeader + 112 + 4 * 8;
constexpr uint64_t kSectionHeader = 40;
constexpr uint64_t kVirtualSize = 8;  // in a section header
constexpr uint64_t kSizeOfRawData = 16;
constexpr uint64_t kPointerToRawData = 20;
// The TE header is 40 bytes, and the NumberOfSections byte sits at offset 4.
constexpr uint64_t kTeHeader = 40;
constexpr uint64_t kTeSubsystem = 5;
constexpr uint64_t kTeStrippedSize = 6;
constexpr uint64_t kTeImageBase = 16;

// Reads little-endian fields of the file; the caller checks the range first.
class File {
 public:
  explicit File(std::span<const uint8_t> Bytes) : bytes_(Bytes) {}
  uint64_t Size() const { return bytes_.size(); }
  // Written as a subtraction so that no Offset + Length sum can wrap; an offset past the end fails
  // the first test.
  bool Holds(uint64_t Offset, uint64_t Length) const { return Offset <= Size() && Length <= Size() - Offset; }
  template <typename T>
  T Get(uint64_t Offset) const {
    T value;
    std::memcpy(&value, bytes_.data() + Offset, sizeof(T));
    return value;
  }

 private:
  std::span<const uint8_t> bytes_;
};

// The bound on work: the headers and section data a table names may be taken more than once, up to
// the file's size in all.
constexpr char kPastTheFile[] = "the headers and sections add up to more than the file";

// Fields already read, such as Format, Subsystem and ImageBase, are kept; only the ranges are
// replaced by the whole file.
ImageLayout Raw(ImageLayout Layout, uint64_t Size, const std::string& Reason) {
  Layout.RawBytes = true;
  Layout.RawReason = Reason;
  Layout.Ranges = {{0, Size}};
  return Layout;
}

struct Section {
  uint64_t Pointer;
  uint64_t Size;
};

ImageLayout ReadPe(const File& F, uint64_t Pe) {
  ImageLayout layout;
  if (!F.Holds(Pe, 4) || F.Get<uint32_t>(Pe) != kPeSignature) return Raw(layout, F.Size(), "no PE or TE signature");
  if (!F.Holds(Pe, kOptionalHeader + 2)) return Raw(layout, F.Size(), "the optional header lies outside the file");
  // Any Magic other than PE32's is read as PE32+.
  const bool pe32 = F.Get<uint16_t>(Pe + kOptionalHeader) == kPe32Magic;
  layout.Format = pe32 ? ImageFormat::Pe32 : ImageFormat::Pe32Plus;
  const uint64_t rvaCount = pe32 ? kRvaCount32 : kRvaCount64;
  const uint64_t security = pe32 ? kSecurityEntry32 : kSecurityEntry64;
  // This covers every optional-header field read next, since Subsystem, ImageBase, SizeOfHeaders
  // and CheckSum all lie before NumberOfRvaAndSizes.
  if (!F.Holds(Pe, rvaCount + 4)) return Raw(layout, F.Size(), "the optional header lies outside the file");
  layout.Subsystem = F.Get<uint16_t>(Pe + kSubsystem);
  layout.ImageBase = pe32 ? F.Get<uint32_t>(Pe + kImageBase32) : F.Get<uint64_t>(Pe + kImageBase64);

  const uint64_t sizeOfHeaders = F.Get<uint32_t>(Pe + kSizeOfHeaders);
  // From here on every header range ends within the file.
  if (sizeOfHeaders > F.Size()) return Raw(layout, F.Size(), "SizeOfHeaders exceeds the file");
  std::vector<std::pair<uint64_t, uint64_t>> headers = {{0, Pe + kCheckSum}};
  const uint64_t afterCheckSum = Pe + kCheckSum + 4;
  uint64_t certSize = 0;
  // Entry 4 exists only with more than 4 entries. It lies below SizeOfHeaders, which is within the
  // file, and that check replaces a Holds call.
  if (F.Get<uint32_t>(Pe + rvaCount) > 4) {
    const uint64_t afterEntry = Pe + security + 8;
    if (sizeOfHeaders < afterEntry) return Raw(layout, F.Size(), "SizeOfHeaders ends inside the data directory");
    // The header is taken in three pieces that skip CheckSum and entry 4. For PE32 with Pe = 0x80
    // they are {0, 0xD8}, {0xDC, 0x3C} and {0x120, SizeOfHeaders - 0x120}.
    headers.push_back({afterCheckSum, Pe + security - afterCheckSum});
    headers.push_back({afterEntry, sizeOfHeaders - afterEntry});
    // Only the entry's size is used; the certificate table is taken to be the last bytes of the
    // file.
    certSize = F.Get<uint32_t>(Pe + security + 4);
  } else {
    if (sizeOfHeaders < afterCheckSum) return Raw(layout, F.Size(), "SizeOfHeaders ends inside the CheckSum field");
    headers.push_back({afterCheckSum, sizeOfHeaders - afterCheckSum});
  }
  const uint64_t count = F.Get<uint16_t>(Pe + kNumberOfSections);
  const uint64_t table = Pe + kOptionalHeader + F.Get<uint16_t>(Pe + kSizeOfOptionalHeader);
  // A count of at most 65535 times 40 cannot overflow.
  if (!F.Holds(table, count * kSectionHeader)) return Raw(layout, F.Size(), "the section table lies outside the file");

  // Sections in file order; equal offsets keep their table order.
  std::vector<Section> sections;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t header = table + i * kSectionHeader;
    sections.push_back({F.Get<uint32_t>(header + kPointerToRawData), F.Get<uint32_t>(header + kSizeOfRawData)});
  }
  // Sorted by PointerToRawData, unlike TE images, which keep table order.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& A, const Section& B) { return A.Pointer < B.Pointer; });

  for (const auto& range : headers) {
    // Zero-length pieces, such as when SizeOfHeaders ends exactly at entry 4, are left out.
    if (range.second != 0) layout.Ranges.push_back(range);
  }
  // Section data in the headers or under other section data is taken again, but the headers and
  // sections never add up to more than the file.
  uint64_t hashed = sizeOfHeaders;
  for (const Section& s : sections) {
    if (s.Size == 0) continue;
    if (!F.Holds(s.Pointer, s.Size)) return Raw(layout, F.Size(), "a section lies outside the file");
    // Compared against what is left rather than by adding, so the total cannot wrap past the file
    // size.
    if (s.Size > F.Size() - hashed) return Raw(layout, F.Size(), kPastTheFile);
    layout.Ranges.push_back({s.Pointer, s.Size});
    hashed += s.Size;
  }
  if (F.Size() > hashed) {
    if (F.Size() - hashed < certSize) {
      return Raw(layout, F.Size(), "the certificate table is larger than what follows the sections");
    }
    // The trailing data is what follows the counted bytes minus the certificate table. For a
    // 0x1000-byte file with 0xE00 counted and a 0x100-byte table it gives {0xE00, 0x100}; a
    // remainder equal to the table adds nothing.
    if (F.Size() - hashed > certSize) layout.Ranges.push_back({hashed, F.Size() - certSize - hashed});
  }
  return layout;
}

// The TE header is read at the image start, wherever the signature that named the image TE was.
ImageLayout ReadTe(const File& F) {
  ImageLayout layout;
  layout.Format = ImageFormat::Te;
  if (!F.Holds(0, kTeHeader)) return Raw(layout, F.Size(), "the TE header lies outside the file");
  // The TE header has a one-byte Subsystem and a 64-bit ImageBase.
  layout.Subsystem = F.Get<uint8_t>(kTeSubsystem);
  layout.ImageBase = F.Get<uint64_t>(kTeImageBase);
  const uint64_t count = F.Get<uint8_t>(4);
  const uint16_t stripped = F.Get<uint16_t>(kTeStrippedSize);
  const uint64_t tableEnd = kTeHeader + count * kSectionHeader;
  if (count == 0) return Raw(layout, F.Size(), "a TE image without sections");
  // tableEnd is at most 40 + 255 × 40, so it cannot overflow.
  if (!F.Holds(0, tableEnd)) return Raw(layout, F.Size(), "the section table lies outside the file");
  // Section headers keep their PE file offsets: the TE image lost StrippedSize bytes of headers
  // and gained its own header. The difference is taken in 32 bits, as the fields are.
  auto dataOffset = [&](uint64_t Index) -> uint64_t {
    const uint32_t pointer = F.Get<uint32_t>(kTeHeader + Index * kSectionHeader + kPointerToRawData);
    // With PointerToRawData 0x400 and StrippedSize 0x1E0, the data lies at 0x220 + 40 = 0x248. A
    // pointer below StrippedSize wraps to a large value that the range checks then reject.
    return static_cast<uint32_t>(pointer - stripped) + kTeHeader;
  };
  // The TE header and section table are hashed whole; no field is left out, unlike the PE
  // CheckSum.
  layout.Ranges.push_back({0, tableEnd});
  uint64_t hashed = tableEnd;
  // The bytes between the section table and the first section's data, taken from table entry 0,
  // are hashed as header.
  const uint64_t firstData = dataOffset(0);
  if (firstData < tableEnd || !F.Holds(tableEnd, firstData - tableEnd)) {
    return Raw(layout, F.Size(), "the first section's data lies outside the file");
  }
  if (firstData != tableEnd) {
    layout.Ranges.push_back({tableEnd, firstData - tableEnd});
    hashed += firstData - tableEnd;
  }
  // Sections in table order, wherever their data lies, while what is counted stays within the
  // file.
  for (uint64_t i = 0; i < count; ++i) {
    const Section s = {dataOffset(i), F.Get<uint32_t>(kTeHeader + i * kSectionHeader + kSizeOfRawData)};
    if (s.Size == 0) continue;
    if (!F.Holds(s.Pointer, s.Size)) return Raw(layout, F.Size(), "a section lies outside the file");
    if (s.Size > F.Size() - hashed) return Raw(layout, F.Size(), kPastTheFile);
    layout.Ranges.push_back({s.Pointer, s.Size});
    hashed += s.Size;
  }
  // Everything past the counted bytes is hashed; TE images have no certificate table to leave out.
  if (F.Size() > hashed) layout.Ranges.push_back({hashed, F.Size() - hashed});
  return layout;
}

}  // namespace

ImageLayout ReadImageLayout(std::span<const uint8_t> Bytes) {
  const File f(Bytes);
  // The PE (or TE) header lies at e_lfanew when the image starts with "MZ", else at the start.
  uint64_t pe = 0;
  if (f.Holds(0, 2) && f.Get<uint16_t>(0) == kDosSignature) {
    // An "MZ" file too short to hold e_lfanew is hashed whole, with Format left Unknown.
    if (!f.Holds(kLfanew, 4)) return Raw({}, f.Size(), "the DOS header is cut short");
    pe = f.Get<uint32_t>(kLfanew);
  }
  if (f.Holds(pe, 2) && f.Get<uint16_t>(pe) == kTeSignature) return ReadTe(f);
  return ReadPe(f, pe);
}

// Ranges must lie within File, which ReadImageLayout's results guarantee. If OpenSSL does not
// provide the named digest, initialisation fails and runtime_error is thrown.
std::vector<uint8_t> ImageDigest(std::span<const uint8_t> File, const ImageLayout& Layout, uint16_t Algorithm) {
  // Each range goes to the digest where it lies in the file; nothing is copied.
  const struct {
    uint16_t Algorithm;
    const char* Name;
  } names[] = {{TPM_ALG_SHA1, "SHA1"}, {TPM_ALG_SHA256, "SHA256"}, {TPM_ALG_SHA384, "SHA384"},
               {TPM_ALG_SHA512, "SHA512"}, {TPM_ALG_SM3_256, "SM3"}};
  const auto name =
      std::find_if(std::begin(names), std::end(names), [&](const auto& N) { return N.Algorithm == Algorithm; });
  // This covers any algorithm outside the five banks.
  if (name == std::end(names)) throw std::invalid_argument("unknown TPM hash algorithm");
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_get_digestbyname(name->Name), nullptr) == 1;
  for (const auto& [offset, length] : Layout.Ranges) {
    ok = ok && EVP_DigestUpdate(context.get(), File.data() + offset, length) == 1;
  }
  // The buffer is sized for the largest digest, then cut to the real length: 20 bytes for SHA-1
  // and 64 for SHA-512.
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) throw std::runtime_error("digest failed");
  digest.resize(size);
  return digest;
}

// Digests every byte of the input, with no header reading, through the same OpenSSL path.
std::vector<uint8_t> BytesDigest(std::span<const uint8_t> Bytes, uint16_t Algorithm) {
  ImageLayout whole;
  whole.Ranges = {{0, Bytes.size()}};
  return ImageDigest(Bytes, whole, Algorithm);
}

// This reader is stricter than ReadImageLayout. It needs the "MZ" stub and a PE signature, handles
// no TE images and no header at offset 0, and returns nullopt where the layout would fall back to
// raw bytes.
std::optional<std::vector<PeSection>> ReadPeSections(std::span<const uint8_t> Bytes) {
  const File f(Bytes);
  // Holding kLfanew + 4 bytes also covers reading the "MZ" signature.
  if (!f.Holds(0, kLfanew + 4) || f.Get<uint16_t>(0) != kDosSignature) return std::nullopt;
  const uint64_t pe = f.Get<uint32_t>(kLfanew);
  if (!f.Holds(pe, kOptionalHeader) || f.Get<uint32_t>(pe) != kPeSignature) return std::nullopt;
  const uint64_t count = f.Get<uint16_t>(pe + kNumberOfSections);
  const uint64_t table = pe + kOptionalHeader + f.Get<uint16_t>(pe + kSizeOfOptionalHeader);
  if (!f.Holds(table, count * kSectionHeader)) return std::nullopt;
  std::vector<PeSection> sections;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t header = table + i * kSectionHeader;
    std::string name(reinterpret_cast<const char*>(Bytes.data() + header), 8);
    // The name ends at the first NUL, or keeps all 8 bytes when there is none.
    name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
    sections.push_back({name, f.Get<uint32_t>(header + kVirtualSize), f.Get<uint32_t>(header + kSizeOfRawData),
                        f.Get<uint32_t>(header + kPointerToRawData)});
  }
  return sections;
}

std::optional<std::vector<uint8_t>> MappedSectionBytes(std::span<const uint8_t> Bytes, const PeSection& Section) {
  // Only up to VirtualSize bytes of file data are used, so raw data beyond it is cut off.
  const uint64_t raw = std::min(Section.SizeOfRawData, Section.VirtualSize);
  if (!File(Bytes).Holds(Section.PointerToRawData, raw)) return std::nullopt;
  // The part of the section past its raw data stays zero. VirtualSize 0x1000 with SizeOfRawData
  // 0x200 gives 0x200 copied bytes followed by 0xE00 zeros.
  std::vector<uint8_t> mapped(Section.VirtualSize, 0);
  std::copy_n(Bytes.begin() + static_cast<std::ptrdiff_t>(Section.PointerToRawData), raw, mapped.begin());
  return mapped;
}

std::string FormatName(ImageFormat Format) {
  switch (Format) {
    case ImageFormat::Pe32: return "PE32";
    case ImageFormat::Pe32Plus: return "PE32+";
    case ImageFormat::Te: return "TE";
    case ImageFormat::Unknown: break;
  }
  return "unknown";
}

// Both output formats of digest-image use this text, and a raw-bytes layout carries its reason.
std::string RuleName(const ImageLayout& Layout) {
  if (Layout.RawBytes) return "raw bytes: " + Layout.RawReason;
  return Layout.Format == ImageFormat::Te ? "TE image hash" : "PE/COFF image hash";
}

}  // namespace bootsim
