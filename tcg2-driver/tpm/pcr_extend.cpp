#include "tcg2-driver/tpm/pcr_extend.h"

#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/auth_area.h"

namespace {

constexpr UINT32 TPM_CC_PCR_Extend = 0x00000182;

// Header, pcrHandle, authorizationSize, then the empty password authorization.
constexpr UINT32 AUTH_SIZE_OFFSET = sizeof(TPM_COMMAND_PREAMBLE) + sizeof(UINT32);
constexpr UINT32 AUTH_OFFSET = AUTH_SIZE_OFFSET + sizeof(UINT32);
constexpr UINT32 DIGESTS_OFFSET = AUTH_OFFSET + PASSWORD_AUTH_SIZE;
static_assert(DIGESTS_OFFSET == 27);

constexpr UINT32 EXTEND_COMMAND_BUFFER = DIGESTS_OFFSET + MAX_SERIALIZED_DIGEST_LIST;
constexpr UINT32 EXTEND_RESPONSE_BUFFER = 147;

}  // namespace

EFI_STATUS ExtendPcrBanks(EFI_TCG2_PROTOCOL* Tcg2, UINT32 PcrIndex, const TPML_DIGEST_VALUES* Digests) {
  UINT8 command[EXTEND_COMMAND_BUFFER];
  // The count and each identifier big-endian, each digest in exactly its algorithm's size.
  const UINTN digestsSize = SerializeDigestList(Digests, command + DIGESTS_OFFSET, ENDIANNESS::Big);
  if (digestsSize == 0) return EFI_INVALID_PARAMETER;

  const UINT32 commandSize = static_cast<UINT32>(DIGESTS_OFFSET + digestsSize);
  WriteBigEndian16(command, TPM_ST_SESSIONS);
  WriteBigEndian32(command + 2, commandSize);
  WriteBigEndian32(command + 6, TPM_CC_PCR_Extend);
  WriteBigEndian32(command + 10, PcrIndex);
  WriteBigEndian32(command + AUTH_SIZE_OFFSET, Tpm2WriteAuthArea(nullptr, command + AUTH_OFFSET));

  // Zeroed, so that a response code the TPM did not send is read as zero, not as old stack content.
  UINT8 response[EXTEND_RESPONSE_BUFFER];
  ZeroMem(response, sizeof(response));
  const EFI_STATUS status = Tcg2->SubmitCommand(Tcg2, commandSize, command, sizeof(response), response);
  if (EFI_ERROR(status)) return status;
  // A refused extend changed no PCR; it must not read as done.
  if (ReadBigEndian32(response + 6) != TPM_RC_SUCCESS) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}
