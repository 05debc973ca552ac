// A TPM that misbehaves in every way the register models and a TPM can: for each command the
// driver sends (through the operation that sends it), over the FIFO and the CRB interface, each
// fault knob of the register model and each malformed answer (short, long, wrong tag, wrong size
// field, error codes). The operation must return one of the statuses its failure rules allow,
// within a bound of virtual time (a watchdog on the PM timer ends a run that waits longer), write
// nothing outside the caller's buffers and leave no pool buffer behind; once the TPM behaves
// again, the driver carries commands as before. Each fault says what it leaves of the TPM's
// answer on each transport, and each operation what it needs of the answer, so every run knows
// whether the operation must succeed or fail: a driver that swallowed a TPM error would not pass. Under the sanitize preset ASan also watches the
// driver's own command and response buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/tpm/scripted_engine.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/measure/event_log.h"
#include "sim/machine/boot_records.h"
#include "sim/machine/tcg2_machine.h"
#include "tests/support/time_watchdog.h"

namespace tests {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCcPcrAllocate = 0x12B;
constexpr uint32_t kCcSequenceComplete = 0x13E;
constexpr uint32_t kCcShutdown = 0x145;
constexpr uint32_t kCcSequenceUpdate = 0x15C;
constexpr uint32_t kCcGetCapability = 0x17A;
constexpr uint32_t kCcPcrExtend = 0x182;
constexpr uint32_t kCcHashSequenceStart = 0x186;

// A PM timer read costs 256 ticks (72 us): a 90 s wait for a FIFO response that never comes then
// takes about a million reads, not thirty million. Waits counted in poll steps stretch in virtual
// time by up to five times (a 30 us step lasts two reads), which the watchdog allows for: one
// command's waits then add up to under five minutes, and no operation here sends more than five.
constexpr uint64_t kTicksPerTimerRead = 256;
constexpr uint64_t kWatchdogSeconds = 3600;
constexpr uint8_t kGuard = 0xCC;
constexpr size_t kGuardBytes = 64;

enum class Transport { Fifo, Crb };
void PrintTo(Transport T, std::ostream* Out) { *Out << (T == Transport::Fifo ? "Fifo" : "Crb"); }

// What a fault leaves of the command under test and its answer.
enum class Left {
  Whole,          // the command is carried and its answer arrives intact: the fault is harmless
  FirstOnly,      // the first command after the fault is carried, the next ones fail
  SuccessAlone,   // the answer reports success but carries none of the command's parameters
  ErrorCode,      // the answer arrives with an error code: the caller's business, a driver failure
  Nothing,        // the transport fails, or the answer is not a response at all
};
struct Effect {
  Left Fifo;
  Left Crb;
  Left On(Transport T) const { return T == Transport::Fifo ? Fifo : Crb; }
};

// A fault of the register model, or none.
struct Knob {
  const char* Name;
  std::function<void(sim::TpmFifoFaults&)> Fifo;  // null: not a FIFO knob
  std::function<void(sim::TpmCrbFaults&)> Crb;    // null: not a CRB knob
  Effect Leaves;
  Effect FromPowerOn = Leaves;  // set before start-up, which has not found the TPM ready yet
};

const std::vector<Knob>& Knobs() {
  static const std::vector<Knob> knobs = {
      {"locality never granted", [](auto& f) { f.LocalityNeverGranted = true; }, [](auto& f) { f.LocalityNeverGranted = true; }, {Left::Nothing, Left::Whole},
       {Left::Nothing, Left::Nothing}},
      {"locality never released", [](auto& f) { f.LocalityNeverReleased = true; }, nullptr, {Left::Whole, Left::Whole}},
      {"locality lost at commandReady", [](auto& f) { f.LocalityLostOnCommandReady = true; }, nullptr, {Left::Nothing, Left::Whole}},
      {"commandReady never set", [](auto& f) { f.CommandReadyNeverSet = true; }, [](auto& f) { f.CommandReadyIgnored = true; }, {Left::FirstOnly, Left::Nothing}},
      {"goIdle ignored", nullptr, [](auto& f) { f.GoIdleIgnored = true; }, {Left::Whole, Left::Nothing}},
      {"Expect dropped early", [](auto& f) { f.ExpectDroppedEarly = true; }, nullptr, {Left::Nothing, Left::Whole}},
      {"burst count stuck writing", [](auto& f) { f.BurstCountStuckAtZero = sim::TpmBurstStall::Command; }, nullptr, {Left::Nothing, Left::Whole}},
      {"burst count stuck reading", [](auto& f) { f.BurstCountStuckAtZero = sim::TpmBurstStall::Response; }, nullptr, {Left::Nothing, Left::Whole}},
      // The register model still executes; the transport does not look at the error bit.
      {"fatal error", nullptr, [](auto& f) { f.FatalError = true; }, {Left::Whole, Left::Whole}},
      {"buffer registers locked", nullptr, [](auto& f) { f.BufferRegistersLocked = true; }, {Left::Whole, Left::Whole},
       {Left::Whole, Left::Nothing}},
      {"response after 100 s", [](auto& f) { f.Response.DelayMicroseconds = 100'000'000; },
       [](auto& f) { f.Response.DelayMicroseconds = 100'000'000; }, {Left::Nothing, Left::Nothing}},
      {"response tag 0x00C4", [](auto& f) { f.Response.Tag = 0x00C4; }, [](auto& f) { f.Response.Tag = 0x00C4; }, {Left::Whole, Left::Nothing}},
      {"response size field 0", [](auto& f) { f.Response.SizeField = 0; }, [](auto& f) { f.Response.SizeField = 0; }, {Left::Nothing, Left::Nothing}},
      {"response size field 9", [](auto& f) { f.Response.SizeField = 9; }, [](auto& f) { f.Response.SizeField = 9; }, {Left::Nothing, Left::Nothing}},
      {"response size field 4096", [](auto& f) { f.Response.SizeField = 4096; }, [](auto& f) { f.Response.SizeField = 4096; }, {Left::Nothing, Left::Nothing}},
      {"response size field all ones", [](auto& f) { f.Response.SizeField = 0xFFFFFFFF; },
       [](auto& f) { f.Response.SizeField = 0xFFFFFFFF; }, {Left::Nothing, Left::Nothing}},
  };
  return knobs;
}

Bytes Header(uint16_t Tag, uint32_t Size, uint32_t Code) {
  return {static_cast<uint8_t>(Tag >> 8), static_cast<uint8_t>(Tag), static_cast<uint8_t>(Size >> 24),
          static_cast<uint8_t>(Size >> 16), static_cast<uint8_t>(Size >> 8), static_cast<uint8_t>(Size),
          static_cast<uint8_t>(Code >> 24), static_cast<uint8_t>(Code >> 16), static_cast<uint8_t>(Code >> 8),
          static_cast<uint8_t>(Code)};
}

Bytes WithBody(Bytes Response, size_t Length, uint8_t Fill) {
  Response.resize(Response.size() + Length, Fill);
  return Response;
}

// Answers a TPM gives that the driver must survive.
struct Answer {
  const char* Name;
  Bytes Response;
  Effect Leaves;
};

const std::vector<Answer>& MalformedAnswers() {
  static const std::vector<Answer> answers = {
      {"empty", {}, {Left::Nothing, Left::ErrorCode}},
      {"six bytes", {0x80, 0x01, 0, 0, 0, 6}, {Left::Nothing, Left::Nothing}},
      {"nine bytes stating nine", [] {
         Bytes b = Header(0x8001, 9, 0);
         b.pop_back();
         return b;
       }(), {Left::Nothing, Left::Nothing}},
      {"header alone, success", Header(0x8001, 10, 0), {Left::SuccessAlone, Left::SuccessAlone}},
      {"success with a cut body", WithBody(Header(0x8001, 13, 0), 3, 0x5A), {Left::SuccessAlone, Left::SuccessAlone}},
      {"TPM_RC_FAILURE", Header(0x8001, 10, 0x101), {Left::ErrorCode, Left::ErrorCode}},
      {"TPM_RC_RETRY", Header(0x8001, 10, 0x922), {Left::ErrorCode, Left::ErrorCode}},
      {"vendor error code", Header(0x8001, 10, 0x80280400), {Left::ErrorCode, Left::ErrorCode}},
      {"tag 0x00C4", Header(0x00C4, 10, 0), {Left::SuccessAlone, Left::Nothing}},
      {"tag 0", Header(0x0000, 10, 0), {Left::SuccessAlone, Left::SuccessAlone}},
      {"size field 0", WithBody(Header(0x8001, 0, 0), 30, 0), {Left::Nothing, Left::Nothing}},
      {"size field above the bytes", WithBody(Header(0x8001, 400, 0), 30, 0), {Left::Nothing, Left::Nothing}},
      {"size field all ones", WithBody(Header(0x8001, 0xFFFFFFFF, 0), 30, 0), {Left::Nothing, Left::Nothing}},
      {"4096 bytes", WithBody(Header(0x8001, 4096, 0), 4086, 0xFF), {Left::Nothing, Left::Nothing}},
      {"4096 bytes stating ten", WithBody(Header(0x8001, 10, 0), 4086, 0xFF), {Left::Nothing, Left::SuccessAlone}},
      {"1300 bytes of digest data", WithBody(Header(0x8001, 1300, 0), 1290, 0x40), {Left::Nothing, Left::Nothing}},
  };
  return answers;
}

// A TPM property answer: moreData, capability, count 1, the property and its value.
Bytes PropertyAnswer(uint32_t Property, uint32_t Value) {
  Bytes r = Header(0x8001, 27, 0);
  r.push_back(0);
  for (uint32_t w : {6u, 1u, Property, Value}) {
    for (int i = 3; i >= 0; --i) r.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return r;
}

// The statuses command submission and the command builders fail with for a TPM that misbehaves.
const std::vector<EFI_STATUS> kTransportFailures = {EFI_DEVICE_ERROR,      EFI_BUFFER_TOO_SMALL, EFI_TIMEOUT,
                                                    EFI_ABORTED,           EFI_NOT_READY,        EFI_INVALID_PARAMETER,
                                                    EFI_UNSUPPORTED};

// A machine on the TPM model with SHA-256 and SM3-256 banks, whose register model the test
// sets faults on, and a watchdog on virtual time.
class FaultMachine {
 public:
  explicit FaultMachine(Transport T) : m_(Options(T)) {
    sim::Platform& p = m_.Platform();
    p.PmTimer().SetTicksPerRead(kTicksPerTimerRead);
    watchdog_.emplace(p, [&p](uint64_t) { p.RequestHardReset(0xEE); });
  }

  static sim::Tcg2MachineOptions Options(Transport T) {
    sim::Tcg2MachineOptions o;
    o.Engine.Kind = sim::TpmKind::Model;
    o.Registers = T == Transport::Fifo ? sim::TpmInterface::Fifo : sim::TpmInterface::Crb;
    o.Tpm.InterfaceType = T == Transport::Fifo ? TPM_INTERFACE_FIFO : 0;
    o.Tpm.RequestedPcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256;
    return o;
  }

  // Whether the knob applies to this transport; sets it.
  bool SetKnob(const Knob& K) {
    sim::TpmWindow& window = *m_.Window();
    if (window.Interface() == sim::TpmInterface::Fifo && K.Fifo) {
      sim::TpmFifoFaults f;
      K.Fifo(f);
      window.Fifo().SetFaults(f);
      return true;
    }
    if (window.Interface() == sim::TpmInterface::Crb && K.Crb) {
      sim::TpmCrbFaults f;
      K.Crb(f);
      window.Crb().SetFaults(f);
      return true;
    }
    return false;
  }
  void ClearFaults() {
    m_.Window()->Fifo().SetFaults({});
    m_.Window()->Crb().SetFaults({});
  }
  void Script(uint32_t Code, const Bytes& Response) { m_.Model()->ScriptResponse(Code, Response); }

  // Runs Body in the boot under the watchdog; false when the watchdog had to end it.
  bool Run(const std::function<EFI_STATUS()>& Body, sim::BootOutcome* Outcome = nullptr) {
    watchdog_->Arm(kWatchdogSeconds);
    const sim::BootOutcome out = m_.Platform().Run(Body);
    watchdog_->Disarm();
    if (Outcome != nullptr) *Outcome = out;
    return !(out.End == sim::BootEnd::HardReset && out.ResetControl == 0xEE);
  }
  bool Start(sim::BootOutcome* Outcome) {
    watchdog_->Arm(kWatchdogSeconds);
    *Outcome = m_.Start();
    watchdog_->Disarm();
    return !(Outcome->End == sim::BootEnd::HardReset && Outcome->ResetControl == 0xEE);
  }

  sim::Tcg2Machine& Machine() { return m_; }
  EFI_TCG2_PROTOCOL* Tcg2() { return m_.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID); }

 private:
  sim::Tcg2Machine m_;
  std::optional<fuzz::TimeWatchdog> watchdog_;
};

// A buffer of Size bytes for the driver to write, followed by guard bytes it must not touch.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t Size) : size_(Size), bytes_(Size + kGuardBytes, kGuard) {}
  UINT8* Data() { return bytes_.data(); }
  bool GuardIntact() const {
    for (size_t i = size_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kGuard) return false;
    }
    return true;
  }

 private:
  size_t size_;
  Bytes bytes_;
};

// What the driver carries once the TPM behaves again: a caller's command and an extend. A TPM
// that was slow to answer is given the time to finish the command it was running. Without the
// banks, which start-up could not learn, no extend is sent and the call fails.
void ExpectUsable(FaultMachine& F, bool BanksKnown = true) {
  F.ClearFaults();
  F.Machine().Platform().Bus().Clock().AdvanceMicroseconds(101'000'000);
  EFI_TCG2_PROTOCOL* tcg2 = F.Tcg2();
  ASSERT_NE(tcg2, nullptr);
  UINT8 command[] = {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7A, 0, 0, 0, 6, 0, 0, 0x01, 0x05, 0, 0, 0, 1};
  UINT8 response[64] = {};
  EFI_STATUS status = EFI_ABORTED;
  ASSERT_TRUE(F.Run([&] { return status = tcg2->SubmitCommand(tcg2, sizeof(command), command, sizeof(response), response); }));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(response[6] | response[7] | response[8] | response[9], 0) << "response code";
  static const UINT8 kData[] = {1, 2, 3};
  Bytes record = sim::Tcg2EventRecord(9, EV_SEPARATOR, kData);
  ASSERT_TRUE(F.Run([&] {
    return status = tcg2->HashLogExtendEvent(tcg2, EFI_TCG2_EXTEND_ONLY, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kData),
                                             sizeof(kData), reinterpret_cast<EFI_TCG2_EVENT*>(record.data()));
  }));
  EXPECT_EQ(status, BanksKnown ? EFI_SUCCESS : EFI_DEVICE_ERROR) << "extend once the TPM behaves";
}

bool OneOf(EFI_STATUS Status, const std::vector<EFI_STATUS>& Allowed) {
  for (EFI_STATUS s : Allowed) {
    if (s == Status) return true;
  }
  return false;
}

// What an operation needs of the TPM to succeed.
struct Needs {
  bool Parameters;  // it reads the answer's parameters: a success alone fails it
  bool Several;     // it sends more commands after the one under test
  bool CodeIsTheCallers;  // it hands the answer over whatever its code (SubmitCommand)
  bool Nothing;     // it succeeds whatever the TPM does
};

// An operation of the driver that sends the command under test. Prepare runs before start-up,
// then the fault is set, and Operation returns the status to check.
struct Command {
  const char* Name;
  uint32_t Code;
  bool AtStartUp;  // sent by start-up itself
  std::function<void(FaultMachine&)> Prepare;  // scripts the answers that come before the one under test
  std::function<bool(FaultMachine&, EFI_STATUS*)> Operation;  // false: the watchdog ended it
  Needs Requires;
  std::vector<EFI_STATUS> Failures;  // the statuses it may fail with
};

bool MustSucceed(const Needs& N, Left L) {
  switch (L) {
    case Left::Whole: return true;
    case Left::FirstOnly: return N.Nothing || !N.Several;
    case Left::SuccessAlone: return N.Nothing || !N.Parameters;
    case Left::ErrorCode: return N.Nothing || N.CodeIsTheCallers;
    case Left::Nothing: return N.Nothing;
  }
  return false;
}

// HashLogExtendEvent of a five-byte event into PCR 8, called in the current boot.
void LogEventFromHere(EFI_TCG2_PROTOCOL* Tcg2, EFI_STATUS* Status, UINT64 Flags = 0) {
  static const UINT8 kData[] = {'s', 'w', 'e', 'e', 'p'};
  // The record carries four zero bytes of event data; the five bytes hashed are the caller's own.
  Bytes record = sim::Tcg2EventRecord(8, EV_SEPARATOR, Bytes(4, 0));
  *Status = Tcg2->HashLogExtendEvent(Tcg2, Flags, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kData), sizeof(kData),
                                     reinterpret_cast<EFI_TCG2_EVENT*>(record.data()));
}

// A logging call logs its event whatever the TPM does with the extend; an extend-only call never.
bool LogEvent(FaultMachine& F, UINT64 Flags, EFI_STATUS* Status) {
  EFI_TCG2_PROTOCOL* tcg2 = F.Tcg2();
  const UINT8* next = DriverState.LogNext;
  const bool returned = F.Run([&] {
    LogEventFromHere(tcg2, Status, Flags);
    return *Status;
  });
  if (returned && Flags == 0) {
    EXPECT_GT(DriverState.LogNext, next) << "event not logged";
  }
  if (returned && Flags == EFI_TCG2_EXTEND_ONLY) {
    EXPECT_EQ(DriverState.LogNext, next) << "an extend-only event logged";
  }
  return returned;
}

const std::vector<Command>& Commands() {
  auto capabilityQuery = [](size_t Earlier) {
    return [Earlier](FaultMachine& F) {
      // The answers to the queries before the one under test: manufacturer, then command size.
      const uint32_t properties[][2] = {{0x105, 0x53494D20}, {0x11E, 4096}};
      for (size_t i = 0; i < Earlier; ++i) F.Script(kCcGetCapability, PropertyAnswer(properties[i][0], properties[i][1]));
    };
  };
  auto getCapability = [](FaultMachine& F, EFI_STATUS* Status) {
    EFI_TCG2_PROTOCOL* tcg2 = F.Tcg2();
    GuardedBuffer out(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY));
    reinterpret_cast<EFI_TCG2_BOOT_SERVICE_CAPABILITY*>(out.Data())->Size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
    const bool returned = F.Run([&] {
      return *Status = tcg2->GetCapability(tcg2, reinterpret_cast<EFI_TCG2_BOOT_SERVICE_CAPABILITY*>(out.Data()));
    });
    EXPECT_TRUE(out.GuardIntact()) << "written past the capability structure";
    return returned;
  };
  auto sm3Digest = [](FaultMachine& F, EFI_STATUS* Status) {
    EFI_TCG2_PROTOCOL* tcg2 = F.Tcg2();
    auto* hash = F.Machine().Find<TCG2_HASH_PROTOCOL>(TCG2_HASH_PROTOCOL_GUID);
    static UINT8 data[1500] = {};
    GuardedBuffer context(sizeof(UINT32));
    GuardedBuffer digest(SM3_256_DIGEST_SIZE);
    const bool returned = F.Run([&] {
      UINTN contextSize = sizeof(UINT32);
      *Status = hash->DigestBegin(tcg2, EFI_TCG2_BOOT_HASH_ALG_SM3_256, context.Data(), &contextSize);
      if (EFI_ERROR(*Status)) return *Status;
      // Once begun, a failing TPM shows as EFI_DEVICE_ERROR.
      *Status = hash->DigestAppend(tcg2, data, sizeof(data), EFI_TCG2_BOOT_HASH_ALG_SM3_256, context.Data());
      EXPECT_TRUE(*Status == EFI_SUCCESS || *Status == EFI_DEVICE_ERROR) << std::hex << *Status;
      if (EFI_ERROR(*Status)) return *Status;
      UINTN digestSize = SM3_256_DIGEST_SIZE;
      *Status = hash->DigestEnd(tcg2, context.Data(), EFI_TCG2_BOOT_HASH_ALG_SM3_256, digest.Data(), &digestSize);
      EXPECT_TRUE(*Status == EFI_SUCCESS || *Status == EFI_DEVICE_ERROR) << std::hex << *Status;
      EXPECT_LE(digestSize, SM3_256_DIGEST_SIZE);
      return *Status;
    });
    EXPECT_TRUE(context.GuardIntact() && digest.GuardIntact()) << "written past the caller's context or digest";
    return returned;
  };
  // Logging logs whatever the TPM answers and reports any failure as EFI_DEVICE_ERROR; its SM3-256
  // digest comes from hash sequences, sent before the extend. GetCapability answers a manufacturer
  // of 0 when that query fails; the reset ends the boot whatever the TPM does with the shutdown.
  const Needs logging = {false, true, false, false};
  const Needs sequenceWithResult = {true, true, false, false};
  static const std::vector<Command> commands = {
      {"TPM2_GetCapability (PCRs) at start-up", kCcGetCapability, true, nullptr, nullptr, {}, {}},
      {"TPM2_GetCapability (manufacturer)", kCcGetCapability, false, capabilityQuery(0), getCapability,
       {true, true, false, true}, {}},
      {"TPM2_GetCapability (command size)", kCcGetCapability, false, capabilityQuery(1), getCapability,
       {true, true, false, false}, kTransportFailures},
      {"TPM2_GetCapability (response size)", kCcGetCapability, false, capabilityQuery(2), getCapability,
       {true, false, false, false}, kTransportFailures},
      {"TPM2_PCR_Extend", kCcPcrExtend, false, nullptr, [](FaultMachine& F, EFI_STATUS* S) { return LogEvent(F, 0, S); },
       logging, {EFI_DEVICE_ERROR}},
      {"TPM2_PCR_Extend, extend only", kCcPcrExtend, false, nullptr,
       [](FaultMachine& F, EFI_STATUS* S) { return LogEvent(F, EFI_TCG2_EXTEND_ONLY, S); }, logging, kTransportFailures},
      {"TPM2_HashSequenceStart", kCcHashSequenceStart, false, nullptr,
       [](FaultMachine& F, EFI_STATUS* S) { return LogEvent(F, 0, S); }, sequenceWithResult, {EFI_DEVICE_ERROR}},
      {"TPM2_SequenceUpdate", kCcSequenceUpdate, false, nullptr,
       [](FaultMachine& F, EFI_STATUS* S) { return LogEvent(F, 0, S); }, logging, {EFI_DEVICE_ERROR}},
      {"TPM2_SequenceComplete", kCcSequenceComplete, false, nullptr,
       [](FaultMachine& F, EFI_STATUS* S) { return LogEvent(F, 0, S); }, sequenceWithResult, {EFI_DEVICE_ERROR}},
      {"TPM2_HashSequenceStart, hash service", kCcHashSequenceStart, false, nullptr, sm3Digest, sequenceWithResult,
       kTransportFailures},
      {"TPM2_SequenceUpdate, hash service", kCcSequenceUpdate, false, nullptr, sm3Digest, logging, kTransportFailures},
      {"TPM2_SequenceComplete, hash service", kCcSequenceComplete, false, nullptr, sm3Digest, sequenceWithResult,
       kTransportFailures},
      {"TPM2_PCR_Allocate", kCcPcrAllocate, false, nullptr,
       [](FaultMachine& F, EFI_STATUS* S) {
         auto* logExtend = F.Machine().Find<TCG2_LOG_EXTEND_PROTOCOL>(TCG2_LOG_EXTEND_PROTOCOL_GUID);
         UINT32 code = 0;
         return F.Run([&] {
           return *S = logExtend->AllocatePcrBanks(EFI_TCG2_BOOT_HASH_ALG_SHA256,
                                                   EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256,
                                                   ALL_BANK_BITS, &code);
         });
       },
       {true, false, false, false}, {EFI_DEVICE_ERROR}},
      {"a caller's command", kCcGetCapability, false, nullptr,
       [](FaultMachine& F, EFI_STATUS* S) {
         EFI_TCG2_PROTOCOL* tcg2 = F.Tcg2();
         UINT8 command[] = {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7A, 0, 0, 0, 6, 0, 0, 0x01, 0x05, 0, 0, 0, 1};
         GuardedBuffer response(64);
         const bool returned =
             F.Run([&] { return *S = tcg2->SubmitCommand(tcg2, sizeof(command), command, 64, response.Data()); });
         EXPECT_TRUE(response.GuardIntact()) << "written past the caller's response buffer";
         return returned;
       },
       {false, false, true, false}, kTransportFailures},
      {"TPM2_Shutdown at reset", kCcShutdown, false, nullptr,
       [](FaultMachine& F, EFI_STATUS* S) {
         sim::BootOutcome out{};
         const bool returned = F.Run(
             [&] {
               F.Machine().Platform().RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
               return EFI_SUCCESS;
             },
             &out);
         *S = out.End == sim::BootEnd::Reset ? EFI_SUCCESS : EFI_ABORTED;
         return returned;
       },
       {false, false, false, true}, {}},
  };
  return commands;
}

// One run: a fresh machine, the fault (a knob, or an answer scripted for the command), the
// operation, the checks. At start-up a scripted answer meets the first bank query alone, and the
// query asked again is answered; a knob meets both.
void RunCase(Transport T, const Command& C, const std::function<void(FaultMachine&)>& Fault, Left Leaves,
             bool Scripted) {
  FaultMachine F(T);
  sim::Platform& p = F.Machine().Platform();
  sim::BootOutcome start{};
  if (C.AtStartUp) Fault(F);
  ASSERT_TRUE(F.Start(&start)) << "start-up still waiting after " << kWatchdogSeconds << " s";
  bool banksKnown = true;
  if (C.AtStartUp) {
    // Start-up goes on whatever the TPM answers; an answer that asks for another bank
    // allocation ends the boot with the reset that applies it.
    ASSERT_NE(start.End, sim::BootEnd::HardReset);
    if (start.End == sim::BootEnd::Returned) {
      EXPECT_EQ(start.Status, EFI_SUCCESS);
    }
    banksKnown = Scripted || Leaves == Left::Whole;
  } else {
    ASSERT_EQ(start.End, sim::BootEnd::Returned);
    ASSERT_EQ(start.Status, EFI_SUCCESS);
    if (C.Prepare) C.Prepare(F);
    Fault(F);
    const uint64_t pool = p.Memory().PoolMark();
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_TRUE(C.Operation(F, &status)) << "still waiting after " << kWatchdogSeconds << " s";
    if (MustSucceed(C.Requires, Leaves)) {
      EXPECT_EQ(status, EFI_SUCCESS) << "status " << std::hex << status;
    } else {
      EXPECT_TRUE(OneOf(status, C.Failures)) << "status " << std::hex << status;
    }
    if (!p.BootEnded()) {
      EXPECT_TRUE(p.Memory().PoolLiveSince(pool).empty());
    }
  }
  if (p.BootEnded()) {
    F.ClearFaults();
    F.Machine().Reboot();
    ASSERT_TRUE(F.Start(&start));
    ASSERT_EQ(start.Status, EFI_SUCCESS);
  }
  ExpectUsable(F, banksKnown);
}

class TpmFaultSweep : public testing::TestWithParam<Transport> {};

// A size query that fails makes GetCapability fail, and the next call asks the TPM again: what
// was half cached (the manufacturer answered, the sizes did not) is never handed out.
TEST_P(TpmFaultSweep, GetCapabilityAsksAgainAfterAFailedSizeQuery) {
  FaultMachine F(GetParam());
  sim::BootOutcome start{};
  ASSERT_TRUE(F.Start(&start));
  ASSERT_EQ(start.Status, EFI_SUCCESS);
  EFI_TCG2_PROTOCOL* tcg2 = F.Tcg2();
  EFI_TCG2_BOOT_SERVICE_CAPABILITY cap{};
  EFI_STATUS status = EFI_SUCCESS;
  auto call = [&] {
    cap = {};
    cap.Size = sizeof(cap);
    return F.Run([&] { return status = tcg2->GetCapability(tcg2, &cap); });
  };
  F.Script(kCcGetCapability, PropertyAnswer(0x105, 0x53494D20));
  F.Script(kCcGetCapability, Header(0x8001, 10, 0x101));  // TPM_RC_FAILURE for the command size
  ASSERT_TRUE(call());
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  F.Script(kCcGetCapability, PropertyAnswer(0x105, 0x53494D20));
  F.Script(kCcGetCapability, PropertyAnswer(0x11E, 3000));
  F.Script(kCcGetCapability, PropertyAnswer(0x11F, 3500));
  ASSERT_TRUE(call());
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(cap.ManufacturerID, 0x53494D20u);
  EXPECT_EQ(cap.MaxCommandSize, 3000);
  EXPECT_EQ(cap.MaxResponseSize, 3500);
}

TEST_P(TpmFaultSweep, EveryKnobOnEveryCommand) {
  for (const Command& c : Commands()) {
    for (const Knob& k : Knobs()) {
      SCOPED_TRACE(std::string(c.Name) + ", " + k.Name);
      // The capability queries after the first run as the first does under a knob.
      if (c.Prepare || !(GetParam() == Transport::Fifo ? static_cast<bool>(k.Fifo) : static_cast<bool>(k.Crb))) continue;
      const Effect& effect = c.AtStartUp ? k.FromPowerOn : k.Leaves;
      RunCase(GetParam(), c, [&k](FaultMachine& F) { F.SetKnob(k); }, effect.On(GetParam()), false);
    }
  }
}

TEST_P(TpmFaultSweep, EveryMalformedAnswerToEveryCommand) {
  for (const Command& c : Commands()) {
    for (const Answer& a : MalformedAnswers()) {
      SCOPED_TRACE(std::string(c.Name) + ", " + a.Name);
      RunCase(GetParam(), c, [&](FaultMachine& F) { F.Script(c.Code, a.Response); }, a.Leaves.On(GetParam()), true);
    }
  }
}

// Over the FIFO interface an answer can end before the length its header states; the bytes it
// never sent must not come from whatever the driver's stack held. The stack below the call is
// painted first, so that a read of bytes the TPM did not send shows up as the paint.
__attribute__((noinline)) void PaintStack(uint8_t Value) {
  volatile uint8_t paint[64 * 1024];
  for (size_t i = 0; i < sizeof(paint); ++i) paint[i] = Value;
}

// The SM3-256 digest of the last logged entry (crypto-agile layout, SHA-256 then SM3-256).
Bytes LastSm3Digest() {
  const UINT8* p = DriverState.LastEntry + 12;
  Bytes digest;
  for (int i = 0; i < 2; ++i) {
    const UINT16 algorithm = static_cast<UINT16>(p[0] | p[1] << 8);
    const size_t size = algorithm == TPM_ALG_SHA256 ? SHA256_DIGEST_SIZE : SM3_256_DIGEST_SIZE;
    if (algorithm == TPM_ALG_SM3_256) digest.assign(p + 2, p + 2 + size);
    p += 2 + size;
  }
  return digest;
}

TEST(TpmShortAnswers, MissingDigestBytesAreZeroNotStackBytes) {
  for (uint8_t paint : {uint8_t{0x00}, uint8_t{0xAB}}) {
    SCOPED_TRACE(paint);
    FaultMachine F(Transport::Fifo);
    sim::BootOutcome start{};
    ASSERT_TRUE(F.Start(&start));
    ASSERT_EQ(start.Status, EFI_SUCCESS);
    // The completion states a 32-byte digest but ends after the digest's size field.
    Bytes cut = Header(0x8001, 16 + SM3_256_DIGEST_SIZE, 0);
    cut.insert(cut.end(), {0, 0, 0, 34, 0, SM3_256_DIGEST_SIZE});
    F.Script(kCcSequenceComplete, cut);
    EFI_STATUS status = EFI_ABORTED;
    ASSERT_TRUE(F.Run([&] {
      PaintStack(paint);
      EFI_STATUS s = EFI_SUCCESS;
      LogEventFromHere(F.Tcg2(), &s);
      return status = s;
    }));
    EXPECT_EQ(status, EFI_DEVICE_ERROR) << "a bank without its digest is no measurement";
    EXPECT_EQ(LastSm3Digest(), Bytes(SM3_256_DIGEST_SIZE, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TpmFaultSweep, testing::Values(Transport::Fifo, Transport::Crb),
                         [](const testing::TestParamInfo<Transport>& I) {
                           return I.param == Transport::Fifo ? std::string("Fifo") : std::string("Crb");
                         });

}  // namespace
}  // namespace tests
