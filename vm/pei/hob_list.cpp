/*
 * Builds a HOB list front to back in one buffer. BeginGuid reserves a GUID-extension HOB and
 * writes its name, the caller fills up to DataCapacity() bytes, EndGuid pads the HOB and writes
 * its header, and End closes the list. Every room check holds back space for the end-of-list HOB,
 * so End always fits once HobListBegin has returned TRUE.
 */
#include "vm/pei/hob_list.h"

#include "tcg2-driver/lib/mem.h"

namespace vm {

namespace {
constexpr UINTN HOB_ALIGNMENT = 8;
constexpr UINTN MAX_HOB_LENGTH = 0xFFF8;  // the largest multiple of 8 that HobLength holds
constexpr UINTN END_HOB_LENGTH = sizeof(EFI_HOB_GENERIC_HEADER);

constexpr UINTN AlignDown(UINTN Value) { return Value & ~(HOB_ALIGNMENT - 1); }
constexpr UINTN AlignUp(UINTN Value) { return AlignDown(Value + HOB_ALIGNMENT - 1); }

void WriteHeader(UINT8* At, UINT16 Type, UINTN Length) {
  const EFI_HOB_GENERIC_HEADER header{Type, static_cast<UINT16>(Length), 0};
  CopyMem(At, &header, sizeof(header));
}
}  // namespace

BOOLEAN HobListBegin(HOB_LIST_WRITER* Writer, VOID* Buffer, UINTN Size) {
  *Writer = {static_cast<UINT8*>(Buffer), Size, 0, nullptr};
  return Size >= END_HOB_LENGTH ? TRUE : FALSE;
}

UINT8* HOB_LIST_WRITER::BeginGuid(const EFI_GUID& Name) {
  // The end-of-list HOB's room is kept here too, so Size - Used - END_HOB_LENGTH never underflows
  // in DataCapacity or later calls.
  if (Size - Used < END_HOB_LENGTH + sizeof(EFI_HOB_GUID_TYPE)) return nullptr;
  Open = Base + Used;
  CopyMem(Open + offsetof(EFI_HOB_GUID_TYPE, Name), &Name, sizeof(Name));
  return Open + sizeof(EFI_HOB_GUID_TYPE);
}

UINTN HOB_LIST_WRITER::DataCapacity() const {
  // Rounding down before the cap keeps EndGuid's padded length within this room. For example, 60
  // free bytes past the end HOB's room round to 56, which leaves 32 data bytes once the 24-byte
  // GUID HOB header is taken.
  const UINTN room = AlignDown(Size - Used - END_HOB_LENGTH);
  const UINTN hob = room < MAX_HOB_LENGTH ? room : MAX_HOB_LENGTH;
  return hob - sizeof(EFI_HOB_GUID_TYPE);
}

// The padding is zeroed so that the list's bytes depend on nothing but its content.
void HOB_LIST_WRITER::EndGuid(UINTN DataLength) {
  const UINTN length = AlignUp(sizeof(EFI_HOB_GUID_TYPE) + DataLength);
  ZeroMem(Open + sizeof(EFI_HOB_GUID_TYPE) + DataLength, length - sizeof(EFI_HOB_GUID_TYPE) - DataLength);
  WriteHeader(Open, EFI_HOB_TYPE_GUID_EXTENSION, length);
  Used += length;
  Open = nullptr;
}

BOOLEAN HOB_LIST_WRITER::AddGuid(const EFI_GUID& Name, const VOID* Data, UINTN Length) {
  UINT8* data = BeginGuid(Name);
  if (data == nullptr || Length > DataCapacity()) return FALSE;
  CopyMem(data, Data, Length);
  EndGuid(Length);
  return TRUE;
}

void HOB_LIST_WRITER::End() {
  WriteHeader(Base + Used, EFI_HOB_TYPE_END_OF_HOB_LIST, END_HOB_LENGTH);
  Used += END_HOB_LENGTH;
}

}  // namespace vm
