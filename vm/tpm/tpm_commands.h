// The TPM 2.0 commands the firmware sends, built and parsed field by field in the big-endian wire
// form of the TCG TPM 2.0 Library's structures and commands. No transport here: a
// command built by these routines can go through the firmware's own transports or through any
// other path to the TPM (EFI_TCG2_PROTOCOL.SubmitCommand), and its response is parsed the same.
#pragma once

#include "uefi/tcg.h"
#include "uefi/uefi_types.h"

namespace vm {

inline constexpr UINT16 TPM_ST_NO_SESSIONS = 0x8001;
inline constexpr UINT16 TPM_ST_SESSIONS = 0x8002;
inline constexpr UINT32 TPM_CC_STARTUP = 0x00000144;
inline constexpr UINT32 TPM_CC_GET_CAPABILITY = 0x0000017A;
inline constexpr UINT32 TPM_CC_PCR_READ = 0x0000017E;
inline constexpr UINT32 TPM_CC_PCR_EXTEND = 0x00000182;
inline constexpr UINT32 TPM_CC_HIERARCHY_CONTROL = 0x00000121;
inline constexpr UINT32 TPM_CC_PCR_ALLOCATE = 0x0000012B;
inline constexpr UINT32 TPM_RH_PLATFORM = 0x4000000C;
inline constexpr UINT32 TPM_RS_PW = 0x40000009;
inline constexpr UINT32 TPM_CAP_PCRS_CAPABILITY = 0x00000005;
inline constexpr UINT32 TPM_CAP_TPM_PROPERTIES = 0x00000006;
inline constexpr UINT32 TPM_PT_STARTUP_CLEAR = 0x00000201;
// TPMA_STARTUP_CLEAR.orderly: the TPM's last TPM2_Startup followed a TPM2_Shutdown.
inline constexpr UINT32 TPMA_STARTUP_CLEAR_ORDERLY = 0x80000000;
inline constexpr UINT16 TPM_STARTUP_CLEAR = 0x0000;
inline constexpr UINT32 TPM_RC_SUCCESS = 0x000;
inline constexpr UINT32 TPM_RC_INITIALIZE = 0x100;  // TPM2_Startup already done

inline constexpr UINT32 TPM_HEADER_BYTES = 10;
inline constexpr UINT32 TPM_PCR_COUNT = 24;  // PCRs of a PC Client TPM bank
inline constexpr UINT32 TPM_MAX_DIGEST_BYTES = 64;
inline constexpr UINT32 TPM_PCR_READ_MAX_DIGESTS = 8;  // what one TPM2_PCR_Read returns at most
inline constexpr UINT32 TPM_COMMAND_CAPACITY = 512;

// A hash algorithm with a PCR bank: its bit in the driver's bank bitmaps, its TPM identifier and
// its digest size.
struct TPM_BANK {
  UINT32 Bit;
  UINT16 Algorithm;
  UINT16 DigestSize;
};
inline constexpr TPM_BANK TPM_BANKS[] = {
    {EFI_TCG2_BOOT_HASH_ALG_SHA1, TPM_ALG_SHA1, SHA1_DIGEST_SIZE},
    {EFI_TCG2_BOOT_HASH_ALG_SHA256, TPM_ALG_SHA256, SHA256_DIGEST_SIZE},
    {EFI_TCG2_BOOT_HASH_ALG_SHA384, TPM_ALG_SHA384, SHA384_DIGEST_SIZE},
    {EFI_TCG2_BOOT_HASH_ALG_SHA512, TPM_ALG_SHA512, SHA512_DIGEST_SIZE},
    {EFI_TCG2_BOOT_HASH_ALG_SM3_256, TPM_ALG_SM3_256, SM3_256_DIGEST_SIZE},
};
inline constexpr UINT32 TPM_BANK_COUNT = sizeof(TPM_BANKS) / sizeof(TPM_BANKS[0]);
// nullptr for an algorithm without a bank here.
const TPM_BANK* TpmBankOfAlgorithm(UINT16 Algorithm);

struct TPM_COMMAND {
  UINT32 Size;
  UINT8 Bytes[TPM_COMMAND_CAPACITY];
};

// One bank's digest for TPM2_PCR_Extend; DigestSize bytes of Bytes are used.
struct TPM_BANK_DIGEST {
  UINT16 Algorithm;
  UINT8 Bytes[TPM_MAX_DIGEST_BYTES];
};

void BuildStartup(TPM_COMMAND* Command, UINT16 StartupType);
// TPM2_GetCapability(TPM_CAP_PCRS): the current PCR allocation.
void BuildGetCapabilityPcrs(TPM_COMMAND* Command);
// TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES) of one property.
void BuildGetCapabilityProperty(TPM_COMMAND* Command, UINT32 Property);
// TPM2_PCR_Extend of one PCR with a password session of empty authorization and a
// TPML_DIGEST_VALUES of Count digests. EFI_INVALID_PARAMETER for more than one digest per bank,
// an algorithm without a bank or a PCR above 23.
EFI_STATUS BuildPcrExtend(TPM_COMMAND* Command, UINT32 Pcr, const TPM_BANK_DIGEST* Digests, UINT32 Count);
// TPM2_HierarchyControl turning the platform hierarchy off (enable TPM_RH_PLATFORM, state NO) with
// the platform's empty authorization. It stays off until the next TPM2_Startup(CLEAR): nothing
// can then use the platform authorization, empty or not, to reallocate banks or clear the TPM.
void BuildPlatformHierarchyOff(TPM_COMMAND* Command);
// TPM2_PCR_Allocate with the platform's empty authorization, all 24 PCRs in each bank of Banks
// (bank bits). EFI_INVALID_PARAMETER for bits of no bank.
EFI_STATUS BuildPcrAllocate(TPM_COMMAND* Command, UINT32 Banks);
// TPM2_PCR_Read of the PCRs whose bits are set in PcrBitmap (bit n: PCR n) in one bank.
// EFI_INVALID_PARAMETER for an algorithm without a bank or bits above PCR 23.
EFI_STATUS BuildPcrRead(TPM_COMMAND* Command, UINT16 Algorithm, UINT32 PcrBitmap);

// The parsers check the header (a response tag, a responseSize within Size and at least 10)
// and give EFI_PROTOCOL_ERROR for a response that is malformed or does not answer the command,
// EFI_DEVICE_ERROR for a response code other than success.
EFI_STATUS ParseResponseCode(const UINT8* Rsp, UINT32 Size, UINT32* ResponseCode);
// Success also when the TPM was started already (TPM_RC_INITIALIZE).
EFI_STATUS ParseStartup(const UINT8* Rsp, UINT32 Size);
// The active banks as bank bits: those with at least one PCR allocated. Algorithms without a
// bank here are left out.
EFI_STATUS ParseCapabilityPcrs(const UINT8* Rsp, UINT32 Size, UINT32* ActiveBanks);
// The value of the property asked for; EFI_PROTOCOL_ERROR when the TPM answers another one.
EFI_STATUS ParseCapabilityProperty(const UINT8* Rsp, UINT32 Size, UINT32 Property, UINT32* Value);
EFI_STATUS ParsePcrExtend(const UINT8* Rsp, UINT32 Size);

// What one TPM2_PCR_Read returned for one bank: the PCRs it covers (bit n: PCR n; no bits when
// the bank is not allocated) and their values in PCR order. A TPM returns at most eight values
// at a time; the caller reads again for the PCRs requested but not returned.
struct TPM_PCR_VALUES {
  UINT32 Selection;
  UINT32 Count;
  UINT16 DigestSize;
  UINT8 Digests[TPM_PCR_READ_MAX_DIGESTS][TPM_MAX_DIGEST_BYTES];
};
// EFI_PROTOCOL_ERROR also when the selection names another bank or PCRs above 23, or the number
// or size of the values does not match it.
EFI_STATUS ParsePcrRead(const UINT8* Rsp, UINT32 Size, UINT16 Algorithm, TPM_PCR_VALUES* Values);

}  // namespace vm
