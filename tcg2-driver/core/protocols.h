// The four protocols the driver installs: EFI_TCG2_PROTOCOL (TCG EFI Protocol Specification)
// and three of its own for other firmware components. Slot order is part of the interface.
#pragma once

#include "tcg2-driver/core/tpm_types.h"
#include "uefi/device_path.h"
#include "uefi/tcg.h"
#include "uefi/uefi_types.h"

struct EFI_TCG2_PROTOCOL;
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetCapability)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                  BOOLEAN* EventLogTruncated);
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                         UINT64 DataToHashLen, EFI_TCG2_EVENT* Event);
  EFI_STATUS(EFIAPI* SubmitCommand)(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize,
                                    UINT8* InputParameterBlock, UINT32 OutputParameterBlockSize,
                                    UINT8* OutputParameterBlock);
  EFI_STATUS(EFIAPI* GetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
  EFI_STATUS(EFIAPI* SetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
  EFI_STATUS(EFIAPI* GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* OperationPresent,
                                                   UINT32* Response);
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 7 * 8);

struct TCG2_LOG_EXTEND_PROTOCOL {
  EFI_STATUS(EFIAPI* LogAndExtend)(EFI_TCG2_PROTOCOL* This, UINT8* DataToHash, UINT64 Flags, UINT64 DataToHashLen,
                                   LOG_EVENT_HEADER* NewEventHdr, UINT8* NewEventData);
  EFI_STATUS(EFIAPI* AllocatePcrBanks)(UINT32 RequestedBanks, UINT32 ActiveBanks, UINT32 SupportedBanks,
                                       UINT32* ResponseCode);
};

struct TCG2_HASH_PROTOCOL {
  EFI_STATUS(EFIAPI* DigestAll)(EFI_TCG2_PROTOCOL* Tcg2, UINT8* Data, UINTN DataLength,
                                TPML_DIGEST_VALUES* DigestList, UINT32* HashAlgBits);
  EFI_STATUS(EFIAPI* DigestBegin)(EFI_TCG2_PROTOCOL* Tcg2, UINT32 HashAlgBit, VOID* Context, UINTN* ContextSize);
  EFI_STATUS(EFIAPI* DigestAppend)(EFI_TCG2_PROTOCOL* Tcg2, UINT8* Data, UINTN DataLength, UINT32 HashAlgBit,
                                   VOID* Context);
  EFI_STATUS(EFIAPI* DigestEnd)(EFI_TCG2_PROTOCOL* Tcg2, VOID* Context, UINT32 HashAlgBit, UINT8* Digest,
                                UINTN* DigestSize);
};

struct TCG2_IMAGE_MEASURE_PROTOCOL {
  EFI_STATUS(EFIAPI* MeasureLoadedImage)(BOOLEAN Flag, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize,
                                         UINTN LinkTimeBase, UINT16 ImageType, EFI_HANDLE DeviceHandle,
                                         EFI_DEVICE_PATH_PROTOCOL* FilePath);
  EFI_STATUS(EFIAPI* Reserved1)(VOID* Argument);
  EFI_STATUS(EFIAPI* Reserved2)(VOID* Argument);
};

inline constexpr EFI_GUID TCG2_LOG_EXTEND_PROTOCOL_GUID = {0x78092548, 0x48CF, 0x449B, {0x9B, 0xDB, 0xF6, 0x38, 0x49, 0x85, 0x64, 0x60}};
inline constexpr EFI_GUID TCG2_HASH_PROTOCOL_GUID = {0x9C98C00A, 0x2E9B, 0x4896, {0x95, 0xC8, 0xAC, 0x64, 0x35, 0x82, 0x84, 0xE5}};
inline constexpr EFI_GUID TCG2_IMAGE_MEASURE_PROTOCOL_GUID = {0x8C4C9A41, 0xBF56, 0x4627, {0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C}};

// The installed instances (static tables), in the order start-up installs them.
extern EFI_TCG2_PROTOCOL Tcg2ProtocolInstance;
extern TCG2_LOG_EXTEND_PROTOCOL LogExtendProtocolInstance;
extern TCG2_HASH_PROTOCOL HashProtocolInstance;
extern TCG2_IMAGE_MEASURE_PROTOCOL ImageMeasureProtocolInstance;
