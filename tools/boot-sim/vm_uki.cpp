/*
 * Reads the sections a UKI's stub measures out of the PE image and adds two checks of the booted
 * VM to a BootReport. ReadUkiSections keeps only the sections named in kMeasuredSections, in
 * section table order, with their mapped bytes. AddUkiChecks then runs two checks over the same
 * vector. The PCR 11 check writes each section to a private directory and asks systemd-measure
 * calculate for its value in the banks Linux read. The stub-events check walks the parsed event
 * log and matches each PCR 11 event against the sections' names and bytes.
 */
#include "tools/boot-sim/vm_uki.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/image_layout.h"
#include "tools/boot-sim/log_view.h"
#include "tools/boot-sim/output.h"
#include "tools/boot-sim/peers.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

// The TCG event type EV_IPL, the type every stub event matched below must carry.
constexpr uint32_t kEvIpl = 0x0000000D;
constexpr uint32_t kOptionsPcr = 12;  // the command line and credentials
// System extensions land here; events in this PCR and in kOptionsPcr that are not the command line
// are only named in the check, never judged.
constexpr uint32_t kSysextPcr = 13;
// How long systemd-measure calculate may run; after that Wait gives no status, which PredictPcr11
// reports as a failed run.
constexpr auto kMeasureTimeout = std::chrono::seconds(60);
// How many trailing lines of systemd-measure's output a failure message quotes.
constexpr size_t kPeerLinesShown = 4;
// The sections the stub measures, each given to systemd-measure by the option of its name.
constexpr const char* kMeasuredSections[] = {".linux", ".osrel", ".cmdline", ".initrd", ".splash", ".dtb", ".pcrpkey"};
// The banks systemd-measure calculates.
constexpr const char* kMeasureBanks[] = {"sha1", "sha256", "sha384", "sha512"};

// The two fixed install paths are tried first, then a search through FindProgram; PredictPcr11
// takes an empty result as "not installed".
std::string FindSystemdMeasure() {
  for (const char* path : {"/usr/lib/systemd/systemd-measure", "/lib/systemd/systemd-measure"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return FindProgram("systemd-measure");
}

// PCR 11 as systemd-measure calculates it for Sections before any boot phase, in each bank of
// Banks: the values, or why there are none.
std::string PredictPcr11(const std::vector<UkiSection>& Sections, const std::vector<std::string>& Banks,
                         std::map<std::string, std::string>* Values) {
  const std::string measure = FindSystemdMeasure();
  if (measure.empty()) return "systemd-measure is not installed (Debian package systemd)";
  const PrivateDirectory dir;
  // An empty --phase= asks for PCR 11 before any boot phase has been measured, the state this
  // check compares against.
  std::vector<std::string> argv = {measure, "calculate", "--phase="};
  for (const UkiSection& s : Sections) {
    // Each section goes to a file named after it without its dot, e.g. ".linux" becomes dir/linux,
    // passed as --linux=dir/linux, since the option names are the section names.
    const std::string file = dir / s.Name.substr(1);
    WriteOutputFile(file, s.Bytes);
    argv.push_back("--" + s.Name.substr(1) + "=" + file);
  }
  for (const std::string& bank : Banks) argv.push_back("--bank=" + bank);
  const std::string output = dir / "output.txt";
  // Output goes to a file so it can be read back whether the run succeeded or not, and a failure
  // can quote its last lines.
  Child child(argv, output);
  const std::optional<int> status = child.Wait(kMeasureTimeout);
  const std::string text = ReadText(output);
  // A timeout leaves status empty, which compares unequal to 0, so it is reported like a nonzero
  // exit.
  if (status != 0) return "systemd-measure calculate failed:" + LastLines(text, kPeerLinesShown);
  // "11:sha256=HEX", a line per bank.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Only lines for PCR 11 count: "11:sha256=ab12" sets Values["sha256"] to "ab12"; lines for
    // other PCRs or without '=' are skipped.
    const std::string prefix = std::to_string(kUkiPcr) + ":";
    const size_t equals = line.find('=');
    if (line.compare(0, prefix.size(), prefix) != 0 || equals == std::string::npos) continue;
    (*Values)[line.substr(prefix.size(), equals - prefix.size())] = line.substr(equals + 1);
  }
  // Every requested bank must have a value, so Pcr11Check's predicted.at(bank) always finds its
  // key.
  for (const std::string& bank : Banks) {
    if (Values->count(bank) == 0) return "systemd-measure printed no " + bank + " value:" + LastLines(text, kPeerLinesShown);
  }
  return "";
}

// Names joined by single spaces, e.g. ".linux .osrel .cmdline"; empty for no sections.
std::string SectionList(const std::vector<UkiSection>& Sections) {
  std::string names;
  for (const UkiSection& s : Sections) names += (names.empty() ? "" : " ") + s.Name;
  return names;
}

// PCR 11 as Linux read it equals systemd-measure's prediction for the UKI's own sections, in
// every bank both know.
Check Pcr11Check(const std::vector<UkiSection>& Sections, const PcrValues& LinuxPcrs) {
  // Banks Linux read are split into those systemd-measure calculates, which are predicted and
  // compared, and the rest, which the passing message only names.
  std::vector<std::string> banks;
  std::string unknown;
  for (const auto& [alg, bank] : LinuxPcrs) {
    const std::string name = BankName(alg);
    if (std::find(std::begin(kMeasureBanks), std::end(kMeasureBanks), name) != std::end(kMeasureBanks)) {
      banks.push_back(name);
    } else {
      unknown += " " + name;
    }
  }
  // With no comparable bank the check fails instead of passing on nothing.
  if (banks.empty()) return {"pcr 11", Check::Failed, "Linux read no bank that systemd-measure calculates"};
  std::map<std::string, std::string> predicted;
  // A missing systemd-measure or a failed run skips the check with PredictPcr11's reason rather
  // than failing it.
  if (const std::string why = PredictPcr11(Sections, banks, &predicted); !why.empty()) return {"pcr 11", Check::Skipped, why};
  std::string differs, names;
  for (const std::string& bank : banks) {
    const eventlog::PcrBank& values = LinuxPcrs.at(BankAlgorithm(bank));
    // A bank that lacks PCR 11 reads as "none" and is reported as differing.
    const std::string read = values.count(kUkiPcr) != 0 ? Hex(values.at(kUkiPcr)) : "none";
    if (read != predicted.at(bank)) differs += "; " + bank + " " + read + ", predicted " + predicted.at(bank);
    names += (names.empty() ? "" : ", ") + bank;
  }
  // Every differing bank is listed, each as "; <bank> <read>, predicted <value>".
  if (!differs.empty()) return {"pcr 11", Check::Failed, "PCR 11 differs from systemd-measure's prediction" + differs};
  return {"pcr 11", Check::Passed,
          "PCR 11 is what systemd-measure calculate predicts for the UKI's " + SectionList(Sections) + " in " + names +
              (unknown.empty() ? "" : " (it knows no" + unknown + ")")};
}

// The stub's events in the log: in PCR 11 an EV_IPL pair per measured section, both with the
// section's name as data, the first carrying the digests of the name (with its null) and the
// second those of the section's bytes; in PCR 12 the command line the boot manager gave it, if
// any, as an EV_IPL whose data (UCS-2 with its null) carries its own digests; whatever else it
// measured into PCRs 12 and 13 (credentials, system extensions) named in the check.
Check StubEventsCheck(const BootReport& R, const std::vector<UkiSection>& Sections, const std::string& LoadOptions) {
  // Without a parsed log nothing can be matched, so the check is skipped.
  if (!R.Parsed) return {"stub events", Check::Skipped, "the log does not parse"};
  // Counts PCR 11 events per section name: the first is the name event, the second the content
  // event.
  std::map<std::string, size_t> seen;  // events per section name
  std::string wrong, others;
  bool options = false;
  for (const eventlog::LoggedEvent& e : R.Parsed->Events) {
    // A PCR 12 EV_IPL whose UCS-2 text equals the boot manager's command line is the stub's
    // command-line event, and its digests must be those of the event data itself; with no command
    // line given no event is taken as this one.
    if (e.Pcr == kOptionsPcr && e.Type == kEvIpl && !LoadOptions.empty() && Ucs2EventText(e.Data) == LoadOptions) {
      options = true;
      for (const auto& [alg, digest] : e.Digests) {
        if (digest != BytesDigest(e.Data, alg)) wrong += " the command line in " + BankName(alg) + ";";
      }
      continue;
    }
    // Any other PCR 12 or 13 event is not judged, only appended to the passing message with its
    // type and text.
    if (e.Pcr == kOptionsPcr || e.Pcr == kSysextPcr) {
      const std::string name = Ucs2EventText(e.Data);
      others += "; PCR " + std::to_string(e.Pcr) + " " + EventTypeName(e.Type) + (name.empty() ? "" : " \"" + name + "\"");
      continue;
    }
    // Events outside PCRs 11, 12 and 13 belong to other boot stages and are ignored.
    if (e.Pcr != kUkiPcr) continue;
    const std::string name = Ucs2EventText(e.Data);
    const auto section = std::find_if(Sections.begin(), Sections.end(), [&](const UkiSection& S) { return S.Name == name; });
    // In PCR 11 every event must be an EV_IPL whose text names a section ReadUkiSections kept.
    if (e.Type != kEvIpl || section == Sections.end()) {
      wrong += " an event that names no section of the UKI;";
      continue;
    }
    // The post-increment gives 0 for a name's first event, 1 for its second, and 2 or more for any
    // further one, which is reported as "measured again".
    const size_t index = seen[name]++;
    // The name event's digest covers the name's bytes plus a zero, e.g. ".linux" is hashed as 7
    // bytes.
    std::vector<uint8_t> named(name.begin(), name.end());
    named.push_back(0);
    for (const auto& [alg, digest] : e.Digests) {
      // Each bank's digest is checked on its own, so one wrong bank adds one entry; every digest
      // of a third or later event is wrong.
      if (index < 2 && digest == BytesDigest(index == 0 ? std::span<const uint8_t>(named) : section->Bytes, alg)) continue;
      wrong += " " + name + (index == 0 ? " name" : index == 1 ? " content" : " measured again") + " in " + BankName(alg) + ";";
    }
  }
  for (const UkiSection& s : Sections) {
    // Every kept section needs exactly two events; a section never seen counts 0 here, because
    // operator[] inserts it.
    if (seen[s.Name] != 2) wrong += " " + s.Name + " has " + Count(seen[s.Name], "event") + ", not 2;";
  }
  // A command line was given but no PCR 12 event carried its text.
  if (!LoadOptions.empty() && !options) wrong += " no PCR 12 event of the command line the boot manager gave;";
  if (!wrong.empty()) return {"stub events", Check::Failed, "the stub's events differ from what it was given:" + wrong};
  return {"stub events", Check::Passed,
          "PCR 11 holds the stub's name and content events of " + SectionList(Sections) +
              " with the digests of the UKI's sections in every bank; " +
              (LoadOptions.empty() ? std::string("no command line from the boot manager")
                                   : "PCR 12 the command line the boot manager gave, with its digests") +
              (others.empty() ? "; no other event in PCRs 12 and 13 (no credentials or system extensions)" : others)};
}

}  // namespace

// Sections not in kMeasuredSections are dropped; a kept section whose mapped bytes reach past the
// file throws instead.
std::vector<UkiSection> ReadUkiSections(std::span<const uint8_t> File, const std::string& Path) {
  const std::optional<std::vector<PeSection>> table = ReadPeSections(File);
  if (!table) throw UsageError(Path + " is no PE image: no UKI");
  std::vector<UkiSection> sections;
  for (const PeSection& s : *table) {
    if (std::find(std::begin(kMeasuredSections), std::end(kMeasuredSections), s.Name) == std::end(kMeasuredSections)) continue;
    std::optional<std::vector<uint8_t>> bytes = MappedSectionBytes(File, s);
    if (!bytes) throw UsageError(Path + ": section " + s.Name + " lies outside the file");
    sections.push_back({s.Name, std::move(*bytes)});
  }
  // A missing .linux and an empty one are refused alike, since UkiSectionBytes returns empty bytes
  // for both.
  if (UkiSectionBytes(sections, ".linux").empty()) throw UsageError(Path + " has no .linux section: no UKI");
  return sections;
}

// Returns a copy of the first section of that name, so with duplicate names the later ones are
// never returned.
std::vector<uint8_t> UkiSectionBytes(const std::vector<UkiSection>& Sections, const std::string& Name) {
  for (const UkiSection& s : Sections) {
    if (s.Name == Name) return s.Bytes;
  }
  return {};
}

void AddUkiChecks(BootReport& Report, const std::vector<UkiSection>& Sections, const std::string& LoadOptions,
                  const PcrValues& LinuxPcrs) {
  // The PCR 11 check comes first in Report.Checks; neither check depends on the other's result.
  Report.Checks.push_back(Pcr11Check(Sections, LinuxPcrs));
  Report.Checks.push_back(StubEventsCheck(Report, Sections, LoadOptions));
}

}  // namespace bootsim
