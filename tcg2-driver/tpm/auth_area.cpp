/*
 * Serializes one TPM command authorization into its big-endian wire form, falling back to the
 * fixed 9-byte empty password when no Auth is given.
 */
#include "tcg2-driver/tpm/auth_area.h"

#include "tcg2-driver/lib/mem.h"

namespace {

// A size field, then that many bytes of the buffer.
UINT8* WriteSized(UINT8* Out, const TPM2B_DIGEST& Value) {
  WriteBigEndian16(Out, Value.size);
  CopyMem(Out + sizeof(UINT16), Value.buffer, Value.size);
  return Out + sizeof(UINT16) + Value.size;
}

}  // namespace

UINT32 Tpm2WriteAuthArea(const TPMS_AUTH_COMMAND* Auth, UINT8* Out) {
  if (Auth == nullptr) {
    WriteBigEndian32(Out, TPM_RS_PW);
    ZeroMem(Out + sizeof(UINT32), PASSWORD_AUTH_SIZE - sizeof(UINT32));
    return PASSWORD_AUTH_SIZE;
  }
  if (Auth->nonce.size > sizeof(Auth->nonce.buffer) || Auth->hmac.size > sizeof(Auth->hmac.buffer)) return 0;

  UINT8* p = Out;
  WriteBigEndian32(p, Auth->sessionHandle);
  p = WriteSized(p + sizeof(UINT32), Auth->nonce);
  *p++ = Auth->sessionAttributes;
  p = WriteSized(p, Auth->hmac);
  // Example: a 32-byte nonce and a 32-byte hmac give 4 + 2 + 32 + 1 + 2 + 32 = 73 bytes.
  return static_cast<UINT32>(p - Out);
}
