// EFI_COMPONENT_NAME_PROTOCOL and EFI_COMPONENT_NAME2_PROTOCOL (UEFI 2.10 chapter 11, driver model):
// a driver's user-readable name. The two share one shape; the older one names its languages in
// ISO 639-2 form ("eng"), the newer one in RFC 4646 form ("en-US"). SupportedLanguages lists the
// codes a driver answers to, separated by ';' in the newer form.
#pragma once

#include "uefi/uefi_types.h"

struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_STATUS(EFIAPI* GetDriverName)(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language, CHAR16** DriverName);
  EFI_STATUS(EFIAPI* GetControllerName)(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, CHAR8* Language, CHAR16** ControllerName);
  CHAR8* SupportedLanguages;
};
static_assert(offsetof(EFI_COMPONENT_NAME_PROTOCOL, SupportedLanguages) == 16);
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetDriverName)(EFI_COMPONENT_NAME2_PROTOCOL* This, CHAR8* Language, CHAR16** DriverName);
  EFI_STATUS(EFIAPI* GetControllerName)(EFI_COMPONENT_NAME2_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, CHAR8* Language, CHAR16** ControllerName);
  CHAR8* SupportedLanguages;
};
static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages) == 16);
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);

inline constexpr EFI_GUID EFI_COMPONENT_NAME_PROTOCOL_GUID = {0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = {0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};
