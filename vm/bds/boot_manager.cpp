#include "vm/bds/boot_manager.h"

#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/lib/mem.h"
#include "uefi/loaded_image.h"
#include "uefi/pe.h"
#include "vm/bds/initrd.h"
#include "vm/bds/ram_disk.h"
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

constexpr UINTN FILE_PATH_SIZE = 4 + 2 * (1 + VM_NAME_SIZE) + 4;

// A media file-path node "\Name", then the end node.
void BuildFilePath(const char* Name, UINT8 (&Path)[FILE_PATH_SIZE]) {
  UINTN at = 4;
  Path[at++] = '\\';
  Path[at++] = 0;
  for (const char* c = Name; *c != '\0'; ++c) {
    Path[at++] = static_cast<UINT8>(*c);
    Path[at++] = 0;
  }
  Path[at++] = 0;
  Path[at++] = 0;
  Path[0] = MEDIA_DEVICE_PATH;
  Path[1] = MEDIA_FILEPATH_DP;
  WriteUnaligned16(Path + 2, static_cast<UINT16>(at));
  const UINT8 end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  CopyMem(Path + at, end, sizeof(end));
}

// The link-time base from the PE or TE header; 0 for anything else.
UINT64 LinkTimeBase(const UINT8* Bytes, UINTN Size) {
  if (Size >= sizeof(EFI_TE_IMAGE_HEADER) && ReadUnaligned16(Bytes) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    return ReadUnaligned64(Bytes + offsetof(EFI_TE_IMAGE_HEADER, ImageBase));
  }
  if (Size >= sizeof(EFI_IMAGE_DOS_HEADER) && ReadUnaligned16(Bytes) == EFI_IMAGE_DOS_SIGNATURE) {
    const UINT32 pe = ReadUnaligned32(Bytes + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
    if (pe <= Size && Size - pe >= sizeof(EFI_IMAGE_NT_HEADERS64) && ReadUnaligned32(Bytes + pe) == EFI_IMAGE_NT_SIGNATURE) {
      const UINT8* optional = Bytes + pe + 24;
      return ReadUnaligned16(optional) == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC ? ReadUnaligned64(optional + 24)
                                                                            : ReadUnaligned32(optional + 28);
    }
  }
  return 0;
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

class BootManager;
BootManager* gManager;  // the boot manager at work, for the hooks the DXE core calls
EFI_TCG2_PROTOCOL gDriverTcg2;  // the driver's own functions, while the loader's calls are recorded

class BootManager {
 public:
  BootManager(EFI_SYSTEM_TABLE* SystemTable, const VM_CONFIG& Config, UINT32 ActiveBanks)
      : st_(SystemTable), bs_(SystemTable->BootServices), config_(Config), banks_(ActiveBanks) {}
  const char* Run();
  void Measure(const char* Name, const UINT8* Bytes, UINTN Size, UINT64 LinkBase, UINT16 Type,
               const EFI_DEVICE_PATH_PROTOCOL* Path, UINT32 DbOffset, UINT32 DbSize);
  void ReportFinalEvents();
  const char* ReportPcrs();

 private:
  EFI_STATUS Log(UINT32 Pcr, UINT32 Type, const void* Data, UINT32 Length);
  const char* MeasureImage(const VM_IMAGE& Image);
  const char* StartLoader();
  EFI_STATUS TakeLog(const UINT8** Log, UINTN* Size, BOOLEAN* Truncated);
  void LockPlatformHierarchy();
  UINT32 SendForCode(const TPM_COMMAND& Command);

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

// Reads a whole fw_cfg file from the host into new pages.
const char* ReadHostFile(EFI_BOOT_SERVICES* BootServices, const char* Name, UINT8** Bytes, UINT32* Size) {
  FW_CFG_FILE file;
  if (!FwCfgFindFile(Name, &file) || file.Size == 0) return "a file of the config is missing or empty";
  EFI_PHYSICAL_ADDRESS address = 0;
  if (BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, (file.Size + 0xFFF) / 0x1000, &address) !=
      EFI_SUCCESS) {
    return "no memory for a file from the host";
  }
  *Bytes = reinterpret_cast<UINT8*>(address);
  *Size = file.Size;
  FwCfgRead(file.Select, *Bytes, file.Size);
  return nullptr;
}

// The last component of a fw_cfg name: the file name the image is known by.
const char* BaseName(const char* Name) {
  const char* base = Name;
  for (const char* c = Name; *c != '\0'; ++c) {
    if (*c == '/') base = c + 1;
  }
  return base;
}

// The file name of a path's first file-path node, in ASCII, without its leading backslash.
void NameOfPath(const EFI_DEVICE_PATH_PROTOCOL* Path, char (&Name)[VM_NAME_SIZE]) {
  Name[0] = '-';
  Name[1] = '\0';
  if (Path == nullptr || Path->Type != MEDIA_DEVICE_PATH || Path->SubType != MEDIA_FILEPATH_DP) return;
  const UINT8* node = reinterpret_cast<const UINT8*>(Path);
  const UINTN length = ReadUnaligned16(node + 2);
  UINTN out = 0;
  for (UINTN at = 4; at + 2 <= length && out + 1 < VM_NAME_SIZE; at += 2) {
    const UINT16 c = ReadUnaligned16(node + at);
    if (c == 0) break;
    if (out == 0 && c == '\\') continue;
    Name[out++] = c >= 0x20 && c < 0x7F && c != ' ' ? static_cast<char>(c) : '?';
  }
  Name[out > 0 ? out : 1] = '\0';
}

// Measures an image file in memory, as an image loader does before it starts the image; the
// image verifier names the "db" entry that admitted it.
void BootManager::Measure(const char* Name, const UINT8* Bytes, UINTN Size, UINT64 LinkBase, UINT16 Type,
                          const EFI_DEVICE_PATH_PROTOCOL* Path, UINT32 DbOffset, UINT32 DbSize) {
  DebugWrite("image ");
  DebugWrite(Name);
  DebugWriteChar(' ');
  DebugWriteHex(reinterpret_cast<UINT64>(Bytes));
  DebugWriteChar(' ');
  DebugWriteDecimal(Size);
  DebugWriteChar('\n');

  ImageAuthorityLocation() = {DbOffset, DbSize};
  const EFI_STATUS status = measure_->MeasureLoadedImage(FALSE, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Bytes), Size, LinkBase,
                                                         Type, nullptr, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path));
  const char* kind = Type == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ? " (app)"
                     : Type == EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER ? " (driver)"
                                                                           : " (runtime)";
  ReportCall(status, Type == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ? "4" : "2", "MeasureLoadedImage ", Name, kind);
}

const char* BootManager::MeasureImage(const VM_IMAGE& Image) {
  UINT8* bytes = nullptr;
  UINT32 size = 0;
  if (const char* error = ReadHostFile(bs_, Image.File, &bytes, &size)) return error;
  UINT8 path[FILE_PATH_SIZE];
  BuildFilePath(Image.Name, path);
  Measure(Image.Name, bytes, size, LinkTimeBase(bytes, size), Image.Type, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path),
          Image.DbOffset, Image.DbSize);
  return nullptr;
}

// LoadImage hands every image it loads to this hook: each is measured with no "db" entry named.
void MeasureOnLoad(const UINT8* File, UINTN FileSize, const LOADED_PE_IMAGE& Image, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  char name[VM_NAME_SIZE];
  NameOfPath(Path, name);
  gManager->Measure(name, File, FileSize, Image.LinkTimeBase, Image.Subsystem, Path, 0, 0);
}

// GetEventLog as the OS loader calls it: the driver's own, with what it handed out reported.
EFI_STATUS EFIAPI RecordGetEventLog(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT Format,
                                    EFI_PHYSICAL_ADDRESS* Location, EFI_PHYSICAL_ADDRESS* LastEntry, BOOLEAN* Truncated) {
  const EFI_STATUS status = gDriverTcg2.GetEventLog(This, Format, Location, LastEntry, Truncated);
  ReportCall(status, "-", Format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? "GetEventLog (by the loader, TCG 1.2 format)"
                                                                      : "GetEventLog (by the loader)");
  if (status == EFI_SUCCESS && Location != nullptr && LastEntry != nullptr && *Location != 0 && *LastEntry >= *Location &&
      *LastEntry - *Location < LOG_AREA_SIZE) {
    const auto* log = reinterpret_cast<const UINT8*>(*Location);
    const UINTN end = *LastEntry - *Location;
    const UINTN length = EntryLength(log + end, LOG_AREA_SIZE - end, Format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
    ReportDecimal("loader-handed-out", length == 0 ? 0 : end + length);
    if (length != 0) ReportBytes("loader-log", log, end + length);
    if (Truncated != nullptr) ReportDecimal("loader-log-truncated", *Truncated ? 1 : 0);
  }
  return status;
}

// HashLogExtendEvent as the OS loader calls it: the driver's own, with the call reported by its
// PCR, event type, flags and the sizes of its data and event.
EFI_STATUS EFIAPI RecordHashLogExtendEvent(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS Data, UINT64 DataLength,
                                           EFI_TCG2_EVENT* Event) {
  const EFI_STATUS status = gDriverTcg2.HashLogExtendEvent(This, Flags, Data, DataLength, Event);
  DebugWrite("call ");
  DebugWriteHex(status);
  DebugWriteChar(' ');
  if (Event != nullptr) {
    DebugWriteDecimal(ReadUnaligned32(&Event->Header.PCRIndex));
  } else {
    DebugWriteChar('-');
  }
  DebugWrite(" HashLogExtendEvent (by the loader) type ");
  DebugWriteHex(Event == nullptr ? 0 : ReadUnaligned32(&Event->Header.EventType));
  DebugWrite(" flags ");
  DebugWriteHex(Flags);
  DebugWrite(" data ");
  DebugWriteDecimal(DataLength);
  DebugWrite(" event ");
  DebugWriteDecimal(Event == nullptr ? 0 : ReadUnaligned32(&Event->Size));
  DebugWriteChar('\n');
  return status;
}

// GetCapability as the OS loader calls it (loaders ask it whether a TPM is there), reported with
// the structure size the loader gave. SubmitCommand stays as it is: the driver itself extends
// through it.
EFI_STATUS EFIAPI RecordGetCapability(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* Capability) {
  const UINT8 size = Capability == nullptr ? 0 : Capability->Size;
  const EFI_STATUS status = gDriverTcg2.GetCapability(This, Capability);
  DebugWrite("call ");
  DebugWriteHex(status);
  DebugWrite(" - GetCapability (by the loader) size ");
  DebugWriteDecimal(size);
  DebugWriteChar('\n');
  return status;
}

// The firmware's last look before the OS owns the machine: the final-events table as the OS
// will find it and the PCRs, read through the driver, which is still in place.
void ReportAtExitBootServices() {
  ReportLine("exit-boot-services");
  gManager->ReportFinalEvents();
  if (const char* error = gManager->ReportPcrs()) ReportText("exit-pcrs-error", error);
  ReportLine("handover");
}

// The OS loader of the config: loaded with LoadImage (which measures it), given its command line
// and the initrd handle, then started after the "Calling" actions; it does not come back.
const char* BootManager::StartLoader() {
  UINT8* bytes = nullptr;
  UINT32 size = 0;
  if (const char* error = ReadHostFile(bs_, config_.LoaderFile, &bytes, &size)) return error;
  const char* name = BaseName(config_.LoaderFile);
  UINT8 path[FILE_PATH_SIZE];
  BuildFilePath(name, path);
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = bs_->LoadImage(FALSE, DxeCoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path),
                                     bytes, size, &image);
  ReportCall(status, "-", "LoadImage ", name);
  if (status != EFI_SUCCESS) return "the OS loader did not load";

  // The command line, as UCS-2 load options with their terminating null; none when the config
  // gives none, as for a boot option without optional data.
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (bs_->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&loaded)) != EFI_SUCCESS) {
    return "the OS loader has no loaded-image protocol";
  }
  UINTN length = 0;
  while (config_.Cmdline[length] != '\0') ++length;
  if (length != 0) {
    CHAR16* options = nullptr;
    if (bs_->AllocatePool(EfiLoaderData, (length + 1) * sizeof(CHAR16), reinterpret_cast<VOID**>(&options)) != EFI_SUCCESS) {
      return "no memory for the load options";
    }
    for (UINTN i = 0; i <= length; ++i) options[i] = static_cast<UINT8>(config_.Cmdline[i]);
    loaded->LoadOptions = options;
    loaded->LoadOptionsSize = static_cast<UINT32>((length + 1) * sizeof(CHAR16));
  }

  if (config_.InitrdFile[0] != '\0') {
    UINT8* initrd = nullptr;
    UINT32 initrdSize = 0;
    if (const char* error = ReadHostFile(bs_, config_.InitrdFile, &initrd, &initrdSize)) return error;
    ReportCall(InstallLinuxInitrd(bs_, initrd, initrdSize), "-", "LoadFile2 initrd ", BaseName(config_.InitrdFile));
  }
  if (config_.RamDiskFile[0] != '\0') {
    UINT8* disk = nullptr;
    UINT32 diskSize = 0;
    if (const char* error = ReadHostFile(bs_, config_.RamDiskFile, &disk, &diskSize)) return error;
    ReportCall(InstallRamDisk(bs_, disk, diskSize), "-", "BlockIo RAM disk ", BaseName(config_.RamDiskFile));
  }

  UINT32 callingLength = 0;
  while (kCalling[callingLength] != '\0') ++callingLength;
  ReportCall(Log(4, EV_EFI_ACTION, kCalling, callingLength), "4", "HashLogExtendEvent \"", kCalling, "\"");
  ReportCall(Log(7, EV_EFI_ACTION, kCalling, callingLength), "7", "HashLogExtendEvent \"", kCalling, "\"");
  if (config_.EarlyGetEventLog) {
    const UINT8* log;
    UINTN logSize;
    BOOLEAN truncated;
    status = TakeLog(&log, &logSize, &truncated);
    ReportDecimal("handed-out", logSize);
    ReportCall(status, "-", "GetEventLog (by the boot manager, before the loader)");
  }

  gDriverTcg2 = *tcg2_;
  tcg2_->GetCapability = RecordGetCapability;
  tcg2_->GetEventLog = RecordGetEventLog;
  tcg2_->HashLogExtendEvent = RecordHashLogExtendEvent;
  DxeSetExitBootServicesHandler(ReportAtExitBootServices);
  ReportText("start-loader", name);
  status = bs_->StartImage(image, nullptr, nullptr);
  ReportCall(status, "-", "StartImage ", name);
  return "the OS loader returned";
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
// The response code of a command sent through the driver's SubmitCommand; 0xFFFFFFFF when no
// well-formed response came back.
UINT32 BootManager::SendForCode(const TPM_COMMAND& Command) {
  UINT8 response[TPM_HEADER_BYTES + 64];
  UINT32 code = 0xFFFFFFFF;
  if (tcg2_->SubmitCommand(tcg2_, Command.Size, const_cast<UINT8*>(Command.Bytes), sizeof(response), response) != EFI_SUCCESS ||
      ParseResponseCode(response, sizeof(response), &code) == EFI_PROTOCOL_ERROR) {
    return 0xFFFFFFFF;
  }
  return code;
}

// What the platform owes before third-party code runs: the platform hierarchy, whose
// authorization the driver leaves empty for its bank allocations, goes off at ready-to-boot, so
// that no boot application or operating system can reallocate banks or clear the TPM with it.
// It comes back at the next TPM2_Startup(CLEAR), in time for the driver's allocations of the next
// boot. Then a bank allocation as a boot application would send it, which must be refused.
void BootManager::LockPlatformHierarchy() {
  TPM_COMMAND command;
  BuildPlatformHierarchyOff(&command);
  ReportHex("platform-hierarchy-off", SendForCode(command));
  if (BuildPcrAllocate(&command, banks_) == EFI_SUCCESS) ReportHex("allocate-after-lock", SendForCode(command));
}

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
  LockPlatformHierarchy();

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
  if (config_.BootLoader) return StartLoader();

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
  gManager = &manager;
  DxeSetImageLoadHook(MeasureOnLoad);
  return manager.Run();
}

}  // namespace vm
