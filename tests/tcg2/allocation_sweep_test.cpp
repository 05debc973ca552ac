// Every allocation an operation makes, failed in turn: for start-up and each public operation of
// tcg2-driver and for the board driver's entry point, the Nth pool or page allocation fails, for
// N = 1, 2, ... until the operation makes no Nth allocation. Each run returns the status the
// failure rules give for that allocation, leaves no pool buffer behind, and leaves the driver
// usable: the operation then succeeds as usual and the event log still replays to the PCRs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/board_machine.h"
#include "sim/machine/boot_records.h"
#include "tcg2-driver/core/driver_binding.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/policy/memory_overwrite.h"
#include "tests/support/logging_machine.h"
#include "tests/tcg2/pe_fixtures.h"
#include "uefi/component_name.h"
#include "uefi/device_path.h"
#include "uefi/pe.h"

namespace tests {
namespace {

using Bytes = std::vector<uint8_t>;

// One allocation of an operation, in the order the operation makes them, and the status the
// operation returns when it fails.
struct Allocation {
  // Label for the allocation, shown in the scoped trace when a run fails, so a broken expectation
  // names the allocation that was failed.
  const char* What;
  // What the operation must return when exactly this allocation fails. Some entries are
  // EFI_SUCCESS because the operation recovers from that failure and goes on.
  EFI_STATUS Status;
};

// Counts allocation calls seen by the platform's fault hooks. The difference between two readings
// is the number of allocations made in between.
uint64_t Allocations(sim::Platform& P) { return P.Faults().Calls(sim::Faults::kAllocation); }

// The event log up to its last entry replays to the TPM's PCRs.
void ExpectLogReplays(LoggingMachine& L) {
  const Bytes log = L.LogBytes();
  ParseResult parsed = ParseEventLog(log.data(), log.size(), true);
  // ASSERT_TRUE in a void helper returns only from this helper. The calling test carries on, but
  // it is already marked failed.
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  ExpectReplayMatchesTpm(L, ReplayEventLog(*parsed.Log));
}

// Linear scan for any report with both this type and this value. Repeated reports of the same pair
// still count as one match.
bool Reported(sim::StatusCodeRecorder& Recorder, UINT32 Type, UINT32 Value) {
  for (const sim::StatusReport& r : Recorder.Reports()) {
    if (r.Type == Type && r.Value == Value) return true;
  }
  return false;
}

// Runs Operation on a fresh machine with its Nth allocation failing, for every N up to one past
// the plan; the last run, which fails nothing, must make exactly the planned allocations and
// return Normal. Check runs after each run with N (0 for the last).
void Sweep(const std::vector<Allocation>& Plan, EFI_STATUS Normal, const std::function<std::unique_ptr<LoggingMachine>()>& Make,
           const std::function<EFI_STATUS(LoggingMachine&)>& Operation,
           const std::function<void(LoggingMachine&, size_t)>& Check) {
  // Plan.size() + 1 runs. For a plan of 4, runs 1 to 4 each fail one planned allocation, and run 5
  // arms the fifth allocation. An operation that keeps to its plan never reaches that fifth call,
  // so nothing fails; one that makes an extra allocation has it fail, and the count check below
  // reports it.
  for (size_t n = 1; n <= Plan.size() + 1; ++n) {
    const bool failing = n <= Plan.size();
    // Plan[n - 1] is read only in the failing branch of the conditional. At n = Plan.size() + 1
    // that index would be past the end.
    SCOPED_TRACE(failing ? std::string("failing allocation ") + std::to_string(n) + ": " + Plan[n - 1].What
                         : std::string("no allocation failing"));
    // A new machine for every run, so allocation counts, pool contents and driver state from one
    // run do not leak into the next.
    std::unique_ptr<LoggingMachine> L = Make();
    sim::Platform& p = L->Platform();
    // Taken after Make, so allocations made while building and booting the machine are not counted
    // against the operation.
    const uint64_t before = Allocations(p);
    p.Faults().FailCall(sim::Faults::kAllocation, n, EFI_OUT_OF_RESOURCES);
    // Marks the pool before the operation, so PoolLiveSince lists only buffers the operation
    // itself allocated and did not free.
    const uint64_t pool = p.Memory().PoolMark();
    const EFI_STATUS status = Operation(*L);
    // After the boot has ended, the pool check and the fault clearing below are skipped.
    if (!p.BootEnded()) {
      EXPECT_TRUE(p.Memory().PoolLiveSince(pool).empty()) << "pool left behind";
    }
    const uint64_t made = Allocations(p) - before;
    if (failing) {
      // ASSERT returns from Sweep and ends the whole sweep. If the operation never reached its Nth
      // allocation, the plan is wrong for every later N as well.
      ASSERT_GE(made, n) << "the operation makes fewer allocations than planned";
      EXPECT_EQ(status, Plan[n - 1].Status);
    } else {
      // The unfailing run pins the exact count. Together with the failing runs, this shows the
      // plan lists every allocation, in order.
      EXPECT_EQ(made, Plan.size()) << "the operation makes more allocations than planned";
      EXPECT_EQ(status, Normal);
    }
    // Disarms the fault, so the follow-up work in Check allocates normally.
    if (!p.BootEnded()) p.Faults().Clear(sim::Faults::kAllocation);
    // Check receives 0 for the unfailing run and the failed index otherwise. The checks below rely
    // on that 0 to tell the two apart.
    Check(*L, failing ? n : 0);
  }
}

sim::Tcg2MachineOptions WithStatusCodes() {
  sim::Tcg2MachineOptions o;
  o.StatusCodes = true;
  return o;
}

TEST(AllocationSweep, StartUp) {
  // A memory-overwrite request makes start-up take the memory map first.
  const std::vector<Allocation> plan = {
      {"memory map of the overwrite request", EFI_SUCCESS},
      {"event log area", EFI_ABORTED},
      {"1.2 view area", EFI_ABORTED},
      {"final-events table", EFI_ABORTED},
  };
  // Declared outside Sweep so the Operation lambda can store the boot outcome and the Check lambda
  // can read it for the same run. Both capture it by reference.
  sim::BootOutcome outcome{};
  Sweep(
      plan, EFI_SUCCESS,
      [] {
        // Each machine has status codes enabled, so the checks can look for the error reports that
        // start-up emits.
        auto L = std::make_unique<LoggingMachine>(WithStatusCodes());
        const UINT8 request = 1;
        L->Platform().Variables().Seed(MEMORY_OVERWRITE_REQUEST_VARIABLE, MEMORY_ONLY_RESET_CONTROL_GUID,
                                                 EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                                 Bytes{request});
        return L;
      },
      [&](LoggingMachine& L) {
        // Start, not Boot: the outcome has to be inspected even when start-up fails.
        outcome = L.Start();
        return outcome.Status;
      },
      [&](LoggingMachine& L, size_t Failed) {
        // Start-up must return to its caller in every run, whichever allocation failed.
        ASSERT_EQ(outcome.End, sim::BootEnd::Returned);
        sim::Tcg2Machine& m = L;
        const sim::MemoryUsage nvs = m.Platform().Memory().Usage(EfiACPIMemoryNVS);
        // Failed is 2, 3 or 4 here. The three areas are 16 NVS pages each, so failing the
        // final-events table (Failed = 4) leaves two areas, 32 pages. Failing the event log area
        // (Failed = 2) leaves 0 pages.
        if (Failed >= 2) {
          // The areas allocated before the failing one stay allocated; nothing is installed.
          EXPECT_EQ(nvs.Pages, 16 * (Failed - 2));
          EXPECT_TRUE(Reported(m.StatusCodes(), STATUS_TYPE_ERROR_MINOR, STATUS_TPM_START_FAILED));
          EXPECT_EQ(m.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID), nullptr);
        } else {
          // Failed is 0 or 1: all three 16-page areas exist, 48 pages. A failed memory-map
          // allocation costs only the overwrite handling, not the areas.
          EXPECT_EQ(nvs.Pages, 3u * 16);
          // The memory-clear failure must be reported in run 1 and must not be reported in the
          // unfailing run.
          EXPECT_EQ(Failed == 1, Reported(m.StatusCodes(), STATUS_TYPE_ERROR_MAJOR, STATUS_MEMORY_CLEAR_FAILED));
          EXPECT_NE(m.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID), nullptr);
        }
        // Usable: the next boot starts and logs.
        m.Reboot();
        L.Boot();
        // A separator in PCR 4 with four zero bytes must be logged. ExpectLogReplays then checks
        // it reached both the log and the PCRs.
        EXPECT_EQ(L.Log({4, EV_SEPARATOR, {0, 0, 0, 0}}), EFI_SUCCESS);
        ExpectLogReplays(L);
      });
}

// A booted machine with an application to measure: a PE image with two sections, a device handle
// with a path, a file path, and a "db" whose first entry authorised the image.
struct ImageToMeasure {
  // Built once per ImageToMeasure. The object is shared by every run of a sweep, so every machine
  // measures identical bytes.
  Bytes Image = PeFixture{}.Build();
  Bytes DevicePath;
  Bytes FilePath;
  Bytes Db = RandomBytes(96, 7);
  IMAGE_AUTHORITY_LOCATION Location{16, 48};
  EFI_HANDLE Handle = nullptr;

  ImageToMeasure() {
    // A device path end node: type, subtype, then a two-byte little-endian length of 4, which is
    // the header alone.
    const Bytes end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    // The third and fourth bytes give a node length of 12: a 4-byte header and 8 bytes of payload.
    DevicePath = {ACPI_DEVICE_PATH, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
    DevicePath.insert(DevicePath.end(), end.begin(), end.end());
    // A node length of 10: the 4-byte header plus the UTF-16 characters 'a', '.' and a terminating
    // null, 3 × 2 = 6 bytes.
    FilePath = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 10, 0, 'a', 0, '.', 0, 0, 0};
    FilePath.insert(FilePath.end(), end.begin(), end.end());
  }
  // Call once per machine. The configuration table points at Location, and the device path
  // interface points into DevicePath's buffer, so this object and those vectors must outlive the
  // machine and must not be resized.
  void Install(sim::Platform& P) {
    P.Variables().Seed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Db);
    P.ConfigurationTables().Install(&IMAGE_AUTHORITY_LOCATION_GUID, &Location);
    // Reset to nullptr so the protocol install creates a new handle on this machine, rather than
    // reusing one from an earlier machine.
    Handle = nullptr;
    ASSERT_EQ(P.Protocols().Install(&Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, DevicePath.data()),
              EFI_SUCCESS);
  }
  // Type defaults to an application. Other image types exercise the paths that log nothing.
  EFI_STATUS Measure(LoggingMachine& L, UINT16 Type = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
    auto* measure = L.Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID);
    EFI_STATUS status = EFI_SUCCESS;
    // The call runs inside Platform().Run. The lambda stores the status so it can be returned
    // after Run completes.
    L.Platform().Run([&] {
      return status = measure->MeasureLoadedImage(FALSE, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Image.data()),
                                                  Image.size(), 0x180000000, Type, Handle,
                                                  reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(FilePath.data()));
    });
    return status;
  }
};

// Events of the driver's own in the log: types after the imported pre-DXE entries.
std::vector<LoggedEvent> DriverEvents(LoggingMachine& L) {
  // Parses the whole log, then skips as many leading events as the pre-DXE input log holds. This
  // relies on the imported entries coming first in the log.
  const Bytes log = L.LogBytes();
  ParseResult parsed = ParseEventLog(log.data(), log.size(), true);
  EXPECT_TRUE(parsed.Log) << parsed.Error;
  // After a parse failure the caller sees no events. Its size checks then fail as well, after the
  // parse error has been recorded.
  if (!parsed.Log) return {};
  const Bytes& preDxe = L.Inputs().PreDxeLog();
  const size_t imported = ParseEventLog(preDxe.data(), preDxe.size(), true).Log->Events.size();
  return std::vector<LoggedEvent>(parsed.Log->Events.begin() + static_cast<ptrdiff_t>(imported), parsed.Log->Events.end());
}

TEST(AllocationSweep, MeasureLoadedImage) {
  for (bool statusCodes : {false, true}) {
    SCOPED_TRACE(statusCodes ? "status codes on" : "status codes off");
    std::vector<Allocation> plan = {
        {"joined device path", EFI_SUCCESS},     {"event data", EFI_OUT_OF_RESOURCES},
        {"copy of the section table", EFI_SUCCESS}, {"\"db\" data", EFI_SUCCESS},
        {"authority event record", EFI_SUCCESS}, {"authority variable data", EFI_SUCCESS},
    };
    // The image-measured report carries the path in pool memory, or on the stack without it.
    if (statusCodes) plan.push_back({"status-code data", EFI_SUCCESS});
    // Shared by every run. Each Make installs it on the new machine.
    ImageToMeasure image;
    Sweep(
        plan, EFI_SUCCESS,
        [&] {
          sim::Tcg2MachineOptions o;
          o.StatusCodes = statusCodes;
          auto L = std::make_unique<LoggingMachine>(o);
          image.Install(L->Platform());
          L->Boot();
          return L;
        },
        [&](LoggingMachine& L) { return image.Measure(L); },
        [&](LoggingMachine& L, size_t Failed) {
          std::vector<LoggedEvent> events = DriverEvents(L);
          // The authority event is missing when Failed is 2 (event data), 4, 5 or 6 (the db and
          // authority allocations). It survives a failed joined path (1) and a failed
          // section-table copy (3). With status codes on, Failed = 7 is the status-code data,
          // which is allocated after logging.
          const bool authority = Failed < 2 || Failed > 6 || Failed == 3;
          // Only a failed event-data allocation drops the image event itself. For Failed = 5 the
          // expected size is 0 + 1: the application event alone.
          const bool imageEvent = Failed != 2;
          ASSERT_EQ(events.size(), size_t{authority} + size_t{imageEvent});
          if (authority) {
            // When both events are present, the authority comes first, ahead of the application
            // event.
            EXPECT_EQ(events.front().Type, EV_EFI_VARIABLE_AUTHORITY);
          }
          if (imageEvent) {
            EXPECT_EQ(events.back().Type, EV_EFI_BOOT_SERVICES_APPLICATION);
            UINT64 pathLength = 0;
            // Reads the 8-byte LengthOfDevicePath field at its offset within the event data.
            std::memcpy(&pathLength, events.back().Data.data() + offsetof(EFI_IMAGE_LOAD_EVENT, LengthOfDevicePath), 8);
            // The joined path is 16 + 14 bytes less one 4-byte end node, which gives 26. When the
            // join fails (Failed = 1), the event records a length of 0.
            EXPECT_EQ(pathLength, Failed == 1 ? 0u : image.DevicePath.size() + image.FilePath.size() - 4);
          }
          if (statusCodes && imageEvent) {
            EXPECT_TRUE(Reported(L.StatusCodes(), STATUS_TYPE_PROGRESS, STATUS_IMAGE_MEASURED));
          }
          // Usable: the next measurement of the same application logs it, with its authority
          // when none was logged before.
          EXPECT_EQ(image.Measure(L), EFI_SUCCESS);
          events = DriverEvents(L);
          EXPECT_EQ(events.back().Type, EV_EFI_BOOT_SERVICES_APPLICATION);
          size_t authorities = 0;
          for (const LoggedEvent& e : events) authorities += e.Type == EV_EFI_VARIABLE_AUTHORITY;
          // Exactly one authority across both measurements. After Failed = 4 the first measurement
          // logged none, so the second logs it; after Failed = 3 the first logged it, so the
          // second must not log it again.
          EXPECT_EQ(authorities, 1u);
          ExpectLogReplays(L);
        });
  }
}

TEST(AllocationSweep, ImagesThatAreNotMeasured) {
  // The event data is allocated before the image type is looked at.
  struct Case {
    const char* Name;
    UINT16 Type;
    EFI_STATUS Normal;
  } cases[] = {
      {"unknown image type", 13, EFI_UNSUPPORTED},
      {"runtime driver before ready-to-boot", EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ImageToMeasure image;
    Sweep(
        {{"joined device path", c.Normal}, {"event data", EFI_OUT_OF_RESOURCES}}, c.Normal,
        [&] {
          auto L = std::make_unique<LoggingMachine>();
          image.Install(L->Platform());
          L->Boot();
          return L;
        },
        [&](LoggingMachine& L) { return image.Measure(L, c.Type); },
        [&](LoggingMachine& L, size_t) {
          // Nothing is logged in any run, whichever allocation failed.
          EXPECT_TRUE(DriverEvents(L).empty());
          // A repeat on the same machine returns the usual status, which shows the failure left no
          // state behind.
          EXPECT_EQ(image.Measure(L, c.Type), c.Normal);
        });
  }
}

// The operations that allocate nothing: with the first allocation set to fail, each makes none
// and returns what it always returns.
TEST(AllocationSweep, OperationsThatDoNotAllocate) {
  // One machine for every operation. Events logged by earlier operations stay in the log, and
  // ExpectLogReplays checks them at the end.
  LoggingMachine L(WithStatusCodes());
  L.Boot();
  sim::Tcg2Machine& m = L;
  EFI_TCG2_PROTOCOL* tcg2 = L.Tcg2();
  auto* logExtend = m.Find<TCG2_LOG_EXTEND_PROTOCOL>(TCG2_LOG_EXTEND_PROTOCOL_GUID);
  auto* hash = m.Find<TCG2_HASH_PROTOCOL>(TCG2_HASH_PROTOCOL_GUID);
  auto* measure = m.Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID);
  auto* binding = m.Find<EFI_DRIVER_BINDING_PROTOCOL>(EFI_DRIVER_BINDING_PROTOCOL_GUID);
  auto* name = m.Find<EFI_COMPONENT_NAME_PROTOCOL>(EFI_COMPONENT_NAME_PROTOCOL_GUID);
  auto* name2 = m.Find<EFI_COMPONENT_NAME2_PROTOCOL>(EFI_COMPONENT_NAME2_PROTOCOL_GUID);
  ASSERT_TRUE(logExtend && hash && measure && binding && name && name2);

  // static, so the buffer whose address is passed as a physical address stays in place for every
  // call.
  static UINT8 data[100] = {1, 2, 3};
  // An event record for PCR 5: a separator with four zero data bytes.
  Bytes event = sim::Tcg2EventRecord(5, EV_SEPARATOR, Bytes(4, 0));
  UINT8 command[] = {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7A, 0, 0, 0, 6, 0, 0, 0x01, 0x05, 0, 0, 0, 1};
  UINT8 response[64];
  CHAR8 english[] = "en-US";
  struct Operation {
    const char* Name;
    EFI_STATUS Normal;
    std::function<EFI_STATUS()> Run;
  };
  const Operation operations[] = {
      {"GetCapability", EFI_SUCCESS,
       [&] {
         EFI_TCG2_BOOT_SERVICE_CAPABILITY c{};
         c.Size = sizeof(c);
         return tcg2->GetCapability(tcg2, &c);
       }},
      {"GetEventLog", EFI_SUCCESS,
       [&] {
         EFI_PHYSICAL_ADDRESS location, last;
         BOOLEAN truncated;
         return tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
       }},
      {"GetEventLog, 1.2 view", EFI_SUCCESS,
       [&] {
         EFI_PHYSICAL_ADDRESS location, last;
         BOOLEAN truncated;
         return tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated);
       }},
      {"HashLogExtendEvent", EFI_SUCCESS,
       [&] {
         return tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), sizeof(data),
                                         reinterpret_cast<EFI_TCG2_EVENT*>(event.data()));
       }},
      {"SubmitCommand", EFI_SUCCESS,
       [&] { return tcg2->SubmitCommand(tcg2, sizeof(command), command, sizeof(response), response); }},
      {"GetActivePcrBanks", EFI_SUCCESS,
       [&] {
         UINT32 banks = 0;
         return tcg2->GetActivePcrBanks(tcg2, &banks);
       }},
      {"SetActivePcrBanks", EFI_SUCCESS, [&] { return tcg2->SetActivePcrBanks(tcg2, EFI_TCG2_BOOT_HASH_ALG_SHA256); }},
      {"GetResultOfSetActivePcrBanks", EFI_NOT_FOUND,
       [&] {
         UINT32 present = 0, result = 0;
         return tcg2->GetResultOfSetActivePcrBanks(tcg2, &present, &result);
       }},
      {"LogAndExtend", EFI_SUCCESS,
       [&] {
         LOG_EVENT_HEADER header{};
         header.PCRIndex = 6;
         header.EventType = EV_SEPARATOR;
         // EventSize matches the four bytes of eventData passed below.
         header.EventSize = 4;
         UINT8 eventData[4] = {};
         return logExtend->LogAndExtend(tcg2, data, 0, sizeof(data), &header, eventData);
       }},
      {"AllocatePcrBanks", EFI_SUCCESS,
       [&] {
         UINT32 code = 0;
         return logExtend->AllocatePcrBanks(0x0F, 0x0F, 0x0F, &code);
       }},
      {"DigestAll", EFI_SUCCESS,
       [&] {
         TPML_DIGEST_VALUES list{};
         UINT32 banks = 0x0F;
         return hash->DigestAll(tcg2, data, sizeof(data), &list, &banks);
       }},
      {"DigestBegin, DigestAppend, DigestEnd", EFI_SUCCESS,
       [&] {
         // Digest context buffer. contextSize goes in as the buffer's capacity, and DigestBegin
         // can change it. The sequence stops at the first error and returns that status.
         alignas(8) UINT8 context[512];
         UINTN contextSize = sizeof(context);
         EFI_STATUS s = hash->DigestBegin(tcg2, EFI_TCG2_BOOT_HASH_ALG_SHA384, context, &contextSize);
         if (EFI_ERROR(s)) return s;
         s = hash->DigestAppend(tcg2, data, sizeof(data), EFI_TCG2_BOOT_HASH_ALG_SHA384, context);
         if (EFI_ERROR(s)) return s;
         UINT8 digest[64];
         UINTN digestSize = sizeof(digest);
         return hash->DigestEnd(tcg2, context, EFI_TCG2_BOOT_HASH_ALG_SHA384, digest, &digestSize);
       }},
      {"image measurement's empty operations", EFI_SUCCESS,
       [&] {
         const EFI_STATUS s = measure->Reserved1(nullptr);
         // Reserved2 runs only if Reserved1 succeeded, so the status returned is that of the first
         // call to fail.
         return EFI_ERROR(s) ? s : measure->Reserved2(nullptr);
       }},
      {"driver binding Supported", EFI_SUCCESS, [&] { return binding->Supported(binding, nullptr, nullptr); }},
      {"driver binding Start", EFI_SUCCESS, [&] { return binding->Start(binding, nullptr, nullptr); }},
      {"driver binding Stop", EFI_UNSUPPORTED, [&] { return binding->Stop(binding, nullptr, 0, nullptr); }},
      {"GetDriverName", EFI_SUCCESS,
       [&] {
         CHAR16* driverName = nullptr;
         const EFI_STATUS s = name->GetDriverName(name, english, &driverName);
         // Asks both component-name protocols. The second is asked only if the first succeeded.
         return EFI_ERROR(s) ? s : name2->GetDriverName(name2, english, &driverName);
       }},
      {"GetControllerName", EFI_UNSUPPORTED,
       [&] {
         CHAR16* controllerName = nullptr;
         return name->GetControllerName(name, nullptr, nullptr, english, &controllerName);
       }},
      {"ready-to-boot notification", EFI_SUCCESS,
       [&] {
         m.Platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
         // The expected EFI_SUCCESS holds only if the signal reached the driver's notification and
         // it set its flag.
         return DriverState.ReadyToBootSignalled ? EFI_SUCCESS : EFI_NOT_READY;
       }},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.Name);
    sim::Platform& p = m.Platform();
    const uint64_t before = Allocations(p);
    // Armed at the first allocation, so any allocation at all fails and shows up in the count
    // checked below.
    p.Faults().FailCall(sim::Faults::kAllocation, 1, EFI_OUT_OF_RESOURCES);
    EFI_STATUS status = EFI_SUCCESS;
    p.Run([&] { return status = op.Run(); });
    // Cleared after each operation, so a fault that was never consumed does not carry into the
    // next one.
    p.Faults().Clear(sim::Faults::kAllocation);
    EXPECT_EQ(Allocations(p) - before, 0u);
    EXPECT_EQ(status, op.Normal);
  }
  // The log must still replay to the PCRs after the operations that extended it.
  ExpectLogReplays(L);

  // The shutdown at reset, last: it ends the boot.
  const uint64_t before = Allocations(m.Platform());
  m.Platform().Faults().FailCall(sim::Faults::kAllocation, 1, EFI_OUT_OF_RESOURCES);
  // Runs last because the reset ends the boot. Nothing can follow it on this machine, and the
  // fault is left armed.
  const sim::BootOutcome reset = m.Platform().Run([&] {
    m.Platform().RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(reset.End, sim::BootEnd::Reset);
  EXPECT_EQ(Allocations(m.Platform()) - before, 0u);
}

TEST(AllocationSweep, BoardDriverEntry) {
  // The identifier changed from 2 to 3: the board variables are updated and the board reset.
  auto make = [] {
    sim::BoardDescription d;
    d.HardwareId = 3;
    d.SuperIo.Entries = {{sim::kSioKindSwitchable, 3}};
    auto m = std::make_unique<sim::BoardMachine>(d);
    m->Board().SeedSetup(1);
    m->Board().SeedVarkaSetup({0, 2, 0, 0, 0, 0, 0});
    m->Board().SeedVarkaHwId({2, 0, 0});
    m->Board().SeedSioDevice(0, 0, {1});
    return m;
  };
  {
    // The board driver's only allocation is failed.
    SCOPED_TRACE("failing allocation 1: the identifier's buffer");
    auto m = make();
    m->Platform().Faults().FailCall(sim::Faults::kAllocation, 1, EFI_OUT_OF_RESOURCES);
    const sim::BootOutcome out = m->Start();
    EXPECT_EQ(out.End, sim::BootEnd::Returned);
    EXPECT_EQ(out.Status, EFI_OUT_OF_RESOURCES);
    // Besides the status, the failure must leave no pool buffer and no variable written.
    EXPECT_EQ(m->PoolLeft(), 0u);
    EXPECT_EQ(m->VariableWrites(), 0u);
    // Usable: the next boot does the work.
    m->Platform().Reboot();
    // After a reboot with nothing failing, the board driver runs to a hard reset. It updates the
    // identifier variable and the Super I/O device data, as the next two checks show.
    EXPECT_EQ(m->Start().End, sim::BootEnd::HardReset);
    EXPECT_EQ(m->Board().VarkaHwId()->Data[0], 3);
    EXPECT_EQ(m->Board().SioDevice(0, 0)->Data, Bytes{0});
  }
  {
    SCOPED_TRACE("no allocation failing");
    auto m = make();
    const uint64_t before = Allocations(m->Platform());
    // Arms the second allocation. The driver makes only one allocation (checked below), so this
    // fault never fires and this run is the unfailing one.
    m->Platform().Faults().FailCall(sim::Faults::kAllocation, 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m->Start().End, sim::BootEnd::HardReset);
    EXPECT_EQ(Allocations(m->Platform()) - before, 1u);
    EXPECT_EQ(m->PoolLeft(), 0u);
  }
}

}  // namespace
}  // namespace tests
