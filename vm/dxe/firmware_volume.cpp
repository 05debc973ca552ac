/*
 * Reads firmware file system 2 volumes held in memory. FvOpen checks the volume header, its 16-bit
 * checksum and its block map, and records in an FV_VOLUME where files start and what an erased
 * byte looks like. FvNextFile walks that volume with a caller-held cursor, returning only valid,
 * non-pad files. FfsFindSection searches one file's top-level sections for a type, and
 * EvaluateDepex runs a dependency expression against a caller-supplied protocol lookup. On corrupt
 * or unsupported input they return an error status and point *Error at a fixed text.
 */
#include "vm/dxe/firmware_volume.h"

#include "tcg2-driver/lib/mem.h"

namespace vm {

namespace {

// FFS files start on 8-byte boundaries and sections on 4-byte ones, measured from the start of the
// volume and of the file data.
constexpr UINT64 FILE_ALIGNMENT = 8;
constexpr UINT64 SECTION_ALIGNMENT = 4;
// Dependency expressions needing more than this many stacked values are refused.
constexpr UINT32 DEPEX_STACK_DEPTH = 64;

// Alignment must be a power of two. For example, AlignUp(0x49, 8) gives 0x50 and AlignUp(0x50, 8)
// stays 0x50.
UINT64 AlignUp(UINT64 Value, UINT64 Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }
// Little-endian 24-bit length: the bytes 0x10, 0x02, 0x00 give 0x210.
UINT32 Size24(const UINT8* Size) { return Size[0] | (UINT32{Size[1]} << 8) | (UINT32{Size[2]} << 16); }

// Wraps modulo 256. The FFS checksums are correct when a region's bytes sum to zero.
UINT8 Sum8(const UINT8* Data, UINT64 Length) {
  UINT8 sum = 0;
  for (UINT64 i = 0; i < Length; ++i) sum = static_cast<UINT8>(sum + Data[i]);
  return sum;
}

EFI_STATUS Corrupted(const char** Error, const char* Why) {
  *Error = Why;
  return EFI_VOLUME_CORRUPTED;
}

}  // namespace

EFI_STATUS FvOpen(const UINT8* Base, UINT64 Size, FV_VOLUME* Volume, const char** Error) {
  EFI_FIRMWARE_VOLUME_HEADER header;
  // Requires room for the fixed header plus at least one block-map entry and its zero terminator
  // before anything is copied.
  if (Size < sizeof(header) + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY)) return Corrupted(Error, "the volume is shorter than its header");
  // The header is copied out because Base need not be aligned for the structure.
  CopyMem(&header, Base, sizeof(header));
  if (header.Signature != EFI_FVH_SIGNATURE) return Corrupted(Error, "the volume header has no _FVH signature");
  if (CompareMem(&header.FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM2_GUID, sizeof(EFI_GUID)) != 0) {
    return Corrupted(Error, "the volume holds no FFS2 file system");
  }
  // HeaderLength must be even, since the checksum below sums it as 16-bit words.
  if (header.FvLength > Size || header.HeaderLength < sizeof(header) + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY) ||
      header.HeaderLength > header.FvLength || (header.HeaderLength & 1) != 0) {
    return Corrupted(Error, "the volume's lengths do not fit the bytes given");
  }
  UINT16 sum = 0;
  // Every 16-bit word of the header, the checksum field included, must sum to zero modulo 65536.
  for (UINT64 i = 0; i < header.HeaderLength; i += 2) sum = static_cast<UINT16>(sum + ReadUnaligned16(Base + i));
  if (sum != 0) return Corrupted(Error, "the volume header checksum is wrong");

  // The block map must cover the volume and end with a zero entry inside the header.
  UINT64 covered = 0;
  UINT64 at = sizeof(header);
  for (;; at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    if (at + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > header.HeaderLength) return Corrupted(Error, "the block map has no end entry");
    EFI_FV_BLOCK_MAP_ENTRY entry;
    CopyMem(&entry, Base + at, sizeof(entry));
    if (entry.NumBlocks == 0 && entry.Length == 0) break;
    // For example, 16 blocks of 0x1000 cover 0x10000 bytes, which must equal FvLength exactly.
    covered += UINT64{entry.NumBlocks} * entry.Length;
  }
  if (covered != header.FvLength) return Corrupted(Error, "the block map does not cover the volume");

  Volume->Base = Base;
  Volume->Length = header.FvLength;
  Volume->DataOffset = AlignUp(header.HeaderLength, FILE_ALIGNMENT);
  if (header.ExtHeaderOffset != 0) {
    // The extended header: its name GUID, then its size; files follow it.
    if (header.ExtHeaderOffset < header.HeaderLength || !(header.ExtHeaderOffset + 20ull <= header.FvLength)) {
      return Corrupted(Error, "the volume's extended header lies outside it");
    }
    const UINT32 extSize = ReadUnaligned32(Base + header.ExtHeaderOffset + 16);
    if (extSize < 20 || header.ExtHeaderOffset + UINT64{extSize} > header.FvLength) {
      return Corrupted(Error, "the volume's extended header lies outside it");
    }
    Volume->DataOffset = AlignUp(header.ExtHeaderOffset + UINT64{extSize}, FILE_ALIGNMENT);
  }
  // Erased bytes are 0xFF when the erase-polarity attribute is set and 0x00 otherwise. FvNextFile
  // uses this both to find free space and to decode file states.
  Volume->Erased = (header.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  return EFI_SUCCESS;
}

EFI_STATUS FvNextFile(const FV_VOLUME& Volume, UINT64* Cursor, FV_FILE* File, const char** Error) {
  // A cursor below DataOffset, such as 0, starts at the first file. Otherwise the cursor is the
  // end of the previous file, realigned: a file ending at 0x65 resumes the search at 0x68.
  UINT64 at = *Cursor < Volume.DataOffset ? Volume.DataOffset : AlignUp(*Cursor, FILE_ALIGNMENT);
  for (;;) {
    // Running out of volume, or too little room left for a header, is the normal end of the walk,
    // not corruption.
    if (at >= Volume.Length || Volume.Length - at < sizeof(EFI_FFS_FILE_HEADER)) return EFI_NOT_FOUND;
    const UINT8* header = Volume.Base + at;
    // A header of erased bytes is where the free space begins.
    BOOLEAN erased = TRUE;
    for (UINT64 i = 0; i < sizeof(EFI_FFS_FILE_HEADER); ++i) erased = erased && header[i] == Volume.Erased;
    if (erased) return EFI_NOT_FOUND;

    EFI_FFS_FILE_HEADER file;
    CopyMem(&file, header, sizeof(file));
    UINT64 headerSize = sizeof(EFI_FFS_FILE_HEADER);
    UINT64 size = Size24(file.Size);
    if ((file.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      if (Volume.Length - at < sizeof(EFI_FFS_FILE_HEADER2)) return Corrupted(Error, "a large file's header is cut off");
      headerSize = sizeof(EFI_FFS_FILE_HEADER2);
      // A large file takes its size from the 64-bit ExtendedSize, and its 24-bit field is ignored.
      size = ReadUnaligned64(header + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize));
    }
    if (size < headerSize || size > Volume.Length - at) return Corrupted(Error, "a file's size runs past the volume");

    // States are stored inverted on a volume whose erased bytes are ones.
    const UINT8 state = static_cast<UINT8>(file.State ^ Volume.Erased);
    // The header checksum excludes the State and FileChecksum bytes, so both are subtracted from
    // the sum of the whole header.
    const UINT8 headerChecksum = static_cast<UINT8>(Sum8(header, headerSize) - file.FileChecksum - file.State);
    if (headerChecksum != 0) return Corrupted(Error, "a file's header checksum is wrong");
    // Only files with both the header-valid and data-valid bits, and neither the deleted nor the
    // header-invalid bit, get their data checked and returned. Other files are stepped over.
    const BOOLEAN valid = (state & (EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID)) == (EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID) &&
                          (state & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)) == 0;
    if (valid) {
      if ((file.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
        // The data bytes plus FileChecksum must sum to zero.
        if (Sum8(header + headerSize, size - headerSize) != static_cast<UINT8>(0 - file.FileChecksum)) {
          return Corrupted(Error, "a file's data checksum is wrong");
        }
      } else if (file.FileChecksum != FFS_FIXED_CHECKSUM) {
        return Corrupted(Error, "a file without a data checksum lacks the fixed value 0xAA");
      }
    }
    // The position advances past skipped files too, but *Cursor changes only when a file is
    // returned.
    at += size;
    if (!valid || file.Type == EFI_FV_FILETYPE_FFS_PAD) continue;
    *Cursor = at;
    File->Name = file.Name;
    File->Type = file.Type;
    File->Data = header + headerSize;
    File->DataSize = size - headerSize;
    return EFI_SUCCESS;
  }
}

EFI_STATUS FfsFindSection(const FV_FILE& File, UINT8 Type, const UINT8** Data, UINT64* Size, const char** Error) {
  UINT64 at = 0;
  while (at < File.DataSize) {
    if (File.DataSize - at < sizeof(EFI_COMMON_SECTION_HEADER)) return Corrupted(Error, "a section header is cut off");
    const UINT8* header = File.Data + at;
    UINT64 headerSize = sizeof(EFI_COMMON_SECTION_HEADER);
    // A 24-bit size of 0xFFFFFF marks the large form, whose 32-bit ExtendedSize follows the common
    // header.
    UINT64 size = Size24(header);
    if (size == 0xFFFFFF) {
      if (File.DataSize - at < sizeof(EFI_COMMON_SECTION_HEADER2)) return Corrupted(Error, "a large section's header is cut off");
      headerSize = sizeof(EFI_COMMON_SECTION_HEADER2);
      size = ReadUnaligned32(header + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
    }
    if (size < headerSize || size > File.DataSize - at) return Corrupted(Error, "a section's size runs past its file");
    // Byte 3 is the section type, after the three size bytes. The first matching section wins, and
    // encapsulation sections are not entered.
    if (header[3] == Type) {
      *Data = header + headerSize;
      *Size = size - headerSize;
      return EFI_SUCCESS;
    }
    // Alignment after the last section may step past DataSize, which ends the loop with
    // EFI_NOT_FOUND.
    at = AlignUp(at + size, SECTION_ALIGNMENT);
  }
  return EFI_NOT_FOUND;
}

// Runs the postfix expression on a stack of booleans. For example, with A installed and B not,
// PUSH A, PUSH B, AND, END gives the stacks [T], [T,F], [F], so *Satisfied is FALSE and *Missing
// is B. *Satisfied is written only on success.
EFI_STATUS EvaluateDepex(const UINT8* Expression, UINT64 Size, PROTOCOL_INSTALLED Installed, VOID* Context,
                         BOOLEAN* Satisfied, EFI_GUID* Missing, BOOLEAN* HasMissing, const char** Error) {
  BOOLEAN stack[DEPEX_STACK_DEPTH];
  UINT32 depth = 0;
  *HasMissing = FALSE;
  for (UINT64 at = 0; at < Size;) {
    const UINT8 op = Expression[at++];
    switch (op) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
      case EFI_DEP_SOR:
        *Error = "BEFORE, AFTER and SOR are not supported";
        return EFI_UNSUPPORTED;
      case EFI_DEP_PUSH: {
        // A GUID cut off by the end of the expression falls through to the malformed-expression
        // error.
        if (Size - at < sizeof(EFI_GUID)) break;
        if (depth == DEPEX_STACK_DEPTH) {
          *Error = "the dependency expression overflows its stack";
          return EFI_INVALID_PARAMETER;
        }
        EFI_GUID guid;
        CopyMem(&guid, Expression + at, sizeof(guid));
        stack[depth] = Installed(&guid, Context);
        // Only the first absent protocol is kept as *Missing.
        if (!stack[depth] && !*HasMissing) {
          *Missing = guid;
          *HasMissing = TRUE;
        }
        ++depth;
        at += sizeof(EFI_GUID);
        continue;
      }
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (depth < 2) break;
        --depth;
        stack[depth - 1] = op == EFI_DEP_AND ? (stack[depth - 1] && stack[depth]) : (stack[depth - 1] || stack[depth]);
        continue;
      case EFI_DEP_NOT:
        if (depth < 1) break;
        stack[depth - 1] = !stack[depth - 1];
        continue;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (depth == DEPEX_STACK_DEPTH) {
          *Error = "the dependency expression overflows its stack";
          return EFI_INVALID_PARAMETER;
        }
        stack[depth++] = op == EFI_DEP_TRUE;
        continue;
      case EFI_DEP_END:
        // END is accepted only as the last byte, with exactly one value on the stack.
        if (depth != 1 || at != Size) break;
        *Satisfied = stack[0];
        // A satisfied expression reports no missing protocol, even if a pushed GUID was absent,
        // for example under OR.
        if (*Satisfied) *HasMissing = FALSE;
        return EFI_SUCCESS;
      default:
        *Error = "the dependency expression holds an unknown opcode";
        return EFI_INVALID_PARAMETER;
    }
    *Error = "the dependency expression is malformed (a cut-off GUID, a stack underflow, or END out of place)";
    return EFI_INVALID_PARAMETER;
  }
  *Error = "the dependency expression has no END";
  return EFI_INVALID_PARAMETER;
}

}  // namespace vm
