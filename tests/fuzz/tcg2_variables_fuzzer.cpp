// The UEFI variables an operating system can write or pre-create, as tcg2-driver meets them:
// PCRBitmap, Tpm20PCRallocateReset, QELTCGPPIVAR, QELTCGPPIVAR2, MemoryOverwriteRequestControl,
// Setup and "db", each present or not, with fuzzed attributes, size and contents. The driver
// starts, allocates the banks the platform asks for and resets as it asks, starts again; then a
// caller queries and requests banks, logs an event and measures an application (which logs the
// "db" entry the authority location names).
//
// Input: a byte of requested banks (bits 0-3 SHA-1, SHA-256, SHA-384, SHA-512; bit 4 SM3-256), a
// byte of the SHA banks the TPM has allocated from manufacture (none: SHA-256), the argument of
// SetActivePcrBanks (32-bit), the authority location (16-bit offset and size); then per variable
// a byte (bit 7: present; bits 0, 2, 4, 5 are attributes beside boot-service access), a 16-bit
// size (cut to the variable's range, at least one byte) and its bytes (zeros past the input).
//
// Checked besides the sanitizers: the driver is running by its second boot, and a reset comes
// only after a successful write of the allocation flag; the driver writes nothing but its own
// three variables, always with attributes 3 and their sizes; the DSDT's PPIV holds Setup's byte 32
// when Setup holds it within 1771 bytes, 1 otherwise; GetResultOfSetActivePcrBanks and
// SetActivePcrBanks give what the stored record and the bank sets say; the memory-clear progress
// code comes exactly when the one-byte request asks for it; the "db" entry is logged when the
// location lies inside "db", with its bytes; no pool buffer is left and the log replays.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "sim/machine/boot_records.h"
#include "sim/platform/acpi_tables.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/policy/acpi_patch.h"
#include "tcg2-driver/policy/memory_overwrite.h"
#include "tcg2-driver/policy/pcr_bank_protocol.h"
#include "tcg2-driver/policy/pcr_banks.h"
#include "tests/fuzz/fuzz_support.h"
#include "uefi/acpi.h"
#include "uefi/pe.h"

namespace {

constexpr UINT32 kDriverAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr char16_t kDbName[] = u"db";

struct FuzzedVariable {
  const char16_t* Name;
  const EFI_GUID* Guid;
  size_t MaxSize;
};
const FuzzedVariable kVariables[] = {
    {PCR_BITMAP_VARIABLE, &PCR_BANK_VARIABLE_GUID, 64},
    {PCR_ALLOCATE_RESET_VARIABLE, &PCR_BANK_VARIABLE_GUID, 8},
    {PPI_RESULT_VARIABLE, &PPI_VARIABLE_GUID, 64},
    {PPI_REQUEST_VARIABLE, &PPI_VARIABLE_GUID, 64},
    {MEMORY_OVERWRITE_REQUEST_VARIABLE, &MEMORY_ONLY_RESET_CONTROL_GUID, 8},
    {SETUP_VARIABLE, &SETUP_VARIABLE_GUID, 2048},
    {kDbName, &EFI_IMAGE_SECURITY_DATABASE_GUID, 8192},
};

// The variables the driver writes, with the size of each.
struct OwnVariable {
  const char16_t* Name;
  const EFI_GUID* Guid;
  UINTN Size;
};
const OwnVariable kOwnVariables[] = {
    {PCR_BITMAP_VARIABLE, &PCR_BANK_VARIABLE_GUID, sizeof(PCR_BITMAP_RECORD)},
    {PCR_ALLOCATE_RESET_VARIABLE, &PCR_BANK_VARIABLE_GUID, 1},
    {PPI_REQUEST_VARIABLE, &PPI_VARIABLE_GUID, sizeof(PPI_REQUEST_RECORD)},
};

// A DSDT that declares the objects start-up patches, PPIV as a byte constant.
std::vector<uint8_t> Dsdt() {
  std::vector<uint8_t> table(sizeof(EFI_ACPI_DESCRIPTION_HEADER), 0);
  const uint8_t aml[] = {0x08, 'T', 'T', 'D', 'P', 0x00, 0x08, 'T', 'T', 'P', 'F', 0x0A, 0x01,
                         0x08, 'P', 'P', 'I', 'V', 0x0A, 0x00};
  table.insert(table.end(), aml, aml + sizeof(aml));
  EFI_ACPI_DESCRIPTION_HEADER header{};
  header.Signature = EFI_ACPI_DSDT_SIGNATURE;
  header.Length = static_cast<UINT32>(table.size());
  header.Revision = 2;
  std::memcpy(table.data(), &header, sizeof(header));
  table[offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum)] = static_cast<uint8_t>(0 - AcpiByteSum(table.data(), table.size()));
  return table;
}

struct Harness {
  Harness() : machine(engine, Options()), tables(machine.Platform(), Acpi()) {}
  static sim::Tcg2MachineOptions Options() {
    sim::Tcg2MachineOptions o;
    o.StatusCodes = true;
    // The variables are the input, not the transport: CRB moves a command in one exchange where
    // FIFO polls its status byte by byte, and so runs nearly twice as many inputs.
    o.Registers = sim::TpmInterface::Crb;
    o.Tpm.InterfaceType = 0;  // any value but FIFO's selects CRB
    return o;
  }
  static sim::AcpiTablesConfig Acpi() {
    sim::AcpiTablesConfig c;
    c.Dsdt = Dsdt();
    return c;
  }
  fuzz::RenewableModel engine;
  fuzz::WatchedMachine machine;
  sim::AcpiTables tables;
  fuzz::VariableWriteLog writes;
};

std::unique_ptr<Harness> gHarness;

Harness& Current() {
  // One machine for the whole campaign, renewed for every input.
  if (!gHarness) gHarness = std::make_unique<Harness>();
  return *gHarness;
}

bool Named(const fuzz::VariableWrite& W, const char16_t* Name, const EFI_GUID& Guid) {
  return W.Name == Name && std::memcmp(&W.Guid, &Guid, sizeof(EFI_GUID)) == 0;
}

// The value of the byte constant declared for Name in the DSDT.
int AmlByteConstant(const EFI_ACPI_DESCRIPTION_HEADER* Dsdt, const char* Name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(Dsdt);
  for (size_t at = sizeof(EFI_ACPI_DESCRIPTION_HEADER); at + 6 <= Dsdt->Length; ++at) {
    if (bytes[at] == 0x08 && std::memcmp(bytes + at + 1, Name, 4) == 0 && bytes[at + 5] == 0x0A) return bytes[at + 6];
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const uint8_t requestByte = in.U8();
  const uint8_t allocatedByte = in.U8();
  const UINT32 setActive = in.U32();
  IMAGE_AUTHORITY_LOCATION location{};
  location.Offset = in.U16();
  location.Size = in.U16();
  fuzz::SeededVariable seeded[std::size(kVariables)];
  for (size_t i = 0; i < std::size(kVariables); ++i) seeded[i] = fuzz::ReadVariable(in, kVariables[i].MaxSize);

  const sim::TpmModelConfig model = fuzz::ModelOfFiveBanks(allocatedByte);
  const UINT32 supported = fuzz::BankBits(model.Banks);
  // Bits 0 to 4 are SHA-1, SHA-256, SHA-384, SHA-512 and SM3-256, as the boot hash bits are.
  const UINT32 requested = requestByte & 0x1F;

  Harness& h = Current();
  fuzz::WatchedMachine& m = h.machine;
  sim::Platform& p = m.Platform();
  sim::TpmDescription description = m.Options().Tpm;
  description.RequestedPcrBanks = requested;
  description.AuthorityLocation = location;
  h.engine.Renew(model);
  m.Renew(description);
  h.writes.Clear();

  // Seeded before the first boot's start, after its reboot: volatile variables last that boot.
  unsigned boots = 0;
  const std::vector<sim::BootOutcome> outcomes = m.BootToRunning(2, [&] {
    h.writes.Attach(p);
    m.StatusCodes().Clear();
    if (boots++ != 0) return;
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (seeded[i].Present) p.Variables().Seed(kVariables[i].Name, *kVariables[i].Guid, seeded[i].Attributes, seeded[i].Data);
    }
  });
  const uint64_t lastBoot = p.BootNumber();
  for (const sim::BootOutcome& out : outcomes) {
    FUZZ_CHECK(out.End != sim::BootEnd::HardReset, "start-up ended with a hard reset");
  }
  const sim::BootOutcome& running = outcomes.back();
  FUZZ_CHECK(running.End == sim::BootEnd::Returned, "still resetting after %zu boots", outcomes.size());
  FUZZ_CHECK(running.Status == EFI_SUCCESS, "start-up: %llx", static_cast<unsigned long long>(running.Status));
  fuzz::CheckResetsFollowFlagWrites(outcomes, h.writes, lastBoot);

  // What the store holds in the running boot: a volatile variable is gone after a reset.
  auto stored = [&](size_t I) { return p.Variables().Find(kVariables[I].Name, *kVariables[I].Guid); };

  // The memory-clear request: one byte with bit 0 set.
  const sim::Variable* mor = stored(4);
  const bool clearRequested = mor != nullptr && mor->Data.size() == 1 && (mor->Data[0] & 1) != 0;
  bool cleared = false;
  for (const sim::StatusReport& r : m.StatusCodes().Reports()) cleared = cleared || r.Value == STATUS_MEMORY_CLEARED;
  FUZZ_CHECK(cleared == clearRequested, "memory cleared: %d, requested: %d", cleared, clearRequested);

  const sim::Variable* setup = stored(5);
  const int ppiv = setup != nullptr && setup->Data.size() <= SETUP_VARIABLE_SIZE && setup->Data.size() > SETUP_PPI_VERSION_OFFSET
                       ? setup->Data[SETUP_PPI_VERSION_OFFSET]
                       : DEFAULT_PPI_VERSION;
  FUZZ_CHECK(AmlByteConstant(h.tables.Dsdt(), "PPIV") == ppiv, "PPIV is not %d", ppiv);

  EFI_TCG2_PROTOCOL* tcg2 = m.Tcg2();
  FUZZ_CHECK(tcg2 != nullptr);
  const uint64_t pool = p.Memory().PoolMark();

  UINT32 active = 0;
  m.Run([&] { return tcg2->GetActivePcrBanks(tcg2, &active); });

  {
    // The result record, zero-filled past a short variable.
    const sim::Variable* result = stored(2);
    std::unique_ptr<UINT32[]> out(new UINT32[2]{0xA5A5A5A5, 0xA5A5A5A5});
    EFI_STATUS status = EFI_SUCCESS;
    m.Run([&] { return status = tcg2->GetResultOfSetActivePcrBanks(tcg2, &out[0], &out[1]); });
    PPI_REQUEST_RECORD record{};
    EFI_STATUS expected = EFI_SUCCESS;
    UINT32 present = 0xA5A5A5A5, response = 0xA5A5A5A5;
    if (result == nullptr) {
      expected = EFI_NOT_FOUND;
    } else if (result->Data.size() > sizeof(record)) {
      expected = EFI_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(&record, result->Data.data(), result->Data.size());
      present = record.LastRequest == PPI_OPERATION_SET_PCR_BANKS ? 1 : 0;
      if (present == 1) {
        response = record.OperationResult;
        expected = record.OperationResult == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
      }
    }
    FUZZ_CHECK(status == expected && out[0] == present && out[1] == response,
               "GetResultOfSetActivePcrBanks: %llx, %x, %x", static_cast<unsigned long long>(status), out[0], out[1]);
  }

  {
    const size_t before = h.writes.Writes().size();
    EFI_STATUS status = EFI_SUCCESS;
    m.Run([&] { return status = tcg2->SetActivePcrBanks(tcg2, setActive); });
    const std::vector<fuzz::VariableWrite>& w = h.writes.Writes();
    if (setActive == 0 || (setActive & ~supported) != 0 || setActive == active) {
      FUZZ_CHECK(status == (setActive == active && setActive != 0 && (setActive & ~supported) == 0 ? EFI_SUCCESS
                                                                                                  : EFI_INVALID_PARAMETER),
                 "SetActivePcrBanks(%x): %llx", setActive, static_cast<unsigned long long>(status));
      FUZZ_CHECK(w.size() == before, "SetActivePcrBanks(%x) wrote a variable", setActive);
    } else {
      FUZZ_CHECK(w.size() == before + 1 && Named(w.back(), PPI_REQUEST_VARIABLE, PPI_VARIABLE_GUID) &&
                     status == w.back().Status,
                 "SetActivePcrBanks(%x) gave %llx, not its request's write status", setActive,
                 static_cast<unsigned long long>(status));
    }
  }

  {
    static const uint8_t kData[] = {'v', 'a', 'r', 's'};
    const EFI_STATUS status = m.HashLogExtendEvent(8, EV_SEPARATOR, kData);
    FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_VOLUME_FULL, "logging: %llx", static_cast<unsigned long long>(status));
  }

  {
    // An application measured over its raw bytes; the "db" entry that admitted it comes first.
    static const std::vector<uint8_t> kApplication(512, 0x5A);
    static const std::vector<uint8_t> kPath = sim::FilePathDevicePath("app.efi");
    auto* measure = m.Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID);
    FUZZ_CHECK(measure != nullptr);
    EFI_STATUS status = EFI_SUCCESS;
    m.Run([&] {
      return status = measure->MeasureLoadedImage(
                 FALSE, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kApplication.data()), kApplication.size(), 0,
                 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, nullptr,
                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(kPath.data())));
    });
    FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_VOLUME_FULL || status == EFI_DEVICE_ERROR,
               "MeasureLoadedImage: %llx", static_cast<unsigned long long>(status));
    const sim::Variable* db = stored(6);
    const bool inside = db != nullptr && location.Size != 0 && location.Offset <= db->Data.size() &&
                        location.Size <= db->Data.size() - location.Offset;
    FUZZ_CHECK(p.Memory().PoolLiveSince(pool).empty(), "pool left behind");
    std::optional<eventlog::EventView> authority;
    fuzz::CheckLogReplays(m, true, [&](const eventlog::EventView& e) {
      if (e.Type == EV_EFI_VARIABLE_AUTHORITY) authority = e;
    });
    if (!inside) {
      FUZZ_CHECK(!authority, "a \"db\" entry logged from outside \"db\"");
    } else if (status == EFI_SUCCESS) {
      FUZZ_CHECK(authority && authority->Pcr == 7 && authority->Data.size() >= location.Size &&
                     std::memcmp(authority->Data.data() + authority->Data.size() - location.Size,
                                 db->Data.data() + location.Offset, location.Size) == 0,
                 "the \"db\" entry at %u (%u bytes) is not logged as it is", location.Offset, location.Size);
    }
  }

  // The driver writes its own variables with their sizes and its attributes, and deletes a copy of
  // one that carried other attributes (attributes 0, no data).
  for (const fuzz::VariableWrite& w : h.writes.Writes()) {
    bool own = false, ownName = false;
    for (const OwnVariable& v : kOwnVariables) {
      own = own || (Named(w, v.Name, *v.Guid) && w.Size == v.Size);
      ownName = ownName || Named(w, v.Name, *v.Guid);
    }
    const bool deletion = ownName && w.Size == 0 && w.Attributes == 0;
    FUZZ_CHECK(deletion || (own && w.Attributes == kDriverAttributes),
               "a write of %zu bytes with attributes %x to a variable not the driver's own", static_cast<size_t>(w.Size),
               w.Attributes);
  }
  return 0;
}
