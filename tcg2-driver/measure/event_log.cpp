#include "tcg2-driver/measure/event_log.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/digest/multi_bank_digest.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/pcr_extend.h"
#include "uefi/hob.h"

EFI_STATUS ImportPeiEventLog() {
  const EFI_SYSTEM_TABLE* st = DriverState.SystemTable;
  UINTN held = 0;
  auto* data = static_cast<UINT8*>(FindGuidHobData(st->NumberOfTableEntries, st->ConfigurationTable,
                                                   &PEI_EVENT_LOG_HOB_GUID, sizeof(PEI_EVENT_LOG_HOB), &held));
  if (data == nullptr) return EFI_NOT_FOUND;
  WriteUnaligned32(data + offsetof(PEI_EVENT_LOG_HOB, AreaLength), EVENT_LOG_AREA_SIZE);
  // The copy takes no byte past the HOB, which (with its 16-bit length) also keeps it inside the
  // log area. A stated length beyond it keeps what the HOB holds; the log is then truncated.
  static_assert(0xFFFF - sizeof(EFI_HOB_GUID_TYPE) - sizeof(PEI_EVENT_LOG_HOB) < EVENT_LOG_AREA_SIZE);
  held -= sizeof(PEI_EVENT_LOG_HOB);
  UINTN length = ReadUnaligned32(data + offsetof(PEI_EVENT_LOG_HOB, LogLength));
  if (length > held) {
    length = held;
    DriverState.LogFull = TRUE;
  }
  CopyMem(DriverState.LogArea, data + sizeof(PEI_EVENT_LOG_HOB), length);
  DriverState.LogNext = DriverState.LogArea + length;
  DriverState.LastEntry = nullptr;
  return EFI_SUCCESS;
}

namespace {

// Fixes the logging mode and banks at the first call, from the device-information record.
// SHA-1-only mode logs the SHA-1 digest alone, yet extends every active bank with its own digest
// of the event: a bank left at its reset value could be extended to whatever a forged log claims.
VOID FixLoggingMode() {
  if (DriverState.CachedTpmType == -1) {
    VOID* interface = nullptr;
    if (EFI_ERROR(DriverState.BootServices->LocateProtocol(&TPM_DEVICE_INFO_PROTOCOL_GUID, nullptr, &interface)) ||
        interface == nullptr) {
      DriverState.CachedTpmType = TPM_TYPE_SHA1_ONLY;
    } else {
      const auto* info = reinterpret_cast<const UINT8*>(&static_cast<TPM_DEVICE_INFO_PROTOCOL*>(interface)->Info);
      DriverState.CachedTpmType = info[offsetof(TPM_DEVICE_INFO, TpmType)];
      DriverState.LogPcrBanks = ReadUnaligned32(info + offsetof(TPM_DEVICE_INFO, PcrBanks));
    }
  }
  if (DriverState.CachedTpmType == TPM_TYPE_SHA1_ONLY) {
    DriverState.LogPcrBanks = DriverState.ActivePcrBanks | EFI_TCG2_BOOT_HASH_ALG_SHA1;
  }
}

UINT64 DigestForLog(LOG_EVENT_HEADER* Header, UINT8* Data, UINT64 DataLength, EFI_STATUS* Status) {
  UINT64 digestBytes = 0;
  *Status = HashAllBanks(DriverState.LogPcrBanks, &Header->Digests, Data, DataLength, &digestBytes);
  return digestBytes;
}

// Writes the entry at Entry in the format of the logging mode; returns its length.
UINTN WriteEntry(UINT8* Entry, const LOG_EVENT_HEADER* Header, const UINT8* EventData) {
  UINT8* p = Entry;
  WriteUnaligned32(p, Header->PCRIndex);
  WriteUnaligned32(p + 4, Header->EventType);
  p += 8;
  if (DriverState.CachedTpmType == TPM_TYPE_SHA1_ONLY) {
    CopyMem(p, Header->Digests.digests[0].digest, SHA1_DIGEST_SIZE);
    p += SHA1_DIGEST_SIZE;
  } else if (DriverState.CachedTpmType == TPM_TYPE_CRYPTO_AGILE) {
    p += SerializeDigestList(&Header->Digests, p, ENDIANNESS::Little);
  }
  WriteUnaligned32(p, Header->EventSize);
  p += sizeof(UINT32);
  CopyMem(p, EventData, Header->EventSize);
  return static_cast<UINTN>(p - Entry) + Header->EventSize;
}

// An EV_EFI_ACTION event belongs in PCR 7; elsewhere it is dropped before anything is hashed.
bool EventDropped(const LOG_EVENT_HEADER* Header) { return Header->EventType == EV_EFI_ACTION && Header->PCRIndex != 7; }

}  // namespace

EFI_STATUS DigestEventData(LOG_EVENT_HEADER* Header, UINT8* Data, UINT64 DataLength) {
  if (EventDropped(Header)) return EFI_SUCCESS;
  FixLoggingMode();
  EFI_STATUS status = EFI_SUCCESS;
  DigestForLog(Header, Data, DataLength, &status);
  return status;
}

EFI_STATUS EFIAPI LogAndExtend(EFI_TCG2_PROTOCOL* This, UINT8* DataToHash, UINT64 Flags, UINT64 DataToHashLen,
                               LOG_EVENT_HEADER* NewEventHdr, UINT8* NewEventData) {
  LOG_EVENT_HEADER* h = NewEventHdr;
  if (EventDropped(h)) return EFI_SUCCESS;

  FixLoggingMode();
  const UINT32 banks = DriverState.LogPcrBanks;

  UINT64 digestBytes = 0;
  EFI_STATUS digested = EFI_SUCCESS;
  if (DataToHash != nullptr && DataToHashLen != 0) {
    digestBytes = DigestForLog(h, DataToHash, DataToHashLen, &digested);
  } else {
    // Caller-supplied digests, one slot per bank in bank order. The identifiers are set from
    // the banks so that what is extended and what is logged cannot disagree. In SHA-1-only mode
    // a caller may supply the SHA-1 digest alone, the only one logged: a further bank keeps its
    // slot only where the caller listed it (within the count, under its identifier), and is
    // otherwise extended with its own digest of the event data, never with bytes nobody set.
    const UINT32 listed = h->Digests.count;
    h->Digests.count = 0;
    ForEachBank(banks, [&](const HASH_BANK& bank) {
      const UINT32 slot = h->Digests.count++;
      TPMT_HA& entry = h->Digests.digests[slot];
      const bool supplied = DriverState.CachedTpmType != TPM_TYPE_SHA1_ONLY || slot == 0 ||
                            (slot < listed && entry.hashAlg == bank.AlgorithmId);
      if (!supplied) {
        TPML_DIGEST_VALUES own;
        UINT64 ownBytes = 0;
        if (EFI_ERROR(HashAllBanks(bank.BankBit, &own, NewEventData, h->EventSize, &ownBytes))) {
          digested = EFI_DEVICE_ERROR;
        }
        CopyMem(entry.digest, own.digests[0].digest, bank.DigestSize);
      }
      entry.hashAlg = bank.AlgorithmId;
      digestBytes += bank.DigestSize;
    });
  }

  // Room for the entry in the crypto-agile size of the logged digests (SHA-1 alone in SHA-1-only
  // mode), which also bounds the other formats; once the final-events table is in use the entry
  // must fit there too.
  UINT64 loggedDigests = 2 * h->Digests.count + digestBytes;
  if (DriverState.CachedTpmType == TPM_TYPE_SHA1_ONLY) loggedDigests = sizeof(UINT16) + SHA1_DIGEST_SIZE;
  const UINT64 entrySize = 16 + static_cast<UINT64>(h->EventSize) + loggedDigests;
  if (DriverState.LogNext != nullptr) {
    const UINT64 logRoom = static_cast<UINT64>(DriverState.LogArea + EVENT_LOG_AREA_SIZE - DriverState.LogNext);
    if (entrySize > logRoom) DriverState.LogFull = TRUE;
    if (DriverState.FinalEventsNext != nullptr) {
      const UINT8* finalEnd = reinterpret_cast<UINT8*>(DriverState.FinalEventsTable) + EVENT_LOG_AREA_SIZE;
      if (entrySize > static_cast<UINT64>(finalEnd - DriverState.FinalEventsNext)) DriverState.LogFull = TRUE;
    }
  }

  EFI_STATUS extendStatus = EFI_SUCCESS;
  if (h->EventType == EV_NO_ACTION) {
    UINT32 slot = 0;
    ForEachBank(banks, [&](const HASH_BANK& bank) { ZeroMem(h->Digests.digests[slot++].digest, bank.DigestSize); });
  } else if (DriverState.PcrBanksUnknown) {
    // Banks the driver does not know cannot be extended; the PCRs were capped at start-up.
    extendStatus = EFI_DEVICE_ERROR;
  } else {
    extendStatus = ExtendPcrBanks(This, h->PCRIndex, &h->Digests);
    // A bank whose digest could not be computed was extended with zeros: no measurement either.
    if (EFI_ERROR(digested) && !EFI_ERROR(extendStatus)) extendStatus = EFI_DEVICE_ERROR;
  }

  // A PCR the TPM did not extend is reported as EFI_DEVICE_ERROR, after the event is logged: the
  // log then shows a verifier what was meant to be measured.
  const EFI_STATUS extended = EFI_ERROR(extendStatus) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  if (DriverState.LogFull) return extended != EFI_SUCCESS ? extended : EFI_VOLUME_FULL;
  if ((Flags & EFI_TCG2_EXTEND_ONLY) != 0 && h->EventType != EV_NO_ACTION) return extendStatus;
  if (DriverState.LogNext == nullptr) return EFI_ABORTED;

  UINT8* entry = DriverState.LogNext;
  DriverState.LastEntry = entry;
  const UINTN length = WriteEntry(entry, h, NewEventData);
  DriverState.LogNext = entry + length;

  if (DriverState.FinalEventsNext != nullptr) {
    CopyMem(DriverState.FinalEventsNext, entry, length);
    DriverState.FinalEventsNext += length;
    DriverState.FinalEventsTable->NumberOfEvents += 1;
  }
  return extended;
}
