#include "vm/platform/fw_cfg.h"

#include "hwio/hwio.h"
#include "tcg2-driver/lib/mem.h"

namespace vm {

namespace {
constexpr UINT16 FW_CFG_PORT_SELECTOR = 0x510;
constexpr UINT16 FW_CFG_PORT_DATA = 0x511;
constexpr UINT16 FW_CFG_PORT_DMA = 0x514;  // the high half of the address; writing 0x518 starts
constexpr UINT16 FW_CFG_SIGNATURE = 0x0000;
constexpr UINT16 FW_CFG_ID = 0x0001;        // feature bits: bit 1, the DMA interface
constexpr UINT32 FW_CFG_FEATURE_DMA = 0x02;
constexpr UINT32 FW_CFG_DMA_ERROR = 0x01;
constexpr UINT32 FW_CFG_DMA_READ = 0x02;
constexpr UINT32 FW_CFG_DMA_SELECT = 0x08;
constexpr UINT16 FW_CFG_RAM_SIZE = 0x0003;
constexpr UINT16 FW_CFG_FILE_DIR = 0x0019;
constexpr UINTN FW_CFG_NAME_SIZE = 56;

void ReadBytes(void* Buffer, UINTN Length) {
  auto* bytes = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < Length; ++i) bytes[i] = IoRead8(FW_CFG_PORT_DATA);
}

// QEMU's DMA access record: control, length and address, all big-endian.
struct FW_CFG_DMA_ACCESS {
  UINT32 Control;
  UINT32 Length;
  UINT64 Address;
};

UINT32 BigEndian32(UINT32 Value) { return __builtin_bswap32(Value); }

// Reads the item through the DMA interface, in pieces of at most 4 GiB - 1; FALSE on an error.
BOOLEAN DmaRead(UINT16 Select, void* Buffer, UINTN Length) {
  volatile FW_CFG_DMA_ACCESS access;
  auto* at = static_cast<UINT8*>(Buffer);
  UINT32 control = FW_CFG_DMA_SELECT | FW_CFG_DMA_READ | (UINT32{Select} << 16);
  do {
    const UINT32 piece = Length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(Length);
    access.Control = BigEndian32(control);
    access.Length = BigEndian32(piece);
    access.Address = __builtin_bswap64(reinterpret_cast<UINT64>(at));
    const UINT64 record = reinterpret_cast<UINT64>(&access);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    IoWrite32(FW_CFG_PORT_DMA, BigEndian32(static_cast<UINT32>(record >> 32)));
    IoWrite32(FW_CFG_PORT_DMA + 4, BigEndian32(static_cast<UINT32>(record)));
    UINT32 left;
    while (((left = BigEndian32(access.Control)) & ~FW_CFG_DMA_ERROR) != 0) CpuPause();
    if ((left & FW_CFG_DMA_ERROR) != 0) return FALSE;
    at += piece;
    Length -= piece;
    control = FW_CFG_DMA_READ;
  } while (Length != 0);
  return TRUE;
}

BOOLEAN DmaAvailable() {
  static INT32 available = -1;
  if (available < 0) {
    UINT8 id[4];
    IoWrite16(FW_CFG_PORT_SELECTOR, FW_CFG_ID);
    ReadBytes(id, sizeof(id));
    available = (ReadUnaligned32(id) & FW_CFG_FEATURE_DMA) != 0 ? 1 : 0;
  }
  return available == 1;
}

}  // namespace

// Large items (kernels, initrds) go through DMA where QEMU offers it: a byte at a time through
// the data port costs an exit per byte.
void FwCfgRead(UINT16 Select, void* Buffer, UINTN Length) {
  if (Length >= 64 && DmaAvailable() && DmaRead(Select, Buffer, Length)) return;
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
