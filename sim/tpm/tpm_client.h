// The platform's own TPM commands, sent straight to an engine: what the pre-DXE phase does
// before the drivers run (extend its measurements) and what tests use to read PCRs back.
#pragma once

#include <cstdint>
#include <cstddef>
#include <vector>

#include "sim/tpm/tpm_engine.h"

namespace sim {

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

}  // namespace sim
