// One run of QEMU's q35 machine on our firmware with a TPM: a private directory for the run,
// swtpm_setup to manufacture the TPM's state with the banks asked for, swtpm serving it on a
// control socket, and QEMU with its tpm-tis or tpm-crb device on that socket, the firmware's debug
// console and the serial port in files and the run's files handed over as fw_cfg files. Every peer is a child
// process (peers.h); the directory goes with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/boot-sim/output.h"

namespace bootsim {

// A file the firmware reads through fw_cfg.
struct VmFile {
  std::string Name;  // its fw_cfg name, "opt/..."
  std::vector<uint8_t> Bytes;
};

struct VmRunSetup {
  std::vector<uint8_t> Rom;  // the firmware QEMU runs from the reset vector
  bool Crb = false;      // tpm-crb instead of tpm-tis
  std::string TpmBanks;  // the banks swtpm_setup allocates: "sha1,sha256,..."
  std::vector<VmFile> Files;
  unsigned TimeoutSeconds = 120;
  unsigned MemoryMiB = 256;
};

struct VmRunResult {
  bool TimedOut = false;  // QEMU was killed at the timeout
  int ExitStatus = -1;    // QEMU's exit status; -1 when a signal ended it
  std::string Console;    // what the firmware wrote to the debug console
  std::string Serial;     // what the firmware's text console and the OS wrote to the serial port
  std::string Output;     // what QEMU printed
};

// Throws UsageError when qemu-system-x86_64 or swtpm is not installed, and std::runtime_error
// when the TPM cannot be set up or started. Each stage of the run is a step of Shown.
VmRunResult RunVm(const VmRunSetup& Setup, Progress& Shown);

}  // namespace bootsim
