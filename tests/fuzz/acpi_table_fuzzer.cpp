// ACPI tables as outside input: the FADTs that the platform's SDT protocol lists (their stated
// length and the version bits they are reported with) and the DSDT they link, as the driver finds
// and patches them: FindDsdt with a fuzzed mask, the whole patching pass of start-up, and
// SetAmlNameValue with a fuzzed name and value.
//
// Input: a byte with the FADT count (bits 0-1) and the mask (bits 2-7); per FADT its version bits
// (32-bit), stated length (16-bit) and a byte saying which of its DSDT fields link the DSDT; a
// 4-character name and a 64-bit value; then the DSDT, header included (padded with zeros to a
// header; a stated length beyond the bytes given is cut to them, and a FADT signature, which
// would make it a FADT naming any address as the DSDT, becomes the DSDT's).
//
// The DSDT lies below 4 GiB (the FADT's 32-bit field must reach it) and ends right where an
// inaccessible page begins, so that any access past it faults. Checked besides: every operation
// returns a status it names; a patch that succeeds leaves a valid checksum and changes no more
// bytes than the constants and the checksum; a failed one changes nothing.
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/policy/acpi_patch.h"
#include "tests/fuzz/fuzz_support.h"
#include "uefi/acpi_sdt.h"

namespace {

constexpr size_t kMaxDsdt = 0x10000;
constexpr size_t kFadtCount = 3;

// Memory below 4 GiB for the DSDT, followed by an inaccessible page.
class LowTableMemory {
 public:
  LowTableMemory() {
    void* map = mmap(nullptr, kMaxDsdt + 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    FUZZ_CHECK(map != MAP_FAILED, "no memory below 4 GiB");
    base_ = static_cast<uint8_t*>(map);
    FUZZ_CHECK(mprotect(base_ + kMaxDsdt + kPage, kPage, PROT_NONE) == 0);
  }
  // Where a table of Size bytes ends at the inaccessible page.
  uint8_t* Place(size_t Size) { return base_ + kMaxDsdt + kPage - Size; }

 private:
  static constexpr size_t kPage = 4096;
  uint8_t* base_;
};

struct Tables {
  EFI_ACPI_DESCRIPTION_HEADER* Dsdt = nullptr;
  EFI_ACPI_FADT Fadts[kFadtCount];
  EFI_ACPI_TABLE_VERSION Versions[kFadtCount];
  size_t FadtCount = 0;
};
Tables gTables;

// Lists the DSDT, then the FADTs, as the platform's ACPI support does.
EFI_STATUS EFIAPI GetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version, UINTN* Key) {
  if (Index == 0) {
    *Table = gTables.Dsdt;
    *Version = EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0;
  } else if (Index <= gTables.FadtCount) {
    *Table = &gTables.Fadts[Index - 1].Header;
    *Version = gTables.Versions[Index - 1];
  } else {
    return EFI_NOT_FOUND;
  }
  *Key = Index + 1;
  return EFI_SUCCESS;
}

struct Harness {
  Harness()
      : model(fuzz::ModelWithBanks({sim::kTpmAlgSha1, sim::kTpmAlgSha256})), machine(model, MachineConfig()) {
    const sim::BootOutcome out = machine.Boot();
    FUZZ_CHECK(out.End == sim::BootEnd::Returned && out.Status == EFI_SUCCESS, "start-up");
    sdt.AcpiVersion = EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0;
    sdt.GetAcpiTable = GetAcpiTable;
    EFI_HANDLE handle = nullptr;
    machine.Platform().Protocols().Install(&handle, &EFI_ACPI_SDT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &sdt);
    machine.Platform().ConfigurationTables().Install(&EFI_ACPI_20_TABLE_GUID, &rsdp);
  }
  static sim::Tcg2MachineOptions MachineConfig() {
    return fuzz::CrbMachineOptions(EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256, {});
  }
  sim::TpmModel model;
  fuzz::WatchedMachine machine;
  EFI_ACPI_SDT_PROTOCOL sdt{};
  EFI_ACPI_RSDP rsdp{};
  LowTableMemory memory;
};

std::unique_ptr<Harness> gHarness;

// One boot serves every run: each run starts its search afresh and leaves nothing behind.
Harness& Current() {
  if (!gHarness) gHarness = std::make_unique<Harness>();
  return *gHarness;
}

size_t BytesChanged(const std::vector<uint8_t>& Before, const uint8_t* After) {
  size_t n = 0;
  for (size_t i = 0; i < Before.size(); ++i) n += Before[i] != After[i];
  return n;
}

uint8_t ByteSum(const uint8_t* Bytes, size_t Size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < Size; ++i) sum = static_cast<uint8_t>(sum + Bytes[i]);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const uint8_t layout = in.U8();
  const size_t fadts = layout & 3;
  const UINT32 mask = layout >> 2;
  Harness& h = Current();

  struct FadtChoice {
    EFI_ACPI_TABLE_VERSION Version;
    UINT16 Length;
    uint8_t Links;
  } choices[kFadtCount] = {};
  for (size_t i = 0; i < fadts && i < kFadtCount; ++i) {
    choices[i].Version = in.U32();
    choices[i].Length = in.U16();
    choices[i].Links = in.U8();
  }
  CHAR8 name[5] = {};
  for (size_t i = 0; i < 4; ++i) name[i] = static_cast<CHAR8>(in.U8());
  const UINT64 value = in.U64();

  std::vector<uint8_t> dsdtBytes = in.Bytes(kMaxDsdt);
  if (dsdtBytes.size() < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) dsdtBytes.resize(sizeof(EFI_ACPI_DESCRIPTION_HEADER), 0);
  uint8_t* dsdtAt = h.memory.Place(dsdtBytes.size());
  std::memcpy(dsdtAt, dsdtBytes.data(), dsdtBytes.size());
  auto* dsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(dsdtAt);
  if (dsdt->Length > dsdtBytes.size()) dsdt->Length = static_cast<UINT32>(dsdtBytes.size());
  // A table listed as a FADT names where the DSDT is; the fuzzed one would name any address.
  if (dsdt->Signature == EFI_ACPI_FADT_SIGNATURE) dsdt->Signature = EFI_ACPI_DSDT_SIGNATURE;

  gTables.Dsdt = dsdt;
  gTables.FadtCount = fadts < kFadtCount ? fadts : kFadtCount;
  for (size_t i = 0; i < gTables.FadtCount; ++i) {
    EFI_ACPI_FADT& f = gTables.Fadts[i];
    std::memset(&f, 0, sizeof(f));
    f.Header.Signature = EFI_ACPI_FADT_SIGNATURE;
    f.Header.Length = choices[i].Length % (sizeof(EFI_ACPI_FADT) + 1);
    f.Dsdt = (choices[i].Links & 1) != 0 ? static_cast<UINT32>(reinterpret_cast<uintptr_t>(dsdtAt)) : 0;
    f.XDsdt = (choices[i].Links & 2) != 0 ? reinterpret_cast<uintptr_t>(dsdtAt) : 0;
    gTables.Versions[i] = choices[i].Version;
  }

  const size_t stated = dsdt->Length;
  fuzz::WatchedMachine& m = h.machine;
  m.Run([&] {
    DriverState.CachedDsdt = 0;
    DriverState.CachedXDsdt = 0;
    EFI_PHYSICAL_ADDRESS found = 0;
    EFI_STATUS status = FindDsdt(&found, mask);
    FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_NOT_FOUND, "FindDsdt: %llx", static_cast<unsigned long long>(status));
    FUZZ_CHECK(status != EFI_SUCCESS || found == reinterpret_cast<uintptr_t>(dsdtAt), "FindDsdt found another table");

    // The pass of start-up, over a fresh search.
    DriverState.CachedDsdt = 0;
    DriverState.CachedXDsdt = 0;
    std::vector<uint8_t> before(dsdtAt, dsdtAt + dsdtBytes.size());
    status = PatchAcpiObjects(nullptr, nullptr);
    FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_NOT_FOUND || status == EFI_INVALID_PARAMETER,
               "PatchAcpiObjects: %llx", static_cast<unsigned long long>(status));
    size_t changed = BytesChanged(before, dsdtAt);
    // Four constants of at most eight bytes each (or their Zero/One opcode), and the checksum.
    FUZZ_CHECK(changed <= 4 * 8 + 1, "patching changed %zu bytes", changed);
    FUZZ_CHECK(changed == 0 || ByteSum(dsdtAt, stated) == 0, "patched DSDT with a wrong checksum");

    before.assign(dsdtAt, dsdtAt + dsdtBytes.size());
    status = SetAmlNameValue(dsdt, name, value);
    changed = BytesChanged(before, dsdtAt);
    if (status == EFI_SUCCESS) {
      FUZZ_CHECK(changed <= 8 + 1, "one patch changed %zu bytes", changed);
      FUZZ_CHECK(ByteSum(dsdtAt, stated) == 0, "patched DSDT with a wrong checksum");
    } else {
      FUZZ_CHECK(status == EFI_NOT_FOUND || status == EFI_INVALID_PARAMETER, "SetAmlNameValue: %llx",
                 static_cast<unsigned long long>(status));
      FUZZ_CHECK(changed == 0, "a failed patch changed %zu bytes", changed);
    }
    return EFI_SUCCESS;
  });
  return 0;
}
