/*
 * Maps a PE32+ x64 file into freshly allocated pages. First the DOS and NT headers are checked,
 * and the subsystem is mapped to code and data memory types. The section table is checked against
 * the file before anything is allocated. Then the headers and each section are copied into zeroed
 * pages, and DIR64 base relocations are applied by the difference between the allocated base and
 * ImageBase. Every failure after the allocation frees the pages again. Every range check goes
 * through Within, which subtracts instead of adding so that no sum can wrap.
 */
#include "vm/dxe/image_loader.h"

#include "tcg2-driver/lib/mem.h"
#include "uefi/pe.h"

namespace vm {

namespace {

constexpr UINTN PAGE_SIZE = 0x1000;

// TRUE when [Offset, Offset + Length) lies within Size bytes.
bool Within(UINT64 Offset, UINT64 Length, UINT64 Size) { return Offset <= Size && Length <= Size - Offset; }

// Header, section and relocation failures all return EFI_LOAD_ERROR and differ only in *Error.
EFI_STATUS Fail(const char** Error, const char* Why) {
  *Error = Why;
  return EFI_LOAD_ERROR;
}

// Adds Delta to every 64-bit field the relocation table names; the table lies in the loaded image.
EFI_STATUS Relocate(UINT8* Image, UINT64 Size, const EFI_IMAGE_DATA_DIRECTORY& Table, UINT64 Delta, const char** Error) {
  // The table is read from the mapped image rather than the file, so it is checked against
  // SizeOfImage.
  if (!Within(Table.VirtualAddress, Table.Size, Size)) return Fail(Error, "the relocation table lies outside the image");
  UINT64 at = Table.VirtualAddress;
  const UINT64 end = at + Table.Size;
  // The loop stops when fewer bytes than a block header remain.
  while (end - at >= sizeof(EFI_IMAGE_BASE_RELOCATION)) {
    EFI_IMAGE_BASE_RELOCATION block;
    CopyMem(&block, Image + at, sizeof(block));
    // A SizeOfBlock of at least the header size makes at advance on each pass, so the loop ends. A
    // SizeOfBlock no larger than end - at keeps the entries inside the table.
    if (block.SizeOfBlock < sizeof(block) || block.SizeOfBlock > end - at) return Fail(Error, "a relocation block has a bad size");
    // Entries are 16 bits each. An odd trailing byte in a block is never read as an entry.
    for (UINT64 entry = at + sizeof(block); entry + 2 <= at + block.SizeOfBlock; entry += 2) {
      const UINT16 value = ReadUnaligned16(Image + entry);
      // The top 4 bits hold the type and the low 12 bits hold the offset within the block's page.
      // For example, 0xA010 is type 10 (DIR64) at VirtualAddress + 0x10.
      const UINT16 type = value >> 12;
      const UINT64 target = UINT64{block.VirtualAddress} + (value & 0xFFF);
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      if (type != IMAGE_REL_BASED_DIR64) return Fail(Error, "a relocation is of a type other than DIR64");
      if (!Within(target, 8, Size)) return Fail(Error, "a relocation points outside the image");
      // Delta is unsigned, so a base below ImageBase wraps it. The addition modulo 2^64 still
      // moves the field by base - ImageBase.
      WriteUnaligned64(Image + target, ReadUnaligned64(Image + target) + Delta);
    }
    at += block.SizeOfBlock;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LoadPeImage(EFI_SYSTEM_TABLE* SystemTable, const UINT8* File, UINTN FileSize, LOADED_PE_IMAGE* Image,
                       const char** Error) {
  EFI_IMAGE_DOS_HEADER dos;
  if (FileSize < sizeof(dos)) return Fail(Error, "the file is shorter than a DOS header");
  CopyMem(&dos, File, sizeof(dos));
  EFI_IMAGE_NT_HEADERS64 nt;
  if (dos.e_magic != EFI_IMAGE_DOS_SIGNATURE || !Within(dos.e_lfanew, sizeof(nt), FileSize)) {
    return Fail(Error, "the file has no PE header");
  }
  CopyMem(&nt, File + dos.e_lfanew, sizeof(nt));
  const EFI_IMAGE_OPTIONAL_HEADER64& optional = nt.OptionalHeader;
  if (nt.Signature != EFI_IMAGE_NT_SIGNATURE || nt.FileHeader.Machine != EFI_IMAGE_MACHINE_X64 ||
      optional.Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return Fail(Error, "the file is no PE32+ x64 image");
  }
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header, whose size comes from the file.
  const UINT64 sections = dos.e_lfanew + 24 + UINT64{nt.FileHeader.SizeOfOptionalHeader};
  const UINT64 sectionCount = nt.FileHeader.NumberOfSections;
  // NumberOfSections is 16 bits, so the product cannot overflow. Keeping SizeOfHeaders within both
  // the file and the image keeps the header copy below in bounds.
  if (!Within(sections, sectionCount * sizeof(EFI_IMAGE_SECTION_HEADER), FileSize) || optional.SizeOfHeaders > FileSize ||
      optional.SizeOfHeaders > optional.SizeOfImage || optional.AddressOfEntryPoint >= optional.SizeOfImage) {
    return Fail(Error, "the image's headers are inconsistent");
  }

  EFI_MEMORY_TYPE codeType, dataType;
  switch (optional.Subsystem) {
    case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION:
      codeType = EfiLoaderCode;
      dataType = EfiLoaderData;
      break;
    case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      codeType = EfiBootServicesCode;
      dataType = EfiBootServicesData;
      break;
    case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
      codeType = EfiRuntimeServicesCode;
      dataType = EfiRuntimeServicesData;
      break;
    default:
      *Error = "the image is no EFI application or driver";
      return EFI_UNSUPPORTED;
  }

  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  // Rounds up to whole pages: a SizeOfImage of 0x2000 takes 2 pages, and 0x2001 takes 3.
  const UINTN pages = (optional.SizeOfImage + PAGE_SIZE - 1) / PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_STATUS status = bs->AllocatePages(AllocateAnyPages, codeType, pages, &base);
  // An allocation failure is passed on as it is, and *Error is left untouched.
  if (status != EFI_SUCCESS) return status;
  auto* image = reinterpret_cast<UINT8*>(base);
  // Bytes beyond a section's raw data, and gaps between sections, read as zero.
  ZeroMem(image, pages * PAGE_SIZE);
  CopyMem(image, File, optional.SizeOfHeaders);
  for (UINT64 i = 0; i < sectionCount; ++i) {
    EFI_IMAGE_SECTION_HEADER section;
    CopyMem(&section, File + sections + i * sizeof(section), sizeof(section));
    // Copies SizeOfRawData unless a nonzero VirtualSize is smaller. With 0x200 raw bytes, a
    // VirtualSize of 0x180 copies 0x180, and a VirtualSize of 0x400 copies 0x200 and leaves the
    // rest zeroed.
    const UINT64 raw = section.SizeOfRawData < section.VirtualSize || section.VirtualSize == 0 ? section.SizeOfRawData
                                                                                                : section.VirtualSize;
    // The section's footprint in the image is checked at its larger size.
    const UINT64 span = raw > section.VirtualSize ? raw : section.VirtualSize;
    if (!Within(section.PointerToRawData, raw, FileSize) || !Within(section.VirtualAddress, span, optional.SizeOfImage)) {
      bs->FreePages(base, pages);
      return Fail(Error, "a section lies outside the file or the image");
    }
    CopyMem(image + section.VirtualAddress, File + section.PointerToRawData, raw);
  }
  // Relocations are applied only when the directory array reaches the base-relocation entry; an
  // entry of size 0 means there are none to apply.
  if (optional.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) {
    const EFI_IMAGE_DATA_DIRECTORY& relocations = optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
    status = relocations.Size == 0 ? EFI_SUCCESS : Relocate(image, optional.SizeOfImage, relocations, base - optional.ImageBase, Error);
    if (status != EFI_SUCCESS) {
      bs->FreePages(base, pages);
      return status;
    }
  }
  *Image = LOADED_PE_IMAGE{reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image + optional.AddressOfEntryPoint),
                           base,
                           optional.SizeOfImage,
                           pages,
                           optional.Subsystem,
                           optional.ImageBase,
                           codeType,
                           dataType};
  return EFI_SUCCESS;
}

}  // namespace vm
