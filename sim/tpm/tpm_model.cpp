/*
 * Emulates a TPM 2.0 command processor for the simulator. Execute first hands back any response
 * scripted for the command's code; otherwise Process checks the header, the authorized handle and
 * the password sessions, then calls the handler that the command table names, passing a Call. A
 * handler reads its parameters through the Reader, calls Done before it changes any state, and
 * appends its response parameters, which Process then frames. Failures anywhere are thrown as
 * TpmError and turned into a 10-byte error response. Until Startup succeeds, every other command
 * fails with TPM_RC_INITIALIZE, and a PCR_Allocate only takes effect at the next PowerCycle.
 */
#include "sim/tpm/tpm_model.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "sim/tpm/tpm_client.h"
#include "sim/tpm/tpm_wire.h"

namespace sim {

namespace {

// kStHashcheck is used only as the tag of the null ticket that SequenceComplete returns.
constexpr uint16_t kStNoSessions = 0x8001;
constexpr uint16_t kStSessions = 0x8002;
constexpr uint16_t kStHashcheck = 0x8024;

constexpr uint32_t kCcPcrAllocate = 0x0000012B;
constexpr uint32_t kCcSequenceComplete = 0x0000013E;
constexpr uint32_t kCcStartup = 0x00000144;
constexpr uint32_t kCcShutdown = 0x00000145;
constexpr uint32_t kCcSequenceUpdate = 0x0000015C;
constexpr uint32_t kCcGetCapability = 0x0000017A;
constexpr uint32_t kCcPcrRead = 0x0000017E;
constexpr uint32_t kCcPcrExtend = 0x00000182;
constexpr uint32_t kCcHashSequenceStart = 0x00000186;

// kRsPw is the only session handle accepted, and kTransientFirst is the handle of sequence slot 0.
constexpr uint32_t kRhOwner = 0x40000001;
constexpr uint32_t kRhNull = 0x40000007;
constexpr uint32_t kRsPw = 0x40000009;
constexpr uint32_t kRhEndorsement = 0x4000000B;
constexpr uint32_t kRhPlatform = 0x4000000C;
constexpr uint32_t kTransientFirst = 0x80000000;

// Startup accepts only kSuClear; kSuState is accepted by Shutdown alone.
constexpr uint16_t kSuClear = 0x0000;
constexpr uint16_t kSuState = 0x0001;

constexpr uint32_t kCapPcrs = 0x00000005;
constexpr uint32_t kCapTpmProperties = 0x00000006;
constexpr uint32_t kPtManufacturer = 0x00000105;
constexpr uint32_t kPtMaxCommandSize = 0x0000011E;
constexpr uint32_t kPtMaxResponseSize = 0x0000011F;
constexpr uint32_t kMaxTpmProperties = 127;  // what fits in the 1,024-byte capability buffer

// Three select bytes hold one bit per PCR for 24 PCRs, and kHashCount caps both selection lists
// and extend digest lists at five entries.
constexpr uint32_t kPcrCount = 24;
constexpr uint8_t kPcrSelectSize = 3;
constexpr uint32_t kMaxPcrReadDigests = 8;
constexpr uint32_t kHashCount = 5;
constexpr size_t kMaxDigestSize = 64;
constexpr size_t kMaxBufferSize = 1024;

// Response codes (TPM 2.0 Library, Part 2: Structures, TPM_RC). Format-one codes are combined with the
// position of what failed: handle n, session n or parameter n.
constexpr uint32_t kRcBadTag = 0x01E;
constexpr uint32_t kRcInitialize = 0x100;
constexpr uint32_t kRcAuthMissing = 0x125;
constexpr uint32_t kRcCommandSize = 0x142;
constexpr uint32_t kRcCommandCode = 0x143;
constexpr uint32_t kRcHash = 0x083;
constexpr uint32_t kRcValue = 0x084;
constexpr uint32_t kRcHierarchy = 0x085;
constexpr uint32_t kRcHandle = 0x08B;
constexpr uint32_t kRcNonce = 0x08F;
constexpr uint32_t kRcSize = 0x095;
constexpr uint32_t kRcInsufficient = 0x09A;
constexpr uint32_t kRcBadAuth = 0x0A2;
constexpr uint32_t kRcObjectMemory = 0x902;
constexpr uint32_t kRcLocality = 0x907;
constexpr uint32_t kRcReferenceH0 = 0x910;
constexpr uint32_t kRcReferenceS0 = 0x918;

// These positions are ORed into format-one codes, for example kRcValue | AtHandle(1) = 0x184,
// kRcValue | AtParameter(2) = 0x244 and kRcValue | AtSession(1) = 0x984.
constexpr uint32_t AtHandle(uint32_t N) { return N << 8; }
constexpr uint32_t AtSession(uint32_t N) { return 0x800 | N << 8; }
constexpr uint32_t AtParameter(uint32_t N) { return 0x040 | N << 8; }

// A command that fails: its response code.
struct TpmError {
  // Thrown by handlers and by the Reader; Execute catches it and answers with ErrorResponse(Code).
  uint32_t Code;
};

// Reads big-endian fields; a read past the end, or a failure it is told of, throws the code with
// the position of the field being read.
class Reader {
 public:
  // The reader does not own Data, so the command must outlive it and every span it returns.
  Reader(const uint8_t* Data, size_t Size) : p_(Data), end_(Data + Size) {}

  // The position applies to every later failure until the next Blame; after Blame(AtParameter(1)),
  // a short read throws 0x09A | 0x140 = 0x1DA.
  void Blame(uint32_t Position) { position_ = Position; }
  [[noreturn]] void Fail(uint32_t Format1Code) const { throw TpmError{Format1Code | position_}; }

  uint8_t U8() { return Take(1)[0]; }
  uint16_t U16() {
    const uint8_t* b = Take(2);
    // The most significant byte comes first, so {0x01, 0x2B} reads as 0x012B.
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
  }
  uint32_t U32() {
    const uint8_t* b = Take(4);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  }
  // The span points into the command bytes.
  std::span<const uint8_t> Bytes(size_t N) { return {Take(N), N}; }
  // A sized buffer (TPM2B) of at most Max bytes.
  std::span<const uint8_t> Sized(size_t Max) {
    const uint16_t n = U16();
    // The size is checked against Max before the bytes are taken, so an oversized length gives
    // TPM_RC_SIZE rather than TPM_RC_INSUFFICIENT.
    if (n > Max) Fail(kRcSize);
    return Bytes(n);
  }
  // The next N bytes as a reader of their own.
  Reader Split(size_t N) { return Reader(Take(N), N); }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

 private:
  const uint8_t* Take(size_t N) {
    // Every read passes through here, and nothing is consumed when the input is too short.
    if (Left() < N) Fail(kRcInsufficient);
    const uint8_t* b = p_;
    p_ += N;
    return b;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t position_ = 0;
};

// A TPM2B is a big-endian 16-bit size followed by the bytes; both callers pass at most 64 bytes.
void PutSized(std::vector<uint8_t>& Out, std::span<const uint8_t> Value) {
  PutBigEndian16(Out, static_cast<uint16_t>(Value.size()));
  Out.insert(Out.end(), Value.begin(), Value.end());
}

// An algorithm counts as known exactly when it has a nonzero digest size.
bool IsHashAlgorithm(uint16_t Algorithm) { return TpmDigestSize(Algorithm) != 0; }

// PC Client locality PCRs: all ones after a reset, and not extendable from locality 0.
bool IsLocalityPcr(uint32_t Pcr) { return Pcr >= 17 && Pcr <= 22; }

// One TPMS_PCR_SELECTION of a TPML_PCR_SELECTION.
struct PcrSelection {
  uint16_t Algorithm;
  // Only three bytes are read into Select, so bits 24 and above stay zero.
  uint32_t Select;  // bit i: PCR i
};

// A TPML_PCR_SELECTION: at most one selection per hash algorithm.
struct PcrSelections {
  // A fixed array means parsing allocates nothing; begin and end cover only the first Count items.
  std::array<PcrSelection, kHashCount> Items;
  uint32_t Count = 0;
  const PcrSelection* begin() const { return Items.data(); }
  const PcrSelection* end() const { return Items.data() + Count; }
};

// Select bytes are little-endian by PCR: byte j covers PCRs 8j to 8j+7, so the bytes {0x01, 0x00,
// 0x80} give 0x800001, which selects PCRs 0 and 23.
PcrSelections ReadPcrSelections(Reader& R) {
  PcrSelections selections;
  selections.Count = R.U32();
  if (selections.Count > kHashCount) R.Fail(kRcSize);
  for (uint32_t i = 0; i < selections.Count; ++i) {
    PcrSelection& s = selections.Items[i];
    s = {R.U16(), 0};
    const uint8_t size = R.U8();
    // A select of any size other than three bytes fails with TPM_RC_VALUE at the blamed position.
    if (size != kPcrSelectSize) R.Fail(kRcValue);
    for (uint8_t j = 0; j < size; ++j) s.Select |= uint32_t{R.U8()} << (8 * j);
  }
  return selections;
}

// Writes the same layout that ReadPcrSelections reads, always with three select bytes.
void PutPcrSelection(std::vector<uint8_t>& Out, uint16_t Algorithm, uint32_t Select) {
  PutBigEndian16(Out, Algorithm);
  Out.push_back(kPcrSelectSize);
  for (uint8_t j = 0; j < kPcrSelectSize; ++j) Out.push_back(static_cast<uint8_t>(Select >> (8 * j)));
}

// The error response is only a header: the no-sessions tag, a size of 10 and the code, with no
// parameters.
std::vector<uint8_t> ErrorResponse(uint32_t Code) {
  std::vector<uint8_t> r;
  PutBigEndian16(r, kStNoSessions);
  PutBigEndian32(r, 10);
  PutBigEndian32(r, Code);
  return r;
}

}  // namespace

// What a command handler sees: its handle (validated) and the parameters to read; it writes the
// response parameters to Out and names the handle a response carries, if any.
struct TpmModel::Call {
  // Zero when the command has no authorized handle.
  uint32_t Handle;
  Reader& Parameters;
  std::vector<uint8_t>& Out;
  // When set, Process writes it right after the response code; only HashSequenceStart sets it.
  std::optional<uint32_t> ResponseHandle;
  // Every parameter has been read: bytes left over are TPM_RC_SIZE. Handlers call it before they
  // change anything.
  void Done() const {
    // No position is added, so the code is plain 0x095.
    if (Parameters.Left() != 0) throw TpmError{kRcSize};
  }
};

// How the model takes a command: its code, whether it has an authorized handle and of which
// kind, and its handler.
struct TpmModel::CommandEntry {
  // Commands of kind None carry no handle and need no session; every other kind needs exactly one
  // password session.
  enum class HandleKind { None, Pcr, Platform, Sequence };
  uint32_t Code;
  HandleKind Kind;
  // Process calls the handler as (this->*Run)(call).
  void (TpmModel::*Run)(Call&);
};

TpmModel::TpmModel(TpmModelConfig Config) { Manufacture(Config); }

// All banks are validated before anything is assigned, so a bad configuration throws
// invalid_argument and leaves the model unchanged.
void TpmModel::Manufacture(const TpmModelConfig& Config) {
  for (uint16_t algorithm : Config.Banks) {
    if (!IsHashAlgorithm(algorithm)) throw std::invalid_argument("TPM model: bank of an unknown hash algorithm");
  }
  config_ = Config;
  banks_.clear();
  for (uint16_t algorithm : config_.Banks) {
    const bool allocated = std::find(config_.AllocatedBanks.begin(), config_.AllocatedBanks.end(), algorithm) !=
                           config_.AllocatedBanks.end();
    // An allocated bank gets all 24 bits, (1 << 24) - 1 = 0xFFFFFF; PCR values are set only later,
    // by Startup.
    banks_.push_back(Bank{algorithm, allocated ? (1u << kPcrCount) - 1 : 0});
  }
  pending_allocation_.reset();
  // resize keeps the existing Sequence objects and the capacity of their Data.
  sequences_.resize(config_.MaxSequences);
  for (Sequence& sequence : sequences_) sequence.Open = false;
  started_ = false;
  update_counter_ = 0;
  scripted_.clear();
}

// Responses are queued first in, first out for each command code.
void TpmModel::ScriptResponse(uint32_t CommandCode, std::vector<uint8_t> Response) {
  scripted_[CommandCode].push_back(std::move(Response));
}

// PCR values are not cleared here; because started_ is false, every command except Startup fails
// until Startup resets them. Index i of the pending allocation matches banks_, because PcrAllocate
// built it in banks_ order.
void TpmModel::PowerCycle() {
  started_ = false;
  for (Sequence& sequence : sequences_) sequence.Open = false;
  if (pending_allocation_) {
    for (size_t i = 0; i < banks_.size(); ++i) banks_[i].Allocated = (*pending_allocation_)[i];
    pending_allocation_.reset();
  }
}

void TpmModel::ResetPcrs() {
  // The values are written over in place: a start-up comes at every boot.
  for (Bank& bank : banks_) {
    for (uint32_t pcr = 0; pcr < kPcrCount; ++pcr) {
      Value& value = bank.Pcrs[pcr];
      value.Size = TpmDigestSize(bank.Algorithm);
      // PCRs 17 to 22 are filled with 0xFF and all others with zeros, over the algorithm's digest
      // size, for example 32 bytes for SHA-256.
      std::fill_n(value.Bytes.begin(), value.Size, IsLocalityPcr(pcr) ? 0xFF : 0x00);
    }
  }
  // The update counter restarts together with the PCRs.
  update_counter_ = 0;
}

// Returns nullptr when no bank has the algorithm; callers turn that into TPM_RC_HASH.
TpmModel::Bank* TpmModel::FindBank(uint16_t Algorithm) {
  for (Bank& bank : banks_) {
    if (bank.Algorithm == Algorithm) return &bank;
  }
  return nullptr;
}

// The code is read from bytes 6 to 9 before any framing check, so a scripted response is returned
// even before Startup or for a malformed header; a command shorter than 10 bytes skips scripting
// and fails in Process.
std::vector<uint8_t> TpmModel::Execute(const std::vector<uint8_t>& Command) {
  if (Command.size() >= 10) {
    const uint32_t code = uint32_t{Command[6]} << 24 | uint32_t{Command[7]} << 16 | uint32_t{Command[8]} << 8 | Command[9];
    auto scripted = scripted_.find(code);
    if (scripted != scripted_.end() && !scripted->second.empty()) {
      std::vector<uint8_t> response = std::move(scripted->second.front());
      scripted->second.pop_front();
      return response;
    }
  }
  std::vector<uint8_t> response;
  // Only TpmError becomes a response; any other exception propagates to the caller.
  try {
    Process(Command, response);
  } catch (const TpmError& error) {
    response = ErrorResponse(error.Code);
  }
  return response;
}

// Command processing as TPM 2.0 Library Part 1 describes it: header, handles, authorization area,
// parameters; the response mirrors the tag, with a parameterSize and one password
// acknowledgement per session when the command carried sessions.
void TpmModel::Process(const std::vector<uint8_t>& Command, std::vector<uint8_t>& Response) {
  // Searched linearly by command code.
  static constexpr CommandEntry kCommands[] = {
      {kCcPcrAllocate, CommandEntry::HandleKind::Platform, &TpmModel::PcrAllocate},
      {kCcSequenceComplete, CommandEntry::HandleKind::Sequence, &TpmModel::SequenceComplete},
      {kCcStartup, CommandEntry::HandleKind::None, &TpmModel::Startup},
      {kCcShutdown, CommandEntry::HandleKind::None, &TpmModel::Shutdown},
      {kCcSequenceUpdate, CommandEntry::HandleKind::Sequence, &TpmModel::SequenceUpdate},
      {kCcGetCapability, CommandEntry::HandleKind::None, &TpmModel::GetCapability},
      {kCcPcrRead, CommandEntry::HandleKind::None, &TpmModel::PcrRead},
      {kCcPcrExtend, CommandEntry::HandleKind::Pcr, &TpmModel::PcrExtend},
      {kCcHashSequenceStart, CommandEntry::HandleKind::None, &TpmModel::HashSequenceStart},
  };

  Reader r(Command.data(), Command.size());
  const uint16_t tag = r.U16();
  const uint32_t size = r.U32();
  const uint32_t code = r.U32();
  // The order of checks decides which code is returned: tag, then size, then command code, then
  // initialization, so an unknown command sent before Startup gets TPM_RC_COMMAND_CODE.
  if (tag != kStSessions && tag != kStNoSessions) throw TpmError{kRcBadTag};
  // The declared size must equal the actual byte count and must not exceed MaxCommandSize.
  if (size != Command.size() || size > config_.MaxCommandSize) throw TpmError{kRcCommandSize};
  const CommandEntry* entry = nullptr;
  for (const CommandEntry& e : kCommands) {
    if (e.Code == code) entry = &e;
  }
  if (entry == nullptr) throw TpmError{kRcCommandCode};
  if (!started_ && code != kCcStartup) throw TpmError{kRcInitialize};

  const bool authorized = entry->Kind != CommandEntry::HandleKind::None;
  uint32_t handle = 0;
  std::span<const uint8_t> authValue;
  // The handle is checked before the sessions are read, so a bad handle fails before any
  // authorization does.
  if (authorized) {
    r.Blame(AtHandle(1));
    handle = r.U32();
    authValue = AuthValueOf(*entry, handle);
  }

  uint32_t sessions = 0;
  if (tag == kStSessions) {
    // Failures of authSize carry no position.
    r.Blame(0);
    const uint32_t authSize = r.U32();
    // Nine bytes is the smallest possible session: a 4-byte handle, an empty nonce (2 bytes),
    // attributes (1 byte) and an empty hmac (2 bytes).
    if (authSize < 9 || authSize > r.Left()) throw TpmError{kRcSize};
    // The parameters begin right after this area in r.
    Reader area = r.Split(authSize);
    while (area.Left() != 0) {
      ++sessions;
      area.Blame(AtSession(sessions));
      const uint32_t sessionHandle = area.U32();
      const std::span<const uint8_t> nonce = area.Sized(kMaxDigestSize);
      area.U8();  // sessionAttributes: a password session has none that matter here
      const std::span<const uint8_t> hmac = area.Sized(kMaxDigestSize);
      // HMAC (0x02) and policy (0x03) session handles are never loaded, giving TPM_RC_REFERENCE_S0
      // plus the session index; a second such session gives 0x919.
      if (sessionHandle >> 24 == 0x02 || sessionHandle >> 24 == 0x03) throw TpmError{kRcReferenceS0 + sessions - 1};
      if (sessionHandle != kRsPw) area.Fail(kRcValue);
      // A password authorizes a handle; it cannot serve as an audit or encryption session.
      if (sessions > (authorized ? 1u : 0u)) area.Fail(kRcHandle);
      if (!nonce.empty()) area.Fail(kRcNonce);
      // The hmac field carries the password and must equal the handle's value byte for byte; PCRs
      // and the platform hierarchy have an empty password, so their hmac must be empty.
      if (!std::equal(hmac.begin(), hmac.end(), authValue.begin(), authValue.end())) area.Fail(kRcBadAuth);
    }
  }
  if (authorized && sessions == 0) throw TpmError{kRcAuthMissing};

  // parameters_ is reused across commands so that its capacity persists; the handler fills it
  // through call.Out.
  parameters_.clear();
  Call call{handle, r, parameters_, std::nullopt};
  (this->*entry->Run)(call);

  std::vector<uint8_t>& response = Response;
  // 18 bytes covers the 10-byte header, a possible handle and parameterSize; each session
  // acknowledgement adds 5 bytes.
  response.reserve(18 + parameters_.size() + 5 * sessions);
  PutBigEndian16(response, tag);
  PutBigEndian32(response, 0);  // responseSize, set below
  PutBigEndian32(response, 0);  // TPM_RC_SUCCESS
  if (call.ResponseHandle) PutBigEndian32(response, *call.ResponseHandle);
  // parameterSize is present only when the command carried sessions.
  if (tag == kStSessions) PutBigEndian32(response, static_cast<uint32_t>(parameters_.size()));
  response.insert(response.end(), parameters_.begin(), parameters_.end());
  for (uint32_t i = 0; i < sessions; ++i) {
    // Empty nonce, continueSession, empty acknowledgement.
    response.insert(response.end(), {0x00, 0x00, 0x01, 0x00, 0x00});
  }
  const uint32_t responseSize = static_cast<uint32_t>(response.size());
  // The total size is patched in big-endian at bytes 2 to 5, once everything has been appended.
  for (int i = 0; i < 4; ++i) response[2 + i] = static_cast<uint8_t>(responseSize >> (24 - 8 * i));
}

// Checks the handle a command authorizes and returns the password of what it names.
std::span<const uint8_t> TpmModel::AuthValueOf(const CommandEntry& Entry, uint32_t Handle) const {
  switch (Entry.Kind) {
    case CommandEntry::HandleKind::Pcr:
      // Valid handles are PCRs 0 to 23 and TPM_RH_NULL; handle 24 fails with 0x184.
      if (Handle >= kPcrCount && Handle != kRhNull) throw TpmError{kRcValue | AtHandle(1)};
      return {};
    case CommandEntry::HandleKind::Platform:
      if (Handle != kRhPlatform) throw TpmError{kRcValue | AtHandle(1)};
      return {};
    case CommandEntry::HandleKind::Sequence: {
      const uint32_t range = Handle >> 24;
      // A persistent handle (top byte 0x81) passes this check but then fails as
      // TPM_RC_REFERENCE_H0, because sequences are transient only.
      if (range != 0x80 && range != 0x81) throw TpmError{kRcValue | AtHandle(1)};
      const uint32_t slot = Handle - kTransientFirst;
      // The slot is the handle minus 0x80000000, so 0x80000001 names slot 1, which must be open.
      if (range != 0x80 || slot >= sequences_.size() || !sequences_[slot].Open) throw TpmError{kRcReferenceH0};
      return sequences_[slot].Auth.View();
    }
    case CommandEntry::HandleKind::None:
      break;
  }
  return {};
}

void TpmModel::Startup(Call& C) {
  // A second Startup without a PowerCycle in between fails.
  if (started_) throw TpmError{kRcInitialize};
  C.Parameters.Blame(AtParameter(1));
  const uint16_t type = C.Parameters.U16();
  // Done runs before the type check, so leftover bytes give TPM_RC_SIZE even when the type is bad.
  C.Done();
  // No state is ever saved, so a resume has nothing to resume.
  if (type != kSuClear) C.Parameters.Fail(kRcValue);
  ResetPcrs();
  started_ = true;
}

void TpmModel::Shutdown(Call& C) {
  C.Parameters.Blame(AtParameter(1));
  const uint16_t type = C.Parameters.U16();
  C.Done();
  // Shutdown checks the type and changes no state.
  if (type != kSuClear && type != kSuState) C.Parameters.Fail(kRcValue);
}

void TpmModel::GetCapability(Call& C) {
  Reader& r = C.Parameters;
  r.Blame(AtParameter(1));
  // All three parameters are read for every capability; for TPM_CAP_PCRS the property and the
  // count are ignored.
  const uint32_t capability = r.U32();
  r.Blame(AtParameter(2));
  const uint32_t property = r.U32();
  r.Blame(AtParameter(3));
  const uint32_t propertyCount = r.U32();
  C.Done();

  std::vector<uint8_t>& out = C.Out;
  if (capability == kCapPcrs) {
    // The PCR list fits in one answer; each bank reports its Allocated bitmap as its select.
    out.push_back(0);  // moreData
    PutBigEndian32(out, kCapPcrs);
    PutBigEndian32(out, static_cast<uint32_t>(banks_.size()));
    for (const Bank& bank : banks_) PutPcrSelection(out, bank.Algorithm, bank.Allocated);
    return;
  }
  if (capability == kCapTpmProperties) {
    const std::pair<uint32_t, uint32_t> properties[] = {
        {kPtManufacturer, config_.Manufacturer},
        {kPtMaxCommandSize, config_.MaxCommandSize},
        {kPtMaxResponseSize, config_.MaxResponseSize},
    };
    uint32_t listed = 0;
    bool more = false;
    // Nine placeholder bytes, filled in once the number listed is known.
    out.resize(9);  // moreData, capability and count, set below
    for (const auto& p : properties) {
      // Properties are listed in ascending order starting at the requested one; asking for
      // kPtMaxCommandSize with a count of 1 lists only that property and sets moreData.
      if (p.first < property) continue;
      if (listed < std::min(propertyCount, kMaxTpmProperties)) {
        PutBigEndian32(out, p.first);
        PutBigEndian32(out, p.second);
        ++listed;
      } else {
        more = true;
      }
    }
    out[0] = more ? 1 : 0;
    for (int i = 0; i < 4; ++i) {
      out[1 + i] = static_cast<uint8_t>(kCapTpmProperties >> (24 - 8 * i));
      out[5 + i] = static_cast<uint8_t>(listed >> (24 - 8 * i));
    }
    return;
  }
  // Any other capability is TPM_RC_VALUE at parameter 1.
  r.Blame(AtParameter(1));
  r.Fail(kRcValue);
}

void TpmModel::PcrRead(Call& C) {
  C.Parameters.Blame(AtParameter(1));
  const PcrSelections selections = ReadPcrSelections(C.Parameters);
  for (const PcrSelection& s : selections) {
    // Naming an algorithm that has no bank fails the whole read with TPM_RC_HASH at parameter 1.
    if (FindBank(s.Algorithm) == nullptr) C.Parameters.Fail(kRcHash);
  }
  C.Done();

  // PCRs in selection order, ascending within a selection, at most eight; what is not returned
  // is cleared from the selection that goes back.
  std::vector<uint8_t>& out = C.Out;
  // The update counter lets the reader detect an extend between two batched reads.
  PutBigEndian32(out, update_counter_);
  PutBigEndian32(out, selections.Count);
  std::array<const Value*, kMaxPcrReadDigests> values{};
  uint32_t count = 0;
  for (const PcrSelection& s : selections) {
    const Bank& bank = *FindBank(s.Algorithm);
    uint32_t returned = 0;
    for (uint32_t pcr = 0; pcr < kPcrCount; ++pcr) {
      const uint32_t bit = 1u << pcr;
      // A PCR is skipped when it is unselected or unallocated, and every PCR is skipped once eight
      // have been taken; selecting all 24 SHA-256 PCRs returns PCRs 0 to 7 with 0xFF as the
      // returned select.
      if ((s.Select & bank.Allocated & bit) == 0 || count == kMaxPcrReadDigests) continue;
      values[count++] = &bank.Pcrs[pcr];
      returned |= bit;
    }
    // The client re-requests the selected bits that come back cleared.
    PutPcrSelection(out, s.Algorithm, returned);
  }
  PutBigEndian32(out, count);
  for (uint32_t i = 0; i < count; ++i) PutSized(out, values[i]->View());
}

void TpmModel::PcrExtend(Call& C) {
  Reader& r = C.Parameters;
  r.Blame(AtParameter(1));
  const uint32_t count = r.U32();
  if (count > kHashCount) r.Fail(kRcSize);
  std::array<std::pair<Bank*, std::span<const uint8_t>>, kHashCount> digests{};
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t algorithm = r.U16();
    Bank* bank = FindBank(algorithm);
    if (bank == nullptr) r.Fail(kRcHash);
    // The digest length comes from the algorithm, not from a size field; a digest that is too
    // short fails with TPM_RC_INSUFFICIENT.
    digests[i] = {bank, r.Bytes(TpmDigestSize(algorithm))};
  }
  C.Done();

  // TPM_RH_NULL parses and authorizes like a PCR but changes nothing.
  if (C.Handle == kRhNull) return;
  if (IsLocalityPcr(C.Handle)) throw TpmError{kRcLocality};
  // The update counter counts every PCR value that changes.
  for (uint32_t i = 0; i < count; ++i) {
    auto& [bank, digest] = digests[i];
    // A PCR that is not allocated in this bank is skipped without error.
    if ((bank->Allocated & (1u << C.Handle)) == 0) continue;
    Value& value = bank->Pcrs[C.Handle];
    // The new value is the hash of the old value followed by the digest, written back in place;
    // two 64-byte maximums bound the buffer. Extending PCR 0 in two allocated banks adds 2 to the
    // update counter.
    uint8_t joined[2 * kMaxDigestSize];
    std::copy(value.Bytes.begin(), value.Bytes.begin() + static_cast<std::ptrdiff_t>(value.Size), joined);
    std::copy(digest.begin(), digest.end(), joined + value.Size);
    value.Size = SoftwareDigest(bank->Algorithm, {joined, value.Size + digest.size()}, value.Bytes.data());
    ++update_counter_;
  }
}

void TpmModel::PcrAllocate(Call& C) {
  C.Parameters.Blame(AtParameter(1));
  const PcrSelections selections = ReadPcrSelections(C.Parameters);
  for (const PcrSelection& s : selections) {
    if (FindBank(s.Algorithm) == nullptr) C.Parameters.Fail(kRcHash);
  }
  C.Done();

  // Banks the request does not name keep what they have.
  std::vector<uint32_t> allocation;
  for (const Bank& bank : banks_) allocation.push_back(bank.Allocated);
  // An earlier allocation still pending since the last PowerCycle is the base, so successive
  // allocations accumulate.
  if (pending_allocation_) allocation = *pending_allocation_;
  uint32_t sizeNeeded = 0;
  uint32_t sizeAvailable = 0;
  for (size_t i = 0; i < banks_.size(); ++i) {
    for (const PcrSelection& s : selections) {
      if (s.Algorithm == banks_[i].Algorithm) allocation[i] = s.Select;
    }
    const uint32_t digestSize = static_cast<uint32_t>(TpmDigestSize(banks_[i].Algorithm));
    // Example: SHA-256 with all 24 PCRs selected needs 24 * 32 = 768 bytes.
    sizeNeeded += static_cast<uint32_t>(__builtin_popcount(allocation[i])) * digestSize;
    // The available size counts every bank at the full 24 PCRs.
    sizeAvailable += kPcrCount * digestSize;
  }
  // The new allocation is not applied now; PowerCycle installs it.
  pending_allocation_ = allocation;

  C.Out.push_back(1);  // allocationSuccess
  PutBigEndian32(C.Out, kPcrCount);
  PutBigEndian32(C.Out, sizeNeeded);
  PutBigEndian32(C.Out, sizeAvailable);
}

void TpmModel::HashSequenceStart(Call& C) {
  Reader& r = C.Parameters;
  r.Blame(AtParameter(1));
  // The sequence password may be at most 64 bytes.
  const std::span<const uint8_t> auth = r.Sized(kMaxDigestSize);
  r.Blame(AtParameter(2));
  const uint16_t algorithm = r.U16();
  if (!IsHashAlgorithm(algorithm)) r.Fail(kRcHash);
  C.Done();

  // The first closed slot is used, and its handle is 0x80000000 plus the slot index, so slot 2 is
  // 0x80000002.
  auto slot = std::find_if(sequences_.begin(), sequences_.end(), [](const Sequence& s) { return !s.Open; });
  if (slot == sequences_.end()) throw TpmError{kRcObjectMemory};
  slot->Open = true;
  slot->Algorithm = algorithm;
  slot->Auth.Size = auth.size();
  std::copy(auth.begin(), auth.end(), slot->Auth.Bytes.begin());
  slot->Data.clear();
  C.ResponseHandle = kTransientFirst + static_cast<uint32_t>(slot - sequences_.begin());
}

void TpmModel::SequenceUpdate(Call& C) {
  C.Parameters.Blame(AtParameter(1));
  const std::span<const uint8_t> buffer = C.Parameters.Sized(kMaxBufferSize);
  C.Done();
  // AuthValueOf has already proven that the handle names an open transient slot, so this index is
  // in range.
  std::vector<uint8_t>& data = sequences_[C.Handle - kTransientFirst].Data;
  data.insert(data.end(), buffer.begin(), buffer.end());
}

void TpmModel::SequenceComplete(Call& C) {
  Reader& r = C.Parameters;
  r.Blame(AtParameter(1));
  const std::span<const uint8_t> buffer = r.Sized(kMaxBufferSize);
  r.Blame(AtParameter(2));
  const uint32_t hierarchy = r.U32();
  // The owner, endorsement and platform hierarchies give TPM_RC_HIERARCHY; any other value gives
  // TPM_RC_VALUE.
  if (hierarchy != kRhNull) r.Fail(hierarchy == kRhOwner || hierarchy == kRhEndorsement || hierarchy == kRhPlatform
                                       ? kRcHierarchy
                                       : kRcValue);
  C.Done();

  Sequence& sequence = sequences_[C.Handle - kTransientFirst];
  sequence.Data.insert(sequence.Data.end(), buffer.begin(), buffer.end());
  uint8_t digest[kMaxDigestSize];
  const size_t size = SoftwareDigest(sequence.Algorithm, sequence.Data, digest);
  // The slot is closed and can be reused; its Data is cleared only when the slot is started again.
  sequence.Open = false;

  PutSized(C.Out, {digest, size});
  // The null ticket is the tag, TPM_RH_NULL and an empty digest.
  PutBigEndian16(C.Out, kStHashcheck);  // a null ticket
  PutBigEndian32(C.Out, kRhNull);
  PutBigEndian16(C.Out, 0);
}

}  // namespace sim
