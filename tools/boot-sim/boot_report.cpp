/*
 * Judges a measured boot from what the platform reported and prints the result. ReadLog parses the
 * log the driver handed out and replays it; AddLogChecks then appends the checks in the order they
 * are printed, and several of them read Report.Parsed and ReplayPcrs, so ReadLog must run first.
 * FinishReport writes the log and final-events files unless the run failed, prints tables or JSON
 * from the same BootReport, and turns Failure and the checks into the exit code.
 */
#include "tools/boot-sim/boot_report.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <iostream>

#include "uefi/tcg.h"

namespace bootsim {

namespace {

// Compares every replayed (bank, PCR) value with the TPM's; a bank or PCR missing from the TPM
// values counts as a difference. A truncated log fails even when every value matches, and its
// detail names the truncation unless differences take the detail.
Check ReplayCheck(const BootReport& R) {
  if (!R.Parsed) return {"replay", Check::Failed, "the log does not parse: " + R.ParseError};
  std::string differs;
  size_t compared = 0;
  for (const auto& [alg, bank] : R.ReplayPcrs) {
    for (const auto& [pcr, value] : bank) {
      auto tpmBank = R.TpmPcrs.find(alg);
      const bool same = tpmBank != R.TpmPcrs.end() && tpmBank->second.count(pcr) != 0 && tpmBank->second.at(pcr) == value;
      if (!same) differs += " " + BankName(alg) + "/" + std::to_string(pcr);
      ++compared;
    }
  }
  std::string detail = "the log (" + Count(R.Parsed->Events.size(), "event") + ") replays to the TPM's PCRs: " +
                       Count(compared, "value") + " in " + Count(R.ReplayPcrs.size(), "bank");
  if (R.Truncated) detail = "the driver reports the log truncated";
  return {"replay", differs.empty() && !R.Truncated ? Check::Passed : Check::Failed,
          differs.empty() ? detail : "the replay differs from the TPM in" + differs};
}

// tpm2_eventlog parses the log and its replay agrees with ours.
std::optional<Check> Tpm2EventlogCheck(const BootReport& R) {
  if (!R.Agile) return Check{"tpm2_eventlog", Check::Skipped, "it reads crypto-agile logs only"};
  if (!eventlog::Tpm2EventlogInstalled()) return Check{"tpm2_eventlog", Check::Skipped, "not installed"};
  // A log that does not parse yields no row here; the replay check already reports it.
  if (!R.Parsed) return std::nullopt;
  const eventlog::Tpm2EventlogReport report = eventlog::RunTpm2Eventlog(R.Log);
  std::string differs;
  // Differences are gathered first but reported only after a rejection and an event-count
  // mismatch, which take precedence; a bank the tool's output lacks compares against an empty
  // bank, so each of its PCRs differs.
  for (const auto& [alg, bank] : eventlog::ReplayAsTpm2Eventlog(*R.Parsed)) {
    for (const auto& [pcr, value] : bank) {
      const auto& pcrs = report.Pcrs.count(eventlog::TpmAlgorithmName(alg)) != 0 ? report.Pcrs.at(eventlog::TpmAlgorithmName(alg))
                                                                                  : eventlog::PcrBank{};
      if (pcrs.count(pcr) == 0 || pcrs.at(pcr) != value) differs += " " + BankName(alg) + "/" + std::to_string(pcr);
    }
  }
  if (!report.Parsed) {
    // Only the first line of the tool's output goes into the detail.
    std::string output = report.Output.substr(0, report.Output.find('\n'));
    return Check{"tpm2_eventlog", Check::Failed, "it rejects the log: " + output};
  }
  if (report.Events != R.Parsed->Events.size()) {
    return Check{"tpm2_eventlog", Check::Failed,
                 "it lists " + std::to_string(report.Events) + " events, our reader " + std::to_string(R.Parsed->Events.size())};
  }
  return Check{"tpm2_eventlog", differs.empty() ? Check::Passed : Check::Failed,
               differs.empty() ? "it parses the log (" + Count(report.Events, "event") + ") and its replay agrees"
                               : "its replay differs in" + differs};
}

// The final-events table holds exactly the entries logged after the loader took the log.
Check FinalEventsCheck(const BootReport& R) {
  // Counts the entries logged at or after HandedOutAt, the log size when the loader took it: with
  // HandedOutAt at the offset of the last entry, one entry is expected.
  uint64_t expected = 0;
  for (const eventlog::LoggedEvent& e : R.Parsed->Events) expected += e.Offset >= R.HandedOutAt ? 1 : 0;
  // Clamped so that a HandedOutAt past the log gives an empty tail instead of an iterator beyond
  // the end.
  const size_t handedOut = std::min(R.HandedOutAt, R.Log.size());
  const std::vector<uint8_t> tail(R.Log.begin() + static_cast<std::ptrdiff_t>(handedOut), R.Log.end());
  // The table must be its header followed by exactly the tail bytes; the size test runs first, so
  // std::equal never reads past FinalEvents.
  const bool same = R.FinalCount == expected && R.FinalEvents.size() == sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) + tail.size() &&
                    std::equal(tail.begin(), tail.end(), R.FinalEvents.begin() + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE));
  return {"final events", same ? Check::Passed : Check::Failed,
          same ? "the final-events table holds the " + Count(expected, "event") + " logged after GetEventLog, byte for byte"
               : "the final-events table holds " + Count(R.FinalCount, "event") + ", the log " + std::to_string(expected) +
                     " after GetEventLog"};
}

// The image events, found by the address each image was measured from, carry the digests of our
// own reading of each image.
Check ImagesCheck(const BootReport& R) {
  std::string wrong;
  for (const Image& image : R.Images) {
    const eventlog::LoggedEvent* found = nullptr;
    for (const eventlog::LoggedEvent& e : R.Parsed->Events) {
      uint64_t location = 0;
      // Image event data starts with the 8-byte address the image was measured from; events of
      // other types, or with shorter data, keep location 0. The last event at the image's address
      // is taken, and an image with no Address matches none.
      if (e.Type >= EV_EFI_BOOT_SERVICES_APPLICATION && e.Type <= EV_EFI_RUNTIME_SERVICES_DRIVER && e.Data.size() >= 8) {
        std::memcpy(&location, e.Data.data(), 8);
      }
      if (image.Address && location == *image.Address) found = &e;
    }
    bool same = found != nullptr;
    // Every digest the event carries must equal boot-sim's own ImageDigest of the image in that
    // algorithm.
    for (const auto& [alg, digest] : found != nullptr ? found->Digests : std::map<uint16_t, std::vector<uint8_t>>{}) {
      same = same && digest == ImageDigest(image.Bytes, image.Layout, alg);
    }
    if (!same) wrong += " " + BaseName(image.Path) + (found == nullptr ? " (no event)" : "");
  }
  return {"images", wrong.empty() ? Check::Passed : Check::Failed,
          wrong.empty() ? "every image event carries the digests of boot-sim's own reading of the image"
                        : "image events that differ from boot-sim's reading:" + wrong};
}

// Every call the boot manager and the image loader made succeeded.
Check CallsCheck(const BootReport& R) {
  std::string failedCalls;
  for (const BootCall& c : R.Calls) {
    // Calls with Judged false are listed in the report but never fail this check.
    if (c.Judged && c.Status != EFI_SUCCESS) failedCalls += " " + c.What + " (" + StatusText(c.Status) + ")";
  }
  return {"calls", failedCalls.empty() ? Check::Passed : Check::Failed,
          failedCalls.empty() ? "every HashLogExtendEvent, MeasureLoadedImage and GetEventLog call succeeded"
                              : "failed:" + failedCalls};
}

// Skipped checks count as passed.
bool AllPassed(const std::vector<Check>& Checks) {
  for (const Check& c : Checks) {
    if (c.Result == Check::Failed) return false;
  }
  return true;
}

std::string VerdictText(const std::string& Failure, const std::vector<Check>& Checks) {
  // An early stop overrides the checks: its reason alone forms the verdict. Otherwise the failed
  // checks are named in order, or "replay matches" when there are none.
  if (!Failure.empty()) return "FAILED: " + Failure;
  std::string failed;
  for (const Check& c : Checks) {
    if (c.Result == Check::Failed) failed += (failed.empty() ? "" : ", ") + c.Name;
  }
  return failed.empty() ? "replay matches" : "FAILED: " + failed;
}

std::string ResultText(const Check& C, bool Json) {
  // Failures are upper case in the tables and lower case in JSON.
  return C.Result == Check::Passed ? "pass" : C.Result == Check::Failed ? (Json ? "fail" : "FAIL") : "skip";
}

bool AnyPmTimer(const BootReport& R) {
  return std::any_of(R.Boots.begin(), R.Boots.end(), [](const BootRow& b) { return b.PmTimer.has_value(); });
}

void PrintText(const BootReport& R, const Arguments& Args) {
  const bool full = Args.Has("full");
  std::ostream& out = std::cout;
  out << "boot-sim boot\n";
  Table setup({"", ""});
  for (const auto& [name, value] : R.Setup) setup.AddRow({name, value});
  setup.Print(out);

  out << "\nBoots\n";
  // The PM timer column appears only when some boot knows the timer; the other rows then show "-".
  const bool pmTimer = AnyPmTimer(R);
  std::vector<std::string> headers = {"BOOT", "END", R.BanksColumn};
  if (pmTimer) headers.push_back("PM TIMER AT DRIVER START");
  Table boots(headers);
  for (const BootRow& b : R.Boots) {
    std::vector<std::string> row = {std::to_string(b.Boot), b.End, b.Banks.empty() ? "-" : b.Banks};
    if (pmTimer) row.push_back(b.PmTimer ? HexNumber(*b.PmTimer) : "-");
    boots.AddRow(row);
  }
  boots.Print(out);

  if (!R.Images.empty()) {
    out << "\nImages\n";
    Table images({"FILE", "SIZE", "KIND", "FORMAT", "DIGEST RULE", "ADMITTED BY"});
    for (const Image& image : R.Images) {
      images.AddRow({BaseName(image.Path), std::to_string(image.Size), image.Kind, FormatName(image.Layout.Format),
                     RuleName(image.Layout), image.DbEntry ? "db entry " + std::to_string(*image.DbEntry) : "-"});
    }
    images.Print(out);
  }
  if (!R.Calls.empty()) {
    out << "\nBoot manager, in order after ready-to-boot\n";
    Table calls({"CALL", "PCR", "RESULT"});
    for (const BootCall& c : R.Calls) {
      calls.AddRow({c.What, c.Pcr.empty() ? "-" : c.Pcr, StatusText(c.Status) + (c.Note.empty() ? "" : " (" + c.Note + ")")});
    }
    calls.Print(out);
  }
  // Log size, events and final-events count are shown only for a log that parsed; the --log and
  // --final-events paths are named as given, and FinishReport writes them only when the run did
  // not fail.
  if (R.Parsed) {
    out << "\nEvent log: " << Count(R.Parsed->Events.size(), "event") << ", " << Count(R.Log.size(), "byte");
    if (const auto path = Args.Value("log")) out << ", written to " << *path;
    out << "\n";
    PrintEvents(out, *R.Parsed, full);
    out << "\nFinal-events table: " << Count(R.FinalCount, "event");
    if (const auto path = Args.Value("final-events")) out << ", written to " << *path;
    out << "\n";
  }
  // PrintPcrs receives the replay alongside the TPM's values; the title explains its REPLAY
  // column.
  if (!R.TpmPcrs.empty()) {
    out << "\n" << R.PcrsTitle << " (REPLAY: the log replays to the same value)\n";
    PrintPcrs(out, R.TpmPcrs, &R.ReplayPcrs, full);
  }
  for (const TextSection& section : R.Sections) {
    out << "\n" << section.Title << "\n";
    for (const std::string& line : section.Lines) out << "  " << line << "\n";
  }
  if (!R.Checks.empty()) {
    out << "\nChecks\n";
    Table checks({"RESULT", "CHECK", "DETAIL"});
    for (const Check& c : R.Checks) checks.AddRow({ResultText(c, false), c.Name, c.Detail});
    checks.Print(out);
  }
  if (R.Reset) out << "\nPlatform reset: " << *R.Reset << "\n";
  out << "\nverdict: " << VerdictText(R.Failure, R.Checks) << "\n";
}

void PrintJson(const BootReport& R) {
  // SetupJson supplies the first members; a boot without banks or a PM timer leaves those keys
  // out, while pcrs and replay are always written.
  Json doc = R.SetupJson;
  Json boots = Json::Array();
  for (const BootRow& b : R.Boots) {
    Json boot = Json::Object();
    boot.Set("boot", b.Boot).Set("end", b.End);
    if (!b.Banks.empty()) boot.Set(R.BanksKey, b.Banks);
    if (b.PmTimer) boot.Set("pmTimerAtDriverStart", *b.PmTimer);
    boots.Add(std::move(boot));
  }
  doc.Set("boots", std::move(boots));
  Json images = Json::Array();
  for (const Image& image : R.Images) {
    Json entry = Json::Object();
    entry.Set("file", image.Path)
        .Set("kind", image.Kind)
        .Set("format", FormatName(image.Layout.Format))
        .Set("rawBytes", image.Layout.RawBytes)
        .Set("rule", RuleName(image.Layout));
    if (image.DbEntry) entry.Set("dbEntry", static_cast<uint64_t>(*image.DbEntry));
    images.Add(std::move(entry));
  }
  doc.Set("images", std::move(images));
  Json calls = Json::Array();
  for (const BootCall& c : R.Calls) {
    Json call = Json::Object();
    call.Set("call", c.What).Set("pcr", c.Pcr).Set("status", StatusText(c.Status));
    calls.Add(std::move(call));
  }
  doc.Set("calls", std::move(calls));
  // logBytes, events and finalEvents appear only for a log that parsed.
  if (R.Parsed) {
    doc.Set("logBytes", static_cast<uint64_t>(R.Log.size()));
    doc.Set("events", EventsJson(*R.Parsed));
    doc.Set("finalEvents", R.FinalCount);
  }
  doc.Set("pcrs", PcrsJson(R.TpmPcrs));
  doc.Set("replay", PcrsJson(R.ReplayPcrs));
  for (const TextSection& section : R.Sections) {
    Json lines = Json::Array();
    for (const std::string& line : section.Lines) lines.Add(line);
    doc.Set(section.Key, std::move(lines));
  }
  Json checks = Json::Array();
  for (const Check& c : R.Checks) {
    Json check = Json::Object();
    check.Set("check", c.Name).Set("result", ResultText(c, true)).Set("detail", c.Detail);
    checks.Add(std::move(check));
  }
  doc.Set("checks", std::move(checks));
  if (R.Reset) doc.Set("reset", *R.Reset);
  doc.Set("verdict", VerdictText(R.Failure, R.Checks));
  doc.Write(std::cout);
  std::cout << "\n";
}

}  // namespace

void ReadLog(BootReport& Report) {
  eventlog::ParseResult parsed = eventlog::ParseEventLog(Report.Log.data(), Report.Log.size(), Report.Agile);
  Report.Parsed = std::move(parsed.Log);
  Report.ParseError = parsed.Error;
  if (!Report.Parsed) return;
  // A SHA-1 log (Agile false) carries only SHA-1 digests, so only that bank is replayed; an agile
  // log replays the algorithms its header lists. ReportedPcrs reads Report.Parsed, which is set
  // just above.
  const std::vector<uint16_t> logged = Report.Agile ? Report.Parsed->Algorithms : std::vector<uint16_t>{TPM_ALG_SHA1};
  Report.ReplayPcrs = ReplayedValues(eventlog::ReplayEventLog(*Report.Parsed), logged, ReportedPcrs(Report));
}

std::set<uint32_t> ReportedPcrs(const BootReport& Report) {
  // PCRs 0 to 7 are always reported, even when no event touches them, plus any PCR an event names,
  // EV_NO_ACTION entries included.
  std::set<uint32_t> indexes = {0, 1, 2, 3, 4, 5, 6, 7};
  if (Report.Parsed) {
    for (const eventlog::LoggedEvent& e : Report.Parsed->Events) indexes.insert(e.Pcr);
  }
  return indexes;
}

std::string PcrListText(const std::set<uint32_t>& Pcrs) {
  std::string text;
  // Collapses runs of consecutive indexes: {0, 1, 2, 3, 7, 14, 15} gives "0-3, 7, 14-15"; an empty
  // set gives an empty string.
  for (auto it = Pcrs.begin(); it != Pcrs.end();) {
    uint32_t last = *it;
    auto next = std::next(it);
    while (next != Pcrs.end() && *next == last + 1) last = *next++;
    text += (text.empty() ? "" : ", ") + std::to_string(*it) + (last != *it ? "-" + std::to_string(last) : "");
    it = next;
  }
  return text;
}

std::set<uint32_t> ExtendedPcrs(const eventlog::ParsedLog& Log) {
  std::set<uint32_t> pcrs;
  for (const eventlog::LoggedEvent& e : Log.Events) {
    // EV_NO_ACTION entries extend no PCR, so a PCR named only by them is not counted.
    if (e.Type != EV_NO_ACTION) pcrs.insert(e.Pcr);
  }
  return pcrs;
}

Check ActiveBanksCheck(const PcrValues& Tpm, const std::set<uint32_t>& Extended, uint8_t Locality) {
  std::string unextended;
  // For each TPM bank, collects the extended PCRs whose value still equals the start value for the
  // given locality; a PCR absent from a bank's values is not counted.
  for (const auto& [alg, bank] : Tpm) {
    std::set<uint32_t> atStart;
    for (uint32_t pcr : Extended) {
      auto value = bank.find(pcr);
      if (value != bank.end() && value->second == eventlog::InitialPcrValue(alg, pcr, Locality)) atStart.insert(pcr);
    }
    if (!atStart.empty()) unextended += (unextended.empty() ? "" : "; ") + BankName(alg) + " in PCR " + PcrListText(atStart);
  }
  // With no extended PCR there is nothing to hold the banks to, so the check is skipped.
  if (Extended.empty()) return {"active banks", Check::Skipped, "the log extends no PCR"};
  if (unextended.empty()) {
    return {"active banks", Check::Passed,
            "every active bank (" + Count(Tpm.size(), "bank") + ") was extended in the PCRs the log extends (" + PcrListText(Extended) + ")"};
  }
  return {"active banks", Check::Failed,
          "active banks left at their start value: " + unextended +
              "; the boot did not extend them, so anyone can extend them later to the values of a boot of their choosing"};
}

void AddLogChecks(BootReport& Report) {
  Report.Checks.push_back(ReplayCheck(Report));
  if (Report.Parsed && !Report.TpmPcrs.empty()) {
    uint8_t locality = 0;
    // The locality comes from an EV_NO_ACTION entry on PCR 0 whose data StartupLocality accepts;
    // without one it stays 0, and a later such entry replaces an earlier one. It sets the start
    // value PCR 0 is compared against.
    for (const eventlog::LoggedEvent& e : Report.Parsed->Events) {
      const auto named = e.Type == EV_NO_ACTION && e.Pcr == 0 ? eventlog::StartupLocality(e.Data) : std::nullopt;
      if (named) locality = *named;
    }
    // Added only when the log parsed and TPM values were read; without both there is nothing to
    // compare.
    Report.Checks.push_back(ActiveBanksCheck(Report.TpmPcrs, ExtendedPcrs(*Report.Parsed), locality));
  }
  // Tpm2EventlogCheck adds no row for an unparsed log; the final-events and images checks
  // dereference Parsed, and images runs only when there are images.
  if (std::optional<Check> check = Tpm2EventlogCheck(Report)) Report.Checks.push_back(*check);
  if (Report.Parsed) {
    Report.Checks.push_back(FinalEventsCheck(Report));
    if (!Report.Images.empty()) Report.Checks.push_back(ImagesCheck(Report));
  }
  Report.Checks.push_back(CallsCheck(Report));
}

int FinishReport(const BootReport& Report, const Arguments& Args) {
  if (Report.Failure.empty()) {
    // Output files are written only for a run that did not stop early, so a failed run writes
    // neither file.
    if (const auto path = Args.Value("log")) WriteOutputFile(*path, Report.Log);
    if (const auto path = Args.Value("final-events")) WriteOutputFile(*path, Report.FinalEvents);
  }
  if (Args.Has("json")) {
    PrintJson(Report);
  } else {
    PrintText(Report, Args);
  }
  // A pass needs no early stop and no failed check; skipped checks do not count against it.
  return Report.Failure.empty() && AllPassed(Report.Checks) ? kExitPassed : kExitFailed;
}

}  // namespace bootsim
