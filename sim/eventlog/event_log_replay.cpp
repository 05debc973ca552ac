#include "sim/eventlog/event_log_replay.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/tpm/tpm_client.h"

namespace eventlog {

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Has(size_t n) const { return size_ - at_ >= n; }
  uint16_t U16() {
    uint16_t v;
    std::memcpy(&v, data_ + at_, 2);
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v;
    std::memcpy(&v, data_ + at_, 4);
    at_ += 4;
    return v;
  }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> b(data_ + at_, data_ + at_ + n);
    at_ += n;
    return b;
  }
  size_t At() const { return at_; }
  bool Done() const { return at_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string At(size_t offset, const std::string& what) { return "at offset " + std::to_string(offset) + ": " + what; }

}  // namespace

namespace {

// A whole log starts with the TCG Spec ID event (crypto-agile); the final-events table holds later
// entries only. Parsing stops after the entry at LastEntry or after MaxEntries entries.
ParseResult Parse(const uint8_t* Log, size_t Size, bool CryptoAgile, bool SpecIdFirst, std::optional<size_t> LastEntry,
                  std::optional<size_t> MaxEntries) {
  ParsedLog parsed{CryptoAgile, {}, {}};
  auto stop = [&parsed](size_t offset, const std::string& what) {
    return ParseResult{std::nullopt, At(offset, what), std::move(parsed)};
  };
  Reader r(Log, Size);
  bool first = SpecIdFirst;
  while (!r.Done() && (!MaxEntries || parsed.Events.size() < *MaxEntries)) {
    const size_t start = r.At();
    LoggedEvent e{};
    e.Offset = start;
    if (!CryptoAgile || first) {
      if (!r.Has(32)) return stop(start, "truncated TCG_PCR_EVENT header");
      e.Pcr = r.U32();
      e.Type = r.U32();
      e.Digests[0x0004] = r.Bytes(20);
      const uint32_t size = r.U32();
      if (!r.Has(size)) return stop(start, "event data past the end");
      e.Data = r.Bytes(size);
      if (CryptoAgile) {
        // The TCG Spec ID event names the algorithms of the later entries.
        if (e.Type != 3 || e.Data.size() < 28 || std::memcmp(e.Data.data(), "Spec ID Event03", 16) != 0) {
          return stop(start, "the first entry is not the TCG Spec ID event");
        }
        uint32_t count;
        std::memcpy(&count, e.Data.data() + 24, 4);
        if (e.Data.size() < 28 + 4 * size_t{count}) return stop(start, "short algorithm list");
        for (uint32_t i = 0; i < count; ++i) {
          uint16_t alg;
          std::memcpy(&alg, e.Data.data() + 28 + 4 * i, 2);
          parsed.Algorithms.push_back(alg);
        }
      }
    } else {
      if (!r.Has(12)) return stop(start, "truncated TCG_PCR_EVENT2 header");
      e.Pcr = r.U32();
      e.Type = r.U32();
      const uint32_t count = r.U32();
      for (uint32_t i = 0; i < count; ++i) {
        if (!r.Has(2)) return stop(start, "truncated digest list");
        const uint16_t alg = r.U16();
        const size_t digestSize = sim::TpmDigestSize(alg);
        if (digestSize == 0) {
          char name[32];
          std::snprintf(name, sizeof(name), "unknown algorithm 0x%04x", alg);
          return stop(start, name);
        }
        if (!r.Has(digestSize)) return stop(start, "truncated digest");
        e.Digests[alg] = r.Bytes(digestSize);
      }
      if (!r.Has(4)) return stop(start, "truncated event size");
      const uint32_t size = r.U32();
      if (!r.Has(size)) return stop(start, "event data past the end");
      e.Data = r.Bytes(size);
    }
    e.Size = r.At() - start;
    parsed.Events.push_back(std::move(e));
    first = false;
    if (LastEntry && start >= *LastEntry) break;
  }
  return {std::move(parsed), "", {}};
}

}  // namespace

ParseResult ParseEventLog(const uint8_t* Log, size_t Size, bool CryptoAgile, std::optional<size_t> LastEntry) {
  return Parse(Log, Size, CryptoAgile, true, LastEntry, std::nullopt);
}

ParseResult ParseEventEntries(const uint8_t* Entries, size_t Size, bool CryptoAgile, size_t Count) {
  return Parse(Entries, Size, CryptoAgile, false, std::nullopt, Count);
}

std::vector<uint8_t> InitialPcrValue(uint16_t Algorithm, uint32_t Pcr) {
  // PCRs 17 to 22 start at all ones; the others at zero.
  return std::vector<uint8_t>(sim::TpmDigestSize(Algorithm), (Pcr >= 17 && Pcr <= 22) ? 0xFF : 0x00);
}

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
  std::map<uint16_t, PcrBank> banks;
  for (const LoggedEvent& e : Log.Events) {
    if (e.Type == 3) continue;  // EV_NO_ACTION is never extended
    for (const auto& [alg, digest] : e.Digests) ReplayExtend(banks, alg, e.Pcr, digest);
  }
  return banks;
}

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
  if (Size < kHeader + sizeof(kSignature)) return false;
  uint32_t type;
  std::memcpy(&type, Log + 4, 4);
  return type == 3 && std::memcmp(Log + kHeader, kSignature, sizeof(kSignature)) == 0;
}

bool Tpm2EventlogInstalled() {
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
  char path[] = "/tmp/eventlog-XXXXXX";
  const int fd = mkstemp(path);
  Tpm2EventlogReport report{false, "", 0, {}};
  if (fd < 0) return report;
  if (write(fd, Log.data(), Log.size()) != static_cast<ssize_t>(Log.size())) {
    close(fd);
    unlink(path);
    return report;
  }
  close(fd);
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
    if (line.size() > 2 && line[2] != ' ' && line.back() == ':') {
      bank = line.substr(2, line.size() - 3);
      continue;
    }
    const size_t colon = line.find(": 0x");
    if (colon == std::string::npos) continue;
    const size_t digits = line.find_first_not_of(' ');
    uint32_t pcr = 0;
    if (std::from_chars(line.data() + digits, line.data() + colon, pcr).ec != std::errc()) continue;
    const std::string hex = line.substr(colon + 4);
    std::vector<uint8_t> value;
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
