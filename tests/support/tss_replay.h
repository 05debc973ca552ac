// A second, independent replay of an event log: the TSS tool tsseventextend extends every event
// of the log into a fresh software TPM (swtpm on loopback), whose PCRs are then read back with
// tpm2_pcrread. Both tools come from Debian packages (tss2, swtpm, tpm2-tools).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tests {

struct TssReplay {
  std::string Error;  // empty on success
  // PCR values by bank name ("sha1", "sha256", ...) and PCR index.
  std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>> Pcrs;
};

// Replays Log with tsseventextend and reads PCRs 0 to 23 of the named banks.
TssReplay ReplayWithTssEventExtend(const std::vector<uint8_t>& Log, const std::vector<std::string>& Banks);

}  // namespace tests
