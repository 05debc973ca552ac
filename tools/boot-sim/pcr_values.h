// PCR values that boot-sim log compares a log's replay with: a file in the YAML that
// tpm2_pcrread prints (bank names, then "PCR : 0xVALUE" lines), or the PCRs of a TPM read live,
// over swtpm's socket or through a TCTI of the tss2 libraries.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "tools/boot-sim/log_view.h"

namespace bootsim {

// Throws UsageError for a file that cannot be read or a line that is not of the format, naming
// the line.
PcrValues ReadPcrFile(const std::string& Path);

// The PCRs in Indexes of every bank the TPM has active. Tpm is a --tpm choice of boot-sim
// (swtpm:PORT[:CONTROLPORT]); Tcti a TCTI configuration ("swtpm:port=2321", "device:/dev/tpmrm0").
// Throws UsageError when the TPM cannot be reached or does not answer.
PcrValues ReadTpmPcrs(const std::string& Tpm, const std::set<uint32_t>& Indexes);
PcrValues ReadTctiPcrs(const std::string& Tcti, const std::set<uint32_t>& Indexes);

}  // namespace bootsim
