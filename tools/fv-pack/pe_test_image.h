// A PE32+ header of the fields fv-pack reads, in a file of its own size, for the unit tests.
#pragma once

#include <algorithm>
#include <cstring>

#include "tools/fv-pack/ffs_file.h"
#include "uefi/pe.h"

namespace fvpack {

struct PeTestImage {
  uint16_t Machine = EFI_IMAGE_MACHINE_X64;
  uint16_t Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  uint16_t Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  uint32_t SectionAlignment = 4096;
  uint32_t FileAlignment = 512;
  uint32_t Size = 1024;  // bytes of the file, the headers included

  Bytes Build() const {
    constexpr uint32_t kNtOffset = 0x80;
    Bytes file(Size, 0);
    EFI_IMAGE_DOS_HEADER dos{};
    dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = kNtOffset;
    EFI_IMAGE_NT_HEADERS64 nt{};
    nt.Signature = EFI_IMAGE_NT_SIGNATURE;
    nt.FileHeader.Machine = Machine;
    nt.FileHeader.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
    nt.OptionalHeader.Magic = Magic;
    nt.OptionalHeader.SectionAlignment = SectionAlignment;
    nt.OptionalHeader.FileAlignment = FileAlignment;
    nt.OptionalHeader.Subsystem = Subsystem;
    std::memcpy(file.data(), &dos, std::min<size_t>(sizeof(dos), file.size()));
    if (file.size() > kNtOffset) std::memcpy(file.data() + kNtOffset, &nt, std::min<size_t>(sizeof(nt), file.size() - kNtOffset));
    return file;
  }
};

}  // namespace fvpack
