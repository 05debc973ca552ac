// boot-sim log: reads a measured-boot event log file, crypto-agile or SHA-1 (told apart by its
// first entry), and prints its events and the PCR values it replays to.
#include <iostream>
#include <set>

#include "sim/eventlog/event_log_replay.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/commands.h"
#include "tools/boot-sim/log_view.h"
#include "tools/boot-sim/output.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

constexpr char kHelp[] = R"(usage: boot-sim log [options] FILE

Reads a measured-boot event log: a crypto-agile log (the TCG Spec ID event, then TCG_PCR_EVENT2
entries) or a SHA-1 log (TCG_PCR_EVENT entries), whichever its first entry shows. Prints every
event and the PCR values the log replays to, from the values a TPM starts with. On a log that
does not parse it says where parsing stopped, after the events read up to there.

options:
  --full   whole digests instead of short ones
  --json   print one JSON document instead of tables

exit status: 0 when the whole log parses, 1 when it does not, 2 for a bad command line or file.
)";

const std::vector<CommandOption> kOptions = {{"full"}, {"json"}};

}  // namespace

int RunLog(const std::vector<std::string>& Words) {
  const Arguments args(Words, kOptions, "log");
  if (args.Help()) {
    std::cout << kHelp;
    return kExitPassed;
  }
  if (args.Positionals().size() != 1) throw UsageError("log takes one FILE; see boot-sim log --help");
  const std::string path = args.Positionals()[0];
  const bool full = args.Has("full");
  const std::vector<uint8_t> bytes = ReadInputFile(path);

  const bool agile = eventlog::StartsCryptoAgile(bytes.data(), bytes.size());
  const eventlog::ParseResult result = eventlog::ParseEventLog(bytes.data(), bytes.size(), agile);
  const eventlog::ParsedLog& log = result.Log ? *result.Log : result.ReadBefore;
  std::set<uint32_t> indexes;
  for (const eventlog::LoggedEvent& e : log.Events) {
    if (e.Type != EV_NO_ACTION) indexes.insert(e.Pcr);
  }
  std::vector<uint16_t> banks = log.Algorithms;
  if (!agile) banks = {TPM_ALG_SHA1};
  const PcrValues pcrs = ReplayedValues(eventlog::ReplayEventLog(log), banks, indexes);
  const std::string format = agile ? "crypto-agile" : "SHA-1";
  // Where parsing stopped: the offset is in the error text; the entry is the one after those read.
  const std::string stopped = result.Log ? "" : "parsing stopped at entry " + std::to_string(log.Events.size()) + ", " + result.Error;

  if (args.Has("json")) {
    Json doc = Json::Object();
    doc.Set("command", "log");
    doc.Set("file", path);
    doc.Set("format", format);
    doc.Set("bytes", static_cast<uint64_t>(bytes.size()));
    doc.Set("parsed", result.Log.has_value());
    if (!result.Log) doc.Set("error", stopped);
    doc.Set("events", EventsJson(log));
    doc.Set("pcrs", PcrsJson(pcrs));
    doc.Write(std::cout);
    std::cout << "\n";
  } else {
    std::cout << path << ": " << format << " log, " << Count(bytes.size(), "byte") << ", " << Count(log.Events.size(), "event")
              << (result.Log ? "" : " read before parsing stopped") << "\n";
    if (!log.Events.empty()) PrintEvents(std::cout, log, full);
    if (!pcrs.empty()) {
      std::cout << "\nPCRs " << (result.Log ? "the log replays" : "the events read so far replay") << " to\n";
      PrintPcrs(std::cout, pcrs, nullptr, full);
    }
  }
  if (!result.Log) {
    std::cerr << "boot-sim: " << path << ": " << stopped << "\n";
    return kExitFailed;
  }
  return kExitPassed;
}

}  // namespace bootsim
