/*
 * Checks one event-log entry on its own. For a crypto-agile entry other than the Spec ID event,
 * its digest list must name each declared bank exactly once and no other bank. An EV_NO_ACTION
 * entry must carry only zero digests. For event types whose digest covers their own data, each
 * digest is recomputed in software and compared. Boot-variable events may instead match a digest
 * over the variable's value alone, which is cut out of the UEFI_VARIABLE_DATA record. Findings
 * come back as sentences, and the list is empty when nothing is wrong.
 */
#include "tools/boot-sim/event_checks.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "sim/tpm/tpm_client.h"
#include "tools/boot-sim/log_view.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

constexpr uint32_t kEvOmitBootDeviceEvents = 0x00000012;
constexpr uint32_t kEvEfiVariableBoot2 = 0x8000000C;

using Span = std::span<const uint8_t>;

// Both variable-boot types get the data-only alternative in EventFindings.
bool IsVariableBoot(uint32_t Type) { return Type == EV_EFI_VARIABLE_BOOT || Type == kEvEfiVariableBoot2; }

// The variable's own data in a UEFI_VARIABLE_DATA record; empty when the record is malformed.
Span VariableValue(Span Data) {
  // 32 bytes is the fixed part of the record: a 16-byte GUID, then the 64-bit name length at 16
  // and the 64-bit data length at 24.
  if (Data.size() < 32) return {};
  uint64_t nameLength = 0, dataLength = 0;
  std::memcpy(&nameLength, Data.data() + 16, 8);
  std::memcpy(&dataLength, Data.data() + 24, 8);
  // The name length is bounded by dividing the room left, never by doubling nameLength, so a huge
  // value cannot wrap. For a 40-byte record the name can hold at most 4 UTF-16 characters.
  if (nameLength > (Data.size() - 32) / 2) return {};
  const size_t at = 32 + 2 * nameLength;
  // The data must run exactly to the end of the record. Any trailing or missing bytes make the
  // record malformed.
  if (dataLength != Data.size() - at) return {};
  return Data.subspan(at);
}

// The digest is recomputed over a copy of Data; a length difference alone makes it a mismatch.
bool Matches(uint16_t Algorithm, Span Digest, Span Data) {
  const std::vector<uint8_t> digest = sim::SoftwareDigest(Algorithm, std::vector<uint8_t>(Data.begin(), Data.end()));
  return digest.size() == Digest.size() && std::equal(digest.begin(), digest.end(), Digest.begin());
}

std::string Names(const std::vector<uint16_t>& Algorithms) {
  std::string text;
  // Joins bank names with ", "; for SHA-1 and SM3-256 that gives the two BankName texts separated
  // by a comma.
  for (uint16_t alg : Algorithms) text += (text.empty() ? "" : ", ") + BankName(alg);
  return text;
}

// Whether an event type's digest is defined over the event's own data.
bool DigestOverData(uint32_t Type) {
  switch (Type) {
    case EV_SEPARATOR:
    case EV_ACTION:
    case EV_S_CRTM_VERSION:
    case kEvOmitBootDeviceEvents:
    case EV_EFI_ACTION:
    case EV_EFI_GPT_EVENT:
    case EV_EFI_VARIABLE_DRIVER_CONFIG:
    case EV_EFI_VARIABLE_BOOT:
    case kEvEfiVariableBoot2:
    case EV_EFI_VARIABLE_AUTHORITY: return true;
    default: return false;
  }
}

}  // namespace

// Bank-list findings come first, then either the zero-digest check for EV_NO_ACTION or the data
// check, never both.
std::vector<std::string> EventFindings(const eventlog::EventView& E, const std::vector<uint16_t>& Declared, bool SpecId) {
  std::vector<std::string> findings;
  // The Spec ID event is exempt, and so are logs with no declared banks.
  if (!Declared.empty() && !SpecId) {
    std::map<uint16_t, size_t> listed;
    // Counting occurrences lets one pass report missing, undeclared and repeated banks.
    for (const auto& [alg, digest] : E.Digests) ++listed[alg];
    std::vector<uint16_t> missing, undeclared, repeated;
    for (uint16_t alg : Declared) {
      if (listed.count(alg) == 0) missing.push_back(alg);
    }
    for (const auto& [alg, times] : listed) {
      if (std::find(Declared.begin(), Declared.end(), alg) == Declared.end()) undeclared.push_back(alg);
      if (times > 1) repeated.push_back(alg);
    }
    // An entry with no digests gets this single finding, rather than one that lists every declared
    // bank as missing.
    if (E.Digests.empty()) {
      findings.push_back("carries no digest; the log declares " + Names(Declared));
    } else if (!missing.empty()) {
      findings.push_back("carries no " + Names(missing) + " digest, which the log declares");
    }
    if (!undeclared.empty()) findings.push_back("carries " + Names(undeclared) + " digests, which the log does not declare");
    if (!repeated.empty()) findings.push_back("lists " + Names(repeated) + " more than once");
  }
  if (E.Type == EV_NO_ACTION) {
    std::vector<uint16_t> nonZero;
    for (const auto& [alg, digest] : E.Digests) {
      if (std::any_of(digest.begin(), digest.end(), [](uint8_t b) { return b != 0; })) nonZero.push_back(alg);
    }
    if (!nonZero.empty()) findings.push_back("EV_NO_ACTION with non-zero " + Names(nonZero) + " digests, which no TPM was extended with");
  } else if (DigestOverData(E.Type)) {
    // A boot variable's digest may also be over the variable's data alone.
    const Span value = IsVariableBoot(E.Type) ? VariableValue(E.Data) : Span{};
    std::vector<uint16_t> wrong;
    for (const auto& [alg, digest] : E.Digests) {
      // Such a digest is skipped rather than reported as wrong.
      if (sim::TpmDigestSize(alg) == 0) continue;  // an algorithm this reader cannot hash
      // A digest passes when it matches either the whole event data or, for a boot variable, the
      // value alone.
      const bool matches = Matches(alg, digest, E.Data) || (IsVariableBoot(E.Type) && Matches(alg, digest, value));
      if (!matches) wrong.push_back(alg);
    }
    // All mismatching banks go into one finding, with "digest is" or "digests are" chosen by their
    // count.
    if (!wrong.empty()) {
      findings.push_back("the " + Names(wrong) + (wrong.size() == 1 ? " digest is" : " digests are") +
                         " not that of the event data: the data or the digest changed after the measurement");
    }
  }
  return findings;
}

}  // namespace bootsim
