// What a measured boot is judged by and how it is shown, whichever platform ran it (the simulated
// one or the VM): the checks over the log the driver handed out, the PCRs read from the TPM, the
// image events and the boot manager's calls; the report as tables or JSON, and the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "tools/boot-sim/boot_inputs.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/log_view.h"
#include "tools/boot-sim/output.h"

namespace bootsim {

struct Check {
  std::string Name;
  enum { Passed, Failed, Skipped } Result;
  std::string Detail;
};

// A call the boot manager or the loader made, and its result.
struct BootCall {
  std::string What;
  std::string Pcr;  // empty: none
  uint64_t Status;
  std::string Note = "";
  bool Judged = true;  // false: a result the calls check does not hold against the boot (Note says why)
};

// One boot of the driver, a row of the Boots table.
struct BootRow {
  uint64_t Boot;
  std::string End;
  std::string Banks;                // the banks column; empty: none
  std::optional<uint64_t> PmTimer;  // the PM timer when the driver started, where known
};

// Lines under a title of their own, printed after the PCRs (in --json an array of the lines).
struct TextSection {
  std::string Title;
  std::string Key;  // in --json
  std::vector<std::string> Lines;
};

struct BootReport {
  std::vector<std::pair<std::string, std::string>> Setup;  // what ran on what: the lines under the title
  Json SetupJson = Json::Object();                         // the same, the first members of --json
  std::string BanksColumn;                                 // the Boots table's banks column
  std::string BanksKey;                                    // and its key in --json
  std::vector<BootRow> Boots;
  bool Agile = true;
  std::vector<Image> Images;
  std::vector<BootCall> Calls;
  std::vector<uint8_t> Log;  // as GetEventLog handed it out at the end
  bool Truncated = false;
  size_t HandedOutAt = 0;  // the log's size when the loader took it
  std::optional<eventlog::ParsedLog> Parsed;
  std::string ParseError;
  std::vector<uint8_t> FinalEvents;
  uint64_t FinalCount = 0;
  PcrValues TpmPcrs;     // read from the TPM
  std::string PcrsTitle = "PCRs read from the TPM";
  PcrValues ReplayPcrs;  // the log's replay, in every bank it carries
  std::vector<TextSection> Sections;
  std::vector<Check> Checks;
  std::optional<std::string> Reset;  // how the platform reset at the end
  std::string Failure;               // why the run stopped early
};

// Parses Report.Log and replays it over ReportedPcrs.
void ReadLog(BootReport& Report);
// PCRs 0 to 7 and every PCR the log extends.
std::set<uint32_t> ReportedPcrs(const BootReport& Report);
// The checks every platform makes: replay, tpm2_eventlog, final events, images, calls.
void AddLogChecks(BootReport& Report);
// Every bank the TPM has active (the banks of Tpm) was extended by the boot: no PCR that the log
// extends still holds its start value in any of them. A bank left at its start value can be
// extended later by anyone to the values of whatever boot they choose. Locality: the start-up
// locality the log names, which sets PCR 0's start value.
Check ActiveBanksCheck(const PcrValues& Tpm, const std::set<uint32_t>& Extended, uint8_t Locality);
// The PCRs an event log extends (the PCRs of every entry but EV_NO_ACTION).
std::set<uint32_t> ExtendedPcrs(const eventlog::ParsedLog& Log);
// A set of PCR indexes as text: "0-7, 14".
std::string PcrListText(const std::set<uint32_t>& Pcrs);

// Writes --log and --final-events unless the run failed, prints the report (tables, or JSON with
// --json; --full for whole digests) and returns the exit code.
int FinishReport(const BootReport& Report, const Arguments& Args);

}  // namespace bootsim
