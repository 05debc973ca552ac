// Driver binding and component name of the driver: it presents itself as a driver to the
// firmware's connect logic ("TPM Driver", en-US) but manages no controller.
#pragma once

#include "uefi/component_name.h"
#include "uefi/driver_binding.h"

extern EFI_DRIVER_BINDING_PROTOCOL DriverBindingInstance;
extern EFI_COMPONENT_NAME_PROTOCOL ComponentNameInstance;
extern EFI_COMPONENT_NAME2_PROTOCOL ComponentName2Instance;

// "TPM Driver"
extern const CHAR16 Tcg2DriverName[];
