#include "tools/boot-sim/final_events.h"

#include <cstring>

#include "sim/eventlog/event_log_replay.h"
#include "uefi/tcg.h"

namespace bootsim {

using Span = std::span<const uint8_t>;

// The longest run is found in one pass over the log (a Knuth-Morris-Pratt match of the table's
// entries against the log's), in time bounded by the two sizes.
size_t EntriesAlreadyInLog(Span Log, bool Agile, Span Table, uint64_t Count) {
  using Entry = Span;
  if (Table.size() < sizeof(EFI_TCG2_FINAL_EVENTS_TABLE)) return 0;
  std::vector<Entry> logged, table;
  eventlog::EventReader reader(Log, Agile, true);
  eventlog::EventView view;
  while (reader.Next(view)) {
    if (view.Offset != 0) logged.push_back(Log.subspan(view.Offset, view.Size));  // past the first entry, which declares the banks
  }
  const Span entries = Table.subspan(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE));
  eventlog::EventReader tableReader(entries, Agile, false, reader.DigestSizes());
  while (table.size() < Count && tableReader.Next(view)) table.push_back(entries.subspan(view.Offset, view.Size));
  if (table.empty()) return 0;
  auto same = [](Entry A, Entry B) { return A.size() == B.size() && std::memcmp(A.data(), B.data(), A.size()) == 0; };
  // fallback[i]: the longest proper prefix of table[0..i] that is also its suffix.
  std::vector<size_t> fallback(table.size(), 0);
  for (size_t i = 1, matched = 0; i < table.size(); ++i) {
    while (matched > 0 && !same(table[i], table[matched])) matched = fallback[matched - 1];
    if (same(table[i], table[matched])) ++matched;
    fallback[i] = matched;
  }
  size_t matched = 0;
  for (Entry e : logged) {
    while (matched > 0 && (matched == table.size() || !same(e, table[matched]))) matched = fallback[matched - 1];
    if (same(e, table[matched])) ++matched;
  }
  return matched;
}

std::vector<uint8_t> AppendFinalEvents(Span Log, Span Table) {
  std::vector<uint8_t> merged(Log.begin(), Log.end());
  if (Table.size() < sizeof(EFI_TCG2_FINAL_EVENTS_TABLE)) return merged;
  uint64_t count = 0;
  std::memcpy(&count, Table.data() + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents), sizeof(count));
  const size_t inLog = EntriesAlreadyInLog(Log, true, Table, count);
  eventlog::EventReader logReader(Log, true, true);
  eventlog::EventView view;
  logReader.Next(view);  // the log's first entry declares the digest sizes the table's entries use
  const Span entries = Table.subspan(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE));
  eventlog::EventReader reader(entries, true, false, logReader.DigestSizes());
  for (uint64_t i = 0; i < count && reader.Next(view); ++i) {
    if (i >= inLog) merged.insert(merged.end(), entries.begin() + view.Offset, entries.begin() + view.Offset + view.Size);
  }
  return merged;
}

}  // namespace bootsim
