#include "vm/acpi/acpi_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/firmware/test_support.h"
#include "tcg2-driver/policy/acpi_patch.h"
#include "tests/support/iasl.h"
#include "uefi/acpi.h"
#include "uefi/acpi_sdt.h"

namespace {

uint8_t Sum(const void* data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(data)[i]);
  return sum;
}
uint8_t TableSum(const EFI_ACPI_DESCRIPTION_HEADER* table) { return Sum(table, table->Length); }
uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

std::string Disassemble(const EFI_ACPI_DESCRIPTION_HEADER* table) { return DisassembleAcpiTable(table, table->Length); }

class AcpiTablesTest : public ::testing::Test {
 protected:
  EFI_ACPI_SDT_PROTOCOL* Sdt() {
    return static_cast<EFI_ACPI_SDT_PROTOCOL*>(platform.Protocols().Find(EFI_ACPI_SDT_PROTOCOL_GUID));
  }
  sim::Platform platform;
};

// The root pointer, the XSDT, the FADT and the DSDT form one valid chain below 4 GiB in ACPI
// reclaim memory, and the SDT protocol is there by the time the root pointer's installation
// wakes the ACPI 2.0 table group.
TEST_F(AcpiTablesTest, PublishesAValidChainBelow4GiB) {
  sim::NotifyProbe probe;
  bool sdtSeen = false;
  probe.Action = [&] { sdtSeen = Sdt() != nullptr; };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(platform.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, sim::ProbeNotify, &probe,
                                                   &EFI_ACPI_20_TABLE_GUID, &event),
            EFI_SUCCESS);
  ASSERT_EQ(vm::InstallAcpiTables(platform.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(probe.Runs.size(), 1u);
  EXPECT_TRUE(sdtSeen);

  auto* rsdp = static_cast<EFI_ACPI_RSDP*>(platform.ConfigurationTables().Find(EFI_ACPI_20_TABLE_GUID));
  ASSERT_NE(rsdp, nullptr);
  EXPECT_EQ(rsdp->Signature, EFI_ACPI_RSDP_SIGNATURE);
  EXPECT_EQ(rsdp->Revision, 2);
  EXPECT_EQ(rsdp->Length, sizeof(EFI_ACPI_RSDP));
  EXPECT_EQ(Sum(rsdp, EFI_ACPI_RSDP_V1_CHECKSUM_LENGTH), 0);
  EXPECT_EQ(Sum(rsdp, sizeof(EFI_ACPI_RSDP)), 0);
  bool inReclaimMemory = false;
  for (const sim::MemoryRange& range : platform.Memory().Map()) {
    if (range.Type == EfiACPIReclaimMemory && Address(rsdp) >= range.Start &&
        Address(rsdp) < range.Start + range.Pages * EFI_PAGE_SIZE) {
      inReclaimMemory = true;
    }
  }
  EXPECT_TRUE(inReclaimMemory);

  auto* xsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(rsdp->XsdtAddress);
  EXPECT_EQ(xsdt->Signature, EFI_ACPI_XSDT_SIGNATURE);
  EXPECT_EQ(TableSum(xsdt), 0);
  ASSERT_EQ(xsdt->Length, sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8);
  uint64_t entry = 0;
  std::memcpy(&entry, xsdt + 1, sizeof(entry));

  auto* fadt = reinterpret_cast<EFI_ACPI_FADT*>(entry);
  EXPECT_EQ(fadt->Header.Signature, EFI_ACPI_FADT_SIGNATURE);
  EXPECT_EQ(fadt->Header.Length, sizeof(EFI_ACPI_FADT));
  EXPECT_EQ(TableSum(&fadt->Header), 0);
  EXPECT_EQ(fadt->PmTmrBlk, 0x408u);
  EXPECT_EQ(fadt->PmTmrLen, 4);
  EXPECT_EQ(fadt->Flags & (1u << 8), 0u);  // TMR_VAL_EXT: the timer has 24 bits
  EXPECT_EQ(UINT64{fadt->XDsdt}, UINT64{fadt->Dsdt});  // packed fields are copied before comparing

  auto* dsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(fadt->XDsdt);
  EXPECT_EQ(dsdt->Signature, EFI_ACPI_DSDT_SIGNATURE);
  EXPECT_EQ(TableSum(dsdt), 0);
  for (const void* table : {static_cast<const void*>(rsdp), static_cast<const void*>(xsdt),
                            static_cast<const void*>(fadt), static_cast<const void*>(dsdt)}) {
    EXPECT_LT(Address(table), uint64_t{1} << 32);
  }

  // GetAcpiTable lists the FADT, then the DSDT, with keys; the rest of the protocol is absent.
  EFI_ACPI_SDT_PROTOCOL* sdt = Sdt();
  const struct {
    EFI_ACPI_DESCRIPTION_HEADER* table;
    EFI_ACPI_TABLE_VERSION version;
  } listed[] = {{&fadt->Header, 0x3C}, {dsdt, 0x3E}};
  for (UINTN i = 0; i < 2; ++i) {
    EFI_ACPI_SDT_HEADER* table = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    ASSERT_EQ(sdt->GetAcpiTable(i, &table, &version, &key), EFI_SUCCESS);
    EXPECT_EQ(table, listed[i].table);
    EXPECT_EQ(version, listed[i].version);
    EXPECT_EQ(key, i + 1);
  }
  EFI_ACPI_SDT_HEADER* table = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN key = 0;
  EXPECT_EQ(sdt->GetAcpiTable(2, &table, &version, &key), EFI_NOT_FOUND);
  EXPECT_EQ(sdt->GetAcpiTable(0, nullptr, &version, &key), EFI_INVALID_PARAMETER);
  EFI_ACPI_HANDLE handle = nullptr;
  EXPECT_EQ(sdt->OpenSdt(1, &handle), EFI_UNSUPPORTED);
  EXPECT_EQ(sdt->RegisterNotify(TRUE, nullptr), EFI_UNSUPPORTED);
}

// The DSDT declares the four TPM objects in forms the TPM driver overwrites in place, and stays
// a valid table that iasl reads back with the new values.
TEST_F(AcpiTablesTest, DsdtCarriesTheTpmObjectsTheDriverPatches) {
  ASSERT_EQ(vm::InstallAcpiTables(platform.SystemTable()), EFI_SUCCESS);
  EFI_ACPI_SDT_HEADER* dsdt = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN key = 0;
  ASSERT_EQ(Sdt()->GetAcpiTable(1, &dsdt, &version, &key), EFI_SUCCESS);

  const std::string before = Disassemble(dsdt);
  for (const char* declaration :
       {"Name (TCMF, Zero)", "Name (TTDP, Zero)", "Name (TTPF, One)", "Name (PPIV, 0x01)", "\"MSFT0101\""}) {
    EXPECT_NE(before.find(declaration), std::string::npos) << declaration << " in\n" << before;
  }

  EXPECT_EQ(SetAmlNameValue(dsdt, "TCMF", 1), EFI_SUCCESS);
  EXPECT_EQ(SetAmlNameValue(dsdt, "TTDP", 1), EFI_SUCCESS);
  EXPECT_EQ(SetAmlNameValue(dsdt, "TTPF", 0), EFI_SUCCESS);
  EXPECT_EQ(SetAmlNameValue(dsdt, "PPIV", 0xA7), EFI_SUCCESS);
  EXPECT_EQ(TableSum(dsdt), 0);
  const std::string after = Disassemble(dsdt);
  for (const char* declaration : {"Name (TCMF, One)", "Name (TTDP, One)", "Name (TTPF, Zero)", "Name (PPIV, 0xA7)"}) {
    EXPECT_NE(after.find(declaration), std::string::npos) << declaration << " in\n" << after;
  }

  // The firmware's own reading of the patched values, which it reports to the host.
  const std::pair<const char*, UINT64> values[] = {{"TCMF", 1}, {"TTDP", 1}, {"TTPF", 0}, {"PPIV", 0xA7}};
  for (const auto& [name, expected] : values) {
    UINT64 value = 99;
    EXPECT_TRUE(vm::ReadDsdtInteger(name, &value)) << name;
    EXPECT_EQ(value, expected) << name;
  }
  UINT64 value = 0;
  EXPECT_FALSE(vm::ReadDsdtInteger("_HID", &value));
  EXPECT_TRUE(vm::DsdtChecksumValid());
  reinterpret_cast<UINT8*>(dsdt)[sizeof(EFI_ACPI_DESCRIPTION_HEADER)] ^= 1;
  EXPECT_FALSE(vm::DsdtChecksumValid());
}

}  // namespace
