/*
 * Keeps UEFI variables in a caller-supplied RAM area laid out as a STORE_HEADER followed by packed
 * records, and serves the runtime variable calls and DxeSeedVariable from it. VariablesAttach must
 * run first: it sets the shared State, formats the area when its checks fail, and removes volatile
 * records. Lookups walk the records from offset 0 with Find. Every change goes through Resize,
 * which shifts the records behind the one being changed, and then Commit, which recomputes the CRC
 * over the Used bytes so the next attach accepts the area.
 */
#include "vm/dxe/variables.h"

#include "vm/dxe/crc32.h"
#include "vm/dxe/dxe_core.h"

namespace vm::dxe {

namespace {

// The area: this header, then the variables packed one after another, each an 8-byte aligned
// record. The CRC covers the records; a store whose magic, size, CRC or record chain does not
// check out is formatted.
struct STORE_HEADER {
  UINT64 Magic;
  UINT64 Size;  // bytes of the area, header included
  UINT64 Used;  // bytes of records
  UINT32 Crc;
  UINT32 Reserved;
};
// The record area starts right after this header, so its 32 bytes keep State.Records 8-byte
// aligned whenever the area is.
static_assert(sizeof(STORE_HEADER) == 32);

struct VARIABLE_HEADER {
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT32 NameSize;  // bytes, terminator included; the name follows, then the data
  UINT64 DataSize;
};
// Records start on 8-byte boundaries and the name follows 32 bytes in, so the CHAR16 name is
// always aligned.
static_assert(sizeof(VARIABLE_HEADER) == 32);

constexpr UINT64 STORE_MAGIC = 0x3130524156445856ULL;  // "VXDVAR01"
constexpr UINT32 KNOWN_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE |
                                    EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
// What the store cannot honour: it has no signature checks and no separate error-record space.
constexpr UINT32 UNSUPPORTED_ATTRIBUTES = EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                          EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                          EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                          EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
// A stored variable with any of these bits is locked against SetVariable; only DxeSeedVariable can
// still change or delete it.
constexpr UINT32 AUTHENTICATED_ATTRIBUTES = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                            EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                            EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;

// Set by VariablesAttach; every other function reads the store through Header and Records.
struct VARIABLE_STATE {
  STORE_HEADER* Header;
  UINT8* Records;
  UINT64 Capacity;  // bytes available for records
};
VARIABLE_STATE State;

constexpr UINT64 Align8(UINT64 Value) { return (Value + 7) & ~7ULL; }

// Size of a whole record, rounded up to 8 so the next record stays aligned: the name "V" (4 bytes)
// with 5 data bytes gives 32 + 4 + 5 = 41, stored as 48.
UINT64 RecordSize(UINT64 NameSize, UINT64 DataSize) { return Align8(sizeof(VARIABLE_HEADER) + NameSize + DataSize); }

// Offsets count from the first record, not from the start of the area.
VARIABLE_HEADER* At(UINT64 Offset) { return reinterpret_cast<VARIABLE_HEADER*>(State.Records + Offset); }
UINT64 SizeOf(const VARIABLE_HEADER* Variable) { return RecordSize(Variable->NameSize, Variable->DataSize); }
CHAR16* NameOf(VARIABLE_HEADER* Variable) { return reinterpret_cast<CHAR16*>(Variable + 1); }
// The data starts right after the name with no padding, so it need not be aligned.
UINT8* DataOf(VARIABLE_HEADER* Variable) { return reinterpret_cast<UINT8*>(Variable + 1) + Variable->NameSize; }

// Bytes of a name, terminator included.
UINT64 NameSizeOf(const CHAR16* Name) {
  // The name must be terminated; "Boot" gives (4 + 1) * 2 = 10.
  UINT64 length = 0;
  while (Name[length] != 0) ++length;
  return (length + 1) * sizeof(CHAR16);
}

// Compares up to and including the first terminator, so "Boo" does not match "Boot".
bool NamesEqual(const CHAR16* A, const CHAR16* B) {
  for (;; ++A, ++B) {
    if (*A != *B) return false;
    if (*A == 0) return true;
  }
}

// Must follow each change to the records; a stale CRC makes the next VariablesAttach format the
// whole store.
void Commit() { State.Header->Crc = Crc32(State.Records, State.Header->Used); }

// Offset of the variable, or Used when there is none.
UINT64 Find(const CHAR16* Name, const EFI_GUID& Guid) {
  // Relies on the record chain checked at attach. A match needs both GUID and name, so one name
  // can exist once per vendor.
  UINT64 offset = 0;
  for (; offset < State.Header->Used; offset += SizeOf(At(offset))) {
    VARIABLE_HEADER* v = At(offset);
    if (GuidEquals(v->Guid, Guid) && NamesEqual(NameOf(v), Name)) break;
  }
  return offset;
}

// Makes the record at Offset NewSize bytes long (OldSize 0 at Used: a new record at the end),
// moving the records behind it. FALSE, with nothing changed, when the store is too small.
bool Resize(UINT64 Offset, UINT64 OldSize, UINT64 NewSize) {
  const UINT64 used = State.Header->Used;
  // Refuses when Used - OldSize + NewSize would exceed Capacity, tested in two steps so nothing
  // can wrap: the first test keeps Capacity - NewSize from underflowing. Shrinking to 0 always
  // passes, since Used never exceeds Capacity.
  if (NewSize > State.Capacity || used - OldSize > State.Capacity - NewSize) return false;
  // Moves only the tail behind the record. The bytes at Offset up to the smaller of the two sizes
  // stay in place, which Write relies on to keep an existing header, name and, for append, the old
  // data.
  __builtin_memmove(State.Records + Offset + NewSize, State.Records + Offset + OldSize, used - Offset - OldSize);
  State.Header->Used = used - OldSize + NewSize;
  return true;
}

// Each size check subtracts from the room left, so a corrupt NameSize or DataSize cannot wrap past
// the end of Used.
bool RecordsValid() {
  const STORE_HEADER& h = *State.Header;
  // An unaligned Used cannot be a sum of record sizes, which are all multiples of 8.
  if (h.Used > State.Capacity || h.Used % 8 != 0 || Crc32(State.Records, h.Used) != h.Crc) return false;
  for (UINT64 offset = 0; offset < h.Used;) {
    if (h.Used - offset < sizeof(VARIABLE_HEADER)) return false;
    VARIABLE_HEADER* v = At(offset);
    const UINT64 room = h.Used - offset - sizeof(VARIABLE_HEADER);
    // A name needs one character plus its terminator (4 bytes), an even byte count and a
    // terminator in its last slot. Data must be non-empty, which SetVariable and DxeSeedVariable
    // also keep by deleting on size 0.
    if (v->NameSize < 2 * sizeof(CHAR16) || v->NameSize % 2 != 0 || v->NameSize > room || v->DataSize == 0 ||
        v->DataSize > room - v->NameSize || NameOf(v)[v->NameSize / 2 - 1] != 0) {
      return false;
    }
    offset += SizeOf(v);
  }
  return true;
}

void DropVolatile() {
  // The offset does not advance after a removal: Resize pulls the next record down to the same
  // offset, so the loop looks at it next. Kept records keep their order.
  for (UINT64 offset = 0; offset < State.Header->Used;) {
    VARIABLE_HEADER* v = At(offset);
    if ((v->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      offset += SizeOf(v);
    } else {
      // Shrinking to 0 cannot fail, so the result is not needed.
      Resize(offset, SizeOf(v), 0);
    }
  }
}

// Offset must be that of an existing record.
EFI_STATUS Delete(UINT64 Offset) {
  Resize(Offset, SizeOf(At(Offset)), 0);
  Commit();
  return EFI_SUCCESS;
}

// Writes the variable at Offset (Used: a new one), replacing its data or, with Append, adding
// to it.
EFI_STATUS Write(UINT64 Offset, const CHAR16* Name, const EFI_GUID& Guid, UINT32 Attributes, const VOID* Data,
                 UINTN DataSize, bool Append) {
  // An Offset equal to Used, as Find returns for a missing variable, means a new record at the
  // end.
  const bool exists = Offset < State.Header->Used;
  const UINT64 nameSize = NameSizeOf(Name);
  // Bytes of old data to keep ahead of the new ones; 0 for a replace or a new record.
  const UINT64 kept = exists && Append ? At(Offset)->DataSize : 0;
  // Bounds nameSize and kept + DataSize by Capacity so the RecordSize sum below cannot wrap.
  if (nameSize > State.Capacity || DataSize > State.Capacity - kept) return EFI_OUT_OF_RESOURCES;
  // On failure nothing has moved, so the old value stays as it was.
  if (!Resize(Offset, exists ? SizeOf(At(Offset)) : 0, RecordSize(nameSize, kept + DataSize))) {
    return EFI_OUT_OF_RESOURCES;
  }
  VARIABLE_HEADER* v = At(Offset);
  // An existing record keeps its GUID and name in place; only a new one needs them written.
  if (!exists) {
    v->Guid = Guid;
    v->NameSize = static_cast<UINT32>(nameSize);
    __builtin_memcpy(NameOf(v), Name, nameSize);
  }
  v->Attributes = Attributes;
  v->DataSize = kept + DataSize;
  // With Append the old data still sits at the start of the data area after Resize, so the new
  // bytes go behind it: "3" plus "45" gives DataSize 3 and "345".
  __builtin_memcpy(DataOf(v) + kept, Data, DataSize);
  Commit();
  return EFI_SUCCESS;
}

}  // namespace

// Rejects only an unusable area. Any content problem is handled by formatting, so once alignment
// and size pass it always returns TRUE.
bool VariablesAttach(VOID* Area, UINTN Size) {
  const UINT64 address = reinterpret_cast<UINT64>(Area);
  if (Area == nullptr || address % 8 != 0 || Size < sizeof(STORE_HEADER)) return false;
  State.Header = static_cast<STORE_HEADER*>(Area);
  State.Records = reinterpret_cast<UINT8*>(State.Header + 1);
  // Rounded down to 8 so Used, a sum of 8-byte record sizes, can fill it exactly; a 64-byte area
  // gives 32 bytes of records.
  State.Capacity = (Size - sizeof(STORE_HEADER)) & ~7ULL;
  // The recorded Size must match, so the same area attached with another size is formatted rather
  // than read with the wrong bounds.
  if (State.Header->Magic != STORE_MAGIC || State.Header->Size != Size || !RecordsValid()) {
    *State.Header = STORE_HEADER{STORE_MAGIC, Size, 0, 0, 0};
  }
  // Also runs after a format, where the store is empty and nothing is dropped.
  DropVolatile();
  Commit();
  return true;
}

// Attributes are reported even when the buffer is too small. Stored data is never empty, so a size
// query with *DataSize 0 always gets EFI_BUFFER_TOO_SMALL and the needed size.
EFI_STATUS EFIAPI GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, VOID* Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 offset = Find(VariableName, *VendorGuid);
  if (offset == State.Header->Used) return EFI_NOT_FOUND;
  VARIABLE_HEADER* v = At(offset);
  if (Attributes != nullptr) *Attributes = v->Attributes;
  if (*DataSize < v->DataSize) {
    *DataSize = v->DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only after the size test, so a null Data is accepted for a size query.
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  __builtin_memcpy(Data, DataOf(v), v->DataSize);
  *DataSize = v->DataSize;
  return EFI_SUCCESS;
}

// Variables come in store order; an empty name asks for the first.
EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN length = 0;
  while (length < *VariableNameSize / sizeof(CHAR16) && VariableName[length] != 0) ++length;
  // For example, a 6-byte buffer holding "One" with no terminator gives a length of 3, equal to 6
  // / 2.
  if (length == *VariableNameSize / sizeof(CHAR16)) return EFI_INVALID_PARAMETER;  // no terminator
  UINT64 offset = 0;
  if (length != 0) {
    offset = Find(VariableName, *VendorGuid);
    if (offset == State.Header->Used) return EFI_INVALID_PARAMETER;
    // Steps to the record after the given one, in the order the records sit in the store.
    offset += SizeOf(At(offset));
  }
  if (offset == State.Header->Used) return EFI_NOT_FOUND;
  VARIABLE_HEADER* v = At(offset);
  // "One" needs 8 bytes, so a 4-byte buffer gets EFI_BUFFER_TOO_SMALL with *VariableNameSize set
  // to 8.
  if (*VariableNameSize < v->NameSize) {
    *VariableNameSize = v->NameSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  __builtin_memcpy(VariableName, NameOf(v), v->NameSize);
  *VendorGuid = v->Guid;
  *VariableNameSize = v->NameSize;
  return EFI_SUCCESS;
}

// A size of zero (without APPEND_WRITE) or attributes of zero delete. A variable written with
// authenticated attributes (only the platform can, through DxeSeedVariable) cannot be changed
// here at all, since no write to it could be verified.
EFI_STATUS EFIAPI SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, const VOID* Data) {
  // Refusing an empty name keeps every created record within the name rules RecordsValid enforces.
  if (VariableName == nullptr || VendorGuid == nullptr || VariableName[0] == 0 || (DataSize != 0 && Data == nullptr) ||
      (Attributes & ~KNOWN_ATTRIBUTES) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Refused before any lookup, so a matching existing variable is not touched.
  if ((Attributes & UNSUPPORTED_ATTRIBUTES) != 0) return EFI_UNSUPPORTED;
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const bool append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // APPEND_WRITE only selects the mode and is never stored, so the comparison with the stored
  // attributes below ignores it.
  const UINT32 attributes = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const UINT64 offset = Find(VariableName, *VendorGuid);
  const bool exists = offset < State.Header->Used;
  // Checked before the delete path, so such a variable cannot be deleted here either.
  if (exists && (At(offset)->Attributes & AUTHENTICATED_ATTRIBUTES) != 0) return EFI_SECURITY_VIOLATION;
  // Attributes of 0 skip this test and go on to delete; any other value must match the stored
  // attributes exactly.
  if (exists && attributes != 0 && attributes != At(offset)->Attributes) return EFI_INVALID_PARAMETER;

  if (attributes == 0 || (DataSize == 0 && !append)) {
    return exists ? Delete(offset) : EFI_NOT_FOUND;
  }
  // Only writes need BOOTSERVICE_ACCESS; a delete can name any attributes that match the stored
  // ones.
  if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  // Reached only with append set, so a missing variable is not created either.
  if (DataSize == 0) return EFI_SUCCESS;  // appending nothing changes nothing
  return Write(offset, VariableName, *VendorGuid, attributes, Data, DataSize, append);
}

// The figures are the same for every accepted Attributes value. MaximumVariableSize is the room
// for name plus data in one record that fills the store, so a 4-byte name leaves
// MaximumVariableSize - 4 data bytes.
EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr || (Attributes & ~KNOWN_ATTRIBUTES) != 0 ||
      (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & UNSUPPORTED_ATTRIBUTES) != 0) return EFI_UNSUPPORTED;
  *MaximumVariableStorageSize = State.Capacity;
  *RemainingVariableStorageSize = State.Capacity - State.Header->Used;
  *MaximumVariableSize = State.Capacity - sizeof(VARIABLE_HEADER);
  return EFI_SUCCESS;
}

}  // namespace vm::dxe

namespace vm {

// Skips the attribute checks and the lock on authenticated variables, so it can store any
// attributes and replace or delete a locked variable. For an existing variable the new attributes
// replace the old ones and the name stays in place.
EFI_STATUS DxeSeedVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, const VOID* Data,
                           UINTN Size) {
  if (Name == nullptr || Guid == nullptr || Name[0] == 0 || (Size != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 offset = dxe::Find(Name, *Guid);
  const bool exists = offset < dxe::State.Header->Used;
  // As in SetVariable, an empty value deletes, so no stored record has empty data.
  if (Size == 0) return exists ? dxe::Delete(offset) : EFI_NOT_FOUND;
  return dxe::Write(offset, Name, *Guid, Attributes, Data, Size, false);
}

}  // namespace vm
