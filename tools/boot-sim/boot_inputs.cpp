/*
 * Turns command-line options into the inputs of a measured boot: bank lists to
 * EFI_TCG2_BOOT_HASH_ALG bits and back, the TPM interface and log-mode flags, PM timer readings,
 * and the images with their kind and layout. AdmitApplications hashes each application with
 * SHA-256, builds the one-list "db" that admits them and records each image's entry index.
 * DbEntryLocation turns that index back into a byte range, so it gives a location only after
 * AdmitApplications has run over the same images.
 */
#include "tools/boot-sim/boot_inputs.h"

#include <charconv>
#include <sstream>

#include "tools/boot-sim/commands.h"
#include "tools/boot-sim/log_view.h"
#include "tools/boot-sim/output.h"
#include "uefi/pe.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

constexpr UINT32 kRequestedByDefault = 0x0F;  // SHA-1, SHA-256, SHA-384, SHA-512
// The platform owner's GUID in the "db".
constexpr EFI_GUID kDbOwner = {0x5B0C2E7A, 0x7D14, 0x4C55, {0x9A, 0x61, 0x2E, 0x4F, 0x0B, 0x8C, 0x31, 0xD6}};
constexpr EFI_GUID kCertSha256Guid = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
// 16 bytes of SignatureType then three 4-byte sizes: 16 + 3 × 4 = 28, the offset of the first
// signature in the list.
constexpr size_t kSignatureListHeader = 28;  // SignatureType, SignatureListSize, SignatureHeaderSize, SignatureSize
constexpr size_t kSignatureData = 16 + 32;   // owner and SHA-256 image hash

// One row per bank: its option spelling, its bit in the EFI_TCG2 hash-algorithm mask and its TPM
// algorithm identifier; the table order is the order BanksText and RequestedAlgorithms list banks
// in.
struct BankBit {
  const char* Name;
  UINT32 Bit;
  uint16_t Algorithm;
};
constexpr BankBit kBanks[] = {
    {"sha1", EFI_TCG2_BOOT_HASH_ALG_SHA1, TPM_ALG_SHA1},       {"sha256", EFI_TCG2_BOOT_HASH_ALG_SHA256, TPM_ALG_SHA256},
    {"sha384", EFI_TCG2_BOOT_HASH_ALG_SHA384, TPM_ALG_SHA384}, {"sha512", EFI_TCG2_BOOT_HASH_ALG_SHA512, TPM_ALG_SHA512},
    {"sm3_256", EFI_TCG2_BOOT_HASH_ALG_SM3_256, TPM_ALG_SM3_256},
};

// Appends the in-memory bytes of Value, so integers land in host byte order and an EFI_GUID in its
// struct layout.
template <typename T>
void Append(std::vector<uint8_t>& Out, const T& Value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&Value);
  Out.insert(Out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

// A trailing :app, :driver or :runtime is stripped from the path and fixes the kind; the size test
// keeps a bare ":app" as a path. Without a suffix the kind comes from the layout's subsystem, and
// any other subsystem throws. Type is derived from Kind last, so a suffix overrides the subsystem
// the file names: "x.efi:runtime" over an application gives
// EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER.
Image ReadImage(const std::string& Argument) {
  Image image;
  image.Path = Argument;
  for (const char* kind : {"app", "driver", "runtime"}) {
    const std::string suffix = std::string(":") + kind;
    if (Argument.size() > suffix.size() && Argument.compare(Argument.size() - suffix.size(), suffix.size(), suffix) == 0) {
      image.Path = Argument.substr(0, Argument.size() - suffix.size());
      image.Kind = kind;
    }
  }
  image.Bytes = ReadInputFile(image.Path);
  image.Size = image.Bytes.size();
  image.Layout = ReadImageLayout(image.Bytes);
  if (image.Kind.empty()) {
    switch (image.Layout.Subsystem) {
      case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION: image.Kind = "app"; break;
      case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER: image.Kind = "driver"; break;
      case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER: image.Kind = "runtime"; break;
      default:
        throw UsageError(image.Path + " names no UEFI subsystem; say which kind it is: " + image.Path + ":app, :driver or :runtime");
    }
  }
  image.Type = image.Kind == "app"      ? EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION
               : image.Kind == "driver" ? EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER
                                        : EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
  return image;
}

// Each comma-separated name ORs in its bit, so a repeated bank is harmless and order does not
// matter: "sha256,sha1,sha256" gives the SHA-1 and SHA-256 bits. An empty name, as in ",sha1", is
// an unknown bank; an empty list sets no bit and fails the check below.
UINT32 ParseBanks(const std::string& List, const std::string& Option) {
  UINT32 banks = 0;
  std::istringstream names(List);
  for (std::string name; std::getline(names, name, ',');) {
    // Read and printed by the one name tpm2-tools gives it; "sm3" is short for it.
    if (name == "sm3") name = "sm3_256";
    const BankBit* found = nullptr;
    // Names in kBanks are distinct, so at most one row matches.
    for (const BankBit& b : kBanks) found = name == b.Name ? &b : found;
    if (found == nullptr) throw UsageError(Option + ": unknown bank '" + name + "'; banks are sha1, sha256, sha384, sha512, sm3_256");
    banks |= found->Bit;
  }
  if (banks == 0) throw UsageError(Option + " needs at least one bank");
  return banks;
}

// Lists the set bits in kBanks order, whatever order they were asked in; bits outside kBanks are
// ignored, and zero gives an empty string.
std::string BanksText(UINT32 Banks) {
  std::string text;
  for (const BankBit& b : kBanks) {
    if ((Banks & b.Bit) != 0) text += (text.empty() ? "" : ",") + BankName(b.Algorithm);
  }
  return text;
}

std::vector<uint16_t> RequestedAlgorithms(UINT32 Banks) {
  std::vector<uint16_t> algorithms;
  for (const BankBit& b : kBanks) {
    if ((Banks & b.Bit) != 0) algorithms.push_back(b.Algorithm);
  }
  return algorithms;
}

UINT32 RequestedBanks(const Arguments& Args) {
  return Args.Has("banks") ? ParseBanks(*Args.Value("banks"), "--banks") : kRequestedByDefault;
}

bool CrbInterface(const Arguments& Args) {
  const std::string interface = Args.Value("interface").value_or("fifo");
  if (interface != "fifo" && interface != "crb") throw UsageError("--interface takes fifo or crb, not '" + interface + "'");
  return interface == "crb";
}

bool CryptoAgileMode(const Arguments& Args) {
  const std::string mode = Args.Value("mode").value_or("agile");
  if (mode != "agile" && mode != "sha1") throw UsageError("--mode takes agile or sha1, not '" + mode + "'");
  return mode == "agile";
}

// Accepts decimal or 0x/0X hex; a bare "0x" is too short to count as hex and then fails as
// decimal. Signs, trailing characters ("12ab" stops at 'a'), overflow reported by from_chars and
// values above 2^Bits − 1 all throw: for Bits 24 the maximum is 0xFFFFFF, so "0x1000000" is
// refused.
uint32_t ParseTimerReading(const std::string& Text, unsigned Bits) {
  const bool hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const char* first = Text.data() + (hex ? 2 : 0);
  const char* last = Text.data() + Text.size();
  const uint64_t max = (uint64_t{1} << Bits) - 1;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  if (first == last || error != std::errc() || end != last || value > max) {
    throw UsageError("--pm-timer-start takes a reading of the " + std::to_string(Bits) + "-bit timer, 0 to " +
                     HexNumber(max) + ", not '" + Text + "'");
  }
  return static_cast<uint32_t>(value);
}

std::string LogFormatText(bool CryptoAgile) {
  return CryptoAgile ? "crypto-agile (TCG_PCR_EVENT2)" : "SHA-1 only (TCG_PCR_EVENT)";
}

// Without --image, the three images of this build are used, skipping any for which BuiltImage
// returns an empty path; the result can be empty.
std::vector<Image> BootImages(const Arguments& Args) {
  std::vector<std::string> arguments = Args.Values("image");
  if (arguments.empty()) {
    for (const char* name : {"tcg2-driver.efi", "board-config-driver.efi", "boot-option.efi"}) {
      if (!BuiltImage(name).empty()) arguments.push_back(BuiltImage(name));
    }
  }
  std::vector<Image> images;
  for (const std::string& argument : arguments) images.push_back(ReadImage(argument));
  return images;
}

std::string ImagePcr(const Image& I) { return I.Type == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ? "4" : "2"; }

// Every application is hashed with SHA-256 and its DbEntry set to the index of the first identical
// hash, so two copies of one application share an entry; other images keep their DbEntry
// untouched.
std::vector<uint8_t> AdmitApplications(std::vector<Image>& Images) {
  std::vector<std::vector<uint8_t>> hashes;
  for (Image& image : Images) {
    if (image.Type != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) continue;
    const std::vector<uint8_t> hash = ImageDigest(image.Bytes, image.Layout, TPM_ALG_SHA256);
    size_t entry = 0;
    while (entry < hashes.size() && hashes[entry] != hash) ++entry;
    if (entry == hashes.size()) hashes.push_back(hash);
    image.DbEntry = entry;
  }
  // The list: SignatureType, SignatureListSize, a SignatureHeaderSize of 0 and SignatureSize 48,
  // then owner and hash per entry. With two distinct applications SignatureListSize is 28 + 2 × 48
  // = 124.
  std::vector<uint8_t> db;
  if (hashes.empty()) return db;
  Append(db, kCertSha256Guid);
  Append(db, static_cast<uint32_t>(kSignatureListHeader + hashes.size() * kSignatureData));
  Append(db, uint32_t{0});
  Append(db, static_cast<uint32_t>(kSignatureData));
  for (const std::vector<uint8_t>& hash : hashes) {
    Append(db, kDbOwner);
    db.insert(db.end(), hash.begin(), hash.end());
  }
  return db;
}

// Entry n starts after the 28-byte list header at 28 + n × 48 and spans 48 bytes: entry 1 is {76,
// 48}. Offsets are into the db AdmitApplications built from the same images.
IMAGE_AUTHORITY_LOCATION DbEntryLocation(const Image& I) {
  if (!I.DbEntry) return {};
  return {static_cast<UINT32>(kSignatureListHeader + *I.DbEntry * kSignatureData), static_cast<UINT32>(kSignatureData)};
}

}  // namespace bootsim
