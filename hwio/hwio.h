// Hardware-access facade. Drivers reach registers and I/O ports only through these routines;
// the build chooses the backend: efi/ (real instructions) for images, host/ (the simulator's bus)
// for host builds. C linkage, so that an image can list its routines by name
// (efi/routine_table.h).
#pragma once

#include "uefi/uefi_types.h"

extern "C" {

UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
UINT64 MmioRead64(UINT64 Address);
VOID MmioWrite8(UINT64 Address, UINT8 Value);
VOID MmioWrite16(UINT64 Address, UINT16 Value);
VOID MmioWrite32(UINT64 Address, UINT32 Value);
VOID MmioWrite64(UINT64 Address, UINT64 Value);

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

// Spin-loop hint (PAUSE).
VOID CpuPause();

}  // extern "C"
