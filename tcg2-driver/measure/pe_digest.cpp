#include "tcg2-driver/measure/pe_digest.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/digest/sha_bank_set.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/hash_sequence.h"
#include "uefi/pe.h"

namespace {

// Long ranges go to the TPM's SM3-256 sequence in pieces of this size, each piece right after the
// SHA banks took it, while it is still in the data cache.
constexpr UINT64 HASH_PIECE_SIZE = 16 * 1024;

constexpr UINT64 DOS_E_LFANEW = offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew);

// Offsets from the PE signature; the optional header's fields up to CheckSum sit at the same
// place in PE32 and PE32+.
constexpr UINT64 NT_NUMBER_OF_SECTIONS = offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections);
constexpr UINT64 NT_SIZE_OF_OPTIONAL_HEADER = offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader);
constexpr UINT64 NT_OPTIONAL_HEADER = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader);
constexpr UINT64 NT_SIZE_OF_HEADERS = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders);
constexpr UINT64 NT_CHECKSUM = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.SizeOfHeaders) == NT_SIZE_OF_HEADERS);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.CheckSum) == NT_CHECKSUM);

constexpr UINT64 TE_HEADER_SIZE = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINT64 SECTION_HEADER_SIZE = sizeof(EFI_IMAGE_SECTION_HEADER);

// TRUE when [Offset, Offset + Length) lies inside an image of Size bytes.
constexpr bool InImage(UINT64 Offset, UINT64 Length, UINT64 Size) { return Offset <= Size && Length <= Size - Offset; }

// Offset of the PE (or TE) header: e_lfanew when the image starts with "MZ", else 0. FALSE when
// the image starts with "MZ" but is too short to hold e_lfanew.
bool PeHeaderOffset(const UINT8* Image, UINT64 Size, UINT64* Offset) {
  *Offset = 0;
  if (Size < sizeof(UINT16) || ReadUnaligned16(Image) != EFI_IMAGE_DOS_SIGNATURE) return true;
  if (!InImage(DOS_E_LFANEW, sizeof(UINT32), Size)) return false;
  *Offset = ReadUnaligned32(Image + DOS_E_LFANEW);
  return true;
}

bool TakesDigests(UINTN TpmType) { return TpmType == TPM_TYPE_SHA1_ONLY || TpmType == TPM_TYPE_CRYPTO_AGILE; }

// The running digests of one image.
struct IMAGE_HASHER {
  UINT32 Banks;         // banks digested: SHA-1 alone in SHA-1-only mode, else the bank bitmap
  UINT64 Count;         // digest count to report: 0 in SHA-1-only mode, else the number of banks
  bool Sm3InUse;        // the TPM's SM3-256 sequence was begun
  TPM_HASH_STREAM Sm3;  // the SM3-256 bank, short ranges gathered into whole updates
  SHA_BANK_SET Sha;     // the SHA banks, digested together
};

bool BeginSm3(IMAGE_HASHER* H) {
  EFI_TCG2_PROTOCOL* tcg2 = LocateTcg2Protocol();
  return tcg2 != nullptr && !EFI_ERROR(Tpm2StartHashStream(&H->Sm3, tcg2, TPM_ALG_SM3_256));
}

// Callers have checked TakesDigests (TpmType).
VOID BeginDigests(IMAGE_HASHER* H, UINTN TpmType, UINT32 BankBitmap) {
  H->Banks = TpmType == TPM_TYPE_SHA1_ONLY ? EFI_TCG2_BOOT_HASH_ALG_SHA1 : BankBitmap & ALL_BANK_BITS;
  H->Count = TpmType == TPM_TYPE_SHA1_ONLY ? 0 : CountBanks(H->Banks);
  H->Sm3InUse = false;
  ShaBankSetBegin(&H->Sha, H->Banks);
  if ((H->Banks & EFI_TCG2_BOOT_HASH_ALG_SM3_256) != 0) H->Sm3InUse = BeginSm3(H);
}

VOID HashRange(IMAGE_HASHER* H, UINT8* Data, UINT64 Length) {
  while (Length != 0) {
    const UINT32 piece = static_cast<UINT32>(Length < HASH_PIECE_SIZE ? Length : HASH_PIECE_SIZE);
    ShaBankSetAppend(&H->Sha, Data, piece);
    // A failed SM3-256 update does not stop the SHA banks; the SM3-256 completion then fails.
    if (H->Sm3InUse) Tpm2AppendHashStream(&H->Sm3, Data, piece);
    Data += piece;
    Length -= piece;
  }
}

EFI_STATUS EndDigests(IMAGE_HASHER* H, IMAGE_DIGESTS* Digests, UINT64* DigestCount) {
  ForEachBank(H->Sha.Banks, [&](const HASH_BANK& Bank) {
    ShaBankSetEnd(&H->Sha, Bank.BankBit, ImageDigestOfBank(Digests, Bank.BankBit));
  });
  *DigestCount = H->Count;
  // Sm3 is written only when the TPM delivered the whole digest; one it did not begin or finish is
  // no measurement of the image in that bank.
  if ((H->Banks & EFI_TCG2_BOOT_HASH_ALG_SM3_256) == 0) return EFI_SUCCESS;
  if (!H->Sm3InUse) return EFI_DEVICE_ERROR;
  TPM2B_DIGEST sm3;
  if (EFI_ERROR(Tpm2CompleteHashStream(&H->Sm3, &sm3)) || sm3.size != SM3_256_DIGEST_SIZE) return EFI_DEVICE_ERROR;
  CopyMem(Digests->Sm3, sm3.buffer, SM3_256_DIGEST_SIZE);
  return EFI_SUCCESS;
}

// Every byte of the image, for an image the format rules cannot digest.
EFI_STATUS DigestRawImage(UINT8* Image, UINT64 Size, UINTN TpmType, UINT32 BankBitmap, IMAGE_DIGESTS* Digests,
                          UINT64* DigestCount) {
  IMAGE_HASHER hasher;
  BeginDigests(&hasher, TpmType, BankBitmap);
  HashRange(&hasher, Image, Size);
  return EndDigests(&hasher, Digests, DigestCount);
}

// A byte range of the image: offset from its start and length.
struct IMAGE_RANGE {
  UINT64 Offset;
  UINT64 Length;
};

// What the PE image hash takes from the headers, every offset checked against the image size.
struct PE_LAYOUT {
  IMAGE_RANGE Headers[3];  // the headers without CheckSum and the certificate-table entry
  UINT64 SizeOfHeaders;
  UINT64 CertSize;      // size of the certificate table; 0 without its directory entry
  UINT64 SectionTable;  // offset of the section table
  UINT16 NumberOfSections;
};

// FALSE when the image has no PE signature, a header field lies outside it, SizeOfHeaders
// exceeds it or ends inside the fields the hash leaves out, or the section table lies outside.
bool ReadPeLayout(const UINT8* Image, UINT64 Size, PE_LAYOUT* Layout) {
  UINT64 pe = 0;
  if (!PeHeaderOffset(Image, Size, &pe)) return false;
  if (!InImage(pe, sizeof(UINT32), Size) || ReadUnaligned32(Image + pe) != EFI_IMAGE_NT_SIGNATURE) return false;
  if (!InImage(pe, NT_OPTIONAL_HEADER + sizeof(UINT16), Size)) return false;
  const UINT8* nt = Image + pe;

  // Any Magic other than PE32's is read as PE32+.
  const bool pe32 = ReadUnaligned16(nt + NT_OPTIONAL_HEADER) == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  const UINT64 rvaCountAt = pe32 ? offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes)
                                 : offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes);
  const UINT64 securityAt =
      pe32 ? offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY])
           : offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
  if (!InImage(pe, rvaCountAt + sizeof(UINT32), Size)) return false;

  const UINT64 sizeOfHeaders = ReadUnaligned32(nt + NT_SIZE_OF_HEADERS);
  if (sizeOfHeaders > Size) return false;
  const UINT64 afterChecksum = pe + NT_CHECKSUM + sizeof(UINT32);
  Layout->Headers[0] = {0, pe + NT_CHECKSUM};
  if (ReadUnaligned32(nt + rvaCountAt) > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    const UINT64 afterEntry = pe + securityAt + sizeof(EFI_IMAGE_DATA_DIRECTORY);
    if (sizeOfHeaders < afterEntry) return false;
    Layout->Headers[1] = {afterChecksum, pe + securityAt - afterChecksum};
    Layout->Headers[2] = {afterEntry, sizeOfHeaders - afterEntry};
    Layout->CertSize = ReadUnaligned32(nt + securityAt + offsetof(EFI_IMAGE_DATA_DIRECTORY, Size));
  } else {
    if (sizeOfHeaders < afterChecksum) return false;
    Layout->Headers[1] = {afterChecksum, sizeOfHeaders - afterChecksum};
    Layout->Headers[2] = {0, 0};
    Layout->CertSize = 0;
  }
  Layout->SizeOfHeaders = sizeOfHeaders;
  Layout->NumberOfSections = ReadUnaligned16(nt + NT_NUMBER_OF_SECTIONS);
  Layout->SectionTable = pe + NT_OPTIONAL_HEADER + ReadUnaligned16(nt + NT_SIZE_OF_OPTIONAL_HEADER);
  return InImage(Layout->SectionTable, Layout->NumberOfSections * SECTION_HEADER_SIZE, Size);
}

// A section with raw data, as the image hash takes it: where its data lies in the file, and where
// its header lies in the section table.
struct SECTION_DATA {
  UINT32 PointerToRawData;
  UINT32 SizeOfRawData;
  UINT32 TableIndex;
};

// TRUE when A is hashed before B: the smaller PointerToRawData first, equal ones in table order.
bool HashedBefore(const SECTION_DATA& A, const SECTION_DATA& B) {
  if (A.PointerToRawData != B.PointerToRawData) return A.PointerToRawData < B.PointerToRawData;
  return A.TableIndex < B.TableIndex;
}

// Shell sort into hashing order, gaps 1, 4, 13, 40, ...: at most some n^1.5 moves (16 million for
// the largest table), whatever order a hostile table lists its sections in. Shell sort is not
// stable, but no two entries are equal in hashing order (their table indices differ), so the
// result is the one order a stable sort by PointerToRawData gives.
VOID SortSectionsByFileOffset(SECTION_DATA* Sections, UINTN Count) {
  UINTN gap = 1;
  while (gap < Count / 3) gap = 3 * gap + 1;
  for (; gap != 0; gap /= 3) {
    for (UINTN i = gap; i < Count; ++i) {
      const SECTION_DATA key = Sections[i];
      UINTN j = i;
      for (; j >= gap && HashedBefore(key, Sections[j - gap]); j -= gap) Sections[j] = Sections[j - gap];
      Sections[j] = key;
    }
  }
}

// Hands the ranges of the PE image hash to Hasher in order (none when Hasher is NULL): the
// headers, the sections with raw data in hashing order, then the data after the bytes counted so
// far up to the certificate table. Section data may lie in the headers or under other section
// data and is then hashed again, as the rules say, while the headers and sections add up to at
// most the image size: that bound keeps the work within the image size whatever the section
// table claims. FALSE, after hashing some ranges, when a section lies outside the image, the
// headers and sections add up to more than the image, or the certificate table is larger than
// what is left after them. A walk that returns TRUE has taken nothing outside the image and at
// most Size bytes in all. Callers walk once to check and once more to hash.
bool WalkPeRanges(UINT8* Image, UINT64 Size, const PE_LAYOUT& Layout, const SECTION_DATA* Sections, UINTN Count,
                  IMAGE_HASHER* Hasher) {
  auto visit = [=](UINT64 Offset, UINT64 Length) {
    if (Hasher != nullptr) HashRange(Hasher, Image + Offset, Length);
  };
  for (const IMAGE_RANGE& range : Layout.Headers) {
    if (range.Length != 0) visit(range.Offset, range.Length);
  }
  UINT64 hashed = Layout.SizeOfHeaders;  // at most Size, as ReadPeLayout checked
  for (UINTN i = 0; i < Count; ++i) {
    const UINT64 offset = Sections[i].PointerToRawData;
    const UINT64 length = Sections[i].SizeOfRawData;
    if (!InImage(offset, length, Size) || length > Size - hashed) return false;
    visit(offset, length);
    hashed += length;
  }
  if (Size > hashed) {
    if (Size - hashed < Layout.CertSize) return false;
    if (Size - hashed > Layout.CertSize) visit(hashed, Size - Layout.CertSize - hashed);
  }
  return true;
}

// As WalkPeRanges, for a TE image: the TE header and section table, the gap up to the first
// section's data, the sections with raw data in table order, then everything after the bytes
// counted so far. FALSE when the image has no sections, a range lies outside it, or the bytes
// counted (header, table, gap and sections) add up to more than the image.
bool WalkTeRanges(UINT8* Image, UINT64 Size, IMAGE_HASHER* Hasher) {
  auto visit = [=](UINT64 Offset, UINT64 Length) {
    if (Hasher != nullptr) HashRange(Hasher, Image + Offset, Length);
  };
  if (!InImage(0, TE_HEADER_SIZE, Size)) return false;
  const UINT64 count = Image[offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections)];
  const UINT16 strippedSize = ReadUnaligned16(Image + offsetof(EFI_TE_IMAGE_HEADER, StrippedSize));
  const UINT64 tableEnd = TE_HEADER_SIZE + count * SECTION_HEADER_SIZE;
  if (count == 0 || !InImage(0, tableEnd, Size)) return false;
  const UINT8* table = Image + TE_HEADER_SIZE;
  // Section headers keep their PE file offsets; the TE image lost StrippedSize bytes of headers
  // and gained its own TE header. The difference is taken in 32 bits, as the fields are.
  auto dataOffset = [&](UINT64 Index) -> UINT64 {
    const UINT32 pointer =
        ReadUnaligned32(table + Index * SECTION_HEADER_SIZE + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData));
    return static_cast<UINT32>(pointer - strippedSize) + TE_HEADER_SIZE;
  };
  auto dataSize = [&](UINT64 Index) -> UINT64 {
    return ReadUnaligned32(table + Index * SECTION_HEADER_SIZE + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData));
  };

  visit(0, tableEnd);
  UINT64 hashed = tableEnd;  // stays at most Size
  const UINT64 firstData = dataOffset(0);
  if (firstData < tableEnd || !InImage(tableEnd, firstData - tableEnd, Size)) return false;
  if (firstData != tableEnd) {
    visit(tableEnd, firstData - tableEnd);
    hashed += firstData - tableEnd;
  }
  for (UINT64 i = 0; i < count; ++i) {
    const UINT64 offset = dataOffset(i);
    const UINT64 length = dataSize(i);
    if (length == 0) continue;
    if (!InImage(offset, length, Size) || length > Size - hashed) return false;
    visit(offset, length);
    hashed += length;
  }
  if (Size > hashed) visit(hashed, Size - hashed);
  return true;
}

}  // namespace

UINT8* ImageDigestOfBank(IMAGE_DIGESTS* Digests, UINT32 BankBit) {
  switch (BankBit) {
    case EFI_TCG2_BOOT_HASH_ALG_SHA1: return Digests->Sha1;
    case EFI_TCG2_BOOT_HASH_ALG_SHA256: return Digests->Sha256;
    case EFI_TCG2_BOOT_HASH_ALG_SHA384: return Digests->Sha384;
    case EFI_TCG2_BOOT_HASH_ALG_SHA512: return Digests->Sha512;
    default: return Digests->Sm3;
  }
}

BOOLEAN IsTeImage(EFI_PHYSICAL_ADDRESS ImageAddress, UINT64 ImageSize) {
  const auto* image = reinterpret_cast<const UINT8*>(ImageAddress);
  UINT64 offset = 0;
  if (!PeHeaderOffset(image, ImageSize, &offset) || !InImage(offset, sizeof(UINT16), ImageSize)) return FALSE;
  return ReadUnaligned16(image + offset) == EFI_TE_IMAGE_HEADER_SIGNATURE;
}

EFI_STATUS DigestPeImage(EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize, UINTN TpmType, UINT32 BankBitmap,
                         IMAGE_DIGESTS* Digests, UINT64* DigestCount) {
  if (!TakesDigests(TpmType)) return EFI_SUCCESS;
  auto* image = reinterpret_cast<UINT8*>(ImageAddress);
  PE_LAYOUT layout;
  if (!ReadPeLayout(image, ImageSize, &layout)) {
    return DigestRawImage(image, ImageSize, TpmType, BankBitmap, Digests, DigestCount);
  }

  // The sections with raw data are sorted in a copy; the image itself is only read.
  EFI_BOOT_SERVICES* bs = DriverState.BootServices;
  SECTION_DATA* sections = nullptr;
  UINTN count = 0;
  if (layout.NumberOfSections != 0) {
    VOID* copy = nullptr;
    // Without room to sort the sections the image is still measured, over its raw bytes.
    if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, layout.NumberOfSections * sizeof(SECTION_DATA), &copy))) {
      return DigestRawImage(image, ImageSize, TpmType, BankBitmap, Digests, DigestCount);
    }
    sections = static_cast<SECTION_DATA*>(copy);
    for (UINT32 i = 0; i < layout.NumberOfSections; ++i) {
      const UINT8* header = image + layout.SectionTable + i * SECTION_HEADER_SIZE;
      const UINT32 length = ReadUnaligned32(header + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData));
      // Sections without raw data are not hashed, wherever their PointerToRawData points.
      if (length == 0) continue;
      sections[count++] = {ReadUnaligned32(header + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData)), length, i};
    }
    SortSectionsByFileOffset(sections, count);
  }

  IMAGE_HASHER hasher;
  BeginDigests(&hasher, TpmType, BankBitmap);
  if (WalkPeRanges(image, ImageSize, layout, sections, count, nullptr)) {
    WalkPeRanges(image, ImageSize, layout, sections, count, &hasher);
  } else {
    HashRange(&hasher, image, ImageSize);
  }
  const EFI_STATUS status = EndDigests(&hasher, Digests, DigestCount);
  if (sections != nullptr) bs->FreePool(sections);
  return status;
}

EFI_STATUS DigestTeImage(const EFI_IMAGE_LOAD_EVENT* ImageLoad, UINTN TpmType, UINT32 BankBitmap,
                         IMAGE_DIGESTS* Digests, UINT64* DigestCount) {
  if (!TakesDigests(TpmType)) return EFI_SUCCESS;
  auto* image = reinterpret_cast<UINT8*>(ImageLoad->ImageLocationInMemory);
  const UINT64 size = ImageLoad->ImageLengthInMemory;
  IMAGE_HASHER hasher;
  BeginDigests(&hasher, TpmType, BankBitmap);
  if (WalkTeRanges(image, size, nullptr)) {
    WalkTeRanges(image, size, &hasher);
  } else {
    HashRange(&hasher, image, size);
  }
  return EndDigests(&hasher, Digests, DigestCount);
}
