// What the fuzz targets share: a reader of structured values from the fuzz input, the simulated
// machine with tcg2-driver's host build under a watchdog, and ASan guards around memory the
// simulator hands out (its arenas are one mapping that ASan cannot see into).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "sim/firmware/platform.h"
#include "sim/machine/tcg2_machine.h"
#include "sim/tpm/tpm_engine.h"
#include "sim/tpm/tpm_model.h"
#include "tests/support/time_watchdog.h"

namespace fuzz {

// A harness builds a fresh platform after this many boots, which keeps what the platform records
// over its life bounded; a new platform maps and fills its memory arenas anew, so not too often.
inline constexpr uint64_t kBootsPerPlatform = 65536;

// The harness in Slot, built anew once BootsOf(harness) reaches kBootsPerPlatform.
template <typename Harness, typename BootCount>
Harness& Renewed(std::unique_ptr<Harness>& Slot, BootCount BootsOf) {
  if (Slot && BootsOf(*Slot) >= kBootsPerPlatform) Slot.reset();
  if (!Slot) Slot = std::make_unique<Harness>();
  return *Slot;
}

// Reads values front to back; past the end of the input every read gives zeros.
class InputReader {
 public:
  InputReader(const uint8_t* Data, size_t Size) : data_(Data), size_(Size) {}
  size_t Remaining() const { return size_ - at_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() {
    const uint16_t low = U8();
    return static_cast<uint16_t>(low | U8() << 8);
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | static_cast<uint32_t>(U16()) << 16;
  }
  uint64_t U64() {
    const uint64_t low = U32();
    return low | static_cast<uint64_t>(U32()) << 32;
  }
  // Up to Count bytes; fewer when the input ends first.
  std::vector<uint8_t> Bytes(size_t Count) {
    const size_t n = Count < Remaining() ? Count : Remaining();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Prints what went wrong and aborts, which libFuzzer records as a crash with its input.
[[noreturn]] void Fail(const char* Format, ...) __attribute__((format(printf, 1, 2)));
#define FUZZ_CHECK(condition, ...)                                 \
  do {                                                             \
    if (!(condition)) ::fuzz::Fail("check failed: " #condition " -- " __VA_ARGS__); \
  } while (0)

// Makes [Start, Start + Size) unaddressable for ASan until the guard ends; the simulator's
// memory is plain host memory to ASan, so this is how a stray access into it becomes a report.
class PoisonedRange {
 public:
  PoisonedRange(const void* Start, size_t Size);
  ~PoisonedRange();
  PoisonedRange(const PoisonedRange&) = delete;
  PoisonedRange& operator=(const PoisonedRange&) = delete;

 private:
  const void* start_;
  size_t size_;
};

// One page of simulator memory that nobody may touch: allocated from the platform (top-down, so
// it lies just above whatever is allocated next) and poisoned while the guard lives.
class FencePage {
 public:
  explicit FencePage(sim::Platform& Machine);
  ~FencePage();
  FencePage(const FencePage&) = delete;
  FencePage& operator=(const FencePage&) = delete;
  const uint8_t* Start() const { return page_; }
  const uint8_t* End() const { return page_ + EFI_PAGE_SIZE; }

 private:
  uint8_t* page_ = nullptr;
  std::optional<PoisonedRange> poison_;
};

// tcg2-driver's host build on a machine over the harness's TPM engine, booted again and again
// over one platform: each boot is a reboot that keeps the platform (its memory mapping, devices
// and variables) and gives the driver its load-time static data again. Every driver wait is
// watched in virtual time. TPM commands are not kept: a campaign runs millions of them.
class WatchedMachine : public sim::Tcg2Machine {
 public:
  // Virtual time per read of the PM timer (18.3 ms): coarse, so that a wait that runs into its
  // bound (90 s for a FIFO response that never comes) costs some five thousand reads, not thirty
  // million; such waits are most of what a run does with a TPM that does not answer. Waits
  // counted in poll steps stretch in virtual time (a 30 us step lasts two reads), so one
  // command's waits can add up to sixteen hours.
  static constexpr uint64_t kTicksPerTimerRead = 65536;
  // Longer than the waits of any operation can add up to at that timer.
  static constexpr uint64_t kWatchdogSeconds = 128 * 3600;

  WatchedMachine(sim::TpmEngine& Engine, sim::Tcg2MachineOptions Options);

  // The machine as built, with the TPM described as Tpm (Tcg2Machine::Renew); the next Boot is
  // its first.
  void Renew(const sim::TpmDescription& Tpm);
  // Reboots (unless the machine was just renewed) and runs the driver's entry point, after
  // BeforeStart.
  sim::BootOutcome Boot(const std::function<void()>& BeforeStart = {});
  // Runs Body inside the current boot; the boot must not have ended.
  sim::BootOutcome Run(const std::function<EFI_STATUS()>& Body);
  // Boots until one returns (a reset asked for by the driver starts the next), at most MaxBoots;
  // BeforeStart runs before every one of them. Every boot's outcome, in order.
  std::vector<sim::BootOutcome> BootToRunning(unsigned MaxBoots, const std::function<void()>& BeforeStart = {});
  // Boots so far on this platform.
  uint64_t Boots() const { return boots_; }

 private:
  static sim::Tcg2MachineOptions OnEngine(sim::TpmEngine& Engine, sim::Tcg2MachineOptions Options);

  TimeWatchdog watchdog_;
  uint64_t boots_ = 0;
  bool renewed_ = false;
};

// A TPM model that a harness manufactures again for every input, to the input's configuration.
class RenewableModel : public sim::TpmEngine {
 public:
  void Renew(const sim::TpmModelConfig& Config) { model_.Manufacture(Config); }
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override { return model_.Execute(Command); }
  void PowerCycle() override { model_.PowerCycle(); }

 private:
  sim::TpmModel model_;
};

// One SetVariable call a driver made, and what the store answered.
struct VariableWrite {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINTN Size;
  EFI_STATUS Status;
  uint64_t Boot;  // the platform's boot number at the call
};

// Keeps every SetVariable call of the boots it is attached to. The runtime services are built
// afresh at every reboot: attach after each one, before the driver starts.
class VariableWriteLog {
 public:
  VariableWriteLog() = default;
  ~VariableWriteLog();
  VariableWriteLog(const VariableWriteLog&) = delete;
  VariableWriteLog& operator=(const VariableWriteLog&) = delete;
  void Attach(sim::Platform& Machine);
  const std::vector<VariableWrite>& Writes() const { return writes_; }
  void Clear() { writes_.clear(); }

 private:
  static EFI_STATUS EFIAPI SetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN Size,
                                       const VOID* Data);
  static VariableWriteLog* attached_;
  EFI_STATUS(EFIAPI* forward_)(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) = nullptr;
  std::vector<VariableWrite> writes_;
};

// A variable as an operating system leaves it before a boot, read from the input: a byte (bit 7:
// present; bits 0, 2, 4 and 5 are attributes beside boot-service access: non-volatile, runtime
// access and the two authenticated-write kinds), a 16-bit size cut to 1 to MaxSize bytes, then
// its bytes (zeros past the input).
struct SeededVariable {
  bool Present = false;
  UINT32 Attributes = 0;
  std::vector<uint8_t> Data;
};
SeededVariable ReadVariable(InputReader& In, size_t MaxSize);

// A TPM model with the four SHA banks and SM3-256, the SHA banks allocated from manufacture as
// the bits 0 to 3 of Allocated say (SHA-1, SHA-256, SHA-384, SHA-512; SHA-256 when none).
sim::TpmModelConfig ModelOfFiveBanks(uint8_t Allocated);
// The EFI_TCG2_BOOT_HASH_ALG_* bits of TPM algorithms.
UINT32 BankBits(const std::vector<uint16_t>& Algorithms);

// Checks a start-up that took Boots boots: every boot but the last ended with the reset the
// driver makes after writing the allocation flag (Tpm20PCRallocateReset) successfully.
void CheckResetsFollowFlagWrites(const std::vector<sim::BootOutcome>& Boots, const VariableWriteLog& Writes,
                                 uint64_t LastBoot);

// Deletes every variable of the platform's store, so that an input starts from an empty one.
void ClearVariables(sim::Platform& Machine);

// Checks that the log GetEventLog hands out (crypto-agile, or SHA-1 when CryptoAgile is false)
// reads and replays to the PCR values the TPM holds, in every bank the log covers. EachEvent sees
// every entry as it is read, in place.
void CheckLogReplays(sim::Tcg2Machine& Machine, bool CryptoAgile,
                     const std::function<void(const eventlog::EventView&)>& EachEvent = {});

// The TPM model with Banks allocated, as manufactured.
sim::TpmModelConfig ModelWithBanks(std::vector<uint16_t> Banks);

// A machine whose TPM answers through the CRB interface, whose platform asks for
// RequestedPcrBanks (EFI_TCG2_BOOT_HASH_ALG_* bits) and hands over PreDxeLog as it stands.
sim::Tcg2MachineOptions CrbMachineOptions(UINT32 RequestedPcrBanks, std::vector<uint8_t> PreDxeLog);

// A crypto-agile pre-DXE log of the default events for the four SHA banks, as the platform
// builds it (without extending anything).
std::vector<uint8_t> DefaultPreDxeLog();

}  // namespace fuzz
