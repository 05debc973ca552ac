// How a PE32+ image carries the routines of this backend: in a section of their own,
// HWIO_ROUTINE_SECTION, each starting on a boundary of HWIO_ROUTINE_ALIGNMENT bytes, and after the
// last of them, closing the section, a table that gives where each routine starts. Nothing in the
// image reads the table: it lets a loader that runs the image away from the hardware find the
// routines without symbols and send their calls elsewhere (the simulator sends them to its bus).
// On hardware the routines run as they are.
#pragma once

#include "uefi/uefi_types.h"

// Every routine of the facade (hwio.h), in the order of the table.
#define HWIO_ROUTINES(X) \
  X(MmioRead8)           \
  X(MmioRead16)          \
  X(MmioRead32)          \
  X(MmioRead64)          \
  X(MmioWrite8)          \
  X(MmioWrite16)         \
  X(MmioWrite32)         \
  X(MmioWrite64)         \
  X(IoRead8)             \
  X(IoRead16)            \
  X(IoRead32)            \
  X(IoWrite8)            \
  X(IoWrite16)           \
  X(IoWrite32)           \
  X(CpuPause)

#define HWIO_ROUTINE_SECTION ".hwio"
#define HWIO_ROUTINE_ALIGNMENT 16
// Eight characters, kept without a terminator.
#define HWIO_ROUTINE_TABLE_SIGNATURE "HWIOLIST"

#define HWIO_COUNT_ROUTINE(Name) +1
inline constexpr UINT32 HWIO_ROUTINE_COUNT = 0 HWIO_ROUTINES(HWIO_COUNT_ROUTINE);
#undef HWIO_COUNT_ROUTINE

struct HWIO_ROUTINE_TABLE {
  CHAR8 Signature[8];
  UINT32 Routine[HWIO_ROUTINE_COUNT];  // relative to the image base, in HWIO_ROUTINES order
};
static_assert(sizeof(HWIO_ROUTINE_TABLE) == 8 + 4 * HWIO_ROUTINE_COUNT);
