// Sized byte buffers of TPM 2.0 commands (TPM 2.0 Library, Part 2: Structures), in host byte
// order: a 16-bit count of the valid bytes, then a buffer of fixed capacity.
#pragma once

#include "tcg2-driver/core/tpm_types.h"

inline constexpr UINT16 MAX_DIGEST_BUFFER = 1024;

#pragma pack(push, 1)

// A digest of any supported algorithm; also the form of nonces and authorization values.
struct TPM2B_DIGEST {
  UINT16 size;
  UINT8 buffer[TPM_MAX_DIGEST_SIZE];
};
static_assert(sizeof(TPM2B_DIGEST) == 66);

using TPM2B_NONCE = TPM2B_DIGEST;
using TPM2B_AUTH = TPM2B_DIGEST;

// Data for a hash-sequence update or completion.
struct TPM2B_MAX_BUFFER {
  UINT16 size;
  UINT8 buffer[MAX_DIGEST_BUFFER];
};
static_assert(sizeof(TPM2B_MAX_BUFFER) == 1026);

#pragma pack(pop)
