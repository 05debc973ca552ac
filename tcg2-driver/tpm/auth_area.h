// The authorization area of TPM 2.0 commands that carry sessions (TPM 2.0 Library, Part 1:
// Architecture, password authorization). The driver authorizes with the empty password only.
#pragma once

#include "tcg2-driver/tpm/tpm2b.h"

inline constexpr UINT32 TPM_RS_PW = 0x40000009;

// Size of the empty password authorization, and of the largest one Tpm2WriteAuthArea writes.
inline constexpr UINT32 PASSWORD_AUTH_SIZE = 9;
inline constexpr UINT32 MAX_AUTH_AREA_SIZE = PASSWORD_AUTH_SIZE + 2 * TPM_MAX_DIGEST_SIZE;

#pragma pack(push, 1)

// One command authorization, in host byte order.
struct TPMS_AUTH_COMMAND {
  UINT32 sessionHandle;
  TPM2B_NONCE nonce;
  UINT8 sessionAttributes;
  TPM2B_AUTH hmac;
};
static_assert(sizeof(TPMS_AUTH_COMMAND) == 137);
static_assert(offsetof(TPMS_AUTH_COMMAND, sessionAttributes) == 70);

#pragma pack(pop)

// Writes one authorization to Out in wire form: sessionHandle, nonce (size, then its bytes),
// sessionAttributes, hmac (size, then its bytes), big-endian. A NULL Auth writes the empty
// password authorization (TPM_RS_PW, empty nonce, no attributes, empty password). Returns the
// bytes written, 9 plus both sizes; an Auth whose nonce or hmac size exceeds its 64-byte buffer
// writes nothing and returns 0. Out must have room for MAX_AUTH_AREA_SIZE bytes.
UINT32 Tpm2WriteAuthArea(const TPMS_AUTH_COMMAND* Auth, UINT8* Out);
