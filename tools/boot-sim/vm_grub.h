// boot-sim boot --vm --grub: Debian's GRUB as the boot option, a standalone image whose built-in
// config finds a RAM disk the firmware serves as a block device and runs the grub.cfg on it, which
// starts the kernel on the same disk through its EFI stub with the initramfs. GRUB measures each
// command it runs into PCR 8 and each file it reads from the disk into PCR 9 (files inside its own
// image are measured with the image, into PCR 4). The disk is a tar archive, which GRUB reads as a
// file system and boot-sim reads here to judge those events.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tools/boot-sim/boot_report.h"

namespace bootsim {

inline constexpr char kGrubConfig[] = "/bootsim/grub.cfg";

struct GrubDisk {
  std::map<std::string, std::vector<uint8_t>> Files;  // the regular files, by path from the root ("/bootsim/grub.cfg")
  std::vector<std::string> Commands;                  // the commands of kGrubConfig, blanks collapsed
  std::string Kernel, Initrd;                         // the files its linux(efi) and initrd(efi) commands name
  std::string KernelArguments;                        // the words after the kernel's file, as one line
};

// Reads a POSIX tar archive and the grub.cfg in it. Throws UsageError for an archive that does not
// parse or lacks the config, the kernel or the initrd it names.
GrubDisk ReadGrubDisk(std::span<const uint8_t> Tar, const std::string& Path);

// The checks of GRUB's measurements against the disk, on the log Report holds.
void AddGrubChecks(BootReport& Report, const GrubDisk& Disk);

}  // namespace bootsim
