// Digests of loaded UEFI images in every PCR bank: the Authenticode image hash of PE/COFF images
// (PE/COFF specification, "Calculating the PE Image Hash") and its TE counterpart.
// Each is one pass over the image: every range goes to all banks in use before the next is taken.
//
// Every header field and range is checked against the image size before anything is hashed.
// Section data that lies in the headers or under other section data is hashed as the rules say
// (PE sections sorted by PointerToRawData, equal offsets in table order; TE sections in table
// order), as Authenticode tools hash it. An image the rules cannot digest (no PE signature, a
// field or range outside the image, headers and section data adding up to more than the image
// size, a certificate table larger than what is left after the sections, a TE image without
// sections) is digested over all of its bytes instead, so that no loaded content escapes
// measurement. Either way the bytes hashed add up to at most the image size: the work is bounded
// by the image, whatever its section table claims.
#pragma once

#include "tcg2-driver/core/protocols.h"

#pragma pack(push, 1)
// The digests of one image; only the fields of the digested banks are written.
struct IMAGE_DIGESTS {
  UINT8 Sha1[SHA1_DIGEST_SIZE];
  UINT8 Sha256[SHA256_DIGEST_SIZE];
  UINT8 Sha384[SHA384_DIGEST_SIZE];
  UINT8 Sha512[SHA512_DIGEST_SIZE];
  UINT8 Sm3[SM3_256_DIGEST_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(IMAGE_DIGESTS) == 196);
static_assert(offsetof(IMAGE_DIGESTS, Sha256) == 20);
static_assert(offsetof(IMAGE_DIGESTS, Sm3) == 164);

// The field of Digests that holds the digest of a bank (one bank bit).
UINT8* ImageDigestOfBank(IMAGE_DIGESTS* Digests, UINT32 BankBit);

// TRUE when the image is a TE image: the 16-bit value at the image start plus e_lfanew (the
// 32-bit value at offset 0x3C when the image starts with "MZ", else 0) is "VZ". Nothing outside
// the image is read; an image too short to hold either value is not a TE image.
BOOLEAN IsTeImage(EFI_PHYSICAL_ADDRESS ImageAddress, UINT64 ImageSize);

// Digest of the PE/COFF image at ImageAddress. TpmType 1 writes Sha1 and a count of 0; TpmType
// 2 writes the field of every bank of BankBitmap and their number as the count; for any other
// TpmType nothing is written. SM3-256 is computed by the TPM in one hash sequence that takes the
// ranges in whole 1,024-byte updates, however short they are; when the TPM cannot begin or finish
// it, or finishes it without a whole digest, Sm3 is not written (it is still counted) and the
// result is EFI_DEVICE_ERROR; otherwise EFI_SUCCESS. An image whose section table cannot be copied
// is digested over its raw bytes.
EFI_STATUS DigestPeImage(EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize, UINTN TpmType, UINT32 BankBitmap,
                         IMAGE_DIGESTS* Digests, UINT64* DigestCount);

// Digest of the TE image that ImageLoad's ImageLocationInMemory and ImageLengthInMemory give;
// TpmType, banks, outputs and results as for DigestPeImage (there is no allocation).
EFI_STATUS DigestTeImage(const EFI_IMAGE_LOAD_EVENT* ImageLoad, UINTN TpmType, UINT32 BankBitmap,
                         IMAGE_DIGESTS* Digests, UINT64* DigestCount);
