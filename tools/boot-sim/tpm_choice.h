// The --tpm option of boot-sim boot: which TPM engine the machine runs on.
#pragma once

#include <string>

#include "sim/machine/tcg2_machine.h"

namespace bootsim {

// "libtpms", "model", "swtpm:PORT" (control channel on PORT + 1) or "swtpm:PORT:CONTROLPORT".
sim::TpmChoice ParseTpmChoice(const std::string& Text);
std::string TpmChoiceText(const sim::TpmChoice& Choice);

}  // namespace bootsim
