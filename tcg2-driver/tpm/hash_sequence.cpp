#include "tcg2-driver/tpm/hash_sequence.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/auth_area.h"

namespace {

constexpr UINT32 TPM_CC_SequenceComplete = 0x0000013E;
constexpr UINT32 TPM_CC_SequenceUpdate = 0x0000015C;
constexpr UINT32 TPM_CC_HashSequenceStart = 0x00000186;
constexpr UINT32 TPM_RH_NULL = 0x40000007;

constexpr UINT32 HEADER_SIZE = sizeof(TPM_COMMAND_PREAMBLE);
constexpr UINT32 RESPONSE_SIZE_OFFSET = 2;
constexpr UINT32 RESPONSE_CODE_OFFSET = 6;

// HashSequenceStart: header, empty auth, hashAlg; the answer carries the handle after its header.
constexpr UINT32 START_COMMAND_SIZE = 14;
constexpr UINT32 START_RESPONSE_BUFFER = 14;

// Update and completion: header, sequenceHandle, authorizationSize, the empty password
// authorization, then the buffer's size and bytes; completion adds the hierarchy.
constexpr UINT32 SEQUENCE_AUTH_SIZE_OFFSET = HEADER_SIZE + sizeof(UINT32);
constexpr UINT32 SEQUENCE_AUTH_OFFSET = SEQUENCE_AUTH_SIZE_OFFSET + sizeof(UINT32);
constexpr UINT32 SEQUENCE_BUFFER_OFFSET = SEQUENCE_AUTH_OFFSET + PASSWORD_AUTH_SIZE;
static_assert(SEQUENCE_BUFFER_OFFSET == 27);
constexpr UINT32 UPDATE_RESPONSE_BUFFER = 147;

// The completion's answer: header, parameterSize, then the result digest's size and bytes.
constexpr UINT32 COMPLETE_RESPONSE_BUFFER = 213;
constexpr UINT32 RESULT_SIZE_OFFSET = HEADER_SIZE + sizeof(UINT32);
constexpr UINT32 RESULT_OFFSET = RESULT_SIZE_OFFSET + sizeof(UINT16);

// Checks an answer of a sequence command: it must fit the buffer it was received in and carry
// success.
EFI_STATUS CheckResponse(const UINT8* Response, UINT32 BufferSize) {
  if (ReadBigEndian32(Response + RESPONSE_SIZE_OFFSET) > BufferSize) return EFI_BUFFER_TOO_SMALL;
  if (ReadBigEndian32(Response + RESPONSE_CODE_OFFSET) != TPM_RC_SUCCESS) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// Sends an update or a completion (which adds the hierarchy) of the Size bytes at Data and leaves
// the answer in Response.
EFI_STATUS SendSequenceCommand(EFI_TCG2_PROTOCOL* Tcg2, UINT32 CommandCode, UINT32 SequenceHandle, const UINT8* Data,
                               UINT16 Size, UINT32 ResponseBufferSize, UINT8* Response) {
  if (Tcg2 == nullptr || Size > MAX_DIGEST_BUFFER) return EFI_INVALID_PARAMETER;

  UINT8 command[SEQUENCE_BUFFER_OFFSET + sizeof(UINT16) + MAX_DIGEST_BUFFER + sizeof(UINT32)];
  UINT8* p = command + SEQUENCE_BUFFER_OFFSET;
  WriteBigEndian16(p, Size);
  CopyMem(p + sizeof(UINT16), Data, Size);
  p += sizeof(UINT16) + Size;
  if (CommandCode == TPM_CC_SequenceComplete) {
    WriteBigEndian32(p, TPM_RH_NULL);
    p += sizeof(UINT32);
  }

  const UINT32 commandSize = static_cast<UINT32>(p - command);
  WriteBigEndian16(command, TPM_ST_SESSIONS);
  WriteBigEndian32(command + 2, commandSize);
  WriteBigEndian32(command + 6, CommandCode);
  WriteBigEndian32(command + HEADER_SIZE, SequenceHandle);
  WriteBigEndian32(command + SEQUENCE_AUTH_SIZE_OFFSET, Tpm2WriteAuthArea(nullptr, command + SEQUENCE_AUTH_OFFSET));

  // Zeroed, so that what lies past an answer shorter than it states is zero rather than old stack
  // content: the FIFO path does not say how many bytes arrived.
  ZeroMem(Response, ResponseBufferSize);
  const EFI_STATUS status = Tcg2->SubmitCommand(Tcg2, commandSize, command, ResponseBufferSize, Response);
  if (EFI_ERROR(status)) return status;
  return CheckResponse(Response, ResponseBufferSize);
}

}  // namespace

EFI_STATUS Tpm2StartHashSequence(EFI_TCG2_PROTOCOL* Tcg2, UINT16 HashAlg, UINT32* SequenceHandle) {
  if (Tcg2 == nullptr) return EFI_INVALID_PARAMETER;

  UINT8 command[START_COMMAND_SIZE];
  WriteBigEndian16(command, TPM_ST_NO_SESSIONS);
  WriteBigEndian32(command + 2, START_COMMAND_SIZE);
  WriteBigEndian32(command + 6, TPM_CC_HashSequenceStart);
  WriteBigEndian16(command + 10, 0);  // empty authorization value
  WriteBigEndian16(command + 12, HashAlg);

  UINT8 response[START_RESPONSE_BUFFER];
  ZeroMem(response, sizeof(response));
  EFI_STATUS status = Tcg2->SubmitCommand(Tcg2, sizeof(command), command, sizeof(response), response);
  if (EFI_ERROR(status)) return status;
  status = CheckResponse(response, sizeof(response));
  if (EFI_ERROR(status)) return status;
  // A success without the handle would leave it to whatever the buffer held before.
  if (ReadBigEndian32(response + RESPONSE_SIZE_OFFSET) < START_RESPONSE_BUFFER) return EFI_DEVICE_ERROR;

  *SequenceHandle = ReadBigEndian32(response + HEADER_SIZE);
  return EFI_SUCCESS;
}

EFI_STATUS Tpm2UpdateHashSequence(EFI_TCG2_PROTOCOL* Tcg2, UINT32 SequenceHandle, const UINT8* Data, UINT16 Size) {
  UINT8 response[UPDATE_RESPONSE_BUFFER];
  return SendSequenceCommand(Tcg2, TPM_CC_SequenceUpdate, SequenceHandle, Data, Size, sizeof(response), response);
}

EFI_STATUS Tpm2CompleteHashSequence(EFI_TCG2_PROTOCOL* Tcg2, UINT32 SequenceHandle, const TPM2B_MAX_BUFFER* Buffer,
                                    TPM2B_DIGEST* Result) {
  UINT8 response[COMPLETE_RESPONSE_BUFFER];
  const EFI_STATUS status = SendSequenceCommand(Tcg2, TPM_CC_SequenceComplete, SequenceHandle, Buffer->buffer,
                                                Buffer->size, sizeof(response), response);
  if (EFI_ERROR(status)) return status;

  // The digest must fit Result and lie within what the TPM sent.
  const UINT32 responseSize = ReadBigEndian32(response + RESPONSE_SIZE_OFFSET);
  if (responseSize < RESULT_OFFSET) return EFI_DEVICE_ERROR;
  const UINT16 digestSize = ReadBigEndian16(response + RESULT_SIZE_OFFSET);
  if (digestSize > sizeof(Result->buffer) || RESULT_OFFSET + digestSize > responseSize) return EFI_DEVICE_ERROR;

  Result->size = digestSize;
  CopyMem(Result->buffer, response + RESULT_OFFSET, digestSize);
  return EFI_SUCCESS;
}

EFI_STATUS Tpm2UpdateHashSequenceData(EFI_TCG2_PROTOCOL* Tcg2, UINT32 SequenceHandle, const UINT8* Data,
                                      UINT64 DataLength) {
  while (DataLength != 0) {
    const UINT16 size = DataLength < MAX_DIGEST_BUFFER ? static_cast<UINT16>(DataLength) : MAX_DIGEST_BUFFER;
    if (EFI_ERROR(Tpm2UpdateHashSequence(Tcg2, SequenceHandle, Data, size))) return EFI_DEVICE_ERROR;
    Data += size;
    DataLength -= size;
  }
  return EFI_SUCCESS;
}

VOID Tpm2AppendHashStream(TPM_HASH_STREAM* Stream, const UINT8* Data, UINT64 DataLength) {
  TPM2B_MAX_BUFFER& pending = Stream->Pending;
  while (DataLength != 0) {
    const UINT8* update = Data;
    UINT16 taken = MAX_DIGEST_BUFFER;
    // Bytes that make no whole update where they lie join those waiting, and go out once they fill
    // one.
    if (pending.size != 0 || DataLength < MAX_DIGEST_BUFFER) {
      taken = MAX_DIGEST_BUFFER - pending.size;
      if (DataLength < taken) taken = static_cast<UINT16>(DataLength);
      CopyMem(pending.buffer + pending.size, Data, taken);
      pending.size += taken;
      if (pending.size != MAX_DIGEST_BUFFER) return;
      update = pending.buffer;
      pending.size = 0;
    }
    if (EFI_ERROR(Tpm2UpdateHashSequence(Stream->Tcg2, Stream->Sequence, update, MAX_DIGEST_BUFFER))) {
      Stream->UpdateFailed = true;
    }
    Data += taken;
    DataLength -= taken;
  }
}

EFI_STATUS Sm3DigestByTpm(const UINT8* Data, UINT64 DataLength, UINT8* Digest) {
  VOID* located = nullptr;
  const EFI_STATUS status = DriverState.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &located);
  if (EFI_ERROR(status)) return status;
  auto* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(located);

  UINT32 sequence = 0;
  if (EFI_ERROR(Tpm2StartHashSequence(tcg2, TPM_ALG_SM3_256, &sequence))) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(Tpm2UpdateHashSequenceData(tcg2, sequence, Data, DataLength))) return EFI_DEVICE_ERROR;

  TPM2B_MAX_BUFFER empty;
  empty.size = 0;
  TPM2B_DIGEST result;
  if (EFI_ERROR(Tpm2CompleteHashSequence(tcg2, sequence, &empty, &result))) return EFI_DEVICE_ERROR;
  // A completion without a whole SM3-256 digest delivered none.
  if (result.size != SM3_256_DIGEST_SIZE) return EFI_DEVICE_ERROR;
  CopyMem(Digest, result.buffer, SM3_256_DIGEST_SIZE);
  return EFI_SUCCESS;
}
