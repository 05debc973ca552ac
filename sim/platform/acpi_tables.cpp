/*
 * Builds the ACPI tables into one allocation below 4 GiB and serves them through a static
 * GetAcpiTable, which reaches its instance through a file-level pointer. That pointer is why only
 * one instance may exist at a time. The constructor builds the tables, publishes them unless
 * deferred, and registers a reboot hook that rebuilds and republishes. Build lays out the root
 * pointer, XSDT, FADTs, DSDT and optional copy at 16-byte-aligned offsets, then fills and
 * checksums them. It leaves the pointers that the accessors, DsdtRegion and GetAcpiTable read.
 */
#include "sim/platform/acpi_tables.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/firmware/fatal.h"

namespace sim {

namespace {

// The live instance: set by the constructor and cleared by the destructor; GetAcpiTable has no
// context argument, so it reaches state only through this.
AcpiTables* gTables = nullptr;

constexpr UINT8 kOemId[6] = {'F', 'W', 'S', 'I', 'M', ' '};
constexpr UINT64 kOemTableId = 0x2020204D49535746ULL;  // "FWSIM   "
constexpr UINT32 kCreatorId = 0x4D495346;              // "FSIM"
constexpr UINT32 kCreatorRevision = 1;
constexpr UINT32 kFourGiBLimit = 0xFFFFFFFF;
constexpr UINT16 kPmTimerPort = 0x408;

// Rounds up to a multiple of 16: 36 becomes 48, and 48 stays 48.
constexpr size_t Align16(size_t Size) { return (Size + 15) & ~size_t{15}; }

void SetChecksum(EFI_ACPI_DESCRIPTION_HEADER* Table) {
  Table->Checksum = 0;
  // The field is zeroed first so it adds nothing to the sum; storing the negated sum makes all
  // bytes total 0 mod 256, e.g. a sum of 0x37 gives 0xC9.
  Table->Checksum = static_cast<UINT8>(0 - AcpiChecksumSum(Table));
}

void FillHeader(EFI_ACPI_DESCRIPTION_HEADER& Header, UINT32 Signature, UINT32 Length, UINT8 Revision) {
  Header.Signature = Signature;
  Header.Length = Length;
  Header.Revision = Revision;
  std::memcpy(Header.OemId, kOemId, sizeof(kOemId));
  Header.OemTableId = kOemTableId;
  Header.OemRevision = 1;
  Header.CreatorId = kCreatorId;
  Header.CreatorRevision = kCreatorRevision;
}

}  // namespace

// Sums the stated Length, so a wrong stated length changes which bytes count.
uint8_t AcpiChecksumSum(const EFI_ACPI_DESCRIPTION_HEADER* Table) { return AcpiByteSum(Table, Table->Length); }

AcpiTables::AcpiTables(Platform& Machine, const AcpiTablesConfig& Config) : machine_(Machine), config_(Config) {
  if (gTables != nullptr) throw std::logic_error("one ACPI platform at a time");
  // Build writes Signature and Length into the DSDT, so it needs at least a full header.
  if (config_.Dsdt.size() < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) throw std::invalid_argument("DSDT without a header");
  gTables = this;
  protocol_.AcpiVersion = kDsdtVersion;
  protocol_.GetAcpiTable = GetAcpiTable;
  Build();
  if (!config_.Deferred) Publish();
  // The hook does nothing once another instance has taken the slot.
  machine_.AddRebootHook([this] {
    if (gTables != this) return;
    Build();
    if (!config_.Deferred) Publish();
  });
}

AcpiTables::~AcpiTables() { gTables = nullptr; }

// One allocation below 4 GiB, as ACPI reclaim memory: root pointer, XSDT, FADTs, DSDT, copy.
void AcpiTables::Build() {
  // Space for the copy is reserved only when some FADT links it.
  const bool copy = std::any_of(config_.Fadts.begin(), config_.Fadts.end(), [](const AcpiFadtConfig& f) {
    return f.Dsdt == AcpiDsdtLink::Copy || f.XDsdt == AcpiDsdtLink::Copy;
  });
  const size_t xsdtSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * config_.Fadts.size();
  const size_t dsdtSize = Align16(config_.Dsdt.size() + kGuardSize);
  const size_t rsdpAt = 0;
  const size_t xsdtAt = Align16(sizeof(EFI_ACPI_RSDP));
  const size_t fadtAt = xsdtAt + Align16(xsdtSize);
  // Every FADT slot takes the full aligned layout whatever its stated length; with one FADT, XSDT
  // is at 48, the FADT at 96 and the DSDT at 384.
  const size_t dsdtAt = fadtAt + Align16(sizeof(EFI_ACPI_FADT)) * config_.Fadts.size();
  const size_t copyAt = dsdtAt + dsdtSize;
  const size_t total = copyAt + (copy ? dsdtSize : 0);

  // AllocateMaxAddress with this ceiling keeps every table reachable through the 32-bit DSDT
  // field.
  EFI_PHYSICAL_ADDRESS base = kFourGiBLimit;
  if (EFI_ERROR(machine_.Memory().AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, EFI_SIZE_TO_PAGES(total),
                                                &base))) {
    Fatal("no memory below 4 GiB for %zu bytes of ACPI tables", total);
  }
  auto* memory = reinterpret_cast<uint8_t*>(base);
  // Zeroing leaves unset FADT fields, padding and the unused checksum fields at 0.
  std::memset(memory, 0, total);

  auto buildDsdt = [&](size_t At) {
    uint8_t* at = memory + At;
    std::memcpy(at, config_.Dsdt.data(), config_.Dsdt.size());
    std::memset(at + config_.Dsdt.size(), kGuardByte, kGuardSize);
    auto* table = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(at);
    if (config_.DsdtSignature) table->Signature = *config_.DsdtSignature;
    if (config_.DsdtLength) table->Length = *config_.DsdtLength;
    // The checksum is redone only for an overridden signature or length, and only when the stated
    // length lies within the AML plus guard; otherwise the AML's own checksum byte stays.
    if (config_.DsdtSignature || config_.DsdtLength) {
      // Consistent over the stated length, as far as it lies inside what was built.
      if (table->Length <= config_.Dsdt.size() + kGuardSize) SetChecksum(table);
    }
    return table;
  };
  dsdt_ = buildDsdt(dsdtAt);
  copy_ = copy ? buildDsdt(copyAt) : nullptr;

  auto link = [&](AcpiDsdtLink Link) -> uint64_t {
    // The DSDT and copy pointers are set above, so the FADTs must be built after them.
    if (Link == AcpiDsdtLink::Dsdt) return reinterpret_cast<uint64_t>(dsdt_);
    if (Link == AcpiDsdtLink::Copy) return reinterpret_cast<uint64_t>(copy_);
    return 0;
  };
  fadts_.clear();
  for (size_t i = 0; i < config_.Fadts.size(); ++i) {
    const AcpiFadtConfig& fadtConfig = config_.Fadts[i];
    auto* fadt = reinterpret_cast<EFI_ACPI_FADT*>(memory + fadtAt + Align16(sizeof(EFI_ACPI_FADT)) * i);
    FillHeader(fadt->Header, EFI_ACPI_FADT_SIGNATURE, fadtConfig.Length, fadtConfig.Revision);
    fadt->Dsdt = static_cast<UINT32>(link(fadtConfig.Dsdt));
    fadt->PmTmrBlk = kPmTimerPort;
    fadt->PmTmrLen = 4;
    fadt->MinorVersion = fadtConfig.MinorVersion;
    fadt->XDsdt = link(fadtConfig.XDsdt);
    // A stated length outside the header-to-full-layout range leaves the checksum 0.
    if (fadtConfig.Length >= sizeof(EFI_ACPI_DESCRIPTION_HEADER) && fadtConfig.Length <= sizeof(EFI_ACPI_FADT)) {
      SetChecksum(&fadt->Header);
    }
    // fadts_ is emptied and refilled on each build, so it holds only this boot's tables.
    fadts_.push_back(&fadt->Header);
  }

  xsdt_ = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(memory + xsdtAt);
  FillHeader(*xsdt_, EFI_ACPI_XSDT_SIGNATURE, static_cast<UINT32>(xsdtSize), 1);
  for (size_t i = 0; i < fadts_.size(); ++i) {
    const uint64_t address = reinterpret_cast<uint64_t>(fadts_[i]);
    // Entries start right after the 36-byte header, so they are not 8-byte aligned and are written
    // with memcpy.
    std::memcpy(memory + xsdtAt + sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * i, &address, sizeof(address));
  }
  SetChecksum(xsdt_);

  rsdp_ = reinterpret_cast<EFI_ACPI_RSDP*>(memory + rsdpAt);
  rsdp_->Signature = EFI_ACPI_RSDP_SIGNATURE;
  std::memcpy(rsdp_->OemId, kOemId, sizeof(kOemId));
  rsdp_->Revision = EFI_ACPI_RSDP_REVISION;
  rsdp_->Length = sizeof(EFI_ACPI_RSDP);
  rsdp_->XsdtAddress = reinterpret_cast<uint64_t>(xsdt_);
  // The first checksum covers only the version-1 prefix and is set first; the extended one then
  // covers the whole structure, that checksum included.
  rsdp_->Checksum = static_cast<UINT8>(0 - AcpiByteSum(rsdp_, EFI_ACPI_RSDP_V1_CHECKSUM_LENGTH));
  rsdp_->ExtendedChecksum = static_cast<UINT8>(0 - AcpiByteSum(rsdp_, sizeof(EFI_ACPI_RSDP)));
}

void AcpiTables::Publish() {
  if (config_.SdtProtocol) {
    EFI_HANDLE handle = nullptr;
    machine_.Protocols().Install(&handle, &EFI_ACPI_SDT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &protocol_);
  }
  if (config_.RootPointer) machine_.ConfigurationTables().Install(&EFI_ACPI_20_TABLE_GUID, rsdp_);
  // The group is signalled even when neither the protocol nor the root pointer is installed.
  machine_.SignalEventGroup(EFI_ACPI_20_TABLE_GUID);
}

std::vector<uint8_t> AcpiTables::DsdtRegion(const EFI_ACPI_DESCRIPTION_HEADER* Table) const {
  if (Table == nullptr || (Table != dsdt_ && Table != copy_)) throw std::invalid_argument("not a DSDT of this platform");
  const auto* bytes = reinterpret_cast<const uint8_t*>(Table);
  // The length comes from the configured AML size, not from the table's stated Length.
  return std::vector<uint8_t>(bytes, bytes + config_.Dsdt.size() + kGuardSize);
}

EFI_STATUS EFIAPI AcpiTables::GetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                           UINTN* TableKey) {
  AcpiTables& self = *gTables;
  // Every call is counted, including those rejected below.
  ++self.get_calls_;
  if (Table == nullptr || Version == nullptr || TableKey == nullptr) return EFI_INVALID_PARAMETER;
  // Index 0 is the DSDT and 1 to n are the FADTs; with one FADT, index 2 gives EFI_NOT_FOUND.
  if (Index > self.fadts_.size()) return EFI_NOT_FOUND;
  if (Index == 0) {
    *Table = self.dsdt_;
    *Version = kDsdtVersion;
  } else {
    *Table = self.fadts_[Index - 1];
    *Version = self.config_.Fadts[Index - 1].Version;
  }
  *TableKey = Index + 1;
  // Keys are Index + 1, so no key is 0.
  return EFI_SUCCESS;
}

}  // namespace sim
