/*
 * Judges what Linux saw at the end of a VM boot against what the firmware reported on its console
 * and what boot-sim handed that boot. AddLinuxChecks appends its checks to the report in a fixed
 * order. First come the log Linux exposes, checked against the first log its loader took, and each
 * log entry on its own. Next come PCR 9 (the stub's, or the GRUB checks instead) and a UKI's own
 * checks. Last come the TPM driver, the kernel messages, the memory-overwrite cycle and the PCRs
 * at handover. Each check returns a Check with its findings in one line. LinuxKernelLines and
 * PcrsYaml shape the same console data for the printed report.
 */
#include "tools/boot-sim/vm_linux.h"

#include <map>
#include <regex>
#include <span>

#include "sim/eventlog/event_log_replay.h"
#include "tools/boot-sim/event_checks.h"
#include "tools/boot-sim/final_events.h"
#include "tools/boot-sim/image_layout.h"
#include "tools/boot-sim/log_view.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

// EV_EVENT_TAG is the event type the kernel stub's PCR 9 measurements carry.
constexpr uint32_t kEvEventTag = 0x00000006;
constexpr uint32_t kInitrdPcr = 9;

// The log Linux exposes is the one its stub took with GetEventLog, completed from the
// final-events table as an operating system completes it.
Check OsLogCheck(const BootReport& R, const VmConsole& Firmware, const LinuxConsole& Linux) {
  // LogSize is left unset when the init reported "none" as the log's size.
  if (!Linux.LogSize) return {"os log", Check::Failed, "Linux exposes no event log in securityfs"};
  if (Firmware.LoaderLogs.empty()) return {"os log", Check::Failed, "the OS loader never took the log with GetEventLog"};
  // Only the first GetEventLog the loader made is compared; the final-events table supplies what
  // was measured after it.
  const VmLoaderLog& handed = Firmware.LoaderLogs.front();
  // Only an agile log gets the final-events entries appended. For any other log the bytes handed
  // to the stub are expected as they are, so appended is zero.
  const std::vector<uint8_t> expected = R.Agile ? AppendFinalEvents(handed.Bytes, Firmware.FinalEvents) : handed.Bytes;
  const size_t appended = expected.size() - handed.Bytes.size();
  if (Linux.Log != expected) {
    // at stops at the first byte that differs. When one log is a prefix of the other, at is the
    // shorter log's length.
    size_t at = 0;
    while (at < Linux.Log.size() && at < expected.size() && Linux.Log[at] == expected[at]) ++at;
    return {"os log", Check::Failed,
            "the log Linux exposes (" + Count(Linux.Log.size(), "byte") + ") differs at byte " + std::to_string(at) +
                " from the log GetEventLog handed to its stub (" + Count(handed.Bytes.size(), "byte") + ") with the final-events entries after it (" +
                Count(appended, "byte") + ")"};
  }
  return {"os log", Check::Passed,
          "the log Linux exposes is, byte for byte, the log GetEventLog handed to its stub (" + Count(handed.Bytes.size(), "byte") + ")" +
              (appended == 0 ? " with no final-events entry to add" : " and the final-events entries it lacked (" + Count(appended, "byte") + ")")};
}

// What boot-sim log finds in each entry on its own: a digest for every declared bank, data
// digests that match their data, zero digests on EV_NO_ACTION.
Check EntriesCheck(const BootReport& R) {
  if (!R.Parsed) return {"log entries", Check::Skipped, "the log does not parse"};
  // The log is read again from its bytes so that each entry is judged on its own, beyond what the
  // parsed events show.
  eventlog::EventReader reader(R.Log, R.Agile, true);
  eventlog::EventView view;
  std::vector<uint16_t> declared;
  std::string findings;
  for (size_t index = 0; reader.Next(view); ++index) {
    // In an agile log the first event is the header that declares the banks. Every later event is
    // checked against its algorithms, and the header itself is judged as a header. In other logs
    // declared stays empty.
    if (index == 0 && R.Agile) declared = reader.Algorithms();
    for (const std::string& f : EventFindings(view, declared, R.Agile && index == 0)) {
      findings += (findings.empty() ? "" : "; ") + std::string("event ") + std::to_string(index) + ": " + f;
    }
  }
  if (!findings.empty()) return {"log entries", Check::Failed, findings};
  return {"log entries", Check::Passed, "boot-sim log finds nothing wrong in any of the " + Count(R.Parsed->Events.size(), "event")};
}

// The text of a TCG_PCClientTaggedEvent (its ID, its data size, then the data): the stub tags
// its measurements with a null-terminated name.
std::string TagText(const std::vector<uint8_t>& Data) {
  // The first eight bytes are the tag's ID and data size, and the text after them is cut at its
  // first NUL. Shorter data gives empty text, which matches no tag.
  if (Data.size() < 8) return "";
  const std::string text(Data.begin() + 8, Data.end());
  return text.substr(0, text.find('\0'));
}

// The kernel's stub measured into PCR 9, as EV_EVENT_TAG events, the command line it was given
// (LoadOptions: UCS-2 with its terminating null) and the initrd; each event carries the digests
// of those bytes, and Linux reads PCR 9 as their extend from zero, in every bank.
Check Pcr9Check(const BootReport& R, const LinuxInputs& Inputs) {
  if (!R.Parsed) return {"pcr 9", Check::Skipped, "the log does not parse"};
  std::vector<uint8_t> options;
  // LoadOptions is rebuilt as UCS-2: each byte of Cmdline is followed by a zero byte, and two zero
  // bytes end the string. E.g. "ro" gives 72 00 6F 00 00 00.
  for (char c : Inputs.Cmdline) options.insert(options.end(), {static_cast<uint8_t>(c), 0});
  options.insert(options.end(), {0, 0});
  // Events are recognised by these tag names; any other event in PCR 9, of another type or with
  // another tag, is reported as wrong.
  const std::map<std::string, std::span<const uint8_t>> measured = {{"LOADED_IMAGE::LoadOptions", options}, {"Linux initrd", Inputs.Initrd}};
  std::map<uint16_t, std::vector<uint8_t>> chain;
  std::string wrong, seen;
  for (const eventlog::LoggedEvent& e : R.Parsed->Events) {
    if (e.Pcr != kInitrdPcr) continue;
    const std::string tag = e.Type == kEvEventTag ? TagText(e.Data) : "";
    const auto what = measured.find(tag);
    if (what == measured.end()) {
      wrong += " an event other than the stub's";
      continue;
    }
    seen += (seen.empty() ? "" : " and ") + tag;
    for (const auto& [alg, digest] : e.Digests) {
      const std::vector<uint8_t> expected = BytesDigest(what->second, alg);
      if (digest != expected) wrong += " " + tag + " in " + BankName(alg);
      // chain replays PCR 9 per bank from boot-sim's expected digests, not the logged ones. It
      // starts at zeros of the digest's size, and each event extends it to the digest of the old
      // value followed by the event's digest. The TPM's value matches only if each logged event
      // had the right bytes and nothing else extended PCR 9.
      std::vector<uint8_t>& value = chain.try_emplace(alg, expected.size(), 0).first->second;
      value.insert(value.end(), expected.begin(), expected.end());
      value = BytesDigest(value, alg);
    }
  }
  // The initrd event is required; the command-line event is not.
  if (seen.find("Linux initrd") == std::string::npos) wrong += " no initrd event";
  // Only banks that PCR 9's events carried are compared with the TPM's PCR 9.
  for (const auto& [alg, value] : chain) {
    const auto bank = R.TpmPcrs.find(alg);
    if (bank == R.TpmPcrs.end() || bank->second.count(kInitrdPcr) == 0 || bank->second.at(kInitrdPcr) != value) {
      wrong += " PCR 9 in " + BankName(alg);
    }
  }
  if (!wrong.empty()) return {"pcr 9", Check::Failed, "the stub's measurements differ from boot-sim's:" + wrong};
  return {"pcr 9", Check::Passed,
          "PCR 9 holds the kernel stub's " + seen + " events with the digests of the command line it was given and of " +
              BaseName(Inputs.InitrdPath) + ", in every bank"};
}

Check TpmDeviceCheck(const LinuxConsole& Linux, bool Crb) {
  const std::string wanted = Crb ? "tpm_crb" : "tpm_tis";
  // Crb selects which QEMU interface was attached. Linux must report major version 2 and the
  // driver of that interface.
  if (Linux.TpmMajor != "2" || Linux.TpmDriver != wanted) {
    return {"tpm device", Check::Failed,
            "Linux found TPM version " + Linux.TpmMajor + " on " + Linux.TpmDriver + ", not a TPM 2.0 on " + wanted};
  }
  return {"tpm device", Check::Passed, "Linux's " + wanted + " driver bound the TPM 2.0 of QEMU's " + (Crb ? "tpm-crb" : "tpm-tis")};
}

// A line the kernel prints about a fault of the firmware, the ACPI tables or the TPM.
bool TroubleLine(const std::string& Line) {
  // The regex is compiled once, on the first call. It matches firmware bug and warning tags, ACPI
  // errors and warnings, and TPM, lowercase "ima" or event-log lines that carry a failure word.
  static const std::regex kTrouble(
      R"(\[Firmware Bug\]|\[Firmware Warn\]|ACPI( BIOS)? (Error|Warning)|ACPI: .*(error|fail)|([Tt][Pp][Mm]|ima).*([Ee]rror|fail|[Tt]imeout|[Uu]nable|[Ii]nvalid|[Nn]o TPM|bypass)|[Ee]vent ?log.*(error|fail|invalid))");
  return std::regex_search(Line, kTrouble);
}

Check KernelMessagesCheck(const LinuxConsole& Linux) {
  std::string trouble;
  size_t count = 0;
  for (const std::string& line : Linux.Kernel) {
    if (!TroubleLine(line)) continue;
    // Every matching line is counted, but only the first three are quoted.
    if (count++ < 3) trouble += (trouble.empty() ? "" : "; ") + line;
  }
  // An empty message list fails even though it holds no trouble line, since then nothing was
  // checked.
  if (Linux.Kernel.empty()) return {"kernel messages", Check::Failed, "Linux's report holds no kernel message"};
  if (count != 0) return {"kernel messages", Check::Failed, Count(count, "line") + " about a firmware bug, ACPI or TPM error: " + trouble};
  return {"kernel messages", Check::Passed, "no firmware-bug, ACPI or TPM error line among the kernel's messages"};
}

// The stub asked for the memory overwrite; the boot after Linux's reset found the request and
// the marker Linux left in free memory before the driver started, and none of it after.
Check MemoryOverwriteCheck(const VmConsole& Firmware, const LinuxConsole& Linux) {
  // The boot after Linux's reset is the console's last boot, and at least one boot must come
  // before it. It must report both marker counts.
  const VmBoot* next = Firmware.Boots.size() >= 2 ? &Firmware.Boots.back() : nullptr;
  if (next == nullptr || !next->MarkerBefore || !next->MarkerAfter) {
    return {"memory overwrite", Check::Failed, "no boot followed Linux's reset to report the memory check"};
  }
  const std::string request = next->MemoryOverwriteRequest.value_or("none");
  const std::string seen = "MemoryOverwriteRequestControl " + request + " after Linux; " + std::to_string(*next->MarkerBefore) +
                           " marked pages of free memory before the driver started, " + std::to_string(*next->MarkerAfter) +
                           " after (Linux wrote " + std::to_string(Linux.Marker.value_or(0)) + ")";
  // The parser accepted only "none" or hex up to 0xFF here, so stoul (which takes the 0x prefix in
  // base 16) reads it. Bit 0 is the request to clear memory: "0x01" asks, "0x00" does not.
  const bool asked = request != "none" && (std::stoul(request, nullptr, 16) & 1) != 0;
  if (!asked) return {"memory overwrite", Check::Failed, "Linux's stub left no request: " + seen};
  // With no marked pages before the driver ran, the driver's clearing has nothing to show, so the
  // check fails instead of passing.
  if (*next->MarkerBefore == 0) return {"memory overwrite", Check::Failed, "the marker did not survive the reset, so the check proves nothing: " + seen};
  if (*next->MarkerAfter != 0) return {"memory overwrite", Check::Failed, "the driver left marked memory behind: " + seen};
  return {"memory overwrite", Check::Passed,
          "Linux's stub set MemoryOverwriteRequestControl to " + request +
              "; the next boot found Linux's marker in free memory before the driver started and none after"};
}

// The PCRs the firmware read through the driver inside ExitBootServices are those Linux read
// through its own driver: nothing extended them in between but IMA, whose PCR 10 is left out.
Check HandoverCheck(const VmConsole& Firmware, const LinuxConsole& Linux) {
  if (!Firmware.HandedOver) return {"handover", Check::Failed, "the firmware saw no ExitBootServices that handed the machine over"};
  std::string differs;
  size_t compared = 0;
  // The firmware's values drive the comparison: each of its PCRs except IMA's must hold the same
  // value in Linux's bank of the same algorithm. PCRs that only Linux read are not compared.
  for (const auto& [alg, bank] : Firmware.Pcrs) {
    for (const auto& [pcr, value] : bank) {
      if (pcr == kImaPcr) continue;
      const auto linuxBank = Linux.Pcrs.find(alg);
      const bool same = linuxBank != Linux.Pcrs.end() && linuxBank->second.count(pcr) != 0 && linuxBank->second.at(pcr) == value;
      if (!same) differs += " " + BankName(alg) + "/" + std::to_string(pcr);
      ++compared;
    }
  }
  // If no PCR was compared the check fails, so an empty PCR report cannot pass.
  if (compared == 0) return {"handover", Check::Failed, "the firmware reported no PCR at ExitBootServices"};
  if (!differs.empty()) return {"handover", Check::Failed, "Linux read other values than the firmware at ExitBootServices in" + differs};
  return {"handover", Check::Passed,
          "the " + Count(compared, "PCR value") + " the firmware read at ExitBootServices are those Linux read (PCR 10, IMA's, left out)"};
}

}  // namespace

void AddLinuxChecks(BootReport& Report, const VmConsole& Firmware, const LinuxConsole& Linux, const LinuxInputs& Inputs, bool Crb) {
  Report.Checks.push_back(OsLogCheck(Report, Firmware, Linux));
  Report.Checks.push_back(EntriesCheck(Report));
  // With GRUB, GRUB hands the kernel its initrd and measures the files it reads into PCR 9, so the
  // GRUB checks replace the stub's. Inputs.Grub must hold a disk whenever Loader is Grub. A UKI
  // gets the stub's PCR 9 check as well as its own checks.
  if (Inputs.Loader == LinuxLoader::Grub) {
    AddGrubChecks(Report, *Inputs.Grub);
  } else {
    Report.Checks.push_back(Pcr9Check(Report, Inputs));
  }
  if (Inputs.Loader == LinuxLoader::Uki) AddUkiChecks(Report, Inputs.Uki, Inputs.LoadOptions, Linux.Pcrs);
  Report.Checks.push_back(TpmDeviceCheck(Linux, Crb));
  Report.Checks.push_back(KernelMessagesCheck(Linux));
  Report.Checks.push_back(MemoryOverwriteCheck(Firmware, Linux));
  Report.Checks.push_back(HandoverCheck(Firmware, Linux));
}

std::vector<std::string> LinuxKernelLines(const LinuxConsole& Linux) {
  // Lines about the TPM, EFI, IMA or the listed ACPI tables are kept, along with every trouble
  // line. The timestamp is stripped, so "[    0.512345] tpm_tis ..." becomes "tpm_tis ...".
  static const std::regex kAbout(R"(tpm|TPM|efi:|ima:|ACPI: (RSDP|XSDT|FACP|DSDT|FACS|APIC|TPM2) |ACPI: PM: \(supports)");
  static const std::regex kStamp(R"(^\[ *[0-9]+\.[0-9]+\] )");
  std::vector<std::string> lines;
  for (const std::string& line : Linux.Kernel) {
    if (std::regex_search(line, kAbout) || TroubleLine(line)) lines.push_back(std::regex_replace(line, kStamp, ""));
  }
  return lines;
}

std::string PcrsYaml(const PcrValues& Pcrs) {
  std::string text;
  for (const auto& [alg, bank] : Pcrs) {
    text += BankName(alg) + ":\n";
    for (const auto& [pcr, value] : bank) {
      // One-digit indexes get an extra blank so the colons line up, as in "  7  : 0x..." and "  10
      // : 0x...". Bytes are written as uppercase hex, high nibble first.
      text += "  " + std::to_string(pcr) + (pcr < 10 ? " " : "") + " : 0x";
      for (uint8_t b : value) {
        static const char kDigits[] = "0123456789ABCDEF";
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
      }
      text += "\n";
    }
  }
  return text;
}

}  // namespace bootsim
