/*
 * Tests InstallConfigurationTable through the boot-services table, as a caller sees it. The checks
 * cover the system table's count, pointer and CRC after each change, replacement in place,
 * deletion with its error cases, and signalling of the event group named by the table's GUID.
 */
#include "sim/firmware/config_tables.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/firmware/crc32.h"
#include "sim/firmware/platform.h"
#include "sim/firmware/test_support.h"

namespace sim {
namespace {

// A second GUID, distinct from the ACPI 2.0 one, so that two entries can exist together.
constexpr EFI_GUID kFinalEvents = {0x1E2ED096, 0x30E2, 0x4254, {0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25}};

class ConfigTablesTest : public ::testing::Test {
 protected:
  // The configuration table as a caller reads it from the system table, after checking the CRC.
  std::vector<EFI_CONFIGURATION_TABLE> Entries() {
    EFI_SYSTEM_TABLE* st = platform.SystemTable();
    EFI_SYSTEM_TABLE copy = *st;
    // The CRC field is zeroed in a copy and the whole struct is summed. This matches
    // UpdateTableCrc when HeaderSize equals sizeof(EFI_SYSTEM_TABLE).
    copy.Hdr.CRC32 = 0;
    EXPECT_EQ(Crc32(&copy, sizeof(copy)), st->Hdr.CRC32);
    return std::vector<EFI_CONFIGURATION_TABLE>(st->ConfigurationTable, st->ConfigurationTable + st->NumberOfTableEntries);
  }

  Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  // Only the addresses of these ints matter: they serve as distinct table pointers.
  int acpi = 0, acpi2 = 0, final_events = 0;
};

TEST_F(ConfigTablesTest, InstallAddsReplacesAndDeletesEntries) {
  EXPECT_TRUE(Entries().empty());
  ASSERT_EQ(bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, &acpi), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kFinalEvents, &final_events), EFI_SUCCESS);
  // Replacing acpi with acpi2 keeps the ACPI entry first, ahead of the final-events entry.
  ASSERT_EQ(bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, &acpi2), EFI_SUCCESS);
  std::vector<EFI_CONFIGURATION_TABLE> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(GuidEquals(entries[0].VendorGuid, EFI_ACPI_20_TABLE_GUID));
  EXPECT_EQ(entries[0].VendorTable, &acpi2);
  EXPECT_EQ(entries[1].VendorTable, &final_events);

  ASSERT_EQ(bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, nullptr), EFI_SUCCESS);
  entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(GuidEquals(entries[0].VendorGuid, kFinalEvents));
  // Deleting an entry that is already gone fails, and a NULL GUID is rejected before any lookup.
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &acpi), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->InstallConfigurationTable(&kFinalEvents, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(platform.SystemTable()->ConfigurationTable, nullptr);
}

// A driver waiting for the ACPI tables joins the event group named by the ACPI 2.0 table GUID;
// its notification finds the table already in the system table.
TEST_F(ConfigTablesTest, EveryChangeSignalsTheGroupNamedByTheTable) {
  NotifyProbe probe;
  std::vector<VOID*> seen;
  // Recording Find at notification time shows that the change was published before the group ran.
  probe.Action = [&] { seen.push_back(platform.ConfigurationTables().Find(EFI_ACPI_20_TABLE_GUID)); };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &probe, &EFI_ACPI_20_TABLE_GUID, &event),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kFinalEvents, &final_events), EFI_SUCCESS);
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, &acpi), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, &acpi2), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, nullptr), EFI_SUCCESS);
  // The failed deletion signals nothing, so exactly three notifications are seen, and the last one
  // finds NULL.
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(seen, (std::vector<VOID*>{&acpi, &acpi2, nullptr}));
}

}  // namespace
}  // namespace sim
