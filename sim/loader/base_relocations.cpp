/*
 * Walks a PE base relocation table inside an image already mapped into memory, block by block, and
 * adds Delta to each 64-bit field that the entries name. It stops at the first problem it finds
 * and returns a message built by Format; an empty string means every block was applied. Fields
 * patched before a later refusal stay patched, and LoadImage discards the whole image on any
 * error.
 */
#include "sim/loader/base_relocations.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "uefi/pe.h"

namespace sim {

namespace {

// The format attribute lets the compiler check the arguments against the format string.
std::string Format(const char* Format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* Format, ...) {
  // Messages longer than 159 characters are cut off by vsnprintf, which always terminates the
  // text.
  char text[160];
  std::va_list args;
  va_start(args, Format);
  std::vsnprintf(text, sizeof(text), Format, args);
  va_end(args);
  return text;
}

}  // namespace

std::string ApplyBaseRelocations(std::span<uint8_t> Image, uint32_t TableAddress, uint32_t TableSize, uint64_t Delta) {
  // The sum is taken in 64 bits so it cannot wrap. In 32 bits, 0xFFFFFFFC + 0xC would wrap to 8
  // and pass the check.
  if (uint64_t{TableAddress} + TableSize > Image.size()) {
    return Format("the base relocation table (0x%x bytes at 0x%x) runs past the image", TableSize, TableAddress);
  }
  const uint8_t* table = Image.data() + TableAddress;
  for (uint32_t offset = 0; offset < TableSize;) {
    EFI_IMAGE_BASE_RELOCATION block;
    // Each block starts with an 8-byte header holding the page address and the block size.
    if (TableSize - offset < sizeof(block)) return Format("truncated base relocation block at 0x%x", TableAddress + offset);
    std::memcpy(&block, table + offset, sizeof(block));
    // A SizeOfBlock smaller than the header, such as 0, would never advance the offset and the
    // loop would not end. An odd size would split a 2-byte entry.
    if (block.SizeOfBlock < sizeof(block) || block.SizeOfBlock % 2 != 0 || block.SizeOfBlock > TableSize - offset) {
      return Format("malformed base relocation block at 0x%x", TableAddress + offset);
    }
    for (uint32_t at = offset + sizeof(block); at < offset + block.SizeOfBlock; at += 2) {
      uint16_t entry;
      std::memcpy(&entry, table + at, sizeof(entry));
      // The top 4 bits of an entry give its type and the low 12 bits the offset within the block's
      // page. For example, entry 0xAFFC in the block for 0x10000 is type 10 (DIR64) at field
      // 0x10FFC.
      const unsigned type = entry >> 12;
      const uint64_t field = uint64_t{block.VirtualAddress} + (entry & 0x0FFF);
      // ABSOLUTE entries are padding and are skipped before their offset is checked.
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      if (type != IMAGE_REL_BASED_DIR64) {
        return Format("base relocation of unsupported type %u for the field at 0x%llx", type,
                      static_cast<unsigned long long>(field));
      }
      // The check is written as two steps so the test cannot overflow. With an image of 0x5000
      // bytes, a field at 0x10FFC fails the first step.
      if (field > Image.size() || Image.size() - field < sizeof(uint64_t)) {
        return Format("base relocation outside the image for the field at 0x%llx", static_cast<unsigned long long>(field));
      }
      uint64_t value;
      // memcpy reads and writes the field even when it is not 8-byte aligned.
      std::memcpy(&value, Image.data() + field, sizeof(value));
      value += Delta;
      std::memcpy(Image.data() + field, &value, sizeof(value));
    }
    offset += block.SizeOfBlock;
  }
  return {};
}

}  // namespace sim
