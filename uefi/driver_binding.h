// EFI_DRIVER_BINDING_PROTOCOL (UEFI 2.10 section 11.1): how the firmware's connect logic offers
// controllers to a driver.
#pragma once

#include "uefi/uefi_types.h"

// Only pointers to device path nodes appear here, so a forward declaration is enough.
struct EFI_DEVICE_PATH_PROTOCOL;

struct EFI_DRIVER_BINDING_PROTOCOL {
  // The connect logic calls Supported first for a controller, and calls Start only if Supported
  // succeeds.
  EFI_STATUS(EFIAPI* Supported)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
  EFI_STATUS(EFIAPI* Start)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
  // ChildHandleBuffer holds NumberOfChildren handles; with zero children the controller itself is
  // stopped.
  EFI_STATUS(EFIAPI* Stop)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                           EFI_HANDLE* ChildHandleBuffer);
  // Ranks drivers that compete for the same controller; a higher value is tried first.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
// Three 8-byte function pointers put Version at 24, and padding after the 4-byte Version puts
// ImageHandle at 32.
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);

inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = {0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
