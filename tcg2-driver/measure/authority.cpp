/*
 * Measures into PCR 7 the "db" entry that the IMAGE_AUTHORITY_LOCATION configuration table points
 * at, through EFI_TCG2_PROTOCOL's HashLogExtendEvent. MeasureDbAuthority reads "db" with two
 * GetVariable calls, checks the table's offset and size against the data it read, and passes the
 * slice to LogAuthorityEntry. LogAuthorityEntry builds a UEFI_VARIABLE_DATA record holding the
 * database GUID, the name "db" and the entry bytes. It takes the record's SHA-1 and asks
 * AlreadyLogged, whose table of digests lives in DriverState and so persists across calls, before
 * allocating nothing further and logging.
 */
#include "tcg2-driver/measure/authority.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/digest/sha1.h"
#include "tcg2-driver/lib/mem.h"

namespace {

constexpr CHAR16 DB_NAME[] = u"db";
constexpr UINT32 AUTHORITY_PCR = 7;

// The entry's digest is looked up in the table of logged entries and, when new, stored in the
// first free slot. TRUE when it was there already. With every slot taken, new entries are not
// remembered and are logged each time they come.
bool AlreadyLogged(const UINT8* Digest) {
  // Set up lazily on first use: the table and ZeroDigest are both cleared, so every slot starts
  // equal to ZeroDigest and counts as free.
  if (!DriverState.AuthorityDigestsReady) {
    ZeroMem(DriverState.AuthorityDigests, sizeof(DriverState.AuthorityDigests));
    ZeroMem(DriverState.ZeroDigest, sizeof(DriverState.ZeroDigest));
    DriverState.AuthorityDigestsReady = TRUE;
  }
  // Slots are filled only at the first free one and never cleared, so used slots form a prefix. A
  // digest not found before the first free slot cannot be further on.
  for (UINT8* slot : DriverState.AuthorityDigests) {
    if (CompareMem(slot, Digest, SHA1_DIGEST_SIZE) == 0) return true;
    if (CompareMem(slot, DriverState.ZeroDigest, SHA1_DIGEST_SIZE) == 0) {
      CopyMem(slot, Digest, SHA1_DIGEST_SIZE);
      return false;
    }
  }
  return false;
}

}  // namespace

EFI_STATUS LogAuthorityEntry(UINTN Length, const UINT8* Entry) {
  EFI_BOOT_SERVICES* bs = DriverState.BootServices;
  if (LocateTcg2Protocol() == nullptr) return EFI_NOT_FOUND;

  // Counts "db" without its terminator, so the name takes 2 characters, or 4 bytes.
  const UINTN nameLength = StrLen16(DB_NAME);
  // The fixed part, then the name, then the entry. With Length 60 this is
  // sizeof(UEFI_VARIABLE_DATA) + 4 + 60.
  const UINT32 variableSize = static_cast<UINT32>(sizeof(UEFI_VARIABLE_DATA) + nameLength * sizeof(CHAR16) + Length);
  VOID* record = nullptr;
  // The record is the event header followed by a copy of the variable data. That copy is made only
  // once the entry is known to be new.
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, sizeof(EFI_TCG2_EVENT) + variableSize, &record))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* event = static_cast<EFI_TCG2_EVENT*>(record);
  event->Size = static_cast<UINT32>(sizeof(EFI_TCG2_EVENT)) + variableSize;
  event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  event->Header.PCRIndex = AUTHORITY_PCR;
  event->Header.EventType = EV_EFI_VARIABLE_AUTHORITY;

  VOID* variable = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, variableSize, &variable))) {
    bs->FreePool(record);
    return EFI_OUT_OF_RESOURCES;
  }
  auto* data = static_cast<UEFI_VARIABLE_DATA*>(variable);
  CopyMem(&data->VariableName, &EFI_IMAGE_SECURITY_DATABASE_GUID, sizeof(EFI_GUID));
  data->UnicodeNameLength = nameLength;
  data->VariableDataLength = Length;
  // The name has no terminator and sits directly after the fixed part. The entry bytes follow the
  // name.
  UINT8* name = static_cast<UINT8*>(variable) + sizeof(UEFI_VARIABLE_DATA);
  CopyMem(name, DB_NAME, nameLength * sizeof(CHAR16));
  CopyMem(name + nameLength * sizeof(CHAR16), Entry, Length);

  // The digest is remembered before logging: an entry whose logging fails is not tried again.
  UINT8 digest[SHA1_DIGEST_SIZE];
  SHA1_STATE sha1;
  Sha1Begin(&sha1);
  Sha1Append(&sha1, variable, variableSize);
  Sha1End(digest, &sha1);
  // A repeat frees both buffers and reports success without calling the protocol.
  if (AlreadyLogged(digest)) {
    bs->FreePool(variable);
    bs->FreePool(record);
    return EFI_SUCCESS;
  }

  CopyMem(static_cast<UINT8*>(record) + sizeof(EFI_TCG2_EVENT), variable, variableSize);
  EFI_TCG2_PROTOCOL* tcg2 = DriverState.Tcg2Protocol;
  // The protocol hashes the separate variable buffer. The event passes its own copy for the log.
  const EFI_STATUS status =
      tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(variable), variableSize, event);
  // Progress is reported whatever HashLogExtendEvent answered.
  ReportDriverStatus(STATUS_TYPE_PROGRESS, STATUS_AUTHORITY_MEASURED);
  bs->FreePool(variable);
  bs->FreePool(record);
  return status;
}

EFI_STATUS MeasureDbAuthority() {
  EFI_BOOT_SERVICES* bs = DriverState.BootServices;
  EFI_RUNTIME_SERVICES* rs = DriverState.RuntimeServices;
  UINTN size = 0;
  // The size query passes no buffer and a size of 0. Any answer other than EFI_BUFFER_TOO_SMALL
  // means there is no data to measure.
  if (rs->GetVariable(DB_NAME, &EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return EFI_NOT_FOUND;
  }
  VOID* db = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, size, &db))) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS status = EFI_SUCCESS;
  VOID* table = nullptr;
  // The second call fills db and sets size to the bytes actually returned, which the bounds check
  // below uses.
  if (EFI_ERROR(rs->GetVariable(DB_NAME, &EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, &size, db)) ||
      EFI_ERROR(FindConfigurationTable(&IMAGE_AUTHORITY_LOCATION_GUID, &table))) {
    status = EFI_NOT_FOUND;
  } else {
    const auto* location = static_cast<const UINT8*>(table);
    // Comparing offset with size first keeps size - offset from wrapping. With size 100 and offset
    // 90, a length of 20 exceeds the 10 bytes left and is rejected.
    const UINT64 offset = ReadUnaligned32(location + offsetof(IMAGE_AUTHORITY_LOCATION, Offset));
    const UINT64 length = ReadUnaligned32(location + offsetof(IMAGE_AUTHORITY_LOCATION, Size));
    if (length == 0) {
      status = EFI_NOT_READY;
    } else if (offset > size || length > size - offset) {
      // A location that does not lie inside the "db" data names no entry of it.
      status = EFI_NOT_FOUND;
    } else {
      // The logging status is dropped, so status stays EFI_SUCCESS whenever the entry was handed
      // on.
      LogAuthorityEntry(length, static_cast<const UINT8*>(db) + offset);
    }
  }
  bs->FreePool(db);
  return status;
}
