// Handles and protocol interfaces (UEFI 2.10 section 7.3): install, uninstall and reinstall,
// look-ups, protocol notifications with registration keys, OpenProtocol and CloseProtocol with
// the opens of drivers tracked, and LocateDevicePath.
#pragma once

#include "uefi/device_path.h"
#include "uefi/system_table.h"

namespace vm::dxe {

// OpenProtocol attributes (UEFI 2.10 section 7.3).
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
// TEST_PROTOCOL is the only attribute for which OpenProtocol accepts a NULL Interface; it neither
// writes the interface nor records an open.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
// OpenProtocol accepts BY_DRIVER alone or together with EXCLUSIVE; any other combination of bits
// is refused as invalid.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// Empties the handle and registration lists and restarts serials from zero.
void ProtocolsInit();
// Drops the protocol notifications that signal Event (the event is being closed).
void RemoveProtocolNotifies(EFI_EVENT Event);

// A non-NULL *Handle must name an existing handle that does not already carry Protocol.
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface);
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
// The key returned is the notify record itself, so LocateHandle ByRegisterNotify and
// LocateProtocol each report one newer interface per call.
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
// *BufferSize is in bytes; Buffer may be NULL only while the size check fails.
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer);
// A NULL AgentHandle leaves no open record, so such opens never block later drivers.
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes);
// Closes every matching open regardless of its attributes or count.
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle);
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath, EFI_HANDLE* Device);
// The returned array is EfiBootServicesData pool for the caller to release with FreePool.
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer);
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...);
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...);

}  // namespace vm::dxe
