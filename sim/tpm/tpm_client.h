// The platform's own TPM commands, sent straight to an engine: what the pre-DXE phase does
// before the drivers run (extend its measurements) and what tests use to read PCRs back.
#pragma once

#include <cstdint>
#include <cstddef>
#include <map>
#include <span>
#include <vector>

#include "sim/tpm/tpm_engine.h"

namespace sim {

// PCR values: bank (algorithm identifier), then PCR index.
using PcrValues = std::map<uint16_t, std::map<uint32_t, std::vector<uint8_t>>>;

// One bank's digest for an extend.
struct BankDigest {
  uint16_t Algorithm;
  std::vector<uint8_t> Digest;
};

class TpmClient {
 public:
  explicit TpmClient(TpmEngine& Engine) : engine_(Engine) {}

  // Each returns the TPM response code.
  uint32_t PcrExtend(uint32_t Pcr, const std::vector<BankDigest>& Digests);
  // The value of one PCR in one bank; empty when the bank is not allocated or the read fails.
  std::vector<uint8_t> PcrRead(uint16_t Algorithm, uint32_t Pcr);
  // The values of the PCRs Selection names (bank, then bit i for PCR i), read with as few
  // TPM2_PCR_Read commands as the TPM allows: each returns what it can (a TPM gives at most eight
  // digests a call) and says which, and the rest is asked for again. PCRs the TPM does not return
  // (a bank or PCR not allocated, a failed read) are left out.
  PcrValues PcrRead(const std::map<uint16_t, uint32_t>& Selection);
  // The allocated banks (algorithm identifiers, in the TPM's order), from TPM_CAP_PCRS.
  std::vector<uint16_t> ActiveBanks();

 private:
  std::vector<uint8_t> Send(std::vector<uint8_t> Command);
  TpmEngine& engine_;
};

// Digest sizes of the TPM algorithms this platform knows (0 for others).
size_t TpmDigestSize(uint16_t Algorithm);
// Software digest of Data with a TPM algorithm (SHA-1/256/384/512, SM3-256).
std::vector<uint8_t> SoftwareDigest(uint16_t Algorithm, const std::vector<uint8_t>& Data);
// The same into Out, which has room for 64 bytes; returns the digest's size.
size_t SoftwareDigest(uint16_t Algorithm, std::span<const uint8_t> Data, uint8_t* Out);

}  // namespace sim
