// HOB lists as outside input: the platform hands over one or two lists of HOBs with fuzzed types
// and lengths (lengths below the generic header, GUID HOBs cut inside their name or shorter than
// the record the driver reads from them, log HOBs whose LogLength runs past them), among them the
// TPM information HOB and the pre-DXE log HOB. The driver starts, takes what it finds and logs.
//
// Input: a byte with the number of lists (bit 0: two), then per HOB a selector byte (the kind in
// bits 0-2: 0 ends the list; 1 the TPM information HOB; 2 the log HOB; 3 a GUID HOB of another
// name; 4 a HOB of another type; 5 to 7 the log HOB with its LogLength naming the log it carries;
// the type of another HOB in bits 3-7), its 16-bit length, and its data (zeros past the input):
// the TPM record as fuzzed, or for the log HOB the 40-byte header (LogLength as fuzzed unless the
// selector says otherwise) followed by the start of a valid pre-DXE log. Every HOB takes exactly
// the bytes its length gives (its 8-byte header at least); a list ends with the end-of-list HOB,
// right after a HOB whose length is below the header, and lies just before poisoned memory. The
// interface byte of every TPM record is FIFO's, the interface the TPM window serves.
//
// Checked besides the sanitizers: start-up gives success, EFI_UNSUPPORTED (no TPM) or
// EFI_ABORTED (no log); with success, the TPM record the driver keeps lies in a TPM information
// HOB long enough for it and says present, the imported log is the LogLength bytes (bounded by
// the HOB and the log area) of a log HOB long enough for its header, and the lists are unchanged
// but for that HOB's AreaLength; then logging succeeds and no pool buffer is left.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/measure/event_log.h"
#include "tests/fuzz/fuzz_support.h"
#include "uefi/hob.h"

namespace {

constexpr size_t kMaxHobsPerList = 16;
constexpr size_t kGuidHeader = sizeof(EFI_HOB_GUID_TYPE);
constexpr EFI_GUID kOtherGuid = {0x3B0E4D6C, 0x1D2A, 0x4F5E, {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21}};

// Where one fuzzed HOB lies in its list.
struct PlacedHob {
  size_t List;
  size_t Offset;
  uint16_t Length;
  bool TpmInfo, Log;
};

struct Harness {
  Harness() : machine(model, Options()) {}
  static sim::Tcg2MachineOptions Options() {
    sim::Tcg2MachineOptions o;
    o.Tpm.InfoHob = false;  // the lists are the fuzzer's
    o.Tpm.LogHob = false;
    return o;
  }
  sim::TpmModel model{fuzz::ModelWithBanks({sim::kTpmAlgSha1, sim::kTpmAlgSha256, sim::kTpmAlgSha384, sim::kTpmAlgSha512})};
  fuzz::WatchedMachine machine;
  const std::vector<uint8_t> preDxeLog = fuzz::DefaultPreDxeLog();
  // The lists of every input are built here: cleared, they keep their memory, where new vectors
  // of up to a MiB would be fresh pages at every input.
  std::vector<uint8_t> lists[2];
};

std::unique_ptr<Harness> gHarness;

Harness& Current() {
  return fuzz::Renewed(gHarness, [](const Harness& H) { return H.machine.Boots(); });
}

void Put16(std::vector<uint8_t>& B, size_t At, uint16_t V) { std::memcpy(&B[At], &V, 2); }
void Put32(std::vector<uint8_t>& B, size_t At, uint32_t V) { std::memcpy(&B[At], &V, 4); }
uint32_t Get32(const uint8_t* P) {
  uint32_t v;
  std::memcpy(&v, P, 4);
  return v;
}

// Appends one HOB of the input to List; false once the list is ended.
bool AppendHob(fuzz::InputReader& In, const std::vector<uint8_t>& PreDxeLog, size_t ListIndex,
               std::vector<uint8_t>& List, std::vector<PlacedHob>& Placed) {
  const uint8_t selector = In.U8();
  const unsigned kind = selector & 7;
  if (kind == 0) return false;
  const uint16_t length = In.U16();
  const size_t at = List.size();
  const size_t body = length > sizeof(EFI_HOB_GENERIC_HEADER) ? length : sizeof(EFI_HOB_GENERIC_HEADER);
  List.resize(at + body, 0);
  const bool tpmInfo = kind == 1;
  const bool log = kind == 2 || kind >= 5;
  uint16_t type = EFI_HOB_TYPE_GUID_EXTENSION;
  if (kind == 4) {
    type = static_cast<uint16_t>(selector >> 3);
    if (type == EFI_HOB_TYPE_GUID_EXTENSION) type = EFI_HOB_TYPE_MEMORY_ALLOCATION;
  }
  Put16(List, at, type);
  Put16(List, at + 2, length);
  // The name, as far as the length reaches, then the data; zeros past the input.
  uint8_t* const data = List.data() + at + sizeof(EFI_HOB_GENERIC_HEADER);
  const size_t room = body - sizeof(EFI_HOB_GENERIC_HEADER);
  size_t filled = 0;
  auto put = [&](const void* Bytes, size_t Count) {
    const size_t n = Count < room - filled ? Count : room - filled;
    if (n != 0) std::memcpy(data + filled, Bytes, n);
    filled += n;
  };
  if (type == EFI_HOB_TYPE_GUID_EXTENSION) put(tpmInfo ? &TPM_INFO_HOB_GUID : log ? &PEI_EVENT_LOG_HOB_GUID : &kOtherGuid, sizeof(EFI_GUID));
  if (log) {
    std::vector<uint8_t> header = In.Bytes(sizeof(PEI_EVENT_LOG_HOB));
    header.resize(sizeof(PEI_EVENT_LOG_HOB), 0);
    const size_t carried = room > sizeof(EFI_GUID) + header.size() ? room - sizeof(EFI_GUID) - header.size() : 0;
    const size_t logBytes = carried < PreDxeLog.size() ? carried : PreDxeLog.size();
    if (kind >= 5) Put32(header, offsetof(PEI_EVENT_LOG_HOB, LogLength), static_cast<uint32_t>(logBytes));
    put(header.data(), header.size());
    put(PreDxeLog.data(), logBytes);
  } else {
    const std::vector<uint8_t> bytes = In.Bytes(room - filled);
    put(bytes.data(), bytes.size());
    if (tpmInfo && room > sizeof(EFI_GUID) + offsetof(TPM_INFO_HOB, InterfaceType)) {
      data[sizeof(EFI_GUID) + offsetof(TPM_INFO_HOB, InterfaceType)] = TPM_INTERFACE_FIFO;
    }
  }
  Placed.push_back({ListIndex, at, length, tpmInfo && type == EFI_HOB_TYPE_GUID_EXTENSION, log && type == EFI_HOB_TYPE_GUID_EXTENSION});
  // A length below the header ends the walk of any reader: nothing after it is reached.
  return length >= sizeof(EFI_HOB_GENERIC_HEADER);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const size_t listCount = 1 + (in.U8() & 1);

  Harness& h = Current();
  std::vector<uint8_t>* lists = h.lists;
  for (size_t l = 0; l < listCount; ++l) lists[l].clear();
  std::vector<PlacedHob> placed;
  for (size_t l = 0; l < listCount; ++l) {
    for (size_t n = 0; n < kMaxHobsPerList && AppendHob(in, h.preDxeLog, l, lists[l], placed); ++n) {
    }
    const size_t end = lists[l].size();
    lists[l].resize(end + sizeof(EFI_HOB_GENERIC_HEADER), 0);
    Put16(lists[l], end, EFI_HOB_TYPE_END_OF_HOB_LIST);
    Put16(lists[l], end + 2, sizeof(EFI_HOB_GENERIC_HEADER));
  }

  fuzz::WatchedMachine& m = h.machine;
  sim::Platform& p = m.Platform();
  std::vector<uint8_t*> installed(listCount);
  std::vector<std::optional<fuzz::PoisonedRange>> poison(listCount);
  const sim::BootOutcome start = m.Boot([&] {
    for (size_t l = 0; l < listCount; ++l) {
      // The list ends on an 8-byte boundary (ASan poisons whole granules), followed by poisoned
      // bytes to the end of its pages and a whole page more.
      const size_t lead = (8 - lists[l].size() % 8) % 8;
      const size_t pages = EFI_SIZE_TO_PAGES(lead + lists[l].size()) + 1;
      EFI_PHYSICAL_ADDRESS address = 0;
      FUZZ_CHECK(p.Memory().AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &address) == EFI_SUCCESS);
      installed[l] = reinterpret_cast<uint8_t*>(address) + lead;
      std::memcpy(installed[l], lists[l].data(), lists[l].size());
      p.ConfigurationTables().Append(EFI_HOB_LIST_GUID, installed[l]);
      uint8_t* end = installed[l] + lists[l].size();
      poison[l].emplace(end, reinterpret_cast<uint8_t*>(address) + pages * EFI_PAGE_SIZE - end);
    }
  });
  FUZZ_CHECK(start.End == sim::BootEnd::Returned, "start-up ended with a reset");
  FUZZ_CHECK(start.Status == EFI_SUCCESS || start.Status == EFI_UNSUPPORTED || start.Status == EFI_ABORTED,
             "start-up: %llx", static_cast<unsigned long long>(start.Status));
  if (start.Status != EFI_SUCCESS) {
    FUZZ_CHECK(m.Tcg2() == nullptr, "start-up failed with the protocol installed");
    return 0;
  }

  // The TPM record the driver keeps: the data of a TPM information HOB that holds all of it.
  const uint8_t* record = DriverState.TpmHobData;
  bool recordInHob = false;
  for (const PlacedHob& hob : placed) {
    recordInHob = recordInHob || (hob.TpmInfo && record == installed[hob.List] + hob.Offset + kGuidHeader &&
                                  hob.Length >= kGuidHeader + sizeof(TPM_INFO_HOB));
  }
  FUZZ_CHECK(recordInHob && record[offsetof(TPM_INFO_HOB, Present)] == 1, "the TPM record is not one a HOB holds");

  // The imported log: LogLength bytes of a log HOB that holds its header, bounded by the HOB and
  // the area. The driver writes that HOB's AreaLength and nothing else in the lists.
  const size_t imported = static_cast<size_t>(DriverState.LogNext - DriverState.LogArea);
  auto importedFrom = [&](const PlacedHob& Hob) {
    if (!Hob.Log || Hob.Length < kGuidHeader + sizeof(PEI_EVENT_LOG_HOB)) return false;
    const uint8_t* data = installed[Hob.List] + Hob.Offset + kGuidHeader;
    const size_t carried = Hob.Length - kGuidHeader - sizeof(PEI_EVENT_LOG_HOB);
    size_t expected = Get32(data + offsetof(PEI_EVENT_LOG_HOB, LogLength));
    if (expected > carried) expected = carried;
    if (expected > EVENT_LOG_AREA_SIZE) expected = EVENT_LOG_AREA_SIZE;
    return imported == expected && std::memcmp(DriverState.LogArea, data + sizeof(PEI_EVENT_LOG_HOB), expected) == 0;
  };
  auto areaLengthOf = [&](const PlacedHob& Hob) { return Hob.Offset + kGuidHeader + offsetof(PEI_EVENT_LOG_HOB, AreaLength); };
  const PlacedHob* written = nullptr;
  for (size_t l = 0; l < listCount; ++l) {
    if (std::memcmp(installed[l], lists[l].data(), lists[l].size()) == 0) continue;
    for (size_t i = 0; i < lists[l].size(); ++i) {
      if (installed[l][i] == lists[l][i]) continue;
      if (written == nullptr) {
        for (const PlacedHob& hob : placed) {
          if (hob.List == l && hob.Log && i >= areaLengthOf(hob) && i < areaLengthOf(hob) + sizeof(UINT32)) written = &hob;
        }
      }
      FUZZ_CHECK(written != nullptr && l == written->List && i >= areaLengthOf(*written) &&
                     i < areaLengthOf(*written) + sizeof(UINT32),
                 "byte %zu of HOB list %zu changed", i, l);
    }
  }
  bool fromSomeHob = false;
  for (const PlacedHob& hob : placed) fromSomeHob = fromSomeHob || importedFrom(hob);
  FUZZ_CHECK(written != nullptr ? importedFrom(*written) : fromSomeHob,
             "the imported log (%zu bytes) is not the log a HOB carries", imported);

  const uint64_t pool = p.Memory().PoolMark();
  static const uint8_t kData[] = {'h', 'o', 'b', 's'};
  const EFI_STATUS status = m.HashLogExtendEvent(8, EV_SEPARATOR, kData);
  FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_VOLUME_FULL, "logging: %llx", static_cast<unsigned long long>(status));
  FUZZ_CHECK(p.Memory().PoolLiveSince(pool).empty(), "pool left behind");
  return 0;
}
