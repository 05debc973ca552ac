// A TPM reached through a TCTI of the tss2 libraries, as an engine: each command goes out whole
// and its response comes back. Kept apart from the driver's TPM types, whose names the tss2
// headers also define.
#pragma once

#include <memory>
#include <string>

#include "sim/tpm/tpm_engine.h"

namespace bootsim {

// Loads and opens the TCTI of Config ("swtpm:port=2321", "device:/dev/tpmrm0", ...); null, with
// the reason in *Error, when it cannot. A command that fails on the way answers with an empty
// response.
std::unique_ptr<sim::TpmEngine> OpenTcti(const std::string& Config, std::string* Error);

}  // namespace bootsim
