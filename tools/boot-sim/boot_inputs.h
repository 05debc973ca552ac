// What a measured boot is given, on the simulated platform and in the VM alike: the PCR banks the
// platform asks for, the TPM's register interface, the log format, and the images the boot manager
// measures with the "db" that admits its applications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tcg2-driver/core/platform_records.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/image_layout.h"

namespace bootsim {

// A comma-separated list of sha1, sha256, sha384, sha512 and sm3_256 (or sm3) as
// EFI_TCG2_BOOT_HASH_ALG bits;
// Option names the option in the error for a bad list.
UINT32 ParseBanks(const std::string& List, const std::string& Option);
// The bits as "sha1,sha256,...", and as TPM algorithm identifiers.
std::string BanksText(UINT32 Banks);
std::vector<uint16_t> RequestedAlgorithms(UINT32 Banks);

// --banks (default the four SHA banks), --interface fifo|crb (true: CRB) and --mode agile|sha1
// (true: crypto-agile).
UINT32 RequestedBanks(const Arguments& Args);
bool CrbInterface(const Arguments& Args);
bool CryptoAgileMode(const Arguments& Args);
// --pm-timer-start: a reading of a PM timer Bits wide, in decimal or 0x hex.
uint32_t ParseTimerReading(const std::string& Text, unsigned Bits);
// "crypto-agile (TCG_PCR_EVENT2)" or "SHA-1 only (TCG_PCR_EVENT)".
std::string LogFormatText(bool CryptoAgile);

struct Image {
  std::string Path;
  std::string Kind;  // app, driver, runtime
  UINT16 Type;
  std::vector<uint8_t> Bytes;
  uint64_t Size;
  ImageLayout Layout;
  std::optional<size_t> DbEntry;   // applications: the entry of "db" that admits it
  std::optional<uint64_t> Address;  // where it was measured from, once it was
};

// One image of --image FILE[:KIND]: KIND app, driver or runtime, or the image's own subsystem.
// Throws UsageError for a file that cannot be read or whose kind is unknown.
Image ReadImage(const std::string& Argument);
// The images of --image FILE[:KIND], or this build's tcg2-driver.efi, board-config-driver.efi and
// boot-option.efi. Throws UsageError for a file that cannot be read or whose kind is unknown.
std::vector<Image> BootImages(const Arguments& Args);
// The PCR an image's event goes to: "4" for applications, "2" for drivers.
std::string ImagePcr(const Image& I);

// The "db" the platform's image verifier admits applications by: one EFI_SIGNATURE_LIST of
// SHA-256 image hashes, an entry per distinct application. Sets each application's DbEntry;
// empty when there is no application.
std::vector<uint8_t> AdmitApplications(std::vector<Image>& Images);
// Where the entry that admits I lies in the "db" data; {0, 0} when none does.
IMAGE_AUTHORITY_LOCATION DbEntryLocation(const Image& I);

}  // namespace bootsim
