#include "tcg2-driver/tpm/pcr_extend.h"

#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/auth_area.h"
#include "tcg2-driver/tpm/submit.h"

namespace {

constexpr UINT32 TPM_CC_PCR_Extend = 0x00000182;
constexpr UINT32 TPM_CC_PCR_Event = 0x0000013C;

// Header, pcrHandle, authorizationSize, then the empty password authorization.
constexpr UINT32 AUTH_SIZE_OFFSET = sizeof(TPM_COMMAND_PREAMBLE) + sizeof(UINT32);
constexpr UINT32 AUTH_OFFSET = AUTH_SIZE_OFFSET + sizeof(UINT32);
constexpr UINT32 DIGESTS_OFFSET = AUTH_OFFSET + PASSWORD_AUTH_SIZE;
static_assert(DIGESTS_OFFSET == 27);

constexpr UINT32 EXTEND_COMMAND_BUFFER = DIGESTS_OFFSET + MAX_SERIALIZED_DIGEST_LIST;
constexpr UINT32 EXTEND_RESPONSE_BUFFER = 147;
// Header, parameter size, the digests of every bank, then the response authorization.
constexpr UINT32 EVENT_RESPONSE_BUFFER = sizeof(TPM_RESPONSE_PREAMBLE) + 4 + MAX_SERIALIZED_DIGEST_LIST + 5;

// Writes the header (but its size), the PCR handle and the empty password authorization of a PCR
// command; its parameters follow at DIGESTS_OFFSET.
VOID WritePcrCommandHead(UINT8* Command, UINT32 CommandCode, UINT32 PcrIndex) {
  WriteBigEndian16(Command, TPM_ST_SESSIONS);
  WriteBigEndian32(Command + 6, CommandCode);
  WriteBigEndian32(Command + 10, PcrIndex);
  WriteBigEndian32(Command + AUTH_SIZE_OFFSET, Tpm2WriteAuthArea(nullptr, Command + AUTH_OFFSET));
}

}  // namespace

EFI_STATUS ExtendPcrBanks(EFI_TCG2_PROTOCOL* Tcg2, UINT32 PcrIndex, const TPML_DIGEST_VALUES* Digests) {
  // An empty list would be accepted by the TPM and change nothing.
  if (Digests->count == 0) return EFI_DEVICE_ERROR;
  UINT8 command[EXTEND_COMMAND_BUFFER];
  // The count and each identifier big-endian, each digest in exactly its algorithm's size.
  const UINTN digestsSize = SerializeDigestList(Digests, command + DIGESTS_OFFSET, ENDIANNESS::Big);
  if (digestsSize == 0) return EFI_INVALID_PARAMETER;

  const UINT32 commandSize = static_cast<UINT32>(DIGESTS_OFFSET + digestsSize);
  WritePcrCommandHead(command, TPM_CC_PCR_Extend, PcrIndex);
  WriteBigEndian32(command + 2, commandSize);

  // Zeroed, so that a response code the TPM did not send is read as zero, not as old stack content.
  UINT8 response[EXTEND_RESPONSE_BUFFER];
  ZeroMem(response, sizeof(response));
  const EFI_STATUS status = Tcg2->SubmitCommand(Tcg2, commandSize, command, sizeof(response), response);
  if (EFI_ERROR(status)) return status;
  // A refused extend changed no PCR; it must not read as done.
  if (ReadBigEndian32(response + 6) != TPM_RC_SUCCESS) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS Tpm2PcrEvent(UINT32 PcrIndex, const UINT8* EventData, UINT16 EventSize) {
  if (EventSize > PCR_EVENT_DATA_MAX) return EFI_INVALID_PARAMETER;
  UINT8 command[DIGESTS_OFFSET + sizeof(UINT16) + PCR_EVENT_DATA_MAX];
  const UINT32 commandSize = DIGESTS_OFFSET + sizeof(UINT16) + EventSize;
  WritePcrCommandHead(command, TPM_CC_PCR_Event, PcrIndex);
  WriteBigEndian32(command + 2, commandSize);
  WriteBigEndian16(command + DIGESTS_OFFSET, EventSize);
  CopyMem(command + DIGESTS_OFFSET + sizeof(UINT16), EventData, EventSize);

  UINT8 response[EVENT_RESPONSE_BUFFER];
  ZeroMem(response, sizeof(response));
  const EFI_STATUS status = SendTpmCommand(commandSize, command, sizeof(response), response);
  if (EFI_ERROR(status)) return status;
  if (ReadBigEndian32(response + 6) != TPM_RC_SUCCESS) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}
