// Writes a HOB list (UEFI PI volume 3, chapter 5) into a caller's buffer: GUID-extension HOBs
// (type 4: generic header, name, data) with their lengths padded to multiples of 8, then the
// end-of-list HOB. Room for the end-of-list HOB is always kept.
#pragma once

#include "uefi/hob.h"
#include "uefi/uefi_types.h"

namespace vm {

struct HOB_LIST_WRITER {
  UINT8* Base;
  UINTN Size;
  UINTN Used;
  UINT8* Open;  // the GUID HOB begun and not yet ended, or nullptr

  // The data area of a new GUID-extension HOB named Name, which can take DataCapacity() bytes;
  // nullptr when not even its header fits.
  UINT8* BeginGuid(const EFI_GUID& Name);
  UINTN DataCapacity() const;
  // Closes the HOB begun last with DataLength bytes of data (at most DataCapacity()).
  void EndGuid(UINTN DataLength);
  // A whole GUID HOB; FALSE when it does not fit.
  BOOLEAN AddGuid(const EFI_GUID& Name, const VOID* Data, UINTN Length);
  // The end-of-list HOB; the list is then complete.
  void End();
};

// A writer over Size bytes at Buffer (8-byte aligned); FALSE when not even the end-of-list HOB
// fits.
BOOLEAN HobListBegin(HOB_LIST_WRITER* Writer, VOID* Buffer, UINTN Size);

}  // namespace vm
