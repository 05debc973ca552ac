// The VM's DSDT as iasl compiles it from vm/acpi/dsdt.asl at build time: the whole table,
// header included.
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

extern const UINT8 DSDT_AML[];
extern const UINT32 DSDT_AML_SIZE;

}  // namespace vm
