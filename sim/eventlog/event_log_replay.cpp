/*
 * Parses TCG event logs in either the SHA-1 TCG_PCR_EVENT layout or the crypto-agile
 * TCG_PCR_EVENT2 layout, and replays their digests into PCR banks. EventReader walks the bytes
 * without copying and yields views. In crypto-agile mode the first entry is read in the old layout
 * and must be the Spec ID event, whose algorithm list then sizes later digests. Parse copies views
 * into LoggedEvents, and Replayer or ReplayExtend hash each digest onto the running PCR value.
 * RunTpm2Eventlog hands the same bytes to the tpm2_eventlog tool and reads back its PCR listing.
 */
#include "sim/eventlog/event_log_replay.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/tpm/tpm_client.h"

namespace eventlog {

namespace {

// EV_NO_ACTION: entries of this type are never extended into a PCR.
constexpr uint32_t kEvNoAction = 3;

// memcpy allows unaligned reads from the log; the fields are taken in host byte order.
uint16_t U16(const uint8_t* P) {
  uint16_t v;
  std::memcpy(&v, P, 2);
  return v;
}
uint32_t U32(const uint8_t* P) {
  uint32_t v;
  std::memcpy(&v, P, 4);
  return v;
}

std::string At(size_t offset, const std::string& what) { return "at offset " + std::to_string(offset) + ": " + what; }

// "0x" plus four hex digits plus the NUL takes 7 of the 8 bytes.
std::string AlgorithmText(uint16_t Algorithm) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%04x", Algorithm);
  return text;
}

}  // namespace

// The Spec ID event is expected only in a crypto-agile log; DigestSizes seeds (algorithm, size)
// pairs that the Spec ID event then extends.
EventReader::EventReader(std::span<const uint8_t> Bytes, bool CryptoAgile, bool SpecIdFirst,
                         std::vector<std::pair<uint16_t, size_t>> DigestSizes)
    : bytes_(Bytes), agile_(CryptoAgile), specIdNext_(SpecIdFirst && CryptoAgile), sizes_(std::move(DigestSizes)) {}

// Seeded algorithms come first, then the ones the Spec ID event declared, in its order.
std::vector<uint16_t> EventReader::Algorithms() const {
  std::vector<uint16_t> algorithms;
  for (const auto& [alg, size] : sizes_) algorithms.push_back(alg);
  return algorithms;
}

// Moving the position to the end makes every later Next return false, so parsing stays stopped
// after the first error.
bool EventReader::Stop(size_t Offset, const std::string& What) {
  error_ = At(Offset, What);
  at_ = bytes_.size();
  return false;
}

// The TCG Spec ID event: signature, platform class, versions, uintnSize, then the algorithm count
// and (algorithm, digest size) pairs.
bool EventReader::ReadSpecId(const EventView& E) {
  // The 32-bit algorithm count is at offset 24 and the pairs start at 28; with a count of 2 the
  // data needs at least 28 + 8 = 36 bytes.
  const std::span<const uint8_t> d = E.Data;
  if (E.Type != kEvNoAction || d.size() < 28 || std::memcmp(d.data(), "Spec ID Event03", 16) != 0) {
    return Stop(E.Offset, "the first entry is not the TCG Spec ID event");
  }
  const uint32_t count = U32(d.data() + 24);
  // Widening count before the multiply keeps 4 * count from wrapping in 32 bits when the count is
  // huge.
  if (d.size() < 28 + 4 * size_t{count}) return Stop(E.Offset, "short algorithm list");
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t alg = U16(d.data() + 28 + 4 * i);
    const size_t declared = U16(d.data() + 30 + 4 * i);
    // A known algorithm must declare its known size; an unknown one is accepted with any nonzero
    // size, so later entries can still be stepped over.
    const size_t known = sim::TpmDigestSize(alg);
    if (known != 0 && declared != known) {
      return Stop(E.Offset, "the TCG Spec ID event declares " + TpmAlgorithmName(alg) + " digests of " +
                                std::to_string(declared) + " bytes, not " + std::to_string(known));
    }
    if (declared == 0) return Stop(E.Offset, "the TCG Spec ID event declares algorithm " + AlgorithmText(alg) + " with empty digests");
    // Rejects an algorithm that was seeded or already declared earlier in this event.
    for (const auto& [seen, size] : sizes_) {
      if (seen == alg) return Stop(E.Offset, "the TCG Spec ID event declares " + TpmAlgorithmName(alg) + " twice");
    }
    sizes_.emplace_back(alg, declared);
  }
  return true;
}

bool EventReader::Next(EventView& Out) {
  // After Stop, at_ equals the size, so this check also ends iteration after an error.
  if (at_ >= bytes_.size()) return false;
  const uint8_t* p = bytes_.data() + at_;
  const size_t left = bytes_.size() - at_;
  Out = EventView{};
  Out.Offset = at_;
  size_t used = 0;
  // The old layout reads SHA-1 logs and also a crypto-agile log's first entry.
  if (!agile_ || specIdNext_) {
    // TCG_PCR_EVENT: PCRIndex, EventType, a SHA-1 digest, EventSize, the data.
    if (left < 32) return Stop(at_, "truncated TCG_PCR_EVENT header");
    Out.Pcr = U32(p);
    Out.Type = U32(p + 4);
    // The fixed digest is tagged 0x0004, the algorithm TpmAlgorithmName calls sha1.
    Out.Digests.emplace_back(uint16_t{0x0004}, std::span<const uint8_t>(p + 8, 20));
    const uint32_t size = U32(p + 28);
    // left is at least 32 here, so left - 32 cannot wrap, and the size is never added to an offset
    // where it could overflow.
    if (left - 32 < size) return Stop(at_, "event data past the end");
    Out.Data = std::span<const uint8_t>(p + 32, size);
    used = 32 + size_t{size};
  } else {
    // TCG_PCR_EVENT2: PCRIndex, EventType, the digest count and (algorithm, digest) pairs,
    // EventSize, the data.
    if (left < 12) return Stop(at_, "truncated TCG_PCR_EVENT2 header");
    Out.Pcr = U32(p);
    Out.Type = U32(p + 4);
    const uint32_t count = U32(p + 8);
    used = 12;
    for (uint32_t i = 0; i < count; ++i) {
      if (left - used < 2) return Stop(at_, "truncated digest list");
      const uint16_t alg = U16(p + used);
      size_t digestSize = 0;
      // A size from the Spec ID event or the seeded list takes precedence; the built-in table is
      // the fallback.
      for (const auto& [declared, size] : sizes_) digestSize = declared == alg ? size : digestSize;
      if (digestSize == 0) digestSize = sim::TpmDigestSize(alg);
      // Without a digest size the rest of the entry cannot be located, so parsing must stop.
      if (digestSize == 0) return Stop(at_, "unknown algorithm " + AlgorithmText(alg) + ", which the TCG Spec ID event does not declare");
      // The earlier check guarantees at least 2 bytes are left, so left - used - 2 does not wrap.
      if (left - used - 2 < digestSize) return Stop(at_, "truncated digest");
      Out.Digests.emplace_back(alg, std::span<const uint8_t>(p + used + 2, digestSize));
      used += 2 + digestSize;
    }
    if (left - used < 4) return Stop(at_, "truncated event size");
    const uint32_t size = U32(p + used);
    used += 4;
    if (left - used < size) return Stop(at_, "event data past the end");
    Out.Data = std::span<const uint8_t>(p + used, size);
    used += size;
  }
  Out.Size = used;
  // The first entry is fully read before it is validated; if it fails, Stop has already moved the
  // position to the end.
  if (specIdNext_) {
    if (!ReadSpecId(Out)) return false;
    specIdNext_ = false;
  }
  at_ += used;
  return true;
}

// The digest spans point into Event's vectors, so the view stays valid only while Event lives
// unchanged.
EventView ViewOf(const LoggedEvent& Event) {
  EventView view{Event.Pcr, Event.Type, {}, Event.Data, Event.Offset, Event.Size};
  for (const auto& [alg, digest] : Event.Digests) view.Digests.emplace_back(alg, digest);
  return view;
}

// Exactly 17 bytes: the 16-byte signature with its NUL, then the locality byte.
std::optional<uint8_t> StartupLocality(std::span<const uint8_t> Data) {
  static const char kSignature[] = "StartupLocality";  // with its NUL
  if (Data.size() != sizeof(kSignature) + 1 || std::memcmp(Data.data(), kSignature, sizeof(kSignature)) != 0) {
    return std::nullopt;
  }
  return Data.back();
}

void Replayer::Add(const EventView& E) {
  // No-action entries are never extended; they can only set the start-up locality, which is used
  // when a PCR is first created.
  if (E.Type == kEvNoAction) {
    // Only before PCR 0 was first extended can the start-up locality have set its start value.
    if (const auto locality = StartupLocality(E.Data); locality && E.Pcr == 0 && !pcr0Extended_) locality_ = locality;
    return;
  }
  for (const auto& [alg, digest] : E.Digests) {
    if (sim::TpmDigestSize(alg) == 0) continue;  // an algorithm this reader cannot hash
    std::map<uint32_t, std::vector<uint8_t>>& bank = banks_[alg];
    auto it = bank.find(E.Pcr);
    // A PCR seen for the first time starts from its reset value; the locality is 0 unless a
    // StartupLocality event came first.
    if (it == bank.end()) it = bank.emplace(E.Pcr, InitialPcrValue(alg, E.Pcr, locality_.value_or(0))).first;
    // The value and the digest side by side, hashed into the value's own storage: a log replays
    // thousands of times over in a fuzzing campaign.
    std::vector<uint8_t>& value = it->second;
    uint8_t input[2 * 64];
    // The buffer holds a value and a digest of up to 64 bytes each; anything longer, from a
    // declared size, is hashed through a heap copy.
    if (value.size() + digest.size() > sizeof(input)) {
      std::vector<uint8_t> longer = value;
      longer.insert(longer.end(), digest.begin(), digest.end());
      value = sim::SoftwareDigest(alg, longer);
      continue;
    }
    std::copy(value.begin(), value.end(), input);
    std::copy(digest.begin(), digest.end(), input + value.size());
    const size_t length = value.size() + digest.size();
    // Growing to 64 bytes gives SoftwareDigest room to write in place; the length it returns then
    // trims the vector, e.g. to 32 for sha256.
    value.resize(64);
    value.resize(sim::SoftwareDigest(alg, std::span<const uint8_t>(input, length), value.data()));
  }
  // From here on, StartupLocality events no longer change locality_.
  pcr0Extended_ = pcr0Extended_ || E.Pcr == 0;
}

// A PCR that was never extended reports its initial value, with the start-up locality for PCR 0.
std::vector<uint8_t> Replayer::Value(uint16_t Algorithm, uint32_t Pcr) const {
  auto bank = banks_.find(Algorithm);
  if (bank != banks_.end()) {
    auto value = bank->second.find(Pcr);
    if (value != bank->second.end()) return value->second;
  }
  return InitialPcrValue(Algorithm, Pcr, locality_.value_or(0));
}

namespace {

// A whole log starts with the TCG Spec ID event (crypto-agile); the final-events table holds later
// entries only. Parsing stops after the entry at LastEntry or after MaxEntries entries.
ParseResult Parse(const uint8_t* Log, size_t Size, bool CryptoAgile, bool SpecIdFirst, std::optional<size_t> LastEntry,
                  std::optional<size_t> MaxEntries) {
  ParsedLog parsed{CryptoAgile, {}, {}};
  EventReader reader(std::span<const uint8_t>(Log, Size), CryptoAgile, SpecIdFirst);
  EventView view;
  // The cap is checked before each read, so a Count of 0 reads nothing.
  while ((!MaxEntries || parsed.Events.size() < *MaxEntries) && reader.Next(view)) {
    LoggedEvent e{view.Pcr, view.Type, {}, std::vector<uint8_t>(view.Data.begin(), view.Data.end()), view.Offset, view.Size};
    for (const auto& [alg, digest] : view.Digests) e.Digests[alg] = std::vector<uint8_t>(digest.begin(), digest.end());
    parsed.Events.push_back(std::move(e));
    // The algorithm list is complete only once the first entry, the Spec ID event, has been read.
    if (parsed.Events.size() == 1 && SpecIdFirst) parsed.Algorithms = reader.Algorithms();
    // LastEntry is an offset: the entry starting at or past it is kept, then parsing stops.
    if (LastEntry && view.Offset >= *LastEntry) break;
  }
  // On error, the events read before it come back with the message, and no result.
  if (!reader.Error().empty()) return ParseResult{std::nullopt, reader.Error(), std::move(parsed)};
  return {std::move(parsed), "", {}};
}

}  // namespace

ParseResult ParseEventLog(const uint8_t* Log, size_t Size, bool CryptoAgile, std::optional<size_t> LastEntry) {
  return Parse(Log, Size, CryptoAgile, true, LastEntry, std::nullopt);
}

ParseResult ParseEventEntries(const uint8_t* Entries, size_t Size, bool CryptoAgile, size_t Count) {
  return Parse(Entries, Size, CryptoAgile, false, std::nullopt, Count);
}

std::vector<uint8_t> InitialPcrValue(uint16_t Algorithm, uint32_t Pcr, uint8_t Locality) {
  // PCRs 17 to 22 start at all ones; the others at zero.
  std::vector<uint8_t> value(sim::TpmDigestSize(Algorithm), (Pcr >= 17 && Pcr <= 22) ? 0xFF : 0x00);
  // PCR 0's last byte holds the locality (locality 3 gives 00…03); an algorithm of unknown size
  // yields an empty value.
  if (Pcr == 0 && !value.empty()) value.back() = Locality;
  return value;
}

// Unlike Replayer::Add, this does not skip unknown algorithms, and PCR 0 starts from
// InitialPcrValue's default locality.
void ReplayExtend(std::map<uint16_t, PcrBank>& Banks, uint16_t Algorithm, uint32_t Pcr,
                  const std::vector<uint8_t>& Digest) {
  PcrBank& bank = Banks[Algorithm];
  auto it = bank.find(Pcr);
  if (it == bank.end()) it = bank.emplace(Pcr, InitialPcrValue(Algorithm, Pcr)).first;
  std::vector<uint8_t> input = it->second;
  input.insert(input.end(), Digest.begin(), Digest.end());
  it->second = sim::SoftwareDigest(Algorithm, input);
}

std::map<uint16_t, PcrBank> ReplayEventLog(const ParsedLog& Log) {
  Replayer replayer;
  for (const LoggedEvent& e : Log.Events) replayer.Add(ViewOf(e));
  return replayer.Banks();
}

// Extends every digest of every entry, no-action entries included, except a crypto-agile log's
// first, with no locality handling.
std::map<uint16_t, PcrBank> ReplayAsTpm2Eventlog(const ParsedLog& Log) {
  std::map<uint16_t, PcrBank> banks;
  for (size_t i = 0; i < Log.Events.size(); ++i) {
    const LoggedEvent& e = Log.Events[i];
    if (i == 0 && Log.CryptoAgile) continue;  // the TCG Spec ID event
    for (const auto& [alg, digest] : e.Digests) ReplayExtend(banks, alg, e.Pcr, digest);
  }
  return banks;
}

bool StartsCryptoAgile(const uint8_t* Log, size_t Size) {
  // PCRIndex, EventType, a SHA-1 digest and EventSize, then the TCG Spec ID event's signature.
  constexpr size_t kHeader = 32;
  constexpr char kSignature[16] = "Spec ID Event03";
  // Needs 48 bytes: the 32-byte header plus the 16-byte signature with its NUL.
  if (Size < kHeader + sizeof(kSignature)) return false;
  uint32_t type;
  std::memcpy(&type, Log + 4, 4);
  // EventType 3 is EV_NO_ACTION.
  return type == 3 && std::memcmp(Log + kHeader, kSignature, sizeof(kSignature)) == 0;
}

bool Tpm2EventlogInstalled() {
  // An unset PATH searches nothing, and empty entries are skipped rather than taken as the current
  // directory.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/tpm2_eventlog").c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string TpmAlgorithmName(uint16_t Algorithm) {
  switch (Algorithm) {
    case 0x0004: return "sha1";
    case 0x000B: return "sha256";
    case 0x000C: return "sha384";
    case 0x000D: return "sha512";
    case 0x0012: return "sm3_256";
    default: return "unknown";
  }
}

Tpm2EventlogReport RunTpm2Eventlog(const std::vector<uint8_t>& Log) {
  // mkstemp replaces the X's in place, so afterwards path names the file it created.
  char path[] = "/tmp/eventlog-XXXXXX";
  const int fd = mkstemp(path);
  Tpm2EventlogReport report{false, "", 0, {}};
  if (fd < 0) return report;
  // The whole log must go out in one write; a short write counts as failure and removes the file.
  if (write(fd, Log.data(), Log.size()) != static_cast<ssize_t>(Log.size())) {
    close(fd);
    unlink(path);
    return report;
  }
  close(fd);
  // stderr is merged into Output; Parsed records only whether the tool exited with status 0.
  const std::string command = std::string("tpm2_eventlog ") + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) report.Output.append(buffer, n);
    report.Parsed = pclose(pipe) == 0;
  }
  unlink(path);

  // The listing has "- EventNum: N" per event and ends with "pcrs:", then "  <bank>:" and
  // "    <pcr> : 0x<hex>" lines.
  std::istringstream lines(report.Output);
  std::string line, bank;
  bool inPcrs = false;
  while (std::getline(lines, line)) {
    if (line.rfind("- EventNum:", 0) == 0) ++report.Events;
    if (line == "pcrs:") {
      inPcrs = true;
      continue;
    }
    if (!inPcrs) continue;
    // A bank header is indented two spaces and ends with a colon, so "  sha256:" gives "sha256";
    // PCR lines are indented further, so they have a space at index 2.
    if (line.size() > 2 && line[2] != ' ' && line.back() == ':') {
      bank = line.substr(2, line.size() - 3);
      continue;
    }
    const size_t colon = line.find(": 0x");
    if (colon == std::string::npos) continue;
    // For "    0 : 0x00AB", from_chars starts at the first non-space and stops at the space before
    // the colon, yielding PCR 0 without error.
    const size_t digits = line.find_first_not_of(' ');
    uint32_t pcr = 0;
    if (std::from_chars(line.data() + digits, line.data() + colon, pcr).ec != std::errc()) continue;
    const std::string hex = line.substr(colon + 4);
    std::vector<uint8_t> value;
    // Hex digits are taken in pairs; an odd trailing digit is dropped, and an invalid pair leaves
    // a zero byte.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      uint8_t byte = 0;
      std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
      value.push_back(byte);
    }
    report.Pcrs[bank][pcr] = value;
  }
  return report;
}

}  // namespace eventlog
