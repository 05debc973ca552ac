// The platform's ACPI support: the system description tables (ACPI 6.5 chapter 5.2) built below
// 4 GiB, published through the ACPI 2.0 root pointer in the configuration table, and
// EFI_ACPI_SDT_PROTOCOL (PI 1.8 volume 5), whose GetAcpiTable lists the installed tables with
// their version bits.
//
// The tables: the root pointer (revision 2, no RSDT), an XSDT naming the FADTs, one or more
// FADTs whose DSDT and X_DSDT fields each link the DSDT, a second copy of it, or nothing, and the
// DSDT from AML bytes as iasl writes them. GetAcpiTable lists the DSDT, then the FADTs in order.
// Fault knobs: a missing protocol or root pointer, a FADT or DSDT whose stated length or
// signature is wrong. A FADT always occupies its full 276-byte layout in memory, fields past a
// short stated length included, and a DSDT is followed by guard bytes, so that a reader that
// goes past a stated length finds plausible data and shows up in the results.
//
// The tables are built anew and published at every boot, as the platform's ACPI support does,
// unless publishing is deferred: then Publish installs them later in the boot, which signals the
// EFI_ACPI_20_TABLE_GUID event group.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/firmware/platform.h"
#include "uefi/acpi.h"
#include "uefi/acpi_sdt.h"

namespace sim {

// What a FADT's DSDT address field holds.
enum class AcpiDsdtLink { None, Dsdt, Copy };

struct AcpiFadtConfig {
  // The version bits GetAcpiTable reports for the table.
  EFI_ACPI_TABLE_VERSION Version =
      EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0 | EFI_ACPI_TABLE_VERSION_4_0;
  UINT8 Revision = 6;  // FADT major version, in the header
  UINT8 MinorVersion = 5;
  AcpiDsdtLink Dsdt = AcpiDsdtLink::Dsdt;   // the 32-bit DSDT field
  AcpiDsdtLink XDsdt = AcpiDsdtLink::Dsdt;  // the 64-bit X_DSDT field
  // Stated length: 276 for the full layout, 116 for an ACPI 1.0b table.
  UINT32 Length = sizeof(EFI_ACPI_FADT);
};

struct AcpiTablesConfig {
  std::vector<uint8_t> Dsdt;  // the whole table, header included
  std::optional<UINT32> DsdtLength;     // stated length other than the table's own
  std::optional<UINT32> DsdtSignature;  // signature other than "DSDT"
  std::vector<AcpiFadtConfig> Fadts = {AcpiFadtConfig{}};
  bool SdtProtocol = true;  // installed when the tables are published
  bool RootPointer = true;  // installed in the configuration table when the tables are published
  bool Deferred = false;    // each boot waits for Publish
};

class AcpiTables {
 public:
  static constexpr uint8_t kGuardByte = 0xEE;
  static constexpr size_t kGuardSize = 64;
  // Version bits reported for the DSDT.
  static constexpr EFI_ACPI_TABLE_VERSION kDsdtVersion = EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 |
                                                         EFI_ACPI_TABLE_VERSION_3_0 | EFI_ACPI_TABLE_VERSION_4_0;

  // Builds the tables for the current boot and for every reboot of Machine, and publishes them
  // unless deferred. One instance at a time; it must outlive the platform's boots.
  AcpiTables(Platform& Machine, const AcpiTablesConfig& Config);
  ~AcpiTables();
  AcpiTables(const AcpiTables&) = delete;
  AcpiTables& operator=(const AcpiTables&) = delete;

  // Installs the protocol and the root pointer as configured, then signals the ACPI 2.0 table
  // group and runs its notifications: call it inside Platform::Run.
  void Publish();

  EFI_ACPI_RSDP* Rsdp() const { return rsdp_; }
  EFI_ACPI_DESCRIPTION_HEADER* Xsdt() const { return xsdt_; }
  EFI_ACPI_DESCRIPTION_HEADER* Fadt(size_t Index) const { return fadts_.at(Index); }
  EFI_ACPI_DESCRIPTION_HEADER* Dsdt() const { return dsdt_; }
  // nullptr unless a FADT links the copy.
  EFI_ACPI_DESCRIPTION_HEADER* DsdtCopy() const { return copy_; }
  // What lies in memory for a DSDT (or its copy): all the bytes it was built from, whatever its
  // stated length, then the guard bytes.
  std::vector<uint8_t> DsdtRegion(const EFI_ACPI_DESCRIPTION_HEADER* Table) const;
  uint64_t GetAcpiTableCalls() const { return get_calls_; }

 private:
  static EFI_STATUS EFIAPI GetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                        UINTN* TableKey);
  void Build();

  Platform& machine_;
  AcpiTablesConfig config_;
  EFI_ACPI_SDT_PROTOCOL protocol_{};
  EFI_ACPI_RSDP* rsdp_ = nullptr;
  EFI_ACPI_DESCRIPTION_HEADER* xsdt_ = nullptr;
  std::vector<EFI_ACPI_DESCRIPTION_HEADER*> fadts_;
  EFI_ACPI_DESCRIPTION_HEADER* dsdt_ = nullptr;
  EFI_ACPI_DESCRIPTION_HEADER* copy_ = nullptr;
  uint64_t get_calls_ = 0;
};

// Sum of the Length bytes of a table, modulo 256: 0 for a valid one.
uint8_t AcpiChecksumSum(const EFI_ACPI_DESCRIPTION_HEADER* Table);

}  // namespace sim
