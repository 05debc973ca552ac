// The --tpm option of boot-sim boot: which TPM engine the machine runs on.
#pragma once

#include <string>

#include "sim/machine/tcg2_machine.h"

namespace bootsim {

// "libtpms", "model", "swtpm:PORT" (control channel on PORT + 1) or "swtpm:PORT:CONTROLPORT";
// with Private also "swtpm" alone, an swtpm that boot-sim starts itself, given as Port 0.
sim::TpmChoice ParseTpmChoice(const std::string& Text, bool Private = false);
// An swtpm that boot-sim starts for the run.
bool PrivateSwtpmChoice(const sim::TpmChoice& Choice);
std::string TpmChoiceText(const sim::TpmChoice& Choice);

}  // namespace bootsim
