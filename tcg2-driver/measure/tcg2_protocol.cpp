/*
 * Implements three EFI_TCG2_PROTOCOL services over the shared DriverState. GetCapability answers
 * from three cached TPM values (manufacturer ID and the maximum command and response sizes). It
 * fills them on first use and refills all three while any one is unset, then shapes the answer as
 * the 1.0 or 1.1 structure according to the TPM type and the caller's Size. GetEventLog returns
 * either the native log or a TCG 1.2-format view, which BuildTcg12LogView rebuilds in Log12Area
 * entry by entry through ConvertEntry. HashLogExtendEvent checks the caller's event header before
 * passing the data on to LogAndExtend.
 */
#include "tcg2-driver/measure/tcg2_protocol.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/measure/event_log.h"
#include "tcg2-driver/tpm/capability.h"
#include "tcg2-driver/tpm/interface_id.h"
#include "tcg2-driver/tpm/tpm_registers.h"

namespace {

// Reported as both the command and the response size when the TPM's size query fails and there is
// no valid interface ID to read the CRB sizes from; 0x800 is 2048 bytes.
constexpr UINT32 DEFAULT_TPM_BUFFER_SIZE = 0x800;

// If any one value is unset, GetCapability refills all three, not just the missing one.
bool CachesIncomplete() {
  return DriverState.CachedManufacturerId == STATE_CACHE_UNSET || DriverState.CachedMaxCommandSize == STATE_CACHE_UNSET ||
         DriverState.CachedMaxResponseSize == STATE_CACHE_UNSET;
}

// Fills the three caches from the TPM, with the fall-backs for a TPM that cannot answer. A query
// that fails leaves all three unset, so that the next call asks again instead of answering with
// what was half filled.
EFI_STATUS FillCapabilityCaches() {
  UINT32 manufacturer = 0;
  // A failed manufacturer query is cached as 0, not as unset, so on its own it does not make the
  // next call ask again.
  DriverState.CachedManufacturerId = EFI_ERROR(Tpm2GetManufacturerId(&manufacturer)) ? 0 : manufacturer;

  EFI_STATUS status = Tpm2GetMaxBufferSizes(&DriverState.CachedMaxCommandSize, &DriverState.CachedMaxResponseSize);
  if (EFI_ERROR(status) && !TpmInterfaceIdValid()) {
    DriverState.CachedMaxCommandSize = DEFAULT_TPM_BUFFER_SIZE;
    DriverState.CachedMaxResponseSize = DEFAULT_TPM_BUFFER_SIZE;
    status = EFI_SUCCESS;
  }
  // Also taken after a successful query that reported a zero size: with a valid interface ID, both
  // sizes come from the CRB registers and the manufacturer ID is replaced by the interface's
  // vendor and device ID.
  if ((DriverState.CachedMaxCommandSize == 0 || DriverState.CachedMaxResponseSize == 0) && TpmInterfaceIdValid()) {
    DriverState.CachedMaxCommandSize = TpmCrbCommandSize();
    DriverState.CachedMaxResponseSize = TpmCrbResponseSize();
    DriverState.CachedManufacturerId = TpmInterfaceVendorDeviceId();
  }
  // The status can still be an error here only when the size query failed on a TPM whose interface
  // ID is valid.
  if (EFI_ERROR(status)) {
    DriverState.CachedManufacturerId = STATE_CACHE_UNSET;
    DriverState.CachedMaxCommandSize = STATE_CACHE_UNSET;
    DriverState.CachedMaxResponseSize = STATE_CACHE_UNSET;
  }
  return status;
}

// Every exit of GetCapability passes its status through here, so each error return also raises the
// major-error status code exactly once.
EFI_STATUS FinishCapability(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) ReportDriverStatus(STATUS_TYPE_ERROR_MAJOR, STATUS_GET_CAPABILITY);
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability) {
  const UINT8 mode = GetTpmType();
  ReportDriverStatus(STATUS_TYPE_PROGRESS, STATUS_GET_CAPABILITY_ENTERED);
  if (ProtocolCapability == nullptr || This == nullptr) {
    ReportDriverStatus(STATUS_TYPE_PROGRESS, STATUS_GET_CAPABILITY);
    return FinishCapability(EFI_INVALID_PARAMETER);
  }
  // Read before anything writes Size, because the crypto-agile branch overwrites Size with the 1.1
  // length while the later 1.0/1.1 choice must still compare the caller's original value.
  const UINT8 callerSize = ProtocolCapability->Size;

  EFI_STATUS status = EFI_SUCCESS;
  if (CachesIncomplete()) status = FillCapabilityCaches();

  bool tooSmallNoticed = false;
  // A SHA-1-only TPM returns at once when the buffer is short. A crypto-agile one only records the
  // 1.1 size and goes on, because a buffer of at least the 1.0 size still receives the 1.0 prefix
  // below.
  if (mode == TPM_TYPE_SHA1_ONLY) {
    if (callerSize < EFI_TCG2_CAPABILITY_SIZE_1_0) {
      ProtocolCapability->Size = EFI_TCG2_CAPABILITY_SIZE_1_0;
      return FinishCapability(EFI_BUFFER_TOO_SMALL);
    }
  } else if (mode == TPM_TYPE_CRYPTO_AGILE) {
    if (callerSize < EFI_TCG2_CAPABILITY_SIZE_1_1) {
      ProtocolCapability->Size = EFI_TCG2_CAPABILITY_SIZE_1_1;
      tooSmallNoticed = true;
    }
  } else {
    return FinishCapability(EFI_UNSUPPORTED);
  }
  // Once the 1.1 size has been found too small, a failed cache fill does not end the call; the
  // cached fields then hold STATE_CACHE_UNSET.
  if (EFI_ERROR(status) && !tooSmallNoticed) return FinishCapability(status);

  EFI_TCG2_BOOT_SERVICE_CAPABILITY answer;
  ZeroMem(&answer, sizeof(answer));
  const bool agile = mode == TPM_TYPE_CRYPTO_AGILE;
  answer.Size = agile ? EFI_TCG2_CAPABILITY_SIZE_1_1 : EFI_TCG2_CAPABILITY_SIZE_1_0;
  answer.StructureVersion = {1, static_cast<UINT8>(agile ? 1 : 0)};
  answer.ProtocolVersion = {1, static_cast<UINT8>(agile ? 1 : 0)};
  answer.HashAlgorithmBitmap = DriverState.SupportedPcrBanks;
  // Example: a crypto-agile TPM with the SHA-1 bank active offers both formats, and with SHA-1
  // inactive only TCG 2. This matches GetEventLog, which refuses the 1.2 view without that bank.
  answer.SupportedEventLogs =
      !agile ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
             : ((DriverState.ActivePcrBanks & EFI_TCG2_BOOT_HASH_ALG_SHA1) != 0
                    ? (EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
                    : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  answer.TPMPresentFlag = TRUE;
  answer.MaxCommandSize = static_cast<UINT16>(DriverState.CachedMaxCommandSize);
  answer.MaxResponseSize = static_cast<UINT16>(DriverState.CachedMaxResponseSize);
  answer.ManufacturerID = DriverState.CachedManufacturerId;
  if (agile) {
    answer.NumberOfPcrBanks = DriverState.NumberOfPcrBanks;
    answer.ActivePcrBanks = DriverState.ActivePcrBanks;
  }

  // A SHA-1-only answer arrives here with EFI_SUCCESS, since any error already returned at the
  // check above.
  if (!agile) {
    CopyMem(ProtocolCapability, &answer, EFI_TCG2_CAPABILITY_SIZE_1_0);
    return FinishCapability(status);
  }
  // Size already holds the 1.1 length, so a caller below even the 1.0 size learns the length to
  // retry with.
  if (callerSize < EFI_TCG2_CAPABILITY_SIZE_1_0) return FinishCapability(EFI_BUFFER_TOO_SMALL);
  // A caller whose buffer lies between the two sizes gets a complete 1.0 structure; the version
  // fields and Size are lowered so they describe only the bytes copied.
  if (callerSize < EFI_TCG2_CAPABILITY_SIZE_1_1) {
    CopyMem(ProtocolCapability, &answer, EFI_TCG2_CAPABILITY_SIZE_1_0);
    ProtocolCapability->StructureVersion = {1, 0};
    ProtocolCapability->ProtocolVersion = {1, 0};
    ProtocolCapability->Size = EFI_TCG2_CAPABILITY_SIZE_1_0;
    return FinishCapability(EFI_SUCCESS);
  }
  CopyMem(ProtocolCapability, &answer, EFI_TCG2_CAPABILITY_SIZE_1_1);
  return FinishCapability(EFI_SUCCESS);
}

namespace {

// The TCG 1.2 entry header is PCRIndex (4 bytes), EventType (4), a SHA-1 digest (20) at offset 8
// and EventSize (4) at offset 28, followed by the event data.
constexpr UINTN TCG_PCR_EVENT_HEADER_SIZE = sizeof(TCG_PCR_EVENT_HDR);  // 32

// Converts the entry at *Source into the view at Target; advances *Source past it and returns
// the converted length (0 for a skipped entry), or -1 when the entry cannot be converted or
// does not fit the view's area.
INT64 ConvertEntry(UINT8** Source, UINT8* Target) {
  UINT8* s = *Source;
  const UINT8* logEnd = DriverState.LogNext;
  const UINT8* viewEnd = DriverState.Log12Area + EVENT_LOG_AREA_SIZE;

  // Only the first entry of the log is taken as the Spec ID event; an EV_NO_ACTION entry anywhere
  // else is converted like any other.
  if (s == DriverState.LogArea && ReadUnaligned32(s + 4) == EV_NO_ACTION) {
    // The TCG Spec ID event, in the TCG_PCR_EVENT layout: skipped.
    if (static_cast<UINTN>(logEnd - s) < TCG_PCR_EVENT_HEADER_SIZE) return -1;
    const UINT64 eventSize = ReadUnaligned32(s + 28);
    // Compared in 64 bits, so a huge EventSize cannot wrap the sum below the number of bytes left.
    if (TCG_PCR_EVENT_HEADER_SIZE + eventSize > static_cast<UINT64>(logEnd - s)) return -1;
    UINT8* next = s + TCG_PCR_EVENT_HEADER_SIZE + eventSize;
    if (next > logEnd) return -1;
    // An entry that has nothing at offsets 4 and 28 is the area's unused fill, not an event.
    if (static_cast<UINTN>(logEnd - next) >= TCG_PCR_EVENT_HEADER_SIZE && ReadUnaligned32(next + 4) == 0 &&
        ReadUnaligned32(next + 28) == 0) {
      return -1;
    }
    *Source = next;
    return 0;
  }

  // TCG_PCR_EVENT2: PCRIndex, EventType, count, digests, EventSize, data. Every read stays
  // below LogNext, every write below the end of the view's area.
  if (static_cast<UINTN>(logEnd - s) < 12) return -1;
  if (static_cast<UINTN>(viewEnd - Target) < TCG_PCR_EVENT_HEADER_SIZE) return -1;
  WriteUnaligned32(Target, ReadUnaligned32(s));
  WriteUnaligned32(Target + 4, ReadUnaligned32(s + 4));
  const UINT32 count = ReadUnaligned32(s + 8);
  UINT8* p = s + 12;
  // Example: an entry with one SHA-1 digest and 10 bytes of data takes 12 + 2 + 20 + 4 + 10 = 48
  // source bytes and becomes 32 + 10 = 42 bytes in the view. Digests of other banks are stepped
  // over by their table size, and an algorithm with no bank ends the view.
  for (UINT32 i = 0; i < count; ++i) {
    if (static_cast<UINTN>(logEnd - p) < 2) return -1;
    const HASH_BANK* bank = FindBankByAlgorithm(ReadUnaligned16(p));
    if (bank == nullptr) return -1;
    p += 2;
    if (static_cast<UINTN>(logEnd - p) < bank->DigestSize) return -1;
    if (bank->AlgorithmId == TPM_ALG_SHA1) CopyMem(Target + 8, p, SHA1_DIGEST_SIZE);
    p += bank->DigestSize;
  }
  if (static_cast<UINTN>(logEnd - p) < 4) return -1;
  const UINT32 eventSize = ReadUnaligned32(p);
  p += 4;
  if (eventSize > static_cast<UINTN>(logEnd - p)) return -1;
  // This subtraction cannot wrap, because the earlier check guarantees at least a header's room
  // between Target and the end of the area.
  if (eventSize > static_cast<UINTN>(viewEnd - Target) - TCG_PCR_EVENT_HEADER_SIZE) return -1;
  WriteUnaligned32(Target + 28, eventSize);
  CopyMem(Target + TCG_PCR_EVENT_HEADER_SIZE, p, eventSize);
  *Source = p + eventSize;
  return static_cast<INT64>(TCG_PCR_EVENT_HEADER_SIZE) + eventSize;
}

}  // namespace

// Rewrites the whole view from the start of Log12Area on every call, so entries logged since the
// previous request are included.
UINT8* BuildTcg12LogView(BOOLEAN* Complete) {
  UINT8* source = DriverState.LogArea;
  UINT8* target = DriverState.Log12Area;
  UINT8* lastConverted = target;
  const UINT8* last = DriverState.LastEntry;
  *Complete = TRUE;
  if (last == nullptr) return target;
  while (source <= last) {
    // Taken before the conversion, which moves source past the entry; a comparison made afterwards
    // would miss the last entry.
    const bool final = source == last;
    const INT64 length = ConvertEntry(&source, target);
    if (length < 0) break;
    if (length > 0) {
      // A skipped entry (length 0) leaves lastConverted on the entry before it, so a log holding
      // only the Spec ID event yields Log12Area itself.
      lastConverted = target;
      target += length;
    }
    if (final) return lastConverted;
  }
  *Complete = FALSE;
  return lastConverted;
}

EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                              EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                              BOOLEAN* EventLogTruncated) {
  const UINT8 mode = GetTpmType();
  if (This == nullptr || EventLogLocation == nullptr || EventLogLastEntry == nullptr || EventLogTruncated == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Every TPM type except SHA-1-only gets the converted view for a 1.2 request; a SHA-1-only TPM
  // falls through to the native log.
  if (mode != TPM_TYPE_SHA1_ONLY && EventLogFormat == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
    if ((DriverState.ActivePcrBanks & EFI_TCG2_BOOT_HASH_ALG_SHA1) == 0) return EFI_INVALID_PARAMETER;
    BOOLEAN complete = TRUE;
    const UINT8* last = BuildTcg12LogView(&complete);
    *EventLogLocation = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(DriverState.Log12Area);
    *EventLogLastEntry = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(last);
    *EventLogTruncated = DriverState.LogFull || !complete;
    return EFI_SUCCESS;
  }
  // Any other combination of format and TPM type reaches the native log unchanged.
  if (mode != TPM_TYPE_CRYPTO_AGILE && EventLogFormat == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) return EFI_INVALID_PARAMETER;

  *EventLogLocation = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(DriverState.LogArea);
  *EventLogLastEntry = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(DriverState.LastEntry);
  *EventLogTruncated = DriverState.LogFull;
  // Set only while it is still null, so a repeated GetEventLog call does not move it back over
  // what was added since.
  if (DriverState.FinalEventsNext == nullptr) {
    DriverState.FinalEventsNext = reinterpret_cast<UINT8*>(DriverState.FinalEventsTable) + FINAL_EVENTS_HEADER_SIZE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                     UINT64 DataToHashLen, EFI_TCG2_EVENT* Event) {
  ReportDriverStatus(STATUS_TYPE_PROGRESS, STATUS_HASH_LOG_EXTEND_ENTERED);
  // The pointer and header checks come before the flags check, so a malformed call is reported as
  // invalid even when Flags is PE_COFF_IMAGE.
  bool invalid = This == nullptr || DataToHash == 0 || Event == nullptr;
  if (!invalid) {
    const UINT32 size = ReadUnaligned32(&Event->Size);
    const UINT32 headerSize = ReadUnaligned32(&Event->Header.HeaderSize);
    // A header shorter than its 14 bytes would leave the data offset and size meaningless.
    invalid = headerSize < TCG2_EVENT_HEADER_BYTES || static_cast<UINT64>(size) < static_cast<UINT64>(headerSize) + 4 ||
              ReadUnaligned32(&Event->Header.PCRIndex) > 23 ||
              ReadUnaligned16(&Event->Header.HeaderVersion) != EFI_TCG2_EVENT_HEADER_VERSION;
  }
  if (invalid) {
    ReportDriverStatus(STATUS_TYPE_ERROR_MAJOR, STATUS_HASH_LOG_EXTEND_INVALID);
    return EFI_INVALID_PARAMETER;
  }
  // Only a Flags value exactly equal to PE_COFF_IMAGE is refused; that bit combined with others
  // passes on to LogAndExtend.
  if (Flags == PE_COFF_IMAGE) return EFI_UNSUPPORTED;

  LOG_EVENT_HEADER header;
  ZeroMem(&header, sizeof(header));
  header.PCRIndex = ReadUnaligned32(&Event->Header.PCRIndex);
  header.EventType = ReadUnaligned32(&Event->Header.EventType);
  // The event data follows the fixed EFI_TCG2_EVENT structure, and its length is Size minus that
  // structure's size.
  header.EventSize = ReadUnaligned32(&Event->Size) - static_cast<UINT32>(sizeof(EFI_TCG2_EVENT));

  auto* data = reinterpret_cast<UINT8*>(DataToHash);
  // The empty message is measured like any other, so that the log and the PCRs agree; a bank
  // whose digest of it could not be computed fails the call as a failed extend does.
  const EFI_STATUS digested = DataToHashLen == 0 ? DigestEventData(&header, data, 0) : EFI_SUCCESS;
  const EFI_STATUS status =
      LogAndExtend(This, data, Flags, DataToHashLen, &header, reinterpret_cast<UINT8*>(Event) + sizeof(EFI_TCG2_EVENT));
  // A failed digest of the empty message replaces LogAndExtend's status with EFI_DEVICE_ERROR,
  // except for EV_NO_ACTION events, which keep LogAndExtend's status.
  return EFI_ERROR(digested) && header.EventType != EV_NO_ACTION ? EFI_DEVICE_ERROR : status;
}
