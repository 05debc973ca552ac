#include "vm/platform/fw_cfg.h"

#include "hwio/hwio.h"
#include "tcg2-driver/lib/mem.h"

namespace vm {

namespace {
constexpr UINT16 FW_CFG_PORT_SELECTOR = 0x510;
constexpr UINT16 FW_CFG_PORT_DATA = 0x511;
constexpr UINT16 FW_CFG_SIGNATURE = 0x0000;
constexpr UINT16 FW_CFG_RAM_SIZE = 0x0003;
constexpr UINT16 FW_CFG_FILE_DIR = 0x0019;
constexpr UINTN FW_CFG_NAME_SIZE = 56;

void ReadBytes(void* Buffer, UINTN Length) {
  auto* bytes = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < Length; ++i) bytes[i] = IoRead8(FW_CFG_PORT_DATA);
}
}  // namespace

void FwCfgRead(UINT16 Select, void* Buffer, UINTN Length) {
  IoWrite16(FW_CFG_PORT_SELECTOR, Select);
  ReadBytes(Buffer, Length);
}

BOOLEAN FwCfgPresent() {
  char signature[4];
  FwCfgRead(FW_CFG_SIGNATURE, signature, sizeof(signature));
  return signature[0] == 'Q' && signature[1] == 'E' && signature[2] == 'M' && signature[3] == 'U';
}

UINT64 FwCfgRamSize() {
  UINT64 size = 0;
  FwCfgRead(FW_CFG_RAM_SIZE, &size, sizeof(size));
  return size;
}

// The directory: a big-endian count, then entries of big-endian size and selector, two reserved
// bytes and a 56-byte name.
BOOLEAN FwCfgFindFile(const char* Name, FW_CFG_FILE* File) {
  UINT8 count[4];
  FwCfgRead(FW_CFG_FILE_DIR, count, sizeof(count));
  const UINT32 entries = ReadBigEndian32(count);
  for (UINT32 i = 0; i < entries; ++i) {
    UINT8 header[8];
    char name[FW_CFG_NAME_SIZE];
    ReadBytes(header, sizeof(header));
    ReadBytes(name, sizeof(name));
    UINTN at = 0;
    while (at < FW_CFG_NAME_SIZE && Name[at] != '\0' && Name[at] == name[at]) ++at;
    if (at < FW_CFG_NAME_SIZE && Name[at] == '\0' && name[at] == '\0') {
      File->Size = ReadBigEndian32(header);
      File->Select = ReadBigEndian16(header + 4);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace vm
