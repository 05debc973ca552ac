#include "vm/bds/boot_manager.h"

#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/lib/mem.h"
#include "uefi/pe.h"
#include "vm/bds/report.h"
#include "vm/bds/tpm_records.h"
#include "vm/dxe/dxe_core.h"
#include "vm/platform/debug_port.h"
#include "vm/platform/fw_cfg.h"
#include "vm/tpm/tpm_commands.h"

namespace vm {

namespace {

constexpr char kCalling[] = "Calling EFI Application from Boot Option";
constexpr char kReturning[] = "Returning from EFI Application from Boot Option";
constexpr UINTN LOG_AREA_SIZE = 0x10000;  // the driver's log area and final-events table
constexpr UINTN MAX_EVENT_TEXT = 64;
// Eight SHA-512 values and their selection take more than a command buffer.
constexpr UINT32 PCR_READ_RESPONSE_SIZE = 1024;

UINT32 DigestSize(UINT16 Algorithm) {
  const TPM_BANK* bank = TpmBankOfAlgorithm(Algorithm);
  return bank == nullptr ? 0 : bank->DigestSize;
}

// Length of the log entry at Entry, or 0 when it does not fit in Available bytes:
// TCG_PCR_EVENT2 in a crypto-agile log, TCG_PCR_EVENT in a SHA-1 log.
UINTN EntryLength(const UINT8* Entry, UINTN Available, BOOLEAN Sha1Log) {
  if (Sha1Log) {
    if (Available < 32) return 0;
    const UINT32 size = ReadUnaligned32(Entry + 28);
    return size <= Available - 32 ? 32 + size : 0;
  }
  if (Available < 12) return 0;
  UINTN at = 12;
  for (UINT32 i = 0, n = ReadUnaligned32(Entry + 8); i < n; ++i) {
    if (at + 2 > Available) return 0;
    const UINT32 size = DigestSize(ReadUnaligned16(Entry + at));
    if (size == 0 || at + 2 + size > Available) return 0;
    at += 2 + size;
  }
  if (at + 4 > Available || ReadUnaligned32(Entry + at) > Available - at - 4) return 0;
  return at + 4 + ReadUnaligned32(Entry + at);
}

// "call 0xSTATUS PCR TEXT...".
void ReportCall(EFI_STATUS Status, const char* Pcr, const char* Text, const char* More = "", const char* Tail = "") {
  DebugWrite("call ");
  DebugWriteHex(Status);
  DebugWriteChar(' ');
  DebugWrite(Pcr);
  DebugWriteChar(' ');
  DebugWrite(Text);
  DebugWrite(More);
  DebugWrite(Tail);
  DebugWriteChar('\n');
}

class BootManager {
 public:
  BootManager(EFI_SYSTEM_TABLE* SystemTable, const VM_CONFIG& Config, UINT32 ActiveBanks)
      : st_(SystemTable), bs_(SystemTable->BootServices), config_(Config), banks_(ActiveBanks) {}
  const char* Run();

 private:
  EFI_STATUS Log(UINT32 Pcr, UINT32 Type, const void* Data, UINT32 Length);
  const char* MeasureImage(const VM_IMAGE& Image);
  EFI_STATUS TakeLog(const UINT8** Log, UINTN* Size, BOOLEAN* Truncated);
  void ReportFinalEvents();
  const char* ReportPcrs();

  EFI_SYSTEM_TABLE* st_;
  EFI_BOOT_SERVICES* bs_;
  const VM_CONFIG& config_;
  UINT32 banks_;
  EFI_TCG2_PROTOCOL* tcg2_ = nullptr;
  TCG2_IMAGE_MEASURE_PROTOCOL* measure_ = nullptr;
};

EFI_STATUS BootManager::Log(UINT32 Pcr, UINT32 Type, const void* Data, UINT32 Length) {
  UINT8 record[sizeof(EFI_TCG2_EVENT) + MAX_EVENT_TEXT];
  if (Length > MAX_EVENT_TEXT) return EFI_BAD_BUFFER_SIZE;
  EFI_TCG2_EVENT event{};
  event.Size = static_cast<UINT32>(sizeof(EFI_TCG2_EVENT) + Length);
  event.Header = {sizeof(EFI_TCG2_EVENT_HEADER), EFI_TCG2_EVENT_HEADER_VERSION, Pcr, Type};
  CopyMem(record, &event, sizeof(event));
  CopyMem(record + sizeof(event), Data, Length);
  return tcg2_->HashLogExtendEvent(tcg2_, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(record + sizeof(event)), Length,
                                   reinterpret_cast<EFI_TCG2_EVENT*>(record));
}

// Reads the image file from the host into memory and measures it there, as an image loader
// does before it starts the image; the image verifier names the "db" entry that admitted it.
const char* BootManager::MeasureImage(const VM_IMAGE& Image) {
  FW_CFG_FILE file;
  if (!FwCfgFindFile(Image.File, &file) || file.Size == 0) return "an image file of the config is missing or empty";
  EFI_PHYSICAL_ADDRESS address = 0;
  if (bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, (file.Size + 0xFFF) / 0x1000, &address) != EFI_SUCCESS) {
    return "no memory for an image";
  }
  auto* bytes = reinterpret_cast<UINT8*>(address);
  FwCfgRead(file.Select, bytes, file.Size);

  // The link-time base from the PE or TE header; 0 for anything else.
  UINT64 linkTimeBase = 0;
  if (file.Size >= sizeof(EFI_TE_IMAGE_HEADER) && ReadUnaligned16(bytes) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    linkTimeBase = ReadUnaligned64(bytes + offsetof(EFI_TE_IMAGE_HEADER, ImageBase));
  } else if (file.Size >= sizeof(EFI_IMAGE_DOS_HEADER) && ReadUnaligned16(bytes) == EFI_IMAGE_DOS_SIGNATURE) {
    const UINT32 pe = ReadUnaligned32(bytes + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
    if (pe <= file.Size && file.Size - pe >= sizeof(EFI_IMAGE_NT_HEADERS64) && ReadUnaligned32(bytes + pe) == EFI_IMAGE_NT_SIGNATURE) {
      const UINT8* optional = bytes + pe + 24;
      linkTimeBase = ReadUnaligned16(optional) == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC ? ReadUnaligned64(optional + 24)
                                                                                    : ReadUnaligned32(optional + 28);
    }
  }

  // A media file-path node "\Name", then the end node.
  UINT8 path[4 + 2 * (1 + VM_NAME_SIZE) + 4];
  UINTN at = 4;
  path[at++] = '\\';
  path[at++] = 0;
  for (const char* c = Image.Name; *c != '\0'; ++c) {
    path[at++] = static_cast<UINT8>(*c);
    path[at++] = 0;
  }
  path[at++] = 0;
  path[at++] = 0;
  path[0] = MEDIA_DEVICE_PATH;
  path[1] = MEDIA_FILEPATH_DP;
  WriteUnaligned16(path + 2, static_cast<UINT16>(at));
  const UINT8 end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  CopyMem(path + at, end, sizeof(end));

  DebugWrite("image ");
  DebugWrite(Image.Name);
  DebugWriteChar(' ');
  DebugWriteHex(address);
  DebugWriteChar(' ');
  DebugWriteDecimal(file.Size);
  DebugWriteChar('\n');

  ImageAuthorityLocation() = {Image.DbOffset, Image.DbSize};
  const EFI_STATUS status = measure_->MeasureLoadedImage(FALSE, address, file.Size, linkTimeBase, Image.Type, nullptr,
                                                         reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path));
  const char* kind = Image.Type == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ? " (app)"
                     : Image.Type == EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER ? " (driver)"
                                                                                 : " (runtime)";
  ReportCall(status, Image.Type == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ? "4" : "2", "MeasureLoadedImage ", Image.Name, kind);
  return nullptr;
}

// The log as GetEventLog hands it out: from its start to the end of its last entry.
EFI_STATUS BootManager::TakeLog(const UINT8** Log, UINTN* Size, BOOLEAN* Truncated) {
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  const EFI_STATUS status = tcg2_->GetEventLog(
      tcg2_, config_.Sha1Log ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, Truncated);
  *Log = reinterpret_cast<const UINT8*>(location);
  *Size = 0;
  if (status != EFI_SUCCESS || location == 0 || last < location || last - location >= LOG_AREA_SIZE) return status;
  const UINTN end = last - location;
  const UINTN length = EntryLength(*Log + end, LOG_AREA_SIZE - end, config_.Sha1Log);
  *Size = length == 0 ? 0 : end + length;
  return status;
}

void BootManager::ReportFinalEvents() {
  const UINT8* table = nullptr;
  for (UINTN i = 0; i < st_->NumberOfTableEntries; ++i) {
    if (CompareMem(&st_->ConfigurationTable[i].VendorGuid, &EFI_TCG2_FINAL_EVENTS_TABLE_GUID, sizeof(EFI_GUID)) == 0) {
      table = static_cast<const UINT8*>(st_->ConfigurationTable[i].VendorTable);
    }
  }
  if (table == nullptr) return;
  const UINT64 count = ReadUnaligned64(table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents));
  UINTN size = sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
  for (UINT64 i = 0; i < count; ++i) {
    const UINTN length = EntryLength(table + size, LOG_AREA_SIZE - size, config_.Sha1Log);
    if (length == 0) break;
    size += length;
  }
  ReportBytes("final", table, size);
  ReportDecimal("final-count", count);
}

// Every PCR of every active bank, read with TPM2_PCR_Read through the driver's SubmitCommand.
const char* BootManager::ReportPcrs() {
  for (const TPM_BANK& bank : TPM_BANKS) {
    if ((banks_ & bank.Bit) == 0) continue;
    UINT32 wanted = (1u << TPM_PCR_COUNT) - 1;
    while (wanted != 0) {
      TPM_COMMAND command;
      UINT8 response[PCR_READ_RESPONSE_SIZE];
      TPM_PCR_VALUES values;
      if (BuildPcrRead(&command, bank.Algorithm, wanted) != EFI_SUCCESS ||
          tcg2_->SubmitCommand(tcg2_, command.Size, command.Bytes, sizeof(response), response) != EFI_SUCCESS) {
        return "SubmitCommand of TPM2_PCR_Read failed";
      }
      if (ParsePcrRead(response, sizeof(response), bank.Algorithm, &values) != EFI_SUCCESS || (values.Selection & wanted) == 0) {
        return "TPM2_PCR_Read answered with an error or with no PCR asked for";
      }
      UINT32 index = 0;
      for (UINT32 pcr = 0; pcr < TPM_PCR_COUNT; ++pcr) {
        if ((values.Selection & (1u << pcr)) == 0) continue;
        DebugWrite("pcr ");
        DebugWriteHex(bank.Algorithm);
        DebugWriteChar(' ');
        DebugWriteDecimal(pcr);
        DebugWriteChar(' ');
        DebugWriteBytes(values.Digests[index++], values.DigestSize);
        DebugWriteChar('\n');
      }
      wanted &= ~values.Selection;
    }
  }
  return nullptr;
}

const char* BootManager::Run() {
  if (bs_->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&tcg2_)) != EFI_SUCCESS) {
    return "the driver installed no EFI_TCG2_PROTOCOL";
  }
  if (bs_->LocateProtocol(&TCG2_IMAGE_MEASURE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&measure_)) != EFI_SUCCESS) {
    return "the driver installed no TCG2_IMAGE_MEASURE_PROTOCOL";
  }
  DxeSignalEventGroup(&EFI_EVENT_GROUP_READY_TO_BOOT);

  EFI_STATUS separators = EFI_SUCCESS;
  const UINT32 zero = 0;
  for (UINT32 pcr = 0; pcr <= 7; ++pcr) {
    const EFI_STATUS status = Log(pcr, EV_SEPARATOR, &zero, sizeof(zero));
    if (status != EFI_SUCCESS && separators == EFI_SUCCESS) separators = status;
  }
  ReportCall(separators, "0-7", "HashLogExtendEvent EV_SEPARATOR");

  for (UINTN i = 0; i < config_.ImageCount; ++i) {
    if (const char* error = MeasureImage(config_.Images[i])) return error;
  }

  const char* const actions[] = {kCalling, kReturning};
  for (const char* action : actions) {
    UINT32 length = 0;
    while (action[length] != '\0') ++length;
    ReportCall(Log(4, EV_EFI_ACTION, action, length), "4", "HashLogExtendEvent \"", action, "\"");
    ReportCall(Log(7, EV_EFI_ACTION, action, length), "7", "HashLogExtendEvent \"", action, "\"");
    // Between the two, the loader takes the log: from here on the final-events table fills.
    if (action == kCalling) {
      const UINT8* log;
      UINTN size;
      BOOLEAN truncated;
      const EFI_STATUS status = TakeLog(&log, &size, &truncated);
      ReportDecimal("handed-out", size);
      ReportCall(status, "-", "GetEventLog (by the loader)");
    }
  }
  const UINT8* log;
  UINTN size;
  BOOLEAN truncated = FALSE;
  const EFI_STATUS status = TakeLog(&log, &size, &truncated);
  ReportCall(status, "-", "GetEventLog");
  if (status != EFI_SUCCESS || size == 0) return "GetEventLog handed out no log";
  ReportBytes("log", log, size);
  ReportDecimal("log-truncated", truncated ? 1 : 0);
  ReportFinalEvents();
  return ReportPcrs();
}

}  // namespace

const char* RunBootManager(EFI_SYSTEM_TABLE* SystemTable, const VM_CONFIG& Config, UINT32 ActiveBanks) {
  BootManager manager(SystemTable, Config, ActiveBanks);
  return manager.Run();
}

}  // namespace vm
