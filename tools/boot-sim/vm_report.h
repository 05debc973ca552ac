// The VM firmware's report, read from the lines it writes to the debug console (their format is
// in vm/bds/vm_protocol.h). The console is outside input: lines the format does not know are
// passed over, and the first known line that breaks the format stops the reading and is named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/boot-sim/log_view.h"

namespace bootsim {

// A driver file of the ROM's volume and what the dispatcher did with it.
struct VmDispatch {
  std::string File;      // the file GUID, in registry form
  std::string Name;      // its user-interface name
  bool Started = false;
  uint64_t Status = 0;   // the entry point's result, once started
  std::string WaitsFor;  // not started: the first protocol its dependencies wait for; empty if none
};

// One boot of the VM, from a "vm-report" line to the next.
struct VmBoot {
  uint64_t Number = 0;
  std::optional<uint32_t> Banks;         // active at the pre-DXE phase, as EFI_TCG2_BOOT_HASH_ALG bits
  std::optional<uint32_t> PmTimer;       // the PM timer when the driver's entry point was called
  std::vector<VmDispatch> Dispatched;    // in volume order
  std::optional<uint32_t> Reset;         // the type of the first ResetSystem call
  std::optional<bool> PreviousShutdown;  // the TPM's start-up followed a TPM2_Shutdown
};

struct VmImage {
  std::string Name;
  uint64_t Address;
  uint64_t Size;
};

struct VmCall {
  uint64_t Status;
  std::string Pcr;  // empty: none
  std::string Text;
};

struct VmConsole {
  std::vector<VmBoot> Boots;
  // What the last boot reported after the driver started.
  std::vector<VmImage> Images;
  std::vector<VmCall> Calls;
  uint64_t HandedOut = 0;
  std::vector<uint8_t> Log;
  bool Truncated = false;
  std::vector<uint8_t> FinalEvents;
  uint64_t FinalCount = 0;
  PcrValues Pcrs;
  std::vector<std::pair<std::string, uint64_t>> AcpiObjects;  // DSDT integers after the driver's start-up
  std::optional<bool> DsdtChecksumValid;
  // What the TPM's start-up after the final reset says: a TPM2_Shutdown came before it.
  std::optional<bool> ShutdownBeforeFinalReset;
  std::optional<std::string> Error;  // why the firmware stopped
  bool Ended = false;                // the report is complete
  std::string Malformed;             // the line that stopped the reading, with its number and what is wrong
};

VmConsole ParseVmConsole(const std::string& Text);

}  // namespace bootsim
