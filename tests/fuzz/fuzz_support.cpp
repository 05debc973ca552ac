#include "tests/fuzz/fuzz_support.h"

#include <sanitizer/asan_interface.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/core/startup.h"
#include "uefi/tcg.h"

namespace fuzz {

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
  if (EFI_ERROR(Machine.Memory().AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address))) {
    Fail("no simulator page for a fence");
  }
  page_ = reinterpret_cast<uint8_t*>(address);
  poison_.emplace(page_, EFI_PAGE_SIZE);
}

// The page goes back to the platform at its next reboot, which frees every page.
FencePage::~FencePage() = default;

Tcg2FuzzMachine::Tcg2FuzzMachine(sim::TpmEngine& Engine, const Tcg2FuzzConfig& Config)
    : config_(Config), watchdog_(platform_, [](uint64_t Elapsed) {
        Fail("virtual-time watchdog: the driver was still waiting after %llu s",
             static_cast<unsigned long long>(Elapsed / 1000000));
      }) {
  platform_.PmTimer().SetTicksPerRead(kTicksPerTimerRead);
  sim::Bus& bus = platform_.Bus();
  if (config_.Registers == Transport::Fifo) {
    fifo_ = &platform_.Own(std::make_unique<sim::TpmFifo>(bus.Clock(), Engine));
    bus.MapMmio(sim::TpmFifo::kBase, sim::TpmFifo::kSize, fifo_);
    platform_.AddRebootHook([this] { fifo_->Reset(); });
  } else if (config_.Registers == Transport::Crb) {
    crb_ = &platform_.Own(std::make_unique<sim::TpmCrb>(bus.Clock(), Engine));
    bus.MapMmio(sim::TpmCrb::kBase, sim::TpmCrb::kSize, crb_);
    platform_.AddRebootHook([this] { crb_->Reset(); });
  }
  if (config_.StatusCodes) status_ = std::make_unique<sim::StatusCodeRecorder>(platform_);
  inputs_ = std::make_unique<sim::TpmPlatformInputs>(platform_, config_.PreDxeUsesEngine ? &Engine : nullptr,
                                                     config_.Tpm);
  PrepareDriver();
  platform_.AddRebootHook([this] { PrepareDriver(); });
}

Tcg2FuzzMachine::~Tcg2FuzzMachine() { RestoreDriverLoadState(); }

void Tcg2FuzzMachine::PrepareDriver() {
  RestoreDriverLoadState();
  DriverState.StatusCodeEnabled = config_.StatusCodes ? TRUE : FALSE;
  if (status_) status_->Clear();
}

sim::BootOutcome Tcg2FuzzMachine::Boot(const std::function<void()>& BeforeStart) {
  // Every boot, the first included, is a reboot: the platform's records follow the description
  // as it stands now.
  platform_.Reboot();
  ++boots_;
  if (BeforeStart) BeforeStart();
  watchdog_.Arm(kWatchdogSeconds);
  return platform_.StartImage(Tcg2DriverEntryPoint);
}

sim::BootOutcome Tcg2FuzzMachine::Run(const std::function<EFI_STATUS()>& Body) {
  if (platform_.BootEnded()) Fail("an operation after the boot ended");
  watchdog_.Arm(kWatchdogSeconds);
  return platform_.Run(Body);
}

std::vector<uint8_t> DefaultPreDxeLog() {
  return sim::BuildPreDxeLog(sim::PreDxeLogFormat::CryptoAgile,
                             {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512},
                             sim::DefaultPreDxeEvents(), nullptr);
}

std::vector<uint8_t> Tcg2EventRecord(uint32_t Pcr, uint32_t Type, std::span<const uint8_t> Data) {
  std::vector<uint8_t> record(sizeof(EFI_TCG2_EVENT) + Data.size());
  EFI_TCG2_EVENT event{};
  event.Size = static_cast<UINT32>(record.size());
  event.Header = {sizeof(EFI_TCG2_EVENT_HEADER), EFI_TCG2_EVENT_HEADER_VERSION, Pcr, Type};
  std::memcpy(record.data(), &event, sizeof(event));
  if (!Data.empty()) std::memcpy(record.data() + sizeof(event), Data.data(), Data.size());
  return record;
}

}  // namespace fuzz
