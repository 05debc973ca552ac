/*
 * Checks that a file is an x64 PE32+ boot-service or runtime driver and works out the data
 * alignment packaging must give it. It reads the MS-DOS header, then the NT headers at e_lfanew up
 * to the data directories, checking each field before trusting the next. Every refusal is an
 * InputError whose message starts with Source and names the check that failed.
 */
#include "tools/fv-pack/pe_image.h"

#include <bit>
#include <cstring>
#include <string>

#include "tools/fv-pack/input_error.h"
#include "uefi/pe.h"

namespace fvpack {

DriverImage ReadDriverImage(const Bytes& File, std::string_view Source) {
  const std::string what = std::string(Source) + ": no PE32+ driver image: ";
  EFI_IMAGE_DOS_HEADER dos;
  if (File.size() < sizeof(dos)) throw InputError(what + "shorter than an MS-DOS header");
  std::memcpy(&dos, File.data(), sizeof(dos));
  if (dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) throw InputError(what + "no MZ signature");

  // Signature, file header and the optional header up to its data directories.
  constexpr size_t kHeadersRead = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory);
  // The order of the tests avoids overflow: first e_lfanew must lie within the file, then the
  // bytes after it are compared with kHeadersRead. With 1024 bytes and e_lfanew 0x80, 896 bytes
  // remain.
  if (dos.e_lfanew > File.size() || File.size() - dos.e_lfanew < kHeadersRead) {
    throw InputError(what + "the PE headers lie outside the file");
  }
  // Zero-initialised because only kHeadersRead bytes are copied in; the data directories stay zero
  // and are not read.
  EFI_IMAGE_NT_HEADERS64 nt{};
  std::memcpy(&nt, File.data() + dos.e_lfanew, kHeadersRead);
  if (nt.Signature != EFI_IMAGE_NT_SIGNATURE) throw InputError(what + "no PE signature");
  // The declared optional header must reach at least as far as the fields just read, or they would
  // belong to something else.
  if (nt.FileHeader.SizeOfOptionalHeader < offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) ||
      nt.OptionalHeader.Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    throw InputError(what + "the optional header is not that of PE32+");
  }
  if (nt.FileHeader.Machine != EFI_IMAGE_MACHINE_X64) {
    char machine[8];
    // Machine is 16 bits, so "0x", four hex digits and the terminator fit in 8 bytes; IA-32 prints
    // as 0x014C.
    std::snprintf(machine, sizeof(machine), "0x%04X", nt.FileHeader.Machine);
    throw InputError(what + "machine " + machine + ", not x64");
  }
  const uint16_t subsystem = nt.OptionalHeader.Subsystem;
  if (subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER && subsystem != EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    throw InputError(what + "subsystem " + std::to_string(subsystem) + ", not a boot-service or runtime driver");
  }
  const uint32_t sectionAlignment = nt.OptionalHeader.SectionAlignment;
  const uint32_t fileAlignment = nt.OptionalHeader.FileAlignment;
  // has_single_bit is false for zero, so both 0 and 3 are refused.
  if (!std::has_single_bit(sectionAlignment) || !std::has_single_bit(fileAlignment)) {
    throw InputError(what + "its section and file alignments are not powers of two");
  }
  DriverImage image;
  // Only equal alignments above the default raise it. 4096/4096 gives 4096, while 4096/512 and 1/1
  // keep 4.
  if (sectionAlignment == fileAlignment && sectionAlignment > image.DataAlignment) image.DataAlignment = sectionAlignment;
  return image;
}

}  // namespace fvpack
