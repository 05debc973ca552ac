// The software engines behind the SHA banks, chosen by bank bit (SHA-1, SHA-256, SHA-384,
// SHA-512), for callers that walk banks or take a bank bit from their own callers.
#pragma once

#include "tcg2-driver/digest/sha1.h"
#include "tcg2-driver/digest/sha256.h"
#include "tcg2-driver/digest/sha512.h"

// A context for any of the four engines.
union SHA_CONTEXT {
  SHA1_STATE Sha1;
  SHA256_STATE Sha256;
  SHA512_STATE Sha512;
};

// Bytes of context the engine of a SHA bank uses: 92, 112, 208 or 208.
UINTN ShaContextSize(UINT32 BankBit);

// Begin, append and end of the bank's engine on Context, which holds at least ShaContextSize
// bytes. The engines take 32-bit lengths; ShaAppend hands longer data over in pieces.
VOID ShaBegin(UINT32 BankBit, VOID* Context);
VOID ShaAppend(UINT32 BankBit, VOID* Context, const UINT8* Data, UINT64 Length);
// Writes the bank's digest; FALSE, with nothing written, when Context holds no running digest
// the engine can finish (a corrupted or never begun context).
BOOLEAN ShaEnd(UINT32 BankBit, VOID* Context, UINT8* Digest);
