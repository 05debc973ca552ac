// The VM's reports: the firmware's, read from the lines it writes to the debug console (their
// format is in vm/bds/vm_protocol.h), and what Linux saw, from the "bootsim-linux" lines the
// initramfs's init (vm/initramfs/init) writes to the serial console. Both are outside input:
// lines a format does not know are passed over, and the first known line that breaks the format
// stops the reading and is named.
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
  // With an OS loader: MemoryOverwriteRequestControl before the driver started ("none" when
  // absent, else 0x hex), and the pages of free memory that held the OS's marker before and
  // after the driver's start-up.
  std::optional<std::string> MemoryOverwriteRequest;
  std::optional<uint64_t> MarkerBefore;
  std::optional<uint64_t> MarkerAfter;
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

// One GetEventLog call of the OS loader and what it handed out.
struct VmLoaderLog {
  uint64_t Size = 0;
  std::vector<uint8_t> Bytes;
  bool Truncated = false;
};

struct VmConsole {
  std::vector<VmBoot> Boots;
  // The OS loader the boot manager started (its file name), the logs it took, and whether the
  // firmware saw ExitBootServices and handed the machine over. A boot after the loader's start
  // keeps all that: it is the OS's reset, and the firmware then reports only its memory check.
  std::optional<std::string> LoaderStarted;
  std::vector<VmLoaderLog> LoaderLogs;
  bool ExitBootServices = false;
  bool HandedOver = false;
  std::optional<std::string> Exception;  // "VECTOR ERROR RIP CR2" of a processor exception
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
  // The platform's lock at ready-to-boot: the response codes of turning the platform hierarchy off
  // and of a bank allocation sent after it.
  std::optional<uint32_t> PlatformHierarchyOff;
  std::optional<uint32_t> AllocateAfterLock;
  // What the TPM's start-up after the final reset says: a TPM2_Shutdown came before it.
  std::optional<bool> ShutdownBeforeFinalReset;
  std::optional<std::string> Error;  // why the firmware stopped
  bool Ended = false;                // the report is complete
  std::string Malformed;             // the line that stopped the reading, with its number and what is wrong
};

VmConsole ParseVmConsole(const std::string& Text);

// What Linux saw, from its init's report.
struct LinuxConsole {
  bool Begun = false;
  std::optional<std::string> End;  // "reboot" or "poweroff": the report is complete
  std::string TpmMajor;            // "none" without a TPM
  std::string TpmDriver;           // the kernel driver bound to tpm0, "none" without one
  std::optional<uint64_t> LogSize; // binary_bios_measurements; none when Linux exposes no log
  std::vector<uint8_t> Log;
  PcrValues Pcrs;                  // /sys/class/tpm/tpm0/pcr-BANK/N
  std::string Cmdline;
  std::vector<std::string> Kernel; // the kernel's log, line by line
  std::optional<uint64_t> Marker;  // pages of the memory marker written before the reset
  std::string Malformed;
};

LinuxConsole ParseLinuxConsole(const std::string& Text);

}  // namespace bootsim
