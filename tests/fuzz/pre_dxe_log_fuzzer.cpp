// The pre-DXE event log as outside input: the platform hands the fuzzed bytes over in its log HOB,
// the driver starts and imports them, then a caller logs events and asks for the native log and
// for its 1.2-format view, which walks the imported entries.
//
// Input: a flags byte (TPM type, how many events to log, whether the native log is handed out
// first), the length of the logged events' data as a 16-bit value, then the log bytes.
//
// Checked besides the sanitizers: start-up succeeds and the log area begins with the imported
// bytes; logging gives success or a full log; building the 1.2 view reads nothing at or past
// LogNext (poisoned), leaves the native log as it was and returns a last entry inside the view's
// area; nothing is written outside the three log areas (fence pages above and below them), and
// no pool buffer is left behind.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/measure/event_log.h"
#include "sim/machine/boot_records.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The HOB's 16-bit length bounds the log: header, GUID and the 40-byte log header come first.
constexpr size_t kMaxLog = 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE) - sizeof(PEI_EVENT_LOG_HOB);

struct Harness {
  Harness()
      : model(fuzz::ModelWithBanks({sim::kTpmAlgSha1, sim::kTpmAlgSha256, sim::kTpmAlgSha384, sim::kTpmAlgSha512})),
        machine(model, MachineConfig()) {}
  static sim::Tcg2MachineOptions MachineConfig() {
    return fuzz::CrbMachineOptions(sim::TpmDescription{}.RequestedPcrBanks, fuzz::DefaultPreDxeLog());
  }
  sim::TpmModel model;
  fuzz::WatchedMachine machine;
};

std::unique_ptr<Harness> gHarness;

Harness& Current() {
  return fuzz::Renewed(gHarness, [](const Harness& H) { return H.machine.Boots(); });
}

struct LogView {
  EFI_STATUS Status;
  EFI_PHYSICAL_ADDRESS Location, Last;
  BOOLEAN Truncated;
};

LogView GetEventLog(fuzz::WatchedMachine& M, EFI_TCG2_PROTOCOL* Tcg2, EFI_TCG2_EVENT_LOG_FORMAT Format) {
  LogView v{};
  M.Run([&] {
    v.Status = Tcg2->GetEventLog(Tcg2, Format, &v.Location, &v.Last, &v.Truncated);
    return v.Status;
  });
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const uint8_t flags = in.U8();
  const uint16_t dataLength = in.U16();
  const std::vector<uint8_t> log = in.Bytes(kMaxLog);

  const uint8_t typeChoice = flags & 3;
  const UINT8 tpmType = typeChoice == 0 ? TPM_TYPE_SHA1_ONLY : typeChoice == 3 ? 3 : TPM_TYPE_CRYPTO_AGILE;
  const unsigned events = (flags >> 2) & 3;
  const bool nativeFirst = (flags & 0x10) != 0;

  Harness& h = Current();
  fuzz::WatchedMachine& m = h.machine;
  sim::TpmDescription& d = m.Inputs().Description();
  d.RawPreDxeLog = log;
  d.TpmType = tpmType;

  // Fences right above the three log areas (start-up allocates them top-down, just below the
  // first fence) and right below them (allocated once start-up is done).
  std::optional<fuzz::FencePage> above;
  const sim::BootOutcome start = m.Boot([&] { above.emplace(m.Platform()); });
  FUZZ_CHECK(start.End == sim::BootEnd::Returned && start.Status == EFI_SUCCESS, "start-up ended with %llx",
             static_cast<unsigned long long>(start.Status));
  std::optional<fuzz::FencePage> below;
  below.emplace(m.Platform());
  const UINT8* logArea = DriverState.LogArea;
  FUZZ_CHECK(above->Start() == logArea + EVENT_LOG_AREA_SIZE && DriverState.Log12Area + EVENT_LOG_AREA_SIZE == logArea &&
                 reinterpret_cast<UINT8*>(DriverState.FinalEventsTable) + EVENT_LOG_AREA_SIZE == DriverState.Log12Area &&
                 below->End() == reinterpret_cast<UINT8*>(DriverState.FinalEventsTable),
             "the log areas are not where the fences expect them");
  FUZZ_CHECK(DriverState.LogNext == logArea + log.size() && (log.empty() || std::memcmp(logArea, log.data(), log.size()) == 0),
             "the imported log differs from the HOB's (%zu bytes, LogNext at %td)", log.size(), DriverState.LogNext - logArea);

  auto* tcg2 = m.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
  FUZZ_CHECK(tcg2 != nullptr);
  const uint64_t pool = m.Platform().Memory().PoolMark();
  const EFI_TCG2_EVENT_LOG_FORMAT native =
      tpmType == TPM_TYPE_SHA1_ONLY ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  if (nativeFirst) {
    const LogView v = GetEventLog(m, tcg2, native);
    FUZZ_CHECK(v.Status == (tpmType == 3 ? EFI_INVALID_PARAMETER : EFI_SUCCESS), "native log: %llx",
               static_cast<unsigned long long>(v.Status));
  }

  // The event data is logged at the chosen length; what is hashed stays short, so that the time
  // goes into the log handling rather than into the digests.
  std::vector<uint8_t> eventData(dataLength);
  for (size_t i = 0; i < eventData.size(); ++i) eventData[i] = static_cast<uint8_t>(i);
  static const uint8_t kHashed[16] = {};
  for (unsigned i = 0; i < events; ++i) {
    std::vector<uint8_t> record = sim::Tcg2EventRecord(i, EV_SEPARATOR, eventData);
    EFI_STATUS status = EFI_SUCCESS;
    m.Run([&] {
      status = tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kHashed), sizeof(kHashed),
                                        reinterpret_cast<EFI_TCG2_EVENT*>(record.data()));
      return status;
    });
    FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_VOLUME_FULL, "logging: %llx", static_cast<unsigned long long>(status));
  }

  if (tpmType == TPM_TYPE_CRYPTO_AGILE) {
    // The view reads the native log below LogNext only and writes nothing but its own area.
    const std::vector<uint8_t> before(logArea, logArea + EVENT_LOG_AREA_SIZE);
    LogView v;
    {
      fuzz::PoisonedRange unused(DriverState.LogNext, static_cast<size_t>(logArea + EVENT_LOG_AREA_SIZE - DriverState.LogNext));
      v = GetEventLog(m, tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
    }
    FUZZ_CHECK(v.Status == EFI_SUCCESS, "1.2 view: %llx", static_cast<unsigned long long>(v.Status));
    FUZZ_CHECK(v.Location == reinterpret_cast<EFI_PHYSICAL_ADDRESS>(DriverState.Log12Area));
    FUZZ_CHECK(v.Last >= v.Location && v.Last < v.Location + EVENT_LOG_AREA_SIZE, "last entry outside the view's area");
    FUZZ_CHECK(std::memcmp(before.data(), logArea, before.size()) == 0, "building the view changed the native log");
  }
  FUZZ_CHECK(m.Platform().Memory().PoolLiveSince(pool).empty(), "pool left behind");
  return 0;
}
