// boot-sim boot --vm --linux: Debian's Linux kernel started by the VM firmware's boot manager as
// an OS loader (or from a unified kernel image, vm_uki.h, or by GRUB, vm_grub.h), with the
// project's initramfs, and what it saw judged against what the firmware handed out: the log Linux exposes in securityfs, the PCRs it reads through its own TPM driver,
// the initrd its EFI stub measured, the TPM interface it bound and its kernel messages, and the
// memory-overwrite request it leaves for the next boot; and the PCRs the firmware read as it
// handed over, against Linux's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/boot-sim/boot_inputs.h"
#include "tools/boot-sim/boot_report.h"
#include "tools/boot-sim/vm_grub.h"
#include "tools/boot-sim/vm_uki.h"
#include "tools/boot-sim/vm_report.h"

namespace bootsim {

// The words every Linux boot's command line starts with: the serial console, no runtime
// services (the firmware's code lies in boot-services memory the kernel reclaims), and the
// init's memory marker and reboot for the memory-overwrite cycle.
inline constexpr char kLinuxCommandLine[] = "console=ttyS0 efi=noruntime bootsim.marker=1 bootsim.end=reboot";

// PCR 10 is IMA's: the running kernel extends it and no firmware log replays to it.
inline constexpr uint32_t kImaPcr = 10;

// What the boot manager starts to bring Linux up.
enum class LinuxLoader { Kernel, Uki, Grub };

struct LinuxInputs {
  LinuxLoader Loader = LinuxLoader::Kernel;
  Image Start;  // the image the boot manager loads and starts: the kernel, the UKI or GRUB
  // What the kernel's EFI stub is handed and measures into PCR 9 (with GRUB, which hands the
  // kernel its initrd itself, nothing): the initrd, where it comes from, and the command line.
  // With the kernel as the loader the firmware hands them over; a UKI's stub hands over its own.
  std::string InitrdPath;
  std::vector<uint8_t> Initrd;
  std::string Cmdline;
  std::string LoadOptions;       // what the boot manager passes the loader as its command line; empty: nothing
  std::vector<UkiSection> Uki;  // --uki: the sections its stub measures
  std::optional<GrubDisk> Grub;  // --grub: the disk the firmware serves it
  std::string RamDiskPath;
  std::vector<uint8_t> RamDisk;
};

// The checks of what Linux saw; Report already holds Linux's log (parsed) and its PCRs.
void AddLinuxChecks(BootReport& Report, const VmConsole& Firmware, const LinuxConsole& Linux, const LinuxInputs& Inputs,
                    bool Crb);
// The kernel's lines about the TPM, EFI and ACPI, as the report shows them.
std::vector<std::string> LinuxKernelLines(const LinuxConsole& Linux);
// PCR values in the YAML tpm2_pcrread prints (what boot-sim log --pcrs reads).
std::string PcrsYaml(const PcrValues& Pcrs);

}  // namespace bootsim
