// Our own reader of the measured-boot event log: parses a crypto-agile log (the
// Spec ID event in the TCG_PCR_EVENT layout, then TCG_PCR_EVENT2 entries) or a
// SHA-1 log (TCG_PCR_EVENT entries only), and replays every extended event per bank, so that
// tests and boot-sim can compare the result with the PCRs the TPM reports. Logs are outside
// input: any byte sequence parses to a log or to an error that says where parsing stopped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace eventlog {

struct LoggedEvent {
  uint32_t Pcr;
  uint32_t Type;
  std::map<uint16_t, std::vector<uint8_t>> Digests;  // by TPM algorithm identifier
  std::vector<uint8_t> Data;
  size_t Offset;  // where the entry starts in the log
  size_t Size;    // its length in bytes
};

struct ParsedLog {
  bool CryptoAgile;
  std::vector<uint16_t> Algorithms;  // from the TCG Spec ID event (crypto-agile)
  std::vector<LoggedEvent> Events;   // every entry, the TCG Spec ID event included
};

// One entry as it lies in the log, viewed in place: its digests in the order the entry lists
// them (a repeated algorithm stays listed twice).
struct EventView {
  uint32_t Pcr = 0;
  uint32_t Type = 0;
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> Digests;
  std::span<const uint8_t> Data;
  size_t Offset = 0;  // where the entry starts
  size_t Size = 0;    // its length in bytes
};

// A parsed entry viewed as an entry in place (the view lives as long as Event).
EventView ViewOf(const LoggedEvent& Event);

// Reads entries one at a time without copying them, so that a log of any length is walked in
// the memory of its bytes. In a crypto-agile log the digests are walked by the sizes the TCG Spec
// ID event declares, so that algorithms this reader cannot hash are still read; a declared size
// that contradicts the algorithm's own size stops the reading.
class EventReader {
 public:
  // SpecIdFirst: a whole log, whose first entry is the TCG Spec ID event when CryptoAgile; else
  // entries of the later form only, as the final-events table holds them, walked by DigestSizes.
  EventReader(std::span<const uint8_t> Bytes, bool CryptoAgile, bool SpecIdFirst,
              std::vector<std::pair<uint16_t, size_t>> DigestSizes = {});
  // The next entry into Out; false at the end of the bytes or where reading stops (Error() then
  // says why, with the offset).
  bool Next(EventView& Out);
  const std::string& Error() const { return error_; }
  // The algorithms and digest sizes the TCG Spec ID event declares, in its order.
  const std::vector<std::pair<uint16_t, size_t>>& DigestSizes() const { return sizes_; }
  std::vector<uint16_t> Algorithms() const;

 private:
  bool Stop(size_t Offset, const std::string& What);
  bool ReadSpecId(const EventView& E);

  std::span<const uint8_t> bytes_;
  bool agile_;
  bool specIdNext_;
  std::vector<std::pair<uint16_t, size_t>> sizes_;
  size_t at_ = 0;
  std::string error_;
};

// The StartupLocality value of an EV_NO_ACTION entry's data ("StartupLocality\0" and one byte),
// if it is one.
std::optional<uint8_t> StartupLocality(std::span<const uint8_t> Data);

// Replays entries one at a time, as a TPM would have been extended: every entry but EV_NO_ACTION
// extends each listed digest of an algorithm this reader can hash. A StartupLocality entry before
// PCR 0's first extension sets PCR 0's start value (the locality in its last byte) in every bank.
class Replayer {
 public:
  void Add(const EventView& E);
  const std::map<uint16_t, std::map<uint32_t, std::vector<uint8_t>>>& Banks() const { return banks_; }
  // The PCR's value in a bank: replayed, or the start value when no entry extended it.
  std::vector<uint8_t> Value(uint16_t Algorithm, uint32_t Pcr) const;
  std::optional<uint8_t> Locality() const { return locality_; }

 private:
  std::map<uint16_t, std::map<uint32_t, std::vector<uint8_t>>> banks_;
  std::optional<uint8_t> locality_;
  bool pcr0Extended_ = false;
};

// Parses Size bytes at Log; an error message instead when the log is malformed, with the
// entries read before the one where parsing stopped.
struct ParseResult {
  std::optional<ParsedLog> Log;
  std::string Error;
  ParsedLog ReadBefore;  // when Log is empty
};
// With LastEntry set, parsing stops after the entry that starts at that offset (the bytes past
// it are the area's fill).
ParseResult ParseEventLog(const uint8_t* Log, size_t Size, bool CryptoAgile,
                          std::optional<size_t> LastEntry = std::nullopt);
// Parses up to Count entries of a log's later form, without the TCG Spec ID event, as the
// final-events table holds them (in a crypto-agile log every entry is a TCG_PCR_EVENT2).
ParseResult ParseEventEntries(const uint8_t* Entries, size_t Size, bool CryptoAgile, size_t Count);

// True when the log's first entry is the TCG Spec ID event of a crypto-agile log ("Spec ID Event03"
// in an EV_NO_ACTION entry of the TCG_PCR_EVENT layout); a SHA-1 log starts otherwise.
bool StartsCryptoAgile(const uint8_t* Log, size_t Size);

// tpm2_eventlog (tpm2-tools) run on a log: whether it parsed it, the events it listed, and the
// PCR values of its replay by bank name ("sha1", "sha256", ...).
struct Tpm2EventlogReport {
  bool Parsed;
  std::string Output;
  size_t Events;
  std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>> Pcrs;
};
Tpm2EventlogReport RunTpm2Eventlog(const std::vector<uint8_t>& Log);
// Whether tpm2_eventlog is on the PATH.
bool Tpm2EventlogInstalled();
// tpm2_eventlog's name of a TPM algorithm.
std::string TpmAlgorithmName(uint16_t Algorithm);

// PCR values per (algorithm, PCR) after replaying every event that is extended (all but
// EV_NO_ACTION) from the values a TPM starts with after TPM2_Startup(CLEAR): at locality 0, or at
// the locality a StartupLocality entry names.
using PcrBank = std::map<uint32_t, std::vector<uint8_t>>;
std::map<uint16_t, PcrBank> ReplayEventLog(const ParsedLog& Log);

// The replay tpm2_eventlog 5.4 prints for a crypto-agile log: ours, except that it also extends
// the (zero) digests of every EV_NO_ACTION entry after the TCG Spec ID event, which a TPM never sees.
std::map<uint16_t, PcrBank> ReplayAsTpm2Eventlog(const ParsedLog& Log);

// Extends one more digest into a replayed bank, as a TPM would (for events extended without
// being logged).
void ReplayExtend(std::map<uint16_t, PcrBank>& Banks, uint16_t Algorithm, uint32_t Pcr,
                  const std::vector<uint8_t>& Digest);

// The value a PCR holds after TPM2_Startup(CLEAR) at locality 0 (PCR 0 of a start-up at locality
// 3 or 4 holds that number in its last byte).
std::vector<uint8_t> InitialPcrValue(uint16_t Algorithm, uint32_t Pcr, uint8_t Locality = 0);

}  // namespace eventlog
