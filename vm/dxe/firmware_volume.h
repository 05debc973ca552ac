// Reads a firmware volume of FFS2 files as the DXE dispatcher finds its drivers (PI 1.8 volume 3
// chapters 2 and 3). The volume is outside input: every header, checksum, length and offset is
// checked before it is used, and nothing is read outside [Base, Base + Size).
#pragma once

#include "uefi/firmware_volume.h"

namespace vm {

struct FV_VOLUME {
  const UINT8* Base;
  UINT64 Length;      // FvLength, checked against the bytes given
  UINT64 DataOffset;  // where the first file may start
  UINT8 Erased;       // the value of erased bytes: 0xFF with EFI_FVB2_ERASE_POLARITY, else 0
};

struct FV_FILE {
  EFI_GUID Name;
  UINT8 Type;
  const UINT8* Data;  // after the file header
  UINT64 DataSize;
};

// EFI_VOLUME_CORRUPTED with *Error for a header that is no FFS2 volume header or fails its checks.
EFI_STATUS FvOpen(const UINT8* Base, UINT64 Size, FV_VOLUME* Volume, const char** Error);
// The next valid file from *Cursor on (start with 0), skipping pad files and deleted ones;
// EFI_NOT_FOUND at the volume's free space or end; EFI_VOLUME_CORRUPTED with *Error for a file
// whose header, size, checksums or state are wrong.
EFI_STATUS FvNextFile(const FV_VOLUME& Volume, UINT64* Cursor, FV_FILE* File, const char** Error);
// The data of the file's first section of Type; EFI_NOT_FOUND when it has none,
// EFI_VOLUME_CORRUPTED with *Error for sections that do not tile the file.
EFI_STATUS FfsFindSection(const FV_FILE& File, UINT8 Type, const UINT8** Data, UINT64* Size, const char** Error);

// Evaluates a DXE dependency expression (PI 1.8 volume 2 section 10.8) with Installed telling
// whether a protocol is installed. When it does not hold, *Missing receives the first protocol
// pushed that is not installed and *HasMissing says whether there was one. EFI_UNSUPPORTED for
// BEFORE, AFTER and SOR; EFI_INVALID_PARAMETER with *Error for an expression that is malformed
// (no END, a truncated GUID, a stack that underflows, overflows or does not end with one value).
using PROTOCOL_INSTALLED = BOOLEAN (*)(const EFI_GUID* Protocol, VOID* Context);
EFI_STATUS EvaluateDepex(const UINT8* Expression, UINT64 Size, PROTOCOL_INSTALLED Installed, VOID* Context,
                         BOOLEAN* Satisfied, EFI_GUID* Missing, BOOLEAN* HasMissing, const char** Error);

}  // namespace vm
