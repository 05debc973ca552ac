// PE/COFF image headers (Microsoft PE/COFF specification, "MS-DOS stub", "COFF file header",
// "Optional header", "Section table", "The .reloc section") and the TE header that the PI
// specification 1.8 (volume 1, "TE image") derives from them. Byte-exact, packed, little-endian as
// they sit in the file and in the loaded image.
#pragma once

#include "uefi/uefi_types.h"

#pragma pack(push, 1)

inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;        // "MZ"
inline constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550;     // "PE\0\0"
inline constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"
static_assert(EFI_IMAGE_DOS_SIGNATURE == ('M' | ('Z' << 8)));
static_assert(EFI_IMAGE_NT_SIGNATURE == ('P' | ('E' << 8)));
static_assert(EFI_TE_IMAGE_HEADER_SIGNATURE == ('V' | ('Z' << 8)));

// The MS-DOS header at the start of a PE image; only e_magic and e_lfanew (the file offset of the
// PE signature) matter to firmware.
struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew;
};
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C);

// Machine types (UEFI 2.10 section 2.1.1).
inline constexpr UINT16 EFI_IMAGE_MACHINE_IA32 = 0x014C;
inline constexpr UINT16 EFI_IMAGE_MACHINE_EBC = 0x0EBC;
inline constexpr UINT16 EFI_IMAGE_MACHINE_X64 = 0x8664;
inline constexpr UINT16 EFI_IMAGE_MACHINE_AARCH64 = 0xAA64;

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections) == 2);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

// File header characteristics.
inline constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr UINT16 EFI_IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr UINT16 EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
inline constexpr UINT16 EFI_IMAGE_FILE_32BIT_MACHINE = 0x0100;
inline constexpr UINT16 EFI_IMAGE_FILE_DLL = 0x2000;

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;  // for the certificate table: a file offset, not an RVA
  UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_ARCHITECTURE = 7;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_GLOBALPTR = 8;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_TLS = 9;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG = 10;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT = 11;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_IAT = 12;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT = 13;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR = 14;

inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B;  // PE32
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x020B;  // PE32+

// Subsystems of UEFI images.
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

// DLL characteristics.
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY = 0x0080;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_NO_ISOLATION = 0x0200;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_NO_BIND = 0x0800;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_APPCONTAINER = 0x1000;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_WDM_DRIVER = 0x2000;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_GUARD_CF = 0x4000;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE = 0x8000;

// PE32 optional header, with the full table of 16 data directories; NumberOfRvaAndSizes says how
// many of them the image actually carries.
struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum) == 64);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

// PE32+ optional header: no BaseOfData, 64-bit image base and stack and heap sizes.
struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum) == 64);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

// The headers at e_lfanew: signature, file header, optional header. The offsets below, counted
// from the signature, are the ones an Authenticode-style image digest skips or reads.
struct EFI_IMAGE_NT_HEADERS32 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.SizeOfHeaders) == 84);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.CheckSum) == 88);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes) == 116);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]) == 152);

struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 24);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders) == 84);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum) == 88);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes) == 132);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]) == 168);

inline constexpr UINT32 EFI_IMAGE_SIZEOF_SHORT_NAME = 8;

struct EFI_IMAGE_SECTION_HEADER {
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];  // not terminated when all 8 bytes are used
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);

// Section characteristics.
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_WRITE = 0x80000000;

// A block of the base relocation table: the relocations of one 4 KiB page. SizeOfBlock counts this
// header and the 16-bit entries behind it; each entry holds the type in bits 15..12 and the offset
// into the page in bits 11..0.
struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock;
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

inline constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0;  // padding; no fix-up
inline constexpr UINT16 IMAGE_REL_BASED_HIGH = 1;
inline constexpr UINT16 IMAGE_REL_BASED_LOW = 2;
inline constexpr UINT16 IMAGE_REL_BASED_HIGHLOW = 3;  // 32-bit field
inline constexpr UINT16 IMAGE_REL_BASED_HIGHADJ = 4;
inline constexpr UINT16 IMAGE_REL_BASED_DIR64 = 10;   // 64-bit field

// TE image header: replaces the DOS, PE and optional headers of a PE image; StrippedSize is the
// number of bytes those headers took. Section headers keep their PE file offsets, so a section's
// data lies at PointerToRawData - StrippedSize + sizeof(EFI_TE_IMAGE_HEADER) in a TE image.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections) == 4);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

#pragma pack(pop)
