// boot-sim boot --vm --uki: a unified kernel image (systemd's EFI stub with the kernel, its
// initrd, command line and os-release joined to it as PE sections) started by the boot manager.
// Its stub measures the sections into PCR 11 and hands the kernel its initrd and command line.
// boot-sim reads the sections from the UKI itself, so that a UKI of any making is judged by its
// own content: PCR 11 against systemd-measure's prediction for those sections, and the stub's
// events in the log Linux exposes against the sections' bytes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tools/boot-sim/boot_report.h"
#include "tools/boot-sim/log_view.h"

namespace bootsim {

inline constexpr uint32_t kUkiPcr = 11;

struct UkiSection {
  std::string Name;            // ".linux", ...
  std::vector<uint8_t> Bytes;  // as the stub measures them: VirtualSize bytes as mapped
};

// The sections of the UKI that its stub measures, in section table order. Throws UsageError for
// a file that is no PE image, whose sections lie outside it, or that has no .linux section.
std::vector<UkiSection> ReadUkiSections(std::span<const uint8_t> File, const std::string& Path);
// The bytes of the named section; empty when the UKI has none.
std::vector<uint8_t> UkiSectionBytes(const std::vector<UkiSection>& Sections, const std::string& Name);

// The checks of the stub's measurements, against the log Report holds and the PCRs Linux read;
// LoadOptions the command line the boot manager gave the UKI (empty: none).
void AddUkiChecks(BootReport& Report, const std::vector<UkiSection>& Sections, const std::string& LoadOptions,
                  const PcrValues& LinuxPcrs);

}  // namespace bootsim
