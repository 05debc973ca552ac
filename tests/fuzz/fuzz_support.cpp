#include "tests/fuzz/fuzz_support.h"

#include <sanitizer/asan_interface.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

WatchedMachine::WatchedMachine(sim::TpmEngine& Engine, sim::Tcg2MachineOptions Options)
    : Tcg2Machine(OnEngine(Engine, std::move(Options))), watchdog_(Platform(), [](uint64_t Elapsed) {
        Fail("virtual-time watchdog: the driver was still waiting after %llu s",
             static_cast<unsigned long long>(Elapsed / 1000000));
      }) {
  Platform().PmTimer().SetTicksPerRead(kTicksPerTimerRead);
}

sim::Tcg2MachineOptions WatchedMachine::OnEngine(sim::TpmEngine& Engine, sim::Tcg2MachineOptions Options) {
  Options.Engine.Kind = sim::TpmKind::Given;
  Options.Engine.Engine = &Engine;
  Options.RecordTpm = false;
  return Options;
}

sim::BootOutcome WatchedMachine::Boot(const std::function<void()>& BeforeStart) {
  // Every boot, the first included, is a reboot: the platform's records follow the description
  // as it stands now.
  Reboot();
  ++boots_;
  StatusCodes().Clear();
  if (BeforeStart) BeforeStart();
  watchdog_.Arm(kWatchdogSeconds);
  return Start();
}

sim::BootOutcome WatchedMachine::Run(const std::function<EFI_STATUS()>& Body) {
  if (Platform().BootEnded()) Fail("an operation after the boot ended");
  watchdog_.Arm(kWatchdogSeconds);
  return Tcg2Machine::Run(Body);
}

sim::TpmModelConfig ModelWithBanks(std::vector<uint16_t> Banks) {
  sim::TpmModelConfig c;
  c.Banks = std::move(Banks);
  c.AllocatedBanks = c.Banks;
  return c;
}

sim::Tcg2MachineOptions CrbMachineOptions(UINT32 RequestedPcrBanks, std::vector<uint8_t> PreDxeLog) {
  sim::Tcg2MachineOptions c;
  c.Registers = sim::TpmInterface::Crb;
  c.Tpm.InterfaceType = 0;  // any value but FIFO's selects CRB
  c.Tpm.RequestedPcrBanks = RequestedPcrBanks;
  c.Tpm.RawPreDxeLog = std::move(PreDxeLog);
  return c;
}

std::vector<uint8_t> DefaultPreDxeLog() {
  return sim::BuildPreDxeLog(sim::PreDxeLogFormat::CryptoAgile,
                             {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512},
                             sim::DefaultPreDxeEvents(), nullptr);
}

}  // namespace fuzz
