// The simulated ACPI support: the tables it builds, what the SDT protocol lists, and when the
// tables appear.
#include "sim/platform/acpi_tables.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/firmware/test_support.h"

namespace sim {
namespace {

// A DSDT holding Name (TEST, Zero), checksum left for the platform to get wrong or right.
std::vector<uint8_t> SmallDsdt() {
  const uint8_t aml[] = {0x08, 'T', 'E', 'S', 'T', 0x00};
  EFI_ACPI_DESCRIPTION_HEADER header{};
  header.Signature = EFI_ACPI_DSDT_SIGNATURE;
  header.Length = sizeof(header) + sizeof(aml);
  header.Revision = 2;
  std::vector<uint8_t> table(sizeof(header) + sizeof(aml));
  std::memcpy(table.data(), &header, sizeof(header));
  std::memcpy(table.data() + sizeof(header), aml, sizeof(aml));
  auto* h = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(table.data());
  h->Checksum = static_cast<UINT8>(0 - AcpiChecksumSum(h));
  return table;
}

uint8_t Sum(const void* Data, size_t Size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < Size; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(Data)[i]);
  return sum;
}

uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

struct Listed {
  EFI_ACPI_SDT_HEADER* Table;
  EFI_ACPI_TABLE_VERSION Version;
};

std::vector<Listed> ListTables(Platform& P) {
  auto* sdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(P.Protocols().Find(EFI_ACPI_SDT_PROTOCOL_GUID));
  std::vector<Listed> out;
  if (sdt == nullptr) return out;
  for (UINTN i = 0;; ++i) {
    Listed l{};
    UINTN key = 0;
    if (sdt->GetAcpiTable(i, &l.Table, &l.Version, &key) != EFI_SUCCESS) break;
    out.push_back(l);
  }
  return out;
}

TEST(AcpiTables, PublishesAValidChainBelow4GiB) {
  Platform platform;
  AcpiTablesConfig config;
  config.Dsdt = SmallDsdt();
  config.Fadts = {AcpiFadtConfig{EFI_ACPI_TABLE_VERSION_1_0B, 1, 0, AcpiDsdtLink::Copy, AcpiDsdtLink::None, 116},
                  AcpiFadtConfig{}};
  AcpiTables tables(platform, config);

  auto* rsdp = static_cast<EFI_ACPI_RSDP*>(platform.ConfigurationTables().Find(EFI_ACPI_20_TABLE_GUID));
  ASSERT_EQ(rsdp, tables.Rsdp());
  EXPECT_EQ(rsdp->Signature, EFI_ACPI_RSDP_SIGNATURE);
  EXPECT_EQ(rsdp->Revision, 2);
  EXPECT_EQ(Sum(rsdp, EFI_ACPI_RSDP_V1_CHECKSUM_LENGTH), 0);
  EXPECT_EQ(Sum(rsdp, sizeof(*rsdp)), 0);
  ASSERT_EQ(rsdp->XsdtAddress, Address(tables.Xsdt()));
  EXPECT_EQ(AcpiChecksumSum(tables.Xsdt()), 0);
  ASSERT_EQ(tables.Xsdt()->Length, sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 16);
  for (size_t i = 0; i < 2; ++i) {
    uint64_t entry;
    std::memcpy(&entry, reinterpret_cast<uint8_t*>(tables.Xsdt()) + 36 + 8 * i, sizeof(entry));
    EXPECT_EQ(entry, Address(tables.Fadt(i)));
    EXPECT_EQ(AcpiChecksumSum(tables.Fadt(i)), 0);
  }

  // The 1.0b FADT names the copy in its 32-bit field only; the full one names the DSDT in both.
  const auto* v1 = reinterpret_cast<const EFI_ACPI_FADT*>(tables.Fadt(0));
  const auto* v6 = reinterpret_cast<const EFI_ACPI_FADT*>(tables.Fadt(1));
  EXPECT_EQ(v1->Header.Length, 116u);
  EXPECT_EQ(UINT32{v1->Dsdt}, Address(tables.DsdtCopy()));
  EXPECT_EQ(UINT64{v1->XDsdt}, 0u);  // packed fields are copied, not bound
  EXPECT_EQ(UINT32{v6->Dsdt}, Address(tables.Dsdt()));
  EXPECT_EQ(UINT64{v6->XDsdt}, Address(tables.Dsdt()));
  EXPECT_EQ(v6->Header.Revision, 6);
  EXPECT_EQ(v6->MinorVersion, 5);
  for (const void* t : {static_cast<const void*>(rsdp), static_cast<const void*>(tables.Dsdt()),
                        static_cast<const void*>(tables.DsdtCopy())}) {
    EXPECT_LT(Address(t), 1ULL << 32);
  }
  for (const EFI_ACPI_DESCRIPTION_HEADER* dsdt : {tables.Dsdt(), tables.DsdtCopy()}) {
    const std::vector<uint8_t> region = tables.DsdtRegion(dsdt);
    const std::vector<uint8_t> built = SmallDsdt();
    ASSERT_EQ(region.size(), built.size() + AcpiTables::kGuardSize);
    EXPECT_TRUE(std::equal(built.begin(), built.end(), region.begin()));
    EXPECT_TRUE(std::all_of(region.begin() + built.size(), region.end(),
                            [](uint8_t b) { return b == AcpiTables::kGuardByte; }));
  }

  // The protocol lists the DSDT, then the FADTs with the version bits they were installed for.
  const std::vector<Listed> listed = ListTables(platform);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].Table, tables.Dsdt());
  EXPECT_EQ(listed[1].Table, tables.Fadt(0));
  EXPECT_EQ(listed[1].Version, EFI_ACPI_TABLE_VERSION_1_0B);
  EXPECT_EQ(listed[2].Table, tables.Fadt(1));
  EXPECT_EQ(listed[2].Version, 0x1Cu);

  // Tables in ACPI reclaim memory, published again at the next boot.
  EXPECT_GT(platform.Memory().Usage(EfiACPIReclaimMemory).Pages, 0u);
  platform.Reboot();
  EXPECT_EQ(platform.ConfigurationTables().Find(EFI_ACPI_20_TABLE_GUID), tables.Rsdp());
  EXPECT_EQ(ListTables(platform).size(), 3u);
}

TEST(AcpiTables, DeferredTablesSignalTheAcpiGroupWhenPublished) {
  Platform platform;
  AcpiTablesConfig config;
  config.Dsdt = SmallDsdt();
  config.Deferred = true;
  AcpiTables tables(platform, config);
  EXPECT_EQ(platform.ConfigurationTables().Find(EFI_ACPI_20_TABLE_GUID), nullptr);
  EXPECT_EQ(platform.Protocols().Find(EFI_ACPI_SDT_PROTOCOL_GUID), nullptr);

  NotifyProbe probe;
  EFI_EVENT event = nullptr;
  platform.Run([&] {
    return platform.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &probe,
                                                  &EFI_ACPI_20_TABLE_GUID, &event);
  });
  platform.Run([&] {
    tables.Publish();
    return EFI_SUCCESS;
  });
  EXPECT_EQ(probe.Runs, std::vector<EFI_TPL>{TPL_CALLBACK});
  EXPECT_EQ(platform.ConfigurationTables().Find(EFI_ACPI_20_TABLE_GUID), tables.Rsdp());
  EXPECT_NE(platform.Protocols().Find(EFI_ACPI_SDT_PROTOCOL_GUID), nullptr);
}

TEST(AcpiTables, KnobsLeaveOutOrBreakPieces) {
  Platform platform;
  AcpiTablesConfig config;
  config.Dsdt = SmallDsdt();
  config.SdtProtocol = false;
  config.RootPointer = false;
  config.DsdtLength = 40;
  config.DsdtSignature = AcpiSignature('S', 'S', 'D', 'T');
  config.Fadts = {AcpiFadtConfig{0x1C, 6, 5, AcpiDsdtLink::Dsdt, AcpiDsdtLink::Dsdt, 120}};
  AcpiTables tables(platform, config);
  EXPECT_EQ(platform.ConfigurationTables().Find(EFI_ACPI_20_TABLE_GUID), nullptr);
  EXPECT_EQ(platform.Protocols().Find(EFI_ACPI_SDT_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(tables.Dsdt()->Length, 40u);
  EXPECT_EQ(tables.Dsdt()->Signature, AcpiSignature('S', 'S', 'D', 'T'));
  EXPECT_EQ(AcpiChecksumSum(tables.Dsdt()), 0);
  // A short FADT still holds X_DSDT in memory, past its stated length.
  const auto* fadt = reinterpret_cast<const EFI_ACPI_FADT*>(tables.Fadt(0));
  EXPECT_EQ(fadt->Header.Length, 120u);
  EXPECT_EQ(UINT64{fadt->XDsdt}, Address(tables.Dsdt()));
}

}  // namespace
}  // namespace sim
