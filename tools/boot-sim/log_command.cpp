// boot-sim log: reads a measured-boot event log file, crypto-agile or SHA-1 (told apart by its
// first entry), and verifies it: every entry on its own (event_checks.h), the final-events table
// merged as an operating system merges it, and the replay compared with PCR values given as a
// file or read from a TPM. The log is walked in place, twice (once to check it and size the
// table's columns, once to print), so that a long log takes little more memory than its bytes.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>

#include "sim/eventlog/event_log_replay.h"
#include "sim/tpm/tpm_client.h"
#include "tools/boot-sim/boot_report.h"
#include "tools/boot-sim/cel_json.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/commands.h"
#include "tools/boot-sim/event_checks.h"
#include "tools/boot-sim/final_events.h"
#include "tools/boot-sim/log_view.h"
#include "tools/boot-sim/output.h"
#include "tools/boot-sim/pcr_values.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

constexpr char kHelp[] = R"(usage: boot-sim log [options] FILE

Reads and verifies a measured-boot event log: a crypto-agile log (the TCG Spec ID event, then
TCG_PCR_EVENT2 entries) or a SHA-1 log (TCG_PCR_EVENT entries), whichever its first entry shows.
Prints every event, what its data holds, and the PCR values the log replays to, from the values
a TPM starts with (PCR 0 from the locality a StartupLocality event names). On a log that does not
parse it says where parsing stopped, after the events read up to there.

Each entry is checked: it carries one digest of each bank that the log's Spec ID event declares
(digests of algorithms boot-sim cannot hash are walked by their declared sizes); the digests of
EV_SEPARATOR, EV_ACTION, EV_EFI_ACTION, EV_S_CRTM_VERSION, EV_OMIT_BOOT_DEVICE_EVENTS,
EV_EFI_GPT_EVENT and the variable events are those of their data (a boot variable's may be of the
variable's data alone); EV_NO_ACTION entries carry zero digests.

options:
  --final-events FILE  the final-events table of the same boot: its entries that the log does not
                       already end with are added after the log's, as an operating system adds
                       the entries logged after it took the log
  --pcrs FILE          compare the replay with PCR values in the YAML tpm2_pcrread prints
  --tpm swtpm:PORT[:CONTROLPORT]
                       compare the replay with the PCRs of an swtpm socket on 127.0.0.1
  --tcti CONF          compare the replay with the PCRs of the TPM of a tss2 TCTI
                       ("swtpm:port=2321", "device:/dev/tpmrm0", ...)
                       With PCR values, every bank the TPM has active must also have been
                       extended in the PCRs the log extends.
  --full               whole digests instead of short ones
  --json               print one JSON document instead of tables
  --cel-json           print the log as the TCG Canonical Event Log in JSON (CEL-JSON)

exit status: 0 when the whole log parses and every check passes, 1 when parsing stops or a check
fails, 2 for a bad command line or a file that is empty, unreadable or no event log.
)";

const std::vector<CommandOption> kOptions = {{"full"},        {"json"},      {"cel-json"},  {"final-events", true},
                                             {"pcrs", true}, {"tpm", true}, {"tcti", true}};

using Span = std::span<const uint8_t>;

uint32_t U32(Span Bytes, size_t At) {
  uint32_t v;
  std::memcpy(&v, Bytes.data() + At, 4);
  return v;
}
uint64_t U64(Span Bytes, size_t At) {
  uint64_t v;
  std::memcpy(&v, Bytes.data() + At, 8);
  return v;
}

// Whether Bytes hold a final-events table: version 1, then exactly the number of TCG_PCR_EVENT2
// entries its header counts.
bool IsFinalEventsTable(Span Bytes) {
  if (Bytes.size() < sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) || U64(Bytes, 0) != EFI_TCG2_FINAL_EVENTS_TABLE_VERSION) return false;
  eventlog::EventReader reader(Bytes.subspan(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE)), true, false);
  eventlog::EventView view;
  uint64_t entries = 0;
  while (reader.Next(view)) ++entries;
  return reader.Error().empty() && entries == U64(Bytes, 8);
}

// Refuses a file that is no event log before anything is printed: an empty file, a final-events
// table, and a file whose first entry is neither the TCG Spec ID event nor a TCG_PCR_EVENT of
// one of a TPM's 24 PCRs with an event type of the platform firmware profile.
void RefuseForeign(const std::string& Path, Span Bytes, bool Agile) {
  if (Bytes.empty()) throw UsageError(Path + " is empty: no event log");
  if (Agile) return;
  if (IsFinalEventsTable(Bytes)) {
    throw UsageError(Path + " is a final-events table, not an event log: give it with --final-events next to the log of its boot");
  }
  if (Bytes.size() < 8) return;  // too short to tell: a truncated log
  const uint32_t pcr = U32(Bytes, 0), type = U32(Bytes, 4);
  if (pcr > 23 || EventTypeName(type).rfind("EV_", 0) != 0) {
    throw UsageError(Path + " is no event log: its first entry would extend PCR " + std::to_string(pcr) + " with event type " +
                     HexNumber(type));
  }
}

// The table's entries, after its header, and which of them the log already holds.
struct FinalEvents {
  std::string Path;
  std::vector<uint8_t> Bytes;
  uint64_t Count = 0;
  size_t InLog = 0;  // the first InLog entries are the log's last ones
};

FinalEvents ReadFinalEvents(const std::string& Path, bool Agile) {
  FinalEvents table{Path, ReadInputFile(Path), 0, 0};
  if (table.Bytes.size() < sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) || U64(table.Bytes, 0) != EFI_TCG2_FINAL_EVENTS_TABLE_VERSION) {
    throw UsageError(Path + " is no final-events table: it does not start with version 1 and an event count");
  }
  if (!Agile) throw UsageError("--final-events goes with crypto-agile logs: a SHA-1 log has no final-events table");
  table.Count = U64(table.Bytes, 8);
  return table;
}

// Where one walk over the log (and the table) ended.
struct Walked {
  std::string LogError;    // where the log's parsing stopped
  std::string TableError;  // where the table's did
  size_t LogEvents = 0;
  size_t TableEvents = 0;  // read from the table, those already in the log included
};

// Calls Visit(view, index) for the log's entries, then for the table's entries that the log
// does not already hold. Shape is known from the first entry on.
template <typename Visitor>
Walked Walk(Span Log, bool Agile, const FinalEvents* Table, LogShape& Shape, Visitor&& Visit) {
  Walked walked;
  Shape.CryptoAgile = Agile;
  eventlog::EventReader reader(Log, Agile, true);
  eventlog::EventView view;
  size_t index = 0;
  while (reader.Next(view)) {
    if (index == 0) Shape.Algorithms = Agile ? reader.Algorithms() : std::vector<uint16_t>{TPM_ALG_SHA1};
    Visit(view, index++);
  }
  walked.LogError = reader.Error();
  walked.LogEvents = index;
  if (Table == nullptr) return walked;
  eventlog::EventReader entries(Span(Table->Bytes).subspan(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE)), Agile, false, reader.DigestSizes());
  while (walked.TableEvents < Table->Count && entries.Next(view)) {
    if (walked.TableEvents++ >= Table->InLog) Visit(view, index++);
  }
  if (walked.TableEvents < Table->Count) {
    walked.TableError = entries.Error().empty() ? "it holds " + std::to_string(walked.TableEvents) + " of the " +
                                                      std::to_string(Table->Count) + " entries its header counts"
                                                : "parsing stopped at entry " + std::to_string(walked.TableEvents) + ", " + entries.Error();
  }
  return walked;
}

struct Finding {
  size_t Index;
  size_t Offset;  // in the log, or for an entry of the final-events table, in the table's file
  std::string Text;
};

// The replay against the given PCR values: every value of a bank the log carries that both name.
Check ReplayAgainst(const PcrValues& Given, const PcrValues& Replay, const std::string& Source) {
  std::string differs, absent;
  size_t compared = 0;
  for (const auto& [alg, bank] : Replay) {
    auto given = Given.find(alg);
    if (given == Given.end()) {
      absent += " " + BankName(alg);
      continue;
    }
    for (const auto& [pcr, value] : bank) {
      auto other = given->second.find(pcr);
      if (other == given->second.end()) continue;
      ++compared;
      if (other->second != value) differs += " " + BankName(alg) + "/" + std::to_string(pcr);
    }
  }
  if (!differs.empty()) return {"replay", Check::Failed, "the replay differs from " + Source + " in" + differs};
  if (compared == 0) return {"replay", Check::Failed, Source + " name no PCR of a bank the log carries"};
  return {"replay", Check::Passed,
          "the log replays to " + Source + ": " + Count(compared, "value") + (absent.empty() ? "" : " (not given:" + absent + ")")};
}

// Writes one JSON object member by member, an array's items one at a time, in Json's layout.
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& Out) : out_(Out) { out_ << "{"; }
  void Member(const std::string& Key, const Json& Value) {
    Key_(Key);
    Value.Write(out_, 1);
  }
  void BeginArray(const std::string& Key) {
    Key_(Key);
    items_ = 0;
  }
  void Item(const Json& Value) {
    out_ << (items_++ == 0 ? "[\n" : ",\n") << "    ";
    Value.Write(out_, 2);
  }
  void EndArray() { out_ << (items_ == 0 ? "[]" : "\n  ]"); }
  void End() { out_ << (members_ == 0 ? "}" : "\n}") << "\n"; }

 private:
  void Key_(const std::string& Key) {
    out_ << (members_++ == 0 ? "\n" : ",\n") << "  ";
    Json(Key).Write(out_, 0);
    out_ << ": ";
  }
  std::ostream& out_;
  size_t members_ = 0;
  size_t items_ = 0;
};

}  // namespace

int RunLog(const std::vector<std::string>& Words) {
  const Arguments args(Words, kOptions, "log");
  if (args.Help()) {
    std::cout << kHelp;
    return kExitPassed;
  }
  if (args.Positionals().size() != 1) throw UsageError("log takes one FILE; see boot-sim log --help");
  const int sources = (args.Has("pcrs") ? 1 : 0) + (args.Has("tpm") ? 1 : 0) + (args.Has("tcti") ? 1 : 0);
  if (sources > 1) throw UsageError("--pcrs, --tpm and --tcti exclude each other");
  if (args.Has("json") && args.Has("cel-json")) throw UsageError("--json and --cel-json exclude each other");
  const std::string path = args.Positionals()[0];
  const bool full = args.Has("full");
  const std::vector<uint8_t> bytes = ReadInputFile(path);
  const Span log(bytes);
  const bool agile = eventlog::StartsCryptoAgile(bytes.data(), bytes.size());
  RefuseForeign(path, log, agile);
  std::optional<FinalEvents> table;
  if (const auto finalPath = args.Value("final-events")) {
    table = ReadFinalEvents(*finalPath, agile);
    table->InLog = EntriesAlreadyInLog(log, agile, table->Bytes, table->Count);
  }
  const FinalEvents* tablePtr = table ? &*table : nullptr;

  // First walk: the checks, the replay, the PCRs extended and the bank whose digests are shown.
  std::vector<Finding> findings;
  eventlog::Replayer replayer;
  std::set<uint32_t> extended;
  uint16_t shown = 0;
  LogShape shape;
  const Walked walked = Walk(log, agile, tablePtr, shape, [&](const eventlog::EventView& E, size_t Index) {
    for (std::string& text : EventFindings(E, agile ? shape.Algorithms : std::vector<uint16_t>{}, agile && Index == 0)) {
      findings.push_back({Index, E.Offset, std::move(text)});
    }
    replayer.Add(E);
    if (E.Type != EV_NO_ACTION) extended.insert(E.Pcr);
    for (const auto& [alg, digest] : E.Digests) {
      if (alg == TPM_ALG_SHA256 || shown == 0) shown = alg;
    }
  });

  // The table's entries are read after its header.
  for (Finding& f : findings) f.Offset += f.Index >= walked.LogEvents ? sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) : 0;

  // The values the replay gives (in every bank the log carries that boot-sim can hash), and the
  // values to compare them with.
  std::set<uint32_t> indexes = extended;
  std::optional<PcrValues> given;
  std::string source, heading;
  if (const auto file = args.Value("pcrs")) {
    given = ReadPcrFile(*file);
    source = "the PCRs in " + *file;
    heading = "PCRs in " + *file;
  } else if (args.Has("tpm") || args.Has("tcti")) {
    for (uint32_t pcr = 0; pcr <= 7; ++pcr) indexes.insert(pcr);
    given = args.Has("tpm") ? ReadTpmPcrs(*args.Value("tpm"), indexes) : ReadTctiPcrs(*args.Value("tcti"), indexes);
    source = "the TPM's PCRs";
    heading = "PCRs read from the TPM";
  }
  if (given) {
    for (const auto& [alg, bank] : *given) {
      for (const auto& [pcr, value] : bank) indexes.insert(pcr);
    }
  }
  PcrValues replay;
  std::vector<uint16_t> unreplayable;
  for (uint16_t alg : shape.Algorithms) {
    if (sim::TpmDigestSize(alg) == 0) {
      unreplayable.push_back(alg);
      continue;
    }
    for (uint32_t pcr : indexes) replay[alg][pcr] = replayer.Value(alg, pcr);
  }
  std::vector<Check> checks;
  if (given) {
    checks.push_back(ReplayAgainst(*given, replay, source));
    checks.push_back(ActiveBanksCheck(*given, extended, replayer.Locality().value_or(0)));
  }

  const bool parsed = walked.LogError.empty() && walked.TableError.empty();
  const std::string format = agile ? "crypto-agile" : "SHA-1";
  const size_t events = walked.LogEvents + (walked.TableEvents > (table ? table->InLog : 0) ? walked.TableEvents - table->InLog : 0);
  std::string stopped;
  if (!walked.LogError.empty()) stopped = "parsing stopped at entry " + std::to_string(walked.LogEvents) + ", " + walked.LogError;
  std::string tableText;
  if (table) {
    tableText = table->Path + ", " + Count(table->Count, "event") + ", " +
                (table->InLog == 0 ? "none" : "the first " + std::to_string(table->InLog)) + " already in the log";
  }

  if (args.Has("cel-json")) {
    std::cout << "[";
    size_t records = 0;
    Walk(log, agile, tablePtr, shape, [&](const eventlog::EventView& E, size_t Index) {
      std::cout << (records++ == 0 ? "\n  " : ",\n  ");
      CelRecord(E, Index).Write(std::cout, 1);
    });
    std::cout << (records == 0 ? "]\n" : "\n]\n");
  } else if (args.Has("json")) {
    JsonWriter doc(std::cout);
    doc.Member("command", "log");
    doc.Member("file", path);
    doc.Member("format", format);
    doc.Member("bytes", static_cast<uint64_t>(bytes.size()));
    doc.Member("parsed", parsed);
    if (!stopped.empty()) doc.Member("error", stopped);
    if (table) {
      Json finals = Json::Object();
      finals.Set("file", table->Path).Set("events", table->Count).Set("alreadyInLog", static_cast<uint64_t>(table->InLog));
      if (!walked.TableError.empty()) finals.Set("error", walked.TableError);
      doc.Member("finalEvents", finals);
    }
    doc.BeginArray("events");
    Walk(log, agile, tablePtr, shape, [&](const eventlog::EventView& E, size_t Index) { doc.Item(EventJson(E, Index, shape)); });
    doc.EndArray();
    doc.Member("pcrs", PcrsJson(replay));
    if (given) doc.Member("given", PcrsJson(*given));
    doc.BeginArray("findings");
    for (const Finding& f : findings) {
      Json item = Json::Object();
      item.Set("index", static_cast<uint64_t>(f.Index)).Set("offset", static_cast<uint64_t>(f.Offset));
      if (f.Index >= walked.LogEvents) item.Set("inFinalEvents", true);
      item.Set("finding", f.Text);
      doc.Item(item);
    }
    doc.EndArray();
    doc.BeginArray("checks");
    for (const Check& c : checks) {
      Json item = Json::Object();
      item.Set("check", c.Name).Set("result", c.Result == Check::Passed ? "pass" : c.Result == Check::Failed ? "fail" : "skip").Set("detail", c.Detail);
      doc.Item(item);
    }
    doc.EndArray();
    doc.End();
  } else {
    std::ostream& out = std::cout;
    out << path << ": " << format << " log, " << Count(bytes.size(), "byte") << ", " << Count(events, "event")
        << (parsed ? "" : " read before parsing stopped") << "\n";
    if (table) out << "final events: " << tableText << "\n";
    if (events != 0) {
      ColumnLayout layout;
      const std::vector<std::string> headers = EventHeaders(shown, full);
      layout.Widen(headers);
      Walk(log, agile, tablePtr, shape, [&](const eventlog::EventView& E, size_t Index) {
        for (const auto& row : EventRows(E, Index, shape, shown, full)) layout.Widen(row);
      });
      layout.Print(out, headers);
      Walk(log, agile, tablePtr, shape, [&](const eventlog::EventView& E, size_t Index) {
        for (const auto& row : EventRows(E, Index, shape, shown, full)) layout.Print(out, row);
      });
    }
    if (given) {
      out << "\n" << heading << " (REPLAY: the log replays to the same value)\n";
      PrintPcrs(out, *given, &replay, full);
    } else if (!replay.empty() && !indexes.empty()) {
      out << "\nPCRs " << (parsed ? "the log replays" : "the events read so far replay") << " to\n";
      PrintPcrs(out, replay, nullptr, full);
    }
    if (!unreplayable.empty()) {
      out << "\nNot replayed: ";
      for (uint16_t alg : unreplayable) out << BankName(alg) << " ";
      out << "(an algorithm boot-sim cannot hash)\n";
    }
    if (!findings.empty()) {
      out << "\nFindings\n";
      Table rows({"#", "OFFSET", "FINDING"});
      for (const Finding& f : findings) {
        const bool inTable = f.Index >= walked.LogEvents;
        rows.AddRow({std::to_string(f.Index), (inTable ? "final-events " : "") + std::to_string(f.Offset), f.Text});
      }
      rows.Print(out);
    }
    if (!checks.empty()) {
      out << "\nChecks\n";
      Table rows({"RESULT", "CHECK", "DETAIL"});
      for (const Check& c : checks) {
        rows.AddRow({c.Result == Check::Passed ? "pass" : c.Result == Check::Failed ? "FAIL" : "skip", c.Name, c.Detail});
      }
      rows.Print(out);
    }
  }

  int exit = kExitPassed;
  if (!stopped.empty()) {
    std::cerr << "boot-sim: " << path << ": " << stopped << "\n";
    exit = kExitFailed;
  }
  if (!walked.TableError.empty()) {
    std::cerr << "boot-sim: " << table->Path << ": " << walked.TableError << "\n";
    exit = kExitFailed;
  }
  if (!findings.empty()) {
    std::cerr << "boot-sim: " << path << ": " << Count(findings.size(), "finding") << " on its entries\n";
    exit = kExitFailed;
  }
  for (const Check& c : checks) {
    if (c.Result != Check::Failed) continue;
    std::cerr << "boot-sim: " << c.Name << ": " << c.Detail << "\n";
    exit = kExitFailed;
  }
  return exit;
}

}  // namespace bootsim
