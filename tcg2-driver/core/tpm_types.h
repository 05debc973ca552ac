// TPM 2.0 vocabulary shared by the whole driver: command and response framing, the hash banks
// and the one order in which they are walked, the in-memory digest list and the event header
// handed to logging.
#pragma once

#include "uefi/tcg.h"
#include "uefi/uefi_types.h"

#pragma pack(push, 1)

// 10-byte big-endian header of every TPM 2.0 command.
struct TPM_COMMAND_PREAMBLE {
  UINT16 tag;
  UINT32 commandSize;
  UINT32 commandCode;
};
static_assert(sizeof(TPM_COMMAND_PREAMBLE) == 10);

// 10-byte big-endian header of every TPM 2.0 response.
struct TPM_RESPONSE_PREAMBLE {
  UINT16 tag;
  UINT32 responseSize;
  UINT32 responseCode;
};
static_assert(sizeof(TPM_RESPONSE_PREAMBLE) == 10);

inline constexpr UINTN TPM_MAX_DIGEST_SIZE = 64;
inline constexpr UINTN TPM_BANK_COUNT = 5;

// One digest of a list: algorithm identifier and a 64-byte digest union.
struct TPMT_HA {
  UINT16 hashAlg;
  UINT8 digest[TPM_MAX_DIGEST_SIZE];
};
static_assert(sizeof(TPMT_HA) == 66);

// Digest list in host byte order: the first `count` slots hold the present banks, compact, in
// bank order.
struct TPML_DIGEST_VALUES {
  UINT32 count;
  TPMT_HA digests[TPM_BANK_COUNT];
};
static_assert(sizeof(TPML_DIGEST_VALUES) == 334);
static_assert(offsetof(TPML_DIGEST_VALUES, digests) == 4);

// The event description handed to LogAndExtend.
struct LOG_EVENT_HEADER {
  UINT32 PCRIndex;
  UINT32 EventType;
  TPML_DIGEST_VALUES Digests;
  UINT32 EventSize;
};
static_assert(sizeof(LOG_EVENT_HEADER) == 346);
static_assert(offsetof(LOG_EVENT_HEADER, EventType) == 4);
static_assert(offsetof(LOG_EVENT_HEADER, Digests) == 8);
static_assert(offsetof(LOG_EVENT_HEADER, EventSize) == 342);

#pragma pack(pop)

inline constexpr UINT16 TPM_ST_NO_SESSIONS = 0x8001;
inline constexpr UINT16 TPM_ST_SESSIONS = 0x8002;
inline constexpr UINT32 TPM_RC_SUCCESS = 0;

// A PCR bank: its bit in a bank bitmap, TPM algorithm identifier and digest size.
struct HASH_BANK {
  UINT32 BankBit;
  UINT16 AlgorithmId;
  UINT16 DigestSize;
};

// The bank table, in the one order every walk over banks follows (ascending bit).
inline constexpr HASH_BANK HashBanks[TPM_BANK_COUNT] = {
    {EFI_TCG2_BOOT_HASH_ALG_SHA1, TPM_ALG_SHA1, SHA1_DIGEST_SIZE},
    {EFI_TCG2_BOOT_HASH_ALG_SHA256, TPM_ALG_SHA256, SHA256_DIGEST_SIZE},
    {EFI_TCG2_BOOT_HASH_ALG_SHA384, TPM_ALG_SHA384, SHA384_DIGEST_SIZE},
    {EFI_TCG2_BOOT_HASH_ALG_SHA512, TPM_ALG_SHA512, SHA512_DIGEST_SIZE},
    {EFI_TCG2_BOOT_HASH_ALG_SM3_256, TPM_ALG_SM3_256, SM3_256_DIGEST_SIZE},
};
inline constexpr UINT32 ALL_BANK_BITS = 0x1F;

// Calls Visit(const HASH_BANK&) for every bank whose bit is set in BankBitmap, in bank order.
// Bits above 0x10 are ignored.
template <typename VISITOR>
constexpr VOID ForEachBank(UINT32 BankBitmap, VISITOR&& Visit) {
  for (const HASH_BANK& bank : HashBanks) {
    if ((BankBitmap & bank.BankBit) != 0) Visit(bank);
  }
}

// The bank of a TPM algorithm identifier, or nullptr for an identifier outside the table.
constexpr const HASH_BANK* FindBankByAlgorithm(UINT16 AlgorithmId) {
  for (const HASH_BANK& bank : HashBanks) {
    if (bank.AlgorithmId == AlgorithmId) return &bank;
  }
  return nullptr;
}

constexpr UINT32 CountBanks(UINT32 BankBitmap) {
  UINT32 n = 0;
  ForEachBank(BankBitmap, [&n](const HASH_BANK&) { ++n; });
  return n;
}

enum class ENDIANNESS : UINT8 { Little, Big };

// Largest compact serialisation: count plus five entries of identifier and 64-byte digest.
inline constexpr UINTN MAX_SERIALIZED_DIGEST_LIST = 4 + TPM_BANK_COUNT * (2 + TPM_MAX_DIGEST_SIZE);

// Prepares List for Banks: count and algorithm identifiers set in bank order, digests zeroed.
VOID InitDigestList(TPML_DIGEST_VALUES* List, UINT32 Banks);

// Byte length of List serialised compactly (count, then per entry the identifier and exactly the
// digest's size), or 0 when the count exceeds five or an entry names an unknown algorithm.
UINTN DigestListSerializedSize(const TPML_DIGEST_VALUES* List);

// Writes the compact serialisation to Buffer (at least DigestListSerializedSize bytes) in the
// given byte order for the count and the identifiers; returns the bytes written, or 0 as above
// with nothing written.
UINTN SerializeDigestList(const TPML_DIGEST_VALUES* List, UINT8* Buffer, ENDIANNESS Order);
