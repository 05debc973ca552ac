/*
 * Writes TCG event-log entries into a fixed area. Each Append method sizes its entry first, claims
 * the bytes through Reserve, and then fills them in order with ENTRY, whose writers store
 * little-endian values at any alignment.
 */
#include "vm/pei/pre_dxe_log.h"

#include "tcg2-driver/lib/mem.h"
#include "uefi/tcg.h"

namespace vm {

namespace {

// Little-endian fields into a reserved entry.
struct ENTRY {
  UINT8* At;
  void U8(UINT8 Value) { *At++ = Value; }
  void U16(UINT16 Value) {
    WriteUnaligned16(At, Value);
    At += 2;
  }
  void U32(UINT32 Value) {
    WriteUnaligned32(At, Value);
    At += 4;
  }
  void Bytes(const VOID* Data, UINT32 Length) {
    CopyMem(At, Data, Length);
    At += Length;
  }
};

// Room for an entry of Size bytes, or nullptr (and Overflow) when it does not fit.
UINT8* Reserve(EVENT_LOG_WRITER* Log, UINT64 Size) {
  // Overflow is sticky: once one entry fails, later entries are refused even if they would fit, so
  // the log never skips an entry. Length never exceeds Capacity, so the subtraction cannot wrap,
  // and the UINT64 Size keeps large data sizes from wrapping.
  if (Log->Overflow || Size > Log->Capacity - Log->Length) {
    Log->Overflow = TRUE;
    return nullptr;
  }
  UINT8* at = Log->Area + Log->Length;
  Log->Length += static_cast<UINT32>(Size);
  return at;
}

// The per-bank algorithm records come on top of this; for example, four active banks add four
// TCG_EfiSpecIdEventAlgorithmSize records.
constexpr UINT32 TCG_SPEC_ID_FIXED_SIZE = sizeof(TCG_EfiSpecIdEventHeader) + 1;  // + vendorInfoSize

}  // namespace

void EVENT_LOG_WRITER::AppendTcgSpecIdEvent(UINT32 Banks) {
  UINT32 count = 0;
  for (const TPM_BANK& bank : TPM_BANKS) count += (Banks & bank.Bit) != 0 ? 1 : 0;
  const UINT32 dataSize = TCG_SPEC_ID_FIXED_SIZE + count * sizeof(TCG_EfiSpecIdEventAlgorithmSize);
  UINT8* at = Reserve(this, sizeof(TCG_PCR_EVENT_HDR) + dataSize);
  if (at == nullptr) return;
  ENTRY e{at};
  // The Spec ID event uses the SHA-1 TCG_PCR_EVENT layout: PCR 0, EV_NO_ACTION and an all-zero
  // SHA-1 digest.
  e.U32(0);
  e.U32(EV_NO_ACTION);
  for (UINTN i = 0; i < SHA1_DIGEST_SIZE; ++i) e.U8(0);
  e.U32(dataSize);
  e.Bytes(TCG_SPEC_ID_EVENT03_SIGNATURE, sizeof(TCG_SPEC_ID_EVENT03_SIGNATURE));
  e.U32(0);  // platformClass: client
  e.U8(0);   // specVersionMinor
  e.U8(2);   // specVersionMajor
  e.U8(0);   // specErrata
  e.U8(2);   // uintnSize: UINT64
  e.U32(count);
  for (const TPM_BANK& bank : TPM_BANKS) {
    if ((Banks & bank.Bit) == 0) continue;
    e.U16(bank.Algorithm);
    e.U16(bank.DigestSize);
  }
  e.U8(0);  // vendorInfoSize
}

void EVENT_LOG_WRITER::AppendEvent2(UINT32 Pcr, UINT32 Type, const TPM_BANK_DIGEST* Digests, UINT32 Count,
                                    const VOID* Data, UINT32 DataSize) {
  UINT64 size = TCG_PCR_EVENT2_FIXED_PREFIX + 4 + 4 + UINT64{DataSize};
  // Each digest costs its 2-byte algorithm ID plus the bank's digest size. The two 4-byte terms
  // above are the digest-count field and the event-size field.
  for (UINT32 i = 0; i < Count; ++i) size += 2 + TpmBankOfAlgorithm(Digests[i].Algorithm)->DigestSize;
  UINT8* at = Reserve(this, size);
  if (at == nullptr) return;
  ENTRY e{at};
  e.U32(Pcr);
  e.U32(Type);
  e.U32(Count);
  for (UINT32 i = 0; i < Count; ++i) {
    e.U16(Digests[i].Algorithm);
    e.Bytes(Digests[i].Bytes, TpmBankOfAlgorithm(Digests[i].Algorithm)->DigestSize);
  }
  e.U32(DataSize);
  e.Bytes(Data, DataSize);
}

void EVENT_LOG_WRITER::AppendEvent(UINT32 Pcr, UINT32 Type, const UINT8* Sha1Digest, const VOID* Data,
                                   UINT32 DataSize) {
  UINT8* at = Reserve(this, sizeof(TCG_PCR_EVENT_HDR) + UINT64{DataSize});
  if (at == nullptr) return;
  ENTRY e{at};
  e.U32(Pcr);
  e.U32(Type);
  e.Bytes(Sha1Digest, SHA1_DIGEST_SIZE);
  e.U32(DataSize);
  e.Bytes(Data, DataSize);
}

}  // namespace vm
