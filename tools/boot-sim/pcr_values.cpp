/*
 * Builds PcrValues either from a text file of bank-name lines, each followed by "PCR : 0xVALUE"
 * lines, or from a running TPM reached through swtpm or a TCTI. Both TPM paths go through
 * ReadActive, which asks the TPM for its active banks and reads every requested index in each one.
 * Every problem is thrown as a UsageError naming the file line or TPM involved.
 */
#include "tools/boot-sim/pcr_values.h"

#include <charconv>
#include <fstream>
#include <memory>

#include "sim/tpm/swtpm_engine.h"
#include "sim/tpm/tpm_client.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/tcti_engine.h"
#include "tools/boot-sim/tpm_choice.h"

namespace bootsim {

namespace {

std::string Trimmed(const std::string& Text) {
  // Carriage returns are trimmed as well, so CRLF files parse; an all-blank line becomes empty.
  const size_t start = Text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  return Text.substr(start, Text.find_last_not_of(" \t\r") - start + 1);
}

bool ParseHex(const std::string& Text, std::vector<uint8_t>& Out) {
  // An odd digit count is rejected; each pair is read in base 16, and the end check rejects a pair
  // like "ag" that from_chars only partly consumes.
  if (Text.size() % 2 != 0) return false;
  // On failure Out may still hold the bytes parsed before the bad pair.
  Out.clear();
  for (size_t i = 0; i < Text.size(); i += 2) {
    uint8_t byte = 0;
    const auto [end, error] = std::from_chars(Text.data() + i, Text.data() + i + 2, byte, 16);
    if (error != std::errc() || end != Text.data() + i + 2) return false;
    Out.push_back(byte);
  }
  return true;
}

PcrValues ReadActive(sim::TpmEngine& Engine, const std::set<uint32_t>& Indexes, const std::string& Where) {
  sim::TpmClient tpm(Engine);
  const std::vector<uint16_t> banks = tpm.ActiveBanks();
  if (banks.empty()) throw UsageError(Where + " reports no active PCR bank (is the TPM started?)");
  PcrValues values;
  for (uint16_t alg : banks) {
    for (uint32_t pcr : Indexes) {
      std::vector<uint8_t> value = tpm.PcrRead(alg, pcr);
      // An empty answer from PcrRead is treated as a failed read.
      if (value.empty()) throw UsageError(Where + " did not answer TPM2_PCR_Read for " + BankName(alg) + " PCR " + std::to_string(pcr));
      values[alg][pcr] = std::move(value);
    }
  }
  return values;
}

}  // namespace

PcrValues ReadPcrFile(const std::string& Path) {
  const std::vector<uint8_t> bytes = ReadInputFile(Path);
  std::string text(bytes.begin(), bytes.end());
  PcrValues values;
  uint16_t bank = 0;
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    // A last line with no newline runs to the end of the text.
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text.substr(start, end - start));
    start = end + 1;
    ++number;
    const std::string where = Path + " line " + std::to_string(number);
    // Blank lines and a "pcrs:" heading are skipped, though they still count toward line numbers.
    if (line.empty() || line == "pcrs:") continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) throw UsageError(where + ": neither a bank name nor 'PCR : 0xVALUE'");
    const std::string key = Trimmed(line.substr(0, colon)), value = Trimmed(line.substr(colon + 1));
    // A key with nothing after the colon, such as "sha256:", is a bank heading that applies to the
    // following value lines; BankAlgorithm gives 0 for a name it does not know.
    if (value.empty()) {
      bank = BankAlgorithm(key);
      if (bank == 0) throw UsageError(where + ": unknown bank '" + key + "'");
      continue;
    }
    unsigned pcr = 0;
    // The key must be decimal and consumed whole: " 7 : 0x..." yields PCR 7, while "7a" or 24 are
    // rejected.
    const auto [pcrEnd, pcrError] = std::from_chars(key.data(), key.data() + key.size(), pcr);
    if (key.empty() || pcrError != std::errc() || pcrEnd != key.data() + key.size() || pcr > 23) {
      throw UsageError(where + ": '" + key + "' is no PCR index from 0 to 23");
    }
    if (bank == 0) throw UsageError(where + ": a PCR value before any bank name");
    std::vector<uint8_t> digest;
    const bool prefixed = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    // Requires "0x" plus at least one digit, and exactly the bank's digest size: a sha256 value
    // needs 64 hex digits after the prefix.
    if (!prefixed || !ParseHex(value.substr(2), digest) || digest.size() != sim::TpmDigestSize(bank)) {
      throw UsageError(where + ": the value of PCR " + std::to_string(pcr) + " is no 0x-prefixed " + BankName(bank) + " digest");
    }
    // A PCR repeated within one bank overwrites its earlier value.
    values[bank][pcr] = std::move(digest);
  }
  // A file holding only bank headings is rejected.
  if (values.empty()) throw UsageError(Path + " holds no PCR value");
  return values;
}

PcrValues ReadTpmPcrs(const std::string& Tpm, const std::set<uint32_t>& Indexes) {
  const sim::TpmChoice choice = ParseTpmChoice(Tpm);
  // Only an swtpm choice is accepted here; other TPM kinds are refused.
  if (choice.Kind != sim::TpmKind::Swtpm) throw UsageError("log --tpm takes swtpm:PORT[:CONTROLPORT], not '" + Tpm + "'");
  std::string error;
  std::unique_ptr<sim::SwtpmEngine> engine = sim::SwtpmEngine::Connect(choice.Port, choice.ControlPort, &error);
  if (!engine) throw UsageError(error);
  PcrValues values = ReadActive(*engine, Indexes, TpmChoiceText(choice));
  // The engine can record an error during the reads, so it is checked after ReadActive and the
  // values are discarded if one is set.
  if (!engine->Error().empty()) throw UsageError(engine->Error());
  return values;
}

PcrValues ReadTctiPcrs(const std::string& Tcti, const std::set<uint32_t>& Indexes) {
  std::string error;
  std::unique_ptr<sim::TpmEngine> engine = OpenTcti(Tcti, &error);
  if (!engine) throw UsageError("--tcti " + Tcti + ": " + error);
  return ReadActive(*engine, Indexes, "the TPM at --tcti " + Tcti);
}

}  // namespace bootsim
