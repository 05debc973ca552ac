// Fixture of the TPM interface's unit tests: a bus with the PM timer, the TPM window served by the FIFO
// or CRB model over an engine (or left empty, as when no TPM decodes it), and the pieces of driver
// state the transports and commands read: the TPM information HOB, a boot-services table with the
// memory copy and protocol lookup, and a status-code receiver that records every report.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sim/devices/attached_bus.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/tpm_window.h"
#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/platform_power.h"
#include "sim/tpm/scripted_engine.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/core/platform_records.h"
#include "uefi/status_code.h"

namespace tpm_test {

struct STATUS_REPORT {
  UINT32 Type;
  UINT32 Value;
  bool operator==(const STATUS_REPORT&) const = default;
};

inline std::vector<STATUS_REPORT>& Reports() {
  static std::vector<STATUS_REPORT> reports;
  return reports;
}

inline EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32,
                                          const EFI_GUID*, EFI_STATUS_CODE_DATA*) {
  Reports().push_back({Type, Value});
  return EFI_SUCCESS;
}

// What LocateProtocol hands out for EFI_TCG2_PROTOCOL; nullptr: not installed.
inline VOID*& LocatedTcg2() {
  static VOID* located = nullptr;
  return located;
}

inline EFI_STATUS EFIAPI FakeLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
  if (!GuidEquals(*Protocol, EFI_TCG2_PROTOCOL_GUID) || LocatedTcg2() == nullptr) return EFI_NOT_FOUND;
  *Interface = LocatedTcg2();
  return EFI_SUCCESS;
}

inline VOID EFIAPI FakeCopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  std::memmove(Destination, Source, Length);
}

// Fault sets for tables of cases, e.g. FifoFaults([](auto& f) { f.ExpectDroppedEarly = true; }).
inline sim::TpmFifoFaults FifoFaults(auto set) {
  sim::TpmFifoFaults faults;
  set(faults);
  return faults;
}
inline sim::TpmCrbFaults CrbFaults(auto set) {
  sim::TpmCrbFaults faults;
  set(faults);
  return faults;
}

class TpmWindowTest : public ::testing::Test {
 public:
  // 8 ticks per timer read makes a 30 us delay 120 ticks and a 50 us one 184: waits overshoot
  // their nominal length by less than 12%.
  static constexpr uint64_t kTicksPerRead = 8;
  static constexpr double kSlack = 1.15;

  void SetUp() override {
    RestoreDriverLoadState();
    Reports().clear();
    LocatedTcg2() = nullptr;
    bus.MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &timer);
    timer.SetTicksPerRead(kTicksPerRead);
    bus.SetPauseTicks(0);
    boot_services.CopyMem = FakeCopyMem;
    boot_services.LocateProtocol = FakeLocateProtocol;
    status_code.ReportStatusCode = RecordStatusCode;
    DriverState.BootServices = &boot_services;
    DriverState.StatusCodeEnabled = TRUE;
    DriverState.StatusCodeProtocol = &status_code;
    DriverState.TpmHobData = reinterpret_cast<UINT8*>(&hob);
  }
  void TearDown() override { RestoreDriverLoadState(); }

  // The window served by a FIFO or CRB model over Engine; the HOB names the same interface.
  sim::TpmFifo& MapFifo(sim::TpmEngine& Engine) {
    window.emplace(bus, Engine, sim::TpmInterface::Fifo);
    hob.InterfaceType = TPM_INTERFACE_FIFO;
    return Fifo();
  }
  sim::TpmCrb& MapCrb(sim::TpmEngine& Engine) {
    window.emplace(bus, Engine, sim::TpmInterface::Crb);
    hob.InterfaceType = 2;
    return Crb();
  }
  sim::TpmFifo& Fifo() { return window->Fifo(); }
  sim::TpmCrb& Crb() { return window->Crb(); }
  // libtpms, started as the platform starts it before the drivers run.
  sim::LibtpmsEngine& Libtpms() {
    libtpms = std::make_unique<sim::LibtpmsEngine>();
    EXPECT_EQ(sim::PowerOnPlatformTpm(*libtpms), 0u);
    return *libtpms;
  }

  // Virtual time since the last Mark().
  void Mark() { mark = bus.Clock().Ticks(); }
  double Seconds() { return static_cast<double>(bus.Clock().Ticks() - mark) / sim::VirtualClock::kTicksPerSecond; }
  // The wait since Mark() lasted its nominal bound, and not much more.
  void ExpectWaited(double bound_seconds) {
    EXPECT_GE(Seconds(), bound_seconds);
    EXPECT_LE(Seconds(), bound_seconds * kSlack);
  }

  std::vector<STATUS_REPORT> CommandFailedReports(size_t n) const {
    return std::vector<STATUS_REPORT>(n, STATUS_REPORT{0x80000002, 0x03058A19});
  }

  sim::AttachedBus bus;
  sim::PmTimer timer{bus.Clock()};
  sim::ScriptedTpmEngine scripted;
  std::unique_ptr<sim::LibtpmsEngine> libtpms;
  std::optional<sim::TpmWindow> window;
  TPM_INFO_HOB hob = {1, 0, 0, 0, 0};
  EFI_BOOT_SERVICES boot_services = {};
  EFI_STATUS_CODE_RUNTIME_PROTOCOL status_code = {};
  uint64_t mark = 0;
};

}  // namespace tpm_test
