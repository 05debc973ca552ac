// How boot and log show an event log: the name of each event type, what an event's data says,
// and the tables (and JSON) of the events and of PCR values. Event data is outside input: every
// field is checked against the data's size before it is read.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "tools/boot-sim/output.h"

namespace bootsim {

// PCR values by TPM algorithm, then PCR index.
using PcrValues = std::map<uint16_t, eventlog::PcrBank>;

std::string EventTypeName(uint32_t Type);
// Event data that is printable ASCII as UCS-2 ending in one null character (a boot loader's text),
// as that text; empty otherwise.
std::string Ucs2EventText(std::span<const uint8_t> Data);
// The bank names tpm2_eventlog uses: sha1, sha256, sha384, sha512, sm3_256.
std::string BankName(uint16_t Algorithm);
// The algorithm of a bank name (sm3 too); 0 for a name it does not know.
uint16_t BankAlgorithm(const std::string& Name);

// What a log's reader knows when it describes an entry: its format and the declared banks.
struct LogShape {
  bool CryptoAgile = true;
  std::vector<uint16_t> Algorithms;  // from the TCG Spec ID event
};
// What an event's data says. Index: the entry's place in the log (0: the first).
std::string DescribeEvent(const eventlog::EventView& E, size_t Index, const LogShape& Shape);
std::string DescribeEvent(const eventlog::ParsedLog& Log, size_t Index);

// The event table's rows for one event, as PrintEvents prints them: Shown is the bank whose
// short digest is shown (0: none); Full adds a row per bank with the whole digest.
std::vector<std::string> EventHeaders(uint16_t Shown, bool Full);
std::vector<std::vector<std::string>> EventRows(const eventlog::EventView& E, size_t Index, const LogShape& Shape,
                                                uint16_t Shown, bool Full);
Json EventJson(const eventlog::EventView& E, size_t Index, const LogShape& Shape);

// Column widths gathered over every row first, so that a long table is printed row by row
// without holding it: the layout of Table.
class ColumnLayout {
 public:
  void Widen(const std::vector<std::string>& Cells);
  void Print(std::ostream& Out, const std::vector<std::string>& Cells) const;

 private:
  std::vector<size_t> widths_;
};

// One row per event: index, PCR, type, a digest (SHA-256 when logged, else the first) and what
// the data says; Full adds every bank's whole digest below each event.
void PrintEvents(std::ostream& Out, const eventlog::ParsedLog& Log, bool Full);
Json EventsJson(const eventlog::ParsedLog& Log);

// The values of Pcrs: one row per PCR with a column per bank, or one row per PCR and bank with
// whole values when Full. With Replay given, a last column says whether the replayed value of
// each bank equals the one shown.
void PrintPcrs(std::ostream& Out, const PcrValues& Pcrs, const PcrValues* Replay, bool Full);
Json PcrsJson(const PcrValues& Pcrs);

// The PCR values a replay gives for the PCRs in Indexes of the banks in Banks (untouched PCRs keep
// their start value).
PcrValues ReplayedValues(const std::map<uint16_t, eventlog::PcrBank>& Replay, const std::vector<uint16_t>& Banks,
                         const std::set<uint32_t>& Indexes);

}  // namespace bootsim
