/*
 * Shared fuzz helpers: failures that abort, ASan poisoning guards over simulator memory, a machine
 * that reboots one platform per boot under a virtual-time watchdog, a SetVariable interceptor, and
 * builders and checkers for TPM banks and event logs. A harness builds a WatchedMachine over its
 * engine, calls Renew, then Boot or BootToRunning. BeforeStart runs after each reboot and before
 * the driver, which is where a VariableWriteLog must be attached. The outcomes are then checked
 * with CheckResetsFollowFlagWrites or CheckLogReplays. All VariableWriteLog objects share one
 * static attached_ pointer, so only the log attached last records calls.
 */
#include "tests/fuzz/fuzz_support.h"

#include <sanitizer/asan_interface.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "sim/firmware/crc32.h"
#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/measure/event_log.h"
#include "tcg2-driver/policy/pcr_banks.h"
#include "uefi/tcg.h"

// Freed memory waits in a smaller quarantine than ASan's default 256 MiB: the harnesses allocate
// at every simulated boot, and with the default each allocation lands on a page the process has
// not touched for a while (a page fault, half of a run's time). Options given in ASAN_OPTIONS
// still take precedence.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace fuzz {

// The message goes to stderr with a trailing newline before abort, so it appears next to
// libFuzzer's crash report.
void Fail(const char* Format, ...) {
  va_list arguments;
  va_start(arguments, Format);
  std::vfprintf(stderr, Format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
  std::abort();
}

PoisonedRange::PoisonedRange(const void* Start, size_t Size) : start_(Start), size_(Size) {
  ASAN_POISON_MEMORY_REGION(start_, size_);
}

PoisonedRange::~PoisonedRange() { ASAN_UNPOISON_MEMORY_REGION(start_, size_); }

FencePage::FencePage(sim::Platform& Machine) {
  EFI_PHYSICAL_ADDRESS address = 0;
  // A failed allocation aborts the run rather than leaving page_ null and the poison guard over
  // address zero.
  if (EFI_ERROR(Machine.Memory().AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address))) {
    Fail("no simulator page for a fence");
  }
  page_ = reinterpret_cast<uint8_t*>(address);
  // poison_ is emplaced only once the page address is known. It is destroyed with the FencePage,
  // which unpoisons the page before the platform reclaims it.
  poison_.emplace(page_, EFI_PAGE_SIZE);
}

// The page goes back to the platform at its next reboot, which frees every page.
FencePage::~FencePage() = default;

// OnEngine rewrites the options before the base is built. The watchdog callback receives elapsed
// virtual time in microseconds and prints whole seconds: 460800000000 gives 460800 s, which is 128
// h.
WatchedMachine::WatchedMachine(sim::TpmEngine& Engine, sim::Tcg2MachineOptions Options)
    : Tcg2Machine(OnEngine(Engine, std::move(Options))), watchdog_(Platform(), [](uint64_t Elapsed) {
        Fail("virtual-time watchdog: the driver was still waiting after %llu s",
             static_cast<unsigned long long>(Elapsed / 1000000));
      }) {
  // This must follow the base constructor, because Platform() exists only once Tcg2Machine is
  // built.
  Platform().PmTimer().SetTicksPerRead(kTicksPerTimerRead);
}

// Every option passes through except the engine, which becomes the harness's own, and TPM
// recording, which is turned off.
sim::Tcg2MachineOptions WatchedMachine::OnEngine(sim::TpmEngine& Engine, sim::Tcg2MachineOptions Options) {
  Options.Engine.Kind = sim::TpmKind::Given;
  Options.Engine.Engine = &Engine;
  Options.RecordTpm = false;
  return Options;
}

void WatchedMachine::Renew(const sim::TpmDescription& Tpm) {
  Tcg2Machine::Renew(Tpm);
  // The flag makes the next Boot skip its Reboot, so the renewed description is booted as built.
  renewed_ = true;
}

sim::BootOutcome WatchedMachine::Boot(const std::function<void()>& BeforeStart) {
  // Every boot but the first after a renewal is a reboot: the platform's records follow the
  // description as it stands now.
  if (!renewed_) Reboot();
  renewed_ = false;
  ++boots_;
  // Status codes are cleared per boot, so a check sees only this boot's codes.
  StatusCodes().Clear();
  // BeforeStart runs after the reboot, so tables, variables or interceptors it installs belong to
  // this boot.
  if (BeforeStart) BeforeStart();
  // The watchdog is re-armed for each boot, and again in Run, so each operation gets the full
  // bound.
  watchdog_.Arm(kWatchdogSeconds);
  return Start();
}

sim::BootOutcome WatchedMachine::Run(const std::function<EFI_STATUS()>& Body) {
  if (Platform().BootEnded()) Fail("an operation after the boot ended");
  watchdog_.Arm(kWatchdogSeconds);
  return Tcg2Machine::Run(Body);
}

std::vector<sim::BootOutcome> WatchedMachine::BootToRunning(unsigned MaxBoots,
                                                            const std::function<void()>& BeforeStart) {
  std::vector<sim::BootOutcome> boots;
  for (unsigned n = 0; n < MaxBoots; ++n) {
    boots.push_back(Boot(BeforeStart));
    // The loop stops at the first boot that did not reset. If all MaxBoots boots reset, the vector
    // holds MaxBoots resets. With MaxBoots zero it is empty.
    if (boots.back().End != sim::BootEnd::Reset) break;
  }
  return boots;
}

VariableWriteLog* VariableWriteLog::attached_ = nullptr;

VariableWriteLog::~VariableWriteLog() {
  // Only the log currently attached clears the pointer; a log attached later stays attached.
  if (attached_ == this) attached_ = nullptr;
}

void VariableWriteLog::Attach(sim::Platform& Machine) {
  EFI_RUNTIME_SERVICES* rt = Machine.RuntimeServices();
  // After a reboot the table holds the fresh SetVariable, which becomes forward_. On a second
  // attach without a reboot, forward_ keeps the earlier target instead of pointing at the
  // interceptor itself.
  if (rt->SetVariable != SetVariable) forward_ = rt->SetVariable;
  rt->SetVariable = SetVariable;
  // The header CRC is recomputed because the table was changed.
  sim::UpdateTableCrc(rt->Hdr);
  attached_ = this;
}

EFI_STATUS EFIAPI VariableWriteLog::SetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes,
                                                UINTN Size, const VOID* Data) {
  VariableWriteLog& self = *attached_;
  // The call is forwarded first, so the recorded status is the one the store answered. attached_
  // must be non-null here.
  const EFI_STATUS status = self.forward_(Name, Guid, Attributes, Size, Data);
  std::u16string name;
  if (Name != nullptr) name = Name;
  // A null Name is recorded as an empty string and a null Guid as a value-initialized GUID.
  self.writes_.push_back({std::move(name), Guid != nullptr ? *Guid : EFI_GUID{}, Attributes, Size, status,
                          sim::Platform::Current().BootNumber()});
  return status;
}

SeededVariable ReadVariable(InputReader& In, size_t MaxSize) {
  constexpr UINT32 kAuthenticatedWrite = 0x10;
  constexpr UINT32 kTimeBasedAuthenticatedWrite = 0x20;
  constexpr UINT32 kFuzzed =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS | kAuthenticatedWrite | kTimeBasedAuthenticatedWrite;
  SeededVariable v;
  const uint8_t choice = In.U8();
  // The size falls in 1..MaxSize. For example, with MaxSize 64 and a U16 of 321: 321 % 64 = 1, so
  // the size is 2.
  const size_t size = 1 + In.U16() % MaxSize;
  v.Present = (choice & 0x80) != 0;
  v.Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | (choice & kFuzzed);
  v.Data = In.Bytes(size);
  // When the input ends early, the data is padded with zeros up to the chosen size.
  v.Data.resize(size, 0);
  return v;
}

namespace {

struct BankBit {
  uint16_t Algorithm;
  UINT32 Bit;
};
// The order matters: indexes 0 to 3 are the SHA banks that ModelOfFiveBanks takes from bits 0 to
// 3.
constexpr BankBit kBankBits[] = {{sim::kTpmAlgSha1, EFI_TCG2_BOOT_HASH_ALG_SHA1},
                                 {sim::kTpmAlgSha256, EFI_TCG2_BOOT_HASH_ALG_SHA256},
                                 {sim::kTpmAlgSha384, EFI_TCG2_BOOT_HASH_ALG_SHA384},
                                 {sim::kTpmAlgSha512, EFI_TCG2_BOOT_HASH_ALG_SHA512},
                                 {sim::kTpmAlgSm3, EFI_TCG2_BOOT_HASH_ALG_SM3_256}};

}  // namespace

sim::TpmModelConfig ModelOfFiveBanks(uint8_t Allocated) {
  sim::TpmModelConfig c;
  // The default bank lists are cleared, so the model has exactly these five banks.
  c.Banks.clear();
  c.AllocatedBanks.clear();
  for (size_t i = 0; i < std::size(kBankBits); ++i) {
    c.Banks.push_back(kBankBits[i].Algorithm);
    // SM3 (index 4) is never allocated. For example, Allocated 0b0101 allocates SHA-1 and SHA-384.
    if (i < 4 && (Allocated >> i & 1) != 0) c.AllocatedBanks.push_back(kBankBits[i].Algorithm);
  }
  // With none of bits 0 to 3 set (for example 0x10), SHA-256 is allocated alone.
  if (c.AllocatedBanks.empty()) c.AllocatedBanks.push_back(sim::kTpmAlgSha256);
  return c;
}

UINT32 BankBits(const std::vector<uint16_t>& Algorithms) {
  UINT32 bits = 0;
  for (uint16_t algorithm : Algorithms) {
    // Algorithms absent from the table add no bit, and duplicates set the same bit again.
    for (const BankBit& b : kBankBits) bits |= b.Algorithm == algorithm ? b.Bit : 0;
  }
  return bits;
}

void CheckResetsFollowFlagWrites(const std::vector<sim::BootOutcome>& Boots, const VariableWriteLog& Writes,
                                 uint64_t LastBoot) {
  // With fewer than two boots, no reset preceded the last boot, so there is nothing to check.
  if (Boots.size() < 2) return;
  bool flagWritten = false;
  for (const VariableWrite& w : Writes.Writes()) {
    // A write counts only if it set the flag successfully in a boot before LastBoot, one that
    // could have led to a reset.
    flagWritten = flagWritten || (w.Name == PCR_ALLOCATE_RESET_VARIABLE && w.Status == EFI_SUCCESS && w.Boot != LastBoot);
  }
  FUZZ_CHECK(flagWritten, "a reset without the allocation flag written");
  // The last boot's end is not checked here.
  for (size_t i = 0; i + 1 < Boots.size(); ++i) {
    FUZZ_CHECK(Boots[i].End == sim::BootEnd::Reset && Boots[i].ResetType == EfiResetCold, "boot %zu did not end in a cold reset", i);
  }
}

void ClearVariables(sim::Platform& Machine) {
  sim::VariableStore& store = Machine.Variables();
  CHAR16 name[512];
  while (store.Count() != 0) {
    // Enumeration restarts from an empty name on each pass, so each pass deletes whichever
    // variable comes first and deletion never invalidates a cursor.
    name[0] = 0;
    // GetNextName overwrites size, so the buffer size is reset on every pass.
    UINTN size = sizeof(name);
    EFI_GUID guid{};
    if (store.GetNextName(&size, name, &guid) != EFI_SUCCESS ||
        store.Set(name, &guid, 0, 0, nullptr) != EFI_SUCCESS) {
      Fail("a variable of the store cannot be deleted");
    }
  }
}

void CheckLogReplays(sim::Tcg2Machine& Machine, bool CryptoAgile,
                     const std::function<void(const eventlog::EventView&)>& EachEvent) {
  const sim::Tcg2Machine::LogView v =
      Machine.GetEventLog(CryptoAgile ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  FUZZ_CHECK(v.Status == EFI_SUCCESS && v.Location != 0, "GetEventLog: %llx", static_cast<unsigned long long>(v.Status));
  FUZZ_CHECK(v.Last == 0 || (v.Last >= v.Location && v.Last - v.Location < EVENT_LOG_AREA_SIZE),
             "GetEventLog names a last entry outside the log area");
  // Nothing logged since the pre-DXE phase: the log is the one the platform handed over. The
  // entries are read in place and replayed as they are read.
  const std::vector<uint8_t>& preDxe = Machine.Inputs().PreDxeLog();
  // With Last zero, the check replays the pre-DXE log from the inputs; otherwise it reads the
  // whole area in place.
  const std::span<const uint8_t> bytes =
      v.Last == 0 ? std::span<const uint8_t>(preDxe)
                  : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.Location), EVENT_LOG_AREA_SIZE);
  eventlog::EventReader reader(bytes, CryptoAgile, true);
  eventlog::Replayer replayer;
  eventlog::EventView e;
  while (reader.Next(e)) {
    replayer.Add(e);
    if (EachEvent) EachEvent(e);
    // Reading stops after the entry at Last. For example, with Location 0x1000 and Last 0x1200, it
    // stops after the first entry whose Offset is 0x200 or more.
    if (v.Last != 0 && e.Offset >= v.Last - v.Location) break;
  }
  FUZZ_CHECK(reader.Error().empty(), "the handed-out log does not parse: %s", reader.Error().c_str());

  std::map<uint16_t, uint32_t> selection;
  for (const auto& [bank, pcrs] : replayer.Banks()) {
    // Each bank's replayed PCRs become one mask: PCRs 0 and 7 give 0x81.
    for (const auto& pcr : pcrs) selection[bank] |= 1u << pcr.first;
  }
  const sim::PcrValues tpm = Machine.PcrRead(selection);
  for (const auto& [bank, pcrs] : replayer.Banks()) {
    for (const auto& [pcr, value] : pcrs) {
      const auto held = tpm.find(bank);
      // Every replayed PCR must be present in the TPM's reply for its bank and equal to the
      // replayed value.
      FUZZ_CHECK(held != tpm.end() && held->second.count(pcr) != 0 && held->second.at(pcr) == value,
                 "PCR %u of bank %04x differs from the replay of the log", pcr, bank);
    }
  }
}

sim::TpmModelConfig ModelWithBanks(std::vector<uint16_t> Banks) {
  sim::TpmModelConfig c;
  c.Banks = std::move(Banks);
  // Every bank the model has is allocated from manufacture.
  c.AllocatedBanks = c.Banks;
  return c;
}

sim::Tcg2MachineOptions CrbMachineOptions(UINT32 RequestedPcrBanks, std::vector<uint8_t> PreDxeLog) {
  sim::Tcg2MachineOptions c;
  c.Registers = sim::TpmInterface::Crb;
  c.Tpm.InterfaceType = 0;  // any value but FIFO's selects CRB
  c.Tpm.RequestedPcrBanks = RequestedPcrBanks;
  // The log is handed over byte for byte, with no parsing or repair.
  c.Tpm.RawPreDxeLog = std::move(PreDxeLog);
  return c;
}

std::vector<uint8_t> DefaultPreDxeLog() {
  return sim::BuildPreDxeLog(sim::PreDxeLogFormat::CryptoAgile,
                             {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512},
                             sim::DefaultPreDxeEvents(), nullptr);
}

}  // namespace fuzz
