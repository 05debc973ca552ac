#include "tcg2-driver/measure/image_measure.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/measure/authority.h"
#include "tcg2-driver/measure/event_log.h"
#include "tcg2-driver/measure/pe_digest.h"
#include "uefi/pe.h"

namespace {

// Data type of the device path that goes with the image-measured progress report.
constexpr EFI_GUID IMAGE_PATH_STATUS_DATA_GUID = {0x58053681, 0x13F3, 0x47F6, {0xB1, 0x37, 0xCD, 0xB3, 0xE8, 0x88, 0xD9, 0xA4}};

constexpr UINT32 DRIVER_PCR = 2;
constexpr UINT32 APPLICATION_PCR = 4;
constexpr UINTN END_NODE_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINT8 END_OF_PATH_NODE[END_NODE_LENGTH] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                                     END_NODE_LENGTH, 0};

UINT16 NodeLength(const UINT8* Node) { return ReadUnaligned16(Node + offsetof(EFI_DEVICE_PATH_PROTOCOL, Length)); }

bool IsEndOfPath(const UINT8* Node) {
  return Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// A path is well formed when every node before the end-of-entire-path node is at least a node
// header long, the end node is exactly one, and the whole fits in the log area (no longer path
// could be logged): the walk reads no further than that, whatever the caller's path lacks. An
// end-of-instance node is an ordinary node here.
BOOLEAN DevicePathWellFormed(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  const auto* node = reinterpret_cast<const UINT8*>(Path);
  for (UINTN walked = 0;;) {
    if (EVENT_LOG_AREA_SIZE - walked < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
    const UINT16 length = NodeLength(node);
    if (IsEndOfPath(node)) return length == END_NODE_LENGTH;
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > EVENT_LOG_AREA_SIZE - walked) return FALSE;
    node += length;
    walked += length;
  }
}

// Byte length including the end node; 0 for no path or a malformed one.
UINTN DevicePathLength(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr || !DevicePathWellFormed(Path)) return 0;
  const auto* start = reinterpret_cast<const UINT8*>(Path);
  const UINT8* node = start;
  while (!IsEndOfPath(node)) node += NodeLength(node);
  return static_cast<UINTN>(node - start) + NodeLength(node);
}

EFI_DEVICE_PATH_PROTOCOL* AllocatePath(UINTN Length) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(DriverState.BootServices->AllocatePool(EfiBootServicesData, Length, &buffer))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(buffer);
}

EFI_DEVICE_PATH_PROTOCOL* DuplicatePath(const VOID* Path, UINTN Length) {
  EFI_DEVICE_PATH_PROTOCOL* copy = Length != 0 ? AllocatePath(Length) : nullptr;
  if (copy != nullptr) CopyMem(copy, Path, Length);
  return copy;
}

// First's nodes followed by all of Second, in a new pool allocation; either may be NULL (both
// NULL give a lone end node). NULL when a given path is malformed or memory is short.
EFI_DEVICE_PATH_PROTOCOL* ConcatDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* First,
                                            const EFI_DEVICE_PATH_PROTOCOL* Second) {
  if (First == nullptr && Second == nullptr) return DuplicatePath(END_OF_PATH_NODE, END_NODE_LENGTH);
  if (First == nullptr) return DuplicatePath(Second, DevicePathLength(Second));
  if (Second == nullptr) return DuplicatePath(First, DevicePathLength(First));

  const UINTN firstLength = DevicePathLength(First);
  const UINTN secondLength = DevicePathLength(Second);
  if (firstLength == 0 || secondLength == 0) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* joined = AllocatePath(firstLength - END_NODE_LENGTH + secondLength);
  if (joined == nullptr) return nullptr;
  auto* bytes = reinterpret_cast<UINT8*>(joined);
  CopyMem(bytes, First, firstLength - END_NODE_LENGTH);
  CopyMem(bytes + firstLength - END_NODE_LENGTH, Second, secondLength);
  return joined;
}

// The event's digest list: one entry per bank of Banks, in bank order.
VOID BuildDigestList(TPML_DIGEST_VALUES* List, UINT32 Banks, IMAGE_DIGESTS* Digests, UINT64 DigestCount) {
  UINT32 slot = 0;
  ForEachBank(Banks, [&](const HASH_BANK& bank) {
    TPMT_HA& entry = List->digests[slot++];
    entry.hashAlg = bank.AlgorithmId;
    CopyMem(entry.digest, ImageDigestOfBank(Digests, bank.BankBit), bank.DigestSize);
  });
  List->count = static_cast<UINT32>(DigestCount);
}

}  // namespace

EFI_STATUS EFIAPI MeasureLoadedImage(BOOLEAN, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize, UINTN LinkTimeBase,
                                     UINT16 ImageType, EFI_HANDLE DeviceHandle, EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  EFI_BOOT_SERVICES* bs = DriverState.BootServices;
  if (DriverState.DeviceInfoProtocol == nullptr) {
    VOID* info = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&TPM_DEVICE_INFO_PROTOCOL_GUID, nullptr, &info))) return EFI_SUCCESS;
    DriverState.DeviceInfoProtocol = static_cast<TPM_DEVICE_INFO_PROTOCOL*>(info);
  }
  // SHA-1-only mode logs the SHA-1 digest alone but extends every active bank, each with its own
  // digest of the image.
  UINT8 tpmType = DriverState.DeviceInfoProtocol->Info.TpmType;
  UINT32 pcrBanks = DriverState.DeviceInfoProtocol->Info.PcrBanks;
  if (tpmType == TPM_TYPE_SHA1_ONLY) {
    tpmType = TPM_TYPE_CRYPTO_AGILE;
    pcrBanks = DriverState.ActivePcrBanks | EFI_TCG2_BOOT_HASH_ALG_SHA1;
  }

  // The device's path joined with the file path. A device handle without a path gives no path at
  // all: the file path is not used then.
  EFI_DEVICE_PATH_PROTOCOL* joined = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* path = FilePath;
  if (DeviceHandle != nullptr) {
    VOID* devicePath = nullptr;
    joined = EFI_ERROR(bs->HandleProtocol(DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &devicePath))
                 ? nullptr
                 : ConcatDevicePaths(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(devicePath), FilePath);
    path = joined;
  }
  const UINTN pathLength = DevicePathLength(path);

  VOID* buffer = nullptr;
  const EFI_STATUS allocated =
      bs->AllocatePool(EfiBootServicesData, sizeof(EFI_IMAGE_LOAD_EVENT) + pathLength, &buffer);
  if (EFI_ERROR(allocated)) {
    if (joined != nullptr) bs->FreePool(joined);
    return allocated;
  }
  auto release = [&] {
    bs->FreePool(buffer);
    if (joined != nullptr) bs->FreePool(joined);
  };

  UINT32 pcr = DRIVER_PCR;
  UINT32 eventType = EV_EFI_BOOT_SERVICES_DRIVER;
  switch (ImageType) {
    case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION:
      pcr = APPLICATION_PCR;
      eventType = EV_EFI_BOOT_SERVICES_APPLICATION;
      break;
    case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      break;
    case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
      // Runtime drivers are measured only from ready-to-boot on.
      if (!DriverState.ReadyToBootSignalled) {
        release();
        return EFI_SUCCESS;
      }
      eventType = EV_EFI_RUNTIME_SERVICES_DRIVER;
      break;
    default:
      release();
      return EFI_UNSUPPORTED;
  }

  auto* event = static_cast<EFI_IMAGE_LOAD_EVENT*>(buffer);
  event->ImageLocationInMemory = ImageAddress;
  event->ImageLengthInMemory = ImageSize;
  event->ImageLinkTimeAddress = LinkTimeBase;
  event->LengthOfDevicePath = pathLength;
  CopyMem(static_cast<UINT8*>(buffer) + sizeof(EFI_IMAGE_LOAD_EVENT), path, pathLength);

  // Digests that are not computed (a TpmType that takes none, no memory for the section table, an
  // SM3-256 digest the TPM does not deliver) are logged as zeros, never as stack contents.
  IMAGE_DIGESTS digests;
  ZeroMem(&digests, sizeof(digests));
  UINT64 digestCount = 0;
  const EFI_STATUS digested = IsTeImage(ImageAddress, ImageSize)
                                  ? DigestTeImage(event, tpmType, pcrBanks, &digests, &digestCount)
                                  : DigestPeImage(ImageAddress, ImageSize, tpmType, pcrBanks, &digests, &digestCount);

  LOG_EVENT_HEADER header;
  ZeroMem(&header, sizeof(header));
  header.PCRIndex = pcr;
  header.EventType = eventType;
  header.EventSize = static_cast<UINT32>(sizeof(EFI_IMAGE_LOAD_EVENT) + pathLength);
  BuildDigestList(&header.Digests, pcrBanks, &digests, digestCount);

  VOID* logExtend = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&TCG2_LOG_EXTEND_PROTOCOL_GUID, nullptr, &logExtend);
  if (EFI_ERROR(status)) {
    release();
    return status;
  }
  DriverState.LogExtendProtocol = static_cast<TCG2_LOG_EXTEND_PROTOCOL*>(logExtend);
  if (LocateTcg2Protocol() == nullptr) {
    release();
    return EFI_NOT_FOUND;
  }

  // The "db" entry that admitted an application precedes it in the log.
  if (eventType == EV_EFI_BOOT_SERVICES_APPLICATION) MeasureDbAuthority();
  // A failed extend is the caller's to know. A log that is only full (every PCR extended) is
  // not: the image is measured, GetEventLog reports the truncation, and an image loader that
  // refused images on an error would stop the boot.
  status = DriverState.LogExtendProtocol->LogAndExtend(DriverState.Tcg2Protocol, nullptr, 0, 0, &header,
                                                       static_cast<UINT8*>(buffer));
  if (status == EFI_VOLUME_FULL) status = EFI_SUCCESS;
  // A bank whose digest could not be computed holds zeros, logged and extended: not a
  // measurement of the image, and reported as a failed extend is.
  if (EFI_ERROR(digested)) status = EFI_DEVICE_ERROR;

  ReportDriverStatusWithData(STATUS_TYPE_PROGRESS, STATUS_IMAGE_MEASURED, 0, nullptr, &IMAGE_PATH_STATUS_DATA_GUID,
                             path, pathLength);
  ReportDriverStatus(STATUS_TYPE_PROGRESS, STATUS_IMAGE_MEASURED);
  release();
  return status;
}

EFI_STATUS EFIAPI ImageMeasureNoOperation(VOID*) { return EFI_SUCCESS; }
