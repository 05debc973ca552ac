/*
 * Encodes TPM 2.0 commands into a TPM_COMMAND buffer and decodes responses. Each builder calls
 * Begin, which writes the tag, a zero size and the command code, then appends big-endian fields
 * through WRITER, and finally calls Finish to patch in the real size. Each parser checks the
 * header with ParseResponseCode; OpenResponse then positions a READER after the header, bounded by
 * the response's stated size. TPM_BANKS links each hash algorithm to a bank bit and a digest size,
 * and both sides use it.
 */
#include "vm/tpm/tpm_commands.h"

#include "tcg2-driver/lib/mem.h"

namespace vm {

namespace {

// The number of bytes in a PCR select bitmap, at one bit per PCR.
constexpr UINT32 PCR_SELECT_BYTES = TPM_PCR_COUNT / 8;
// A mask of every valid PCR index, used to reject bitmaps that name PCRs beyond the count.
constexpr UINT32 ALL_PCRS = (1u << TPM_PCR_COUNT) - 1;

// Appends big-endian fields to a command; the builders size their commands below the capacity.
struct WRITER {
  TPM_COMMAND* Command;
  // Size serves as the write position and, once Finish has run, as the total length. No field is
  // bounds-checked.
  void U8(UINT8 Value) { Command->Bytes[Command->Size++] = Value; }
  void U16(UINT16 Value) {
    WriteBigEndian16(Command->Bytes + Command->Size, Value);
    Command->Size += 2;
  }
  void U32(UINT32 Value) {
    WriteBigEndian32(Command->Bytes + Command->Size, Value);
    Command->Size += 4;
  }
  void Bytes(const UINT8* Data, UINT32 Length) {
    CopyMem(Command->Bytes + Command->Size, Data, Length);
    Command->Size += Length;
  }
};

// Header with a zero size; Finish writes the size once the body is there.
WRITER Begin(TPM_COMMAND* Command, UINT16 Tag, UINT32 Code) {
  Command->Size = 0;
  WRITER writer{Command};
  writer.U16(Tag);
  // This is a placeholder for the size at bytes 2 to 5, which Finish overwrites.
  writer.U32(0);
  writer.U32(Code);
  return writer;
}

// Must run after the last field. Startup, for example, ends at 10 header bytes plus 2, giving 12.
void Finish(TPM_COMMAND* Command) { WriteBigEndian32(Command->Bytes + 2, Command->Size); }

// The authorization area of one password session (TPMS_AUTH_COMMAND) with no nonce, no
// attributes and the empty password.
void PasswordSession(WRITER& W) {
  // Nine bytes: session handle 4, nonce size 2, attributes 1, HMAC size 2.
  W.U32(4 + 2 + 1 + 2);
  W.U32(TPM_RS_PW);
  W.U16(0);
  W.U8(0);
  W.U16(0);
}

// Reads big-endian fields of a response; a read past the end sets Failed and yields zeros.
struct READER {
  const UINT8* Bytes;
  UINT32 Size;
  UINT32 At;
  BOOLEAN Failed;
  const UINT8* Take(UINT32 Length) {
    // Comparing against Size - At avoids overflow in At + Length, since At never passes Size. Once
    // Failed is set it stays set, and every later read yields null or zero.
    if (Failed || Length > Size - At) {
      Failed = TRUE;
      return nullptr;
    }
    const UINT8* taken = Bytes + At;
    At += Length;
    return taken;
  }
  UINT8 U8() {
    const UINT8* p = Take(1);
    return p != nullptr ? *p : 0;
  }
  UINT16 U16() {
    const UINT8* p = Take(2);
    return p != nullptr ? ReadBigEndian16(p) : 0;
  }
  UINT32 U32() {
    const UINT8* p = Take(4);
    return p != nullptr ? ReadBigEndian32(p) : 0;
  }
};

// A reader over the parameters of a successful response.
EFI_STATUS OpenResponse(const UINT8* Rsp, UINT32 Size, READER* Reader) {
  UINT32 code = 0;
  EFI_STATUS status = ParseResponseCode(Rsp, Size, &code);
  if (EFI_ERROR(status)) return status;
  if (code != TPM_RC_SUCCESS) return EFI_DEVICE_ERROR;
  *Reader = READER{Rsp, ReadBigEndian32(Rsp + 2), TPM_HEADER_BYTES, FALSE};
  return EFI_SUCCESS;
}

UINT32 CountBits(UINT32 Value) {
  UINT32 count = 0;
  // Each pass clears the lowest set bit, so 0b1011 takes three passes.
  for (; Value != 0; Value &= Value - 1) ++count;
  return count;
}

}  // namespace

const TPM_BANK* TpmBankOfAlgorithm(UINT16 Algorithm) {
  for (const TPM_BANK& bank : TPM_BANKS) {
    if (bank.Algorithm == Algorithm) return &bank;
  }
  // Unknown algorithms give null. Callers use this to reject them.
  return nullptr;
}

void BuildStartup(TPM_COMMAND* Command, UINT16 StartupType) {
  WRITER w = Begin(Command, TPM_ST_NO_SESSIONS, TPM_CC_STARTUP);
  w.U16(StartupType);
  Finish(Command);
}

void BuildGetCapabilityPcrs(TPM_COMMAND* Command) {
  WRITER w = Begin(Command, TPM_ST_NO_SESSIONS, TPM_CC_GET_CAPABILITY);
  w.U32(TPM_CAP_PCRS_CAPABILITY);
  w.U32(0);  // property: unused for TPM_CAP_PCRS
  w.U32(1);  // propertyCount
  Finish(Command);
}

void BuildGetCapabilityProperty(TPM_COMMAND* Command, UINT32 Property) {
  WRITER w = Begin(Command, TPM_ST_NO_SESSIONS, TPM_CC_GET_CAPABILITY);
  w.U32(TPM_CAP_TPM_PROPERTIES);
  w.U32(Property);
  w.U32(1);  // propertyCount
  Finish(Command);
}

EFI_STATUS BuildPcrExtend(TPM_COMMAND* Command, UINT32 Pcr, const TPM_BANK_DIGEST* Digests, UINT32 Count) {
  // Everything is validated before anything is written. Together with the uniqueness check below,
  // this keeps the digest list at one entry per known bank.
  if (Pcr >= TPM_PCR_COUNT || Count > TPM_BANK_COUNT) return EFI_INVALID_PARAMETER;
  UINT32 seen = 0;
  for (UINT32 i = 0; i < Count; ++i) {
    const TPM_BANK* bank = TpmBankOfAlgorithm(Digests[i].Algorithm);
    if (bank == nullptr || (seen & bank->Bit) != 0) return EFI_INVALID_PARAMETER;
    seen |= bank->Bit;
  }
  WRITER w = Begin(Command, TPM_ST_SESSIONS, TPM_CC_PCR_EXTEND);
  w.U32(Pcr);  // pcrHandle: a PCR's handle is its index
  PasswordSession(w);
  w.U32(Count);
  for (UINT32 i = 0; i < Count; ++i) {
    w.U16(Digests[i].Algorithm);
    // The lookup cannot fail here because the loop above checked every algorithm. The digest
    // length comes from the bank, not the caller.
    w.Bytes(Digests[i].Bytes, TpmBankOfAlgorithm(Digests[i].Algorithm)->DigestSize);
  }
  Finish(Command);
  return EFI_SUCCESS;
}

void BuildPlatformHierarchyOff(TPM_COMMAND* Command) {
  WRITER w = Begin(Command, TPM_ST_SESSIONS, TPM_CC_HIERARCHY_CONTROL);
  w.U32(TPM_RH_PLATFORM);  // authHandle
  PasswordSession(w);
  w.U32(TPM_RH_PLATFORM);  // enable: the hierarchy to change
  w.U8(0);                 // state: NO
  Finish(Command);
}

EFI_STATUS BuildPcrAllocate(TPM_COMMAND* Command, UINT32 Banks) {
  UINT32 count = 0;
  // Counts only known banks. Unknown bits are rejected next, before the command is begun.
  for (const TPM_BANK& bank : TPM_BANKS) count += (Banks & bank.Bit) != 0 ? 1 : 0;
  UINT32 known = 0;
  for (const TPM_BANK& bank : TPM_BANKS) known |= bank.Bit;
  if ((Banks & ~known) != 0) return EFI_INVALID_PARAMETER;
  WRITER w = Begin(Command, TPM_ST_SESSIONS, TPM_CC_PCR_ALLOCATE);
  w.U32(TPM_RH_PLATFORM);  // authHandle
  PasswordSession(w);
  w.U32(count);  // TPML_PCR_SELECTION
  for (const TPM_BANK& bank : TPM_BANKS) {
    if ((Banks & bank.Bit) == 0) continue;
    w.U16(bank.Algorithm);
    w.U8(PCR_SELECT_BYTES);
    // Every selected bank is requested with all PCRs selected.
    for (UINT32 i = 0; i < PCR_SELECT_BYTES; ++i) w.U8(0xFF);
  }
  Finish(Command);
  return EFI_SUCCESS;
}

EFI_STATUS BuildPcrRead(TPM_COMMAND* Command, UINT16 Algorithm, UINT32 PcrBitmap) {
  // The algorithm must be known and the bitmap must stay within ALL_PCRS.
  if (TpmBankOfAlgorithm(Algorithm) == nullptr || (PcrBitmap & ~ALL_PCRS) != 0) return EFI_INVALID_PARAMETER;
  WRITER w = Begin(Command, TPM_ST_NO_SESSIONS, TPM_CC_PCR_READ);
  w.U32(1);  // TPML_PCR_SELECTION with one TPMS_PCR_SELECTION
  w.U16(Algorithm);
  w.U8(PCR_SELECT_BYTES);
  // Byte i holds PCRs 8i to 8i+7, lowest bit first. A bitmap of 0x101 gives bytes 01 01 00,
  // selecting PCR 0 and PCR 8.
  for (UINT32 i = 0; i < PCR_SELECT_BYTES; ++i) w.U8(static_cast<UINT8>(PcrBitmap >> (8 * i)));
  Finish(Command);
  return EFI_SUCCESS;
}

EFI_STATUS ParseResponseCode(const UINT8* Rsp, UINT32 Size, UINT32* ResponseCode) {
  if (Size < TPM_HEADER_BYTES) return EFI_PROTOCOL_ERROR;
  const UINT16 tag = ReadBigEndian16(Rsp);
  const UINT32 stated = ReadBigEndian32(Rsp + 2);
  // The stated size must cover at least the header and must fit in the bytes received.
  if ((tag != TPM_ST_NO_SESSIONS && tag != TPM_ST_SESSIONS) || stated < TPM_HEADER_BYTES || stated > Size) {
    return EFI_PROTOCOL_ERROR;
  }
  *ResponseCode = ReadBigEndian32(Rsp + 6);
  return EFI_SUCCESS;
}

EFI_STATUS ParseStartup(const UINT8* Rsp, UINT32 Size) {
  UINT32 code = 0;
  const EFI_STATUS status = ParseResponseCode(Rsp, Size, &code);
  if (EFI_ERROR(status)) return status;
  // TPM_RC_INITIALIZE, which a TPM returns when it has already been started, is treated as
  // success.
  return code == TPM_RC_SUCCESS || code == TPM_RC_INITIALIZE ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// TPMS_CAPABILITY_DATA for TPM_CAP_PCRS: moreData, capability, then a TPML_PCR_SELECTION.
EFI_STATUS ParseCapabilityPcrs(const UINT8* Rsp, UINT32 Size, UINT32* ActiveBanks) {
  READER r;
  const EFI_STATUS status = OpenResponse(Rsp, Size, &r);
  if (EFI_ERROR(status)) return status;
  // moreData is read and ignored.
  r.U8();
  if (r.U32() != TPM_CAP_PCRS_CAPABILITY) return EFI_PROTOCOL_ERROR;
  UINT32 banks = 0;
  const UINT32 count = r.U32();
  // Stops once a read fails, so a large count in a short response ends the loop early.
  for (UINT32 i = 0; i < count && !r.Failed; ++i) {
    const UINT16 algorithm = r.U16();
    const UINT8 selectBytes = r.U8();
    const UINT8* select = r.Take(selectBytes);
    BOOLEAN allocated = FALSE;
    // A bank counts as active if any PCR is selected. Algorithms missing from TPM_BANKS are
    // skipped.
    for (UINT32 b = 0; select != nullptr && b < selectBytes; ++b) allocated |= select[b] != 0 ? TRUE : FALSE;
    const TPM_BANK* bank = TpmBankOfAlgorithm(algorithm);
    if (allocated && bank != nullptr) banks |= bank->Bit;
  }
  if (r.Failed) return EFI_PROTOCOL_ERROR;
  *ActiveBanks = banks;
  return EFI_SUCCESS;
}

// moreData, then a TPML_TAGGED_TPM_PROPERTY whose first entry must be the property asked for.
EFI_STATUS ParseCapabilityProperty(const UINT8* Rsp, UINT32 Size, UINT32 Property, UINT32* Value) {
  READER r;
  const EFI_STATUS status = OpenResponse(Rsp, Size, &r);
  if (EFI_ERROR(status)) return status;
  r.U8();
  // The reads happen in order under short-circuiting: capability, then a nonzero count, then the
  // tag, which must match Property.
  if (r.U32() != TPM_CAP_TPM_PROPERTIES || r.U32() == 0 || r.U32() != Property) return EFI_PROTOCOL_ERROR;
  const UINT32 value = r.U32();
  // This catches truncation in any earlier read, since the zeros returned by failed reads could
  // otherwise pass the comparisons.
  if (r.Failed) return EFI_PROTOCOL_ERROR;
  *Value = value;
  return EFI_SUCCESS;
}

EFI_STATUS ParsePcrExtend(const UINT8* Rsp, UINT32 Size) {
  READER r;
  // Only the response code matters; the response's parameters and session area are not read.
  return OpenResponse(Rsp, Size, &r);
}

// pcrUpdateCounter, the TPML_PCR_SELECTION actually read, then a TPML_DIGEST of its values.
EFI_STATUS ParsePcrRead(const UINT8* Rsp, UINT32 Size, UINT16 Algorithm, TPM_PCR_VALUES* Values) {
  const TPM_BANK* bank = TpmBankOfAlgorithm(Algorithm);
  if (bank == nullptr) return EFI_INVALID_PARAMETER;
  READER r;
  const EFI_STATUS status = OpenResponse(Rsp, Size, &r);
  if (EFI_ERROR(status)) return status;
  // The pcrUpdateCounter is read and discarded.
  r.U32();
  const UINT32 selections = r.U32();
  // At most one selection is expected, since BuildPcrRead asks for one bank.
  if (selections > 1) return EFI_PROTOCOL_ERROR;
  UINT32 selection = 0;
  if (selections == 1) {
    if (r.U16() != Algorithm) return EFI_PROTOCOL_ERROR;
    const UINT8 selectBytes = r.U8();
    const UINT8* select = r.Take(selectBytes);
    for (UINT32 b = 0; select != nullptr && b < selectBytes; ++b) {
      if (select[b] == 0) continue;
      // Nonzero bytes past the known bitmap width are rejected. Zero padding bytes are allowed.
      if (b >= PCR_SELECT_BYTES) return EFI_PROTOCOL_ERROR;
      selection |= UINT32{select[b]} << (8 * b);
    }
  }
  const UINT32 count = r.U32();
  // The digest count must equal the number of selected PCRs and must fit in Values->Digests.
  if (r.Failed || count != CountBits(selection) || count > TPM_PCR_READ_MAX_DIGESTS) return EFI_PROTOCOL_ERROR;
  Values->Selection = selection;
  Values->Count = count;
  Values->DigestSize = bank->DigestSize;
  for (UINT32 i = 0; i < count; ++i) {
    // Each TPM2B_DIGEST must carry exactly the bank's digest size.
    if (r.U16() != bank->DigestSize) return EFI_PROTOCOL_ERROR;
    const UINT8* digest = r.Take(bank->DigestSize);
    if (digest == nullptr) return EFI_PROTOCOL_ERROR;
    CopyMem(Values->Digests[i], digest, bank->DigestSize);
  }
  return EFI_SUCCESS;
}

}  // namespace vm
