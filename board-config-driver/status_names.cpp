#include "board-config-driver/status_names.h"

namespace {

// Each range keeps its names in fixed-width slots indexed by the code's index within the range
// (the status with its three top bits cleared); an empty slot is an index without a name.
constexpr CHAR8 kUefiErrorNames[34][25] = {
    "",
    "EFI_LOAD_ERROR",
    "EFI_INVALID_PARAMETER",
    "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",
    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",
    "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",
    "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",
    "EFI_NO_MAPPING",
    "EFI_TIMEOUT",
    "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",
    "EFI_ABORTED",
    "EFI_ICMP_ERROR",
    "EFI_TFTP_ERROR",
    "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION",
    "EFI_SECURITY_VIOLATION",
    "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",
    "EFI_UNDEFINED_29",
    "EFI_UNDEFINED_30",
    "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE",
    "EFI_COMPROMISED_DATA",
};

constexpr CHAR8 kPiErrorNames[3][25] = {
    "EFI_INTERRUPT_PENDING",
    "EFI_REQUEST_UNLOAD_IMAGE",
    "EFI_NOT_AVAILABLE_YET",
};

constexpr CHAR8 kOemErrorNames[3][25] = {
    "",
    "EFI_DBE_EOF",
    "EFI_DBE_BOF",
};

constexpr CHAR8 kUefiWarningNames[5][26] = {
    "",
    "EFI_WARN_UNKNOWN_GLYPH",
    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
};

constexpr CHAR8 kPiWarningNames[2][35] = {
    "EFI_WARN_INTERRUPT_SOURCE_PENDING",
    "EFI_WARN_INTERRUPT_SOURCE_QUIESCED",
};

// A status belongs to a range when (Status & Mask) == Match; the top three bits decide.
struct STATUS_NAME_RANGE {
  EFI_STATUS Mask;
  EFI_STATUS Match;
  const CHAR8* Names;
  UINTN SlotSize;
  UINTN SlotCount;
};

constexpr EFI_STATUS kBit63 = 0x8000000000000000ULL;
constexpr EFI_STATUS kBit62 = 0x4000000000000000ULL;
constexpr EFI_STATUS kBit61 = 0x2000000000000000ULL;
constexpr EFI_STATUS kIndexMask = 0x1FFFFFFFFFFFFFFFULL;

template <UINTN COUNT, UINTN SIZE>
constexpr STATUS_NAME_RANGE Range(EFI_STATUS Mask, EFI_STATUS Match, const CHAR8 (&Names)[COUNT][SIZE]) {
  return {Mask, Match, Names[0], SIZE, COUNT};
}

constexpr STATUS_NAME_RANGE kStatusNameRanges[] = {
    Range(kBit63 | kBit61, kBit61, kPiWarningNames),
    // UEFI warnings: bit 62 is part of the test, so the whole value is the index.
    Range(kBit63 | kBit62 | kBit61, 0, kUefiWarningNames),
    Range(kBit63 | kBit61, kBit63 | kBit61, kPiErrorNames),
    Range(kBit63 | kBit62 | kBit61, kBit63 | kBit62, kOemErrorNames),
    Range(kBit63 | kBit62 | kBit61, kBit63, kUefiErrorNames),
};

}  // namespace

const CHAR8* GetStatusName(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return "EFI_SUCCESS";
  const UINTN index = Status & kIndexMask;
  for (const STATUS_NAME_RANGE& range : kStatusNameRanges) {
    if ((Status & range.Mask) != range.Match) continue;
    if (index >= range.SlotCount) return nullptr;
    const CHAR8* name = range.Names + index * range.SlotSize;
    return name[0] != 0 ? name : nullptr;
  }
  return nullptr;
}
