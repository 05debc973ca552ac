// boot-sim boot --vm: the measured boot of boot-sim boot run in QEMU's q35 machine on our own
// firmware, with QEMU's TPM device backed by swtpm, instead of on the simulated platform. The
// firmware boots the shipped driver image, plays the boot manager and reports on its debug
// console; the report is checked and printed as the simulated boot's is.
#pragma once

#include "tools/boot-sim/cli.h"

namespace bootsim {

int RunVmBoot(const Arguments& Args);

}  // namespace bootsim
