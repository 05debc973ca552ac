/*
 * Tests that vm::InstallAcpiTables publishes a complete ACPI chain: RSDP, XSDT, FADT, MADT, TPM2,
 * FACS and DSDT. It checks the chain's checksums, lengths, addresses and memory types, and how the
 * SDT protocol lists the tables. The data tables are also run through the iasl disassembler.
 * DecodeDataTable turns iasl's output into a map keyed by offset and field name, and ExpectFields
 * compares chosen entries against expected text, so a misplaced field fails as surely as a wrong
 * value. The last test patches the DSDT's TPM names with SetAmlNameValue and reads them back
 * through iasl, ReadDsdtInteger and DsdtChecksumValid. Each test builds its own sim::Platform, so
 * no installed table carries over between tests.
 */
#include "vm/acpi/acpi_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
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

// Byte sum modulo 256, which is how ACPI checksums are checked: a table is valid when all its
// bytes sum to 0. For example, bytes 0x80 and 0x80 give 0.
uint8_t Sum(const void* data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(data)[i]);
  return sum;
}
// Relies on the table's own Length field, so a corrupt length makes the sum cover the wrong bytes.
uint8_t TableSum(const EFI_ACPI_DESCRIPTION_HEADER* table) { return Sum(table, table->Length); }
uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

std::string Disassemble(const EFI_ACPI_DESCRIPTION_HEADER* table) { return DisassembleAcpiTable(table, table->Length); }

// Upper-case hex padded to digits, matching how iasl prints a field of that width; for example,
// Hex(0x7F000, 8) gives "0007F000". Twenty-four characters hold the widest value, 16 digits plus
// the terminator.
std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof(text), "%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// What iasl -d decodes of a data table (FADT, FACS, MADT, TPM2): each field as iasl names it,
// keyed by its offset as iasl counts it, so that a field that is misplaced, misnamed or missing
// for iasl fails. A complaint from iasl (checksum, a table cut short) fails the calling test.
using DecodedFields = std::map<std::pair<uint32_t, std::string>, std::string>;

// Each listed word is checked in both iasl's console output and its DSL text. Any match is a test
// failure, but parsing still goes on so the field checks report as well.
DecodedFields DecodeDataTable(const void* table, size_t size) {
  const auto [output, dsl] = RunIaslDisassembler(table, size);
  for (const char* complaint : {"Warning", "Error", "checksum", "****"}) {
    EXPECT_EQ(output.find(complaint), std::string::npos) << output;
    EXPECT_EQ(dsl.find(complaint), std::string::npos) << dsl;
  }

  // Lines read "[02Eh 0046   2]                SCI Interrupt : 0009".
  DecodedFields fields;
  size_t at = 0;
  // Splits the DSL text on newlines. The last line may have no newline, and at then steps past the
  // end, which stops the loop.
  while (at < dsl.size()) {
    size_t end = dsl.find('\n', at);
    if (end == std::string::npos) end = dsl.size();
    const std::string line = dsl.substr(at, end - at);
    at = end + 1;
    unsigned offset = 0;
    const size_t close = line.find(']');
    const size_t colon = line.find(" : ");
    // Only field lines qualify: '[' first, then ']' and " : ". In the sscanf format, %*xh skips
    // the hex offset and its 'h', and %u takes the decimal offset; in the example above that key
    // is 46.
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos ||
        std::sscanf(line.c_str(), "[%*xh %u", &offset) != 1) {
      continue;
    }
    // The name runs from after ']' to just before " : ", with leading spaces stripped.
    std::string name = line.substr(close + 1, colon - close - 1);
    name.erase(0, name.find_first_not_of(' '));
    std::string value = line.substr(colon + 3);
    // Keeps the value up to its first space, which drops any text iasl prints after it; a quoted
    // signature such as "FACS" keeps its quotes.
    value = value.substr(0, value.find(' '));
    // The offset is part of the key, so names that repeat, such as "Space ID" in each generic
    // address, stay separate. A repeat of the same offset and name overwrites the earlier one.
    fields[{offset, name}] = value;
  }
  // An empty map means iasl decoded nothing the parser could recognise.
  EXPECT_FALSE(fields.empty()) << output << dsl;
  return fields;
}

struct FIELD {
  uint32_t Offset;
  const char* Name;
  std::string Value;  // as iasl prints it: upper-case hex, zero-padded to the field's width
};

// Only the listed fields are checked, and decoded fields not listed are ignored. A missing field
// is reported and the remaining fields are still compared.
void ExpectFields(const DecodedFields& decoded, const std::vector<FIELD>& expected) {
  for (const FIELD& field : expected) {
    const auto found = decoded.find({field.Offset, field.Name});
    if (found == decoded.end()) {
      ADD_FAILURE() << "iasl decodes no \"" << field.Name << "\" at offset " << field.Offset;
      continue;
    }
    EXPECT_EQ(found->second, field.Value) << field.Name << " at offset " << field.Offset;
  }
}

// XSDT entries are 64-bit addresses that start right after the 36-byte header, so entry 0 sits at
// offset 36. That is not 8-byte aligned, which is why memcpy is used. There is no bounds check, so
// callers must keep index below the entry count.
const EFI_ACPI_DESCRIPTION_HEADER* XsdtEntry(const EFI_ACPI_DESCRIPTION_HEADER* xsdt, size_t index) {
  uint64_t entry = 0;
  std::memcpy(&entry, reinterpret_cast<const uint8_t*>(xsdt + 1) + index * sizeof(entry), sizeof(entry));
  return reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(entry);
}

class AcpiTablesTest : public ::testing::Test {
 protected:
  EFI_ACPI_SDT_PROTOCOL* Sdt() {
    return static_cast<EFI_ACPI_SDT_PROTOCOL*>(platform.Protocols().Find(EFI_ACPI_SDT_PROTOCOL_GUID));
  }
  EFI_ACPI_RSDP* Rsdp() {
    return static_cast<EFI_ACPI_RSDP*>(platform.ConfigurationTables().Find(EFI_ACPI_20_TABLE_GUID));
  }
  // Returns the type of the first memory-map range that contains p. It returns EfiMaxMemoryType
  // when no range does, and that value matches no expected type.
  uint32_t MemoryTypeAt(const void* p) {
    for (const sim::MemoryRange& range : platform.Memory().Map()) {
      if (Address(p) >= range.Start && Address(p) < range.Start + range.Pages * EFI_PAGE_SIZE) return range.Type;
    }
    return EfiMaxMemoryType;
  }
  sim::Platform platform;
};

// The root pointer, the XSDT, the FADT, MADT and TPM2 table it names, the FACS and the DSDT form
// one valid chain below 4 GiB in ACPI memory, and the SDT protocol is there by the time the root
// pointer's installation wakes the ACPI 2.0 table group.
TEST_F(AcpiTablesTest, PublishesAValidChainBelow4GiB) {
  // The probe is an event in the ACPI 2.0 table group. It fires when the RSDP is installed as a
  // configuration table and records whether the SDT protocol can already be found at that moment.
  sim::NotifyProbe probe;
  bool sdtSeen = false;
  probe.Action = [&] { sdtSeen = Sdt() != nullptr; };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(platform.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, sim::ProbeNotify, &probe,
                                                   &EFI_ACPI_20_TABLE_GUID, &event),
            EFI_SUCCESS);
  // FALSE selects the FIFO TPM interface, matching the second test's crb flag.
  ASSERT_EQ(vm::InstallAcpiTables(platform.SystemTable(), FALSE), EFI_SUCCESS);
  // Exactly one signal, so the root pointer is installed once, not reinstalled per table.
  EXPECT_EQ(probe.Runs.size(), 1u);
  EXPECT_TRUE(sdtSeen);

  EFI_ACPI_RSDP* rsdp = Rsdp();
  ASSERT_NE(rsdp, nullptr);
  EXPECT_EQ(rsdp->Signature, EFI_ACPI_RSDP_SIGNATURE);
  EXPECT_EQ(rsdp->Revision, 2);
  EXPECT_EQ(rsdp->Length, sizeof(EFI_ACPI_RSDP));
  // The RSDP carries two checksums: one over the first EFI_ACPI_RSDP_V1_CHECKSUM_LENGTH bytes and
  // one over the whole structure. Both sums must come to zero.
  EXPECT_EQ(Sum(rsdp, EFI_ACPI_RSDP_V1_CHECKSUM_LENGTH), 0);
  EXPECT_EQ(Sum(rsdp, sizeof(EFI_ACPI_RSDP)), 0);

  auto* xsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(rsdp->XsdtAddress);
  EXPECT_EQ(xsdt->Signature, EFI_ACPI_XSDT_SIGNATURE);
  EXPECT_EQ(TableSum(xsdt), 0);
  // 36 header bytes plus three 8-byte entries make 60 bytes, so the XSDT names exactly the FADT,
  // MADT and TPM2 table.
  ASSERT_EQ(xsdt->Length, sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 3 * 8);
  const uint32_t signatures[] = {EFI_ACPI_FADT_SIGNATURE, EFI_ACPI_MADT_SIGNATURE, EFI_ACPI_TPM2_SIGNATURE};
  const uint32_t lengths[] = {276, 90, 76};
  for (size_t i = 0; i < 3; ++i) {
    const EFI_ACPI_DESCRIPTION_HEADER* table = XsdtEntry(xsdt, i);
    EXPECT_EQ(table->Signature, signatures[i]) << i;
    EXPECT_EQ(table->Length, lengths[i]) << i;
    EXPECT_EQ(TableSum(table), 0) << i;
  }

  auto* fadt = reinterpret_cast<const EFI_ACPI_FADT*>(XsdtEntry(xsdt, 0));
  EXPECT_EQ(UINT64{fadt->XDsdt}, UINT64{fadt->Dsdt});  // packed fields are copied before comparing
  EXPECT_EQ(UINT32{fadt->FirmwareCtrl}, 0u) << "X_FIRMWARE_CTRL is set, so FIRMWARE_CTRL must be zero";
  EXPECT_NE(UINT64{fadt->XFirmwareCtrl}, 0u);
  auto* dsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(fadt->XDsdt);
  EXPECT_EQ(dsdt->Signature, EFI_ACPI_DSDT_SIGNATURE);
  EXPECT_EQ(TableSum(dsdt), 0);
  // The OS writes the FACS (global lock, waking vector): it must not lie in reclaimable memory.
  auto* facs = reinterpret_cast<const EFI_ACPI_FACS*>(fadt->XFirmwareCtrl);
  EXPECT_EQ(facs->Signature, EFI_ACPI_FACS_SIGNATURE);
  EXPECT_EQ(facs->Length, 64u);
  EXPECT_EQ(facs->Version, 2);
  // The FACS must sit on a 64-byte boundary.
  EXPECT_EQ(Address(facs) % 64, 0u);

  const void* tables[] = {rsdp, xsdt, fadt, XsdtEntry(xsdt, 1), XsdtEntry(xsdt, 2), dsdt, facs};
  for (const void* table : tables) {
    EXPECT_LT(Address(table), uint64_t{1} << 32);
    // The FACS alone is expected in ACPI NVS memory; every other table is expected in reclaimable
    // ACPI memory.
    EXPECT_EQ(MemoryTypeAt(table), table == facs ? EfiACPIMemoryNVS : EfiACPIReclaimMemory);
  }

  // GetAcpiTable lists the FADT, then the DSDT (where the TPM driver looks), then the MADT and
  // the TPM2 table, with keys; the rest of the protocol is absent.
  EFI_ACPI_SDT_PROTOCOL* sdt = Sdt();
  const struct {
    const EFI_ACPI_DESCRIPTION_HEADER* table;
    EFI_ACPI_TABLE_VERSION version;
  } listed[] = {{&fadt->Header, 0x3C}, {dsdt, 0x3E}, {XsdtEntry(xsdt, 1), 0x3C}, {XsdtEntry(xsdt, 2), 0x3C}};
  for (UINTN i = 0; i < 4; ++i) {
    EFI_ACPI_SDT_HEADER* table = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    ASSERT_EQ(sdt->GetAcpiTable(i, &table, &version, &key), EFI_SUCCESS);
    EXPECT_EQ(table, listed[i].table);
    EXPECT_EQ(version, listed[i].version);
    // Keys count from 1 in listing order, so index i has key i + 1.
    EXPECT_EQ(key, i + 1);
  }
  EFI_ACPI_SDT_HEADER* table = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN key = 0;
  // One past the last index gives EFI_NOT_FOUND, while a null table pointer is rejected before any
  // lookup.
  EXPECT_EQ(sdt->GetAcpiTable(4, &table, &version, &key), EFI_NOT_FOUND);
  EXPECT_EQ(sdt->GetAcpiTable(0, nullptr, &version, &key), EFI_INVALID_PARAMETER);
  EFI_ACPI_HANDLE handle = nullptr;
  EXPECT_EQ(sdt->OpenSdt(1, &handle), EFI_UNSUPPORTED);
  EXPECT_EQ(sdt->RegisterNotify(TRUE, nullptr), EFI_UNSUPPORTED);
}

// What an OS reads from the data tables, as iasl decodes them: the ICH9 power management block
// at 0x400 in the FADT's 32-bit and generic-address forms, the reset register, the FACS, q35's
// interrupt controllers, and the TPM interface the run's config names.
TEST_F(AcpiTablesTest, DataTablesDescribeQ35AndItsTpm) {
  // Each interface gets a fresh platform, so the two installations never share tables or
  // protocols.
  for (const BOOLEAN crb : {FALSE, TRUE}) {
    SCOPED_TRACE(crb ? "CRB" : "FIFO");
    sim::Platform machine;
    ASSERT_EQ(vm::InstallAcpiTables(machine.SystemTable(), crb), EFI_SUCCESS);
    auto* rsdp = static_cast<EFI_ACPI_RSDP*>(machine.ConfigurationTables().Find(EFI_ACPI_20_TABLE_GUID));
    ASSERT_NE(rsdp, nullptr);
    auto* xsdt = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(rsdp->XsdtAddress);
    const EFI_ACPI_DESCRIPTION_HEADER* fadt = XsdtEntry(xsdt, 0);
    // The FACS and DSDT addresses depend on allocation, so the expected FADT text is built from
    // them at run time.
    const uint64_t facs = reinterpret_cast<const EFI_ACPI_FADT*>(fadt)->XFirmwareCtrl;
    const uint64_t dsdt = reinterpret_cast<const EFI_ACPI_FADT*>(fadt)->XDsdt;

    ExpectFields(DecodeDataTable(fadt, fadt->Length),
                 {{8, "Revision", "06"},
                  {36, "FACS Address", "00000000"},
                  {40, "DSDT Address", Hex(dsdt, 8)},
                  {45, "PM Profile", "00"},
                  {46, "SCI Interrupt", "0009"},
                  {48, "SMI Command Port", "00000000"},
                  {52, "ACPI Enable Value", "00"},
                  {53, "ACPI Disable Value", "00"},
                  {56, "PM1A Event Block Address", "00000400"},
                  {64, "PM1A Control Block Address", "00000404"},
                  {68, "PM1B Control Block Address", "00000000"},
                  {72, "PM2 Control Block Address", "00000000"},
                  {76, "PM Timer Block Address", "00000408"},
                  {80, "GPE0 Block Address", "00000420"},
                  {84, "GPE1 Block Address", "00000000"},
                  {88, "PM1 Event Block Length", "04"},
                  {89, "PM1 Control Block Length", "02"},
                  {91, "PM Timer Block Length", "04"},
                  {92, "GPE0 Block Length", "10"},
                  {96, "C2 Latency", "0065"},
                  {98, "C3 Latency", "03E9"},
                  {109, "Boot Flags (decoded below)", "0003"},  // legacy devices, 8042
                  // WBINVD, PROC_C1, SLP_BUTTON, RTC_S4, RESET_REG_SUP; TMR_VAL_EXT clear
                  {112, "Flags (decoded below)", "000004A5"},
                  {116, "Space ID", "01"},
                  {117, "Bit Width", "08"},
                  {119, "Encoded Access Width", "01"},
                  {120, "Address", "0000000000000CF9"},
                  {128, "Value to cause reset", "06"},
                  {131, "FADT Minor Revision", "05"},
                  {132, "FACS Address", Hex(facs, 16)},
                  {140, "DSDT Address", Hex(dsdt, 16)},
                  {148, "Space ID", "01"},
                  {149, "Bit Width", "20"},
                  {151, "Encoded Access Width", "02"},
                  {152, "Address", "0000000000000400"},
                  {172, "Space ID", "01"},
                  {173, "Bit Width", "10"},
                  {175, "Encoded Access Width", "02"},
                  {176, "Address", "0000000000000404"},
                  {208, "Space ID", "01"},
                  {209, "Bit Width", "20"},
                  {211, "Encoded Access Width", "03"},
                  {212, "Address", "0000000000000408"},
                  {220, "Space ID", "01"},
                  {221, "Bit Width", "80"},
                  {223, "Encoded Access Width", "01"},
                  {224, "Address", "0000000000000420"}});

    // The FACS is decoded over its fixed 64 bytes, which test one checks as its Length.
    ExpectFields(DecodeDataTable(reinterpret_cast<const void*>(facs), 64),
                 {{0, "Signature", "\"FACS\""}, {4, "Length", "00000040"}, {32, "Version", "02"}});

    const EFI_ACPI_DESCRIPTION_HEADER* madt = XsdtEntry(xsdt, 1);
    ExpectFields(DecodeDataTable(madt, madt->Length),
                 {{8, "Revision", "05"},
                  {36, "Local Apic Address", "FEE00000"},
                  {40, "Flags (decoded below)", "00000001"},  // PCAT_COMPAT
                  {44, "Subtable Type", "00"},
                  {45, "Length", "08"},
                  {46, "Processor ID", "00"},
                  {47, "Local Apic ID", "00"},
                  {48, "Flags (decoded below)", "00000001"},  // enabled
                  {52, "Subtable Type", "01"},
                  {53, "Length", "0C"},
                  {54, "I/O Apic ID", "00"},
                  {56, "Address", "FEC00000"},
                  {60, "Interrupt", "00000000"},
                  {64, "Subtable Type", "02"},
                  {65, "Length", "0A"},
                  {66, "Bus", "00"},
                  {67, "Source", "00"},
                  {68, "Interrupt", "00000002"},
                  {72, "Flags (decoded below)", "0000"},
                  {74, "Subtable Type", "02"},
                  {76, "Bus", "00"},
                  {77, "Source", "09"},
                  {78, "Interrupt", "00000009"},
                  {82, "Flags (decoded below)", "000D"},  // active high, level-triggered
                  {84, "Subtable Type", "04"},
                  {85, "Length", "06"},
                  {86, "Processor ID", "FF"},
                  {87, "Flags (decoded below)", "0000"},
                  {89, "Interrupt Input LINT", "01"}});

    const EFI_ACPI_DESCRIPTION_HEADER* tpm2 = XsdtEntry(xsdt, 2);
    ExpectFields(DecodeDataTable(tpm2, tpm2->Length),
                 {{8, "Revision", "04"},
                  {36, "Platform Class", "0000"},
                  {40, "Control Address", crb ? "00000000FED40040" : "0000000000000000"},
                  {48, "Start Method", crb ? "07" : "06"},
                  {64, "Minimum Log Length", "00000000"},
                  {68, "Log Address", "0000000000000000"}});
  }
}

// The DSDT declares the four TPM objects in forms the TPM driver overwrites in place, and stays
// a valid table that iasl reads back with the new values; beside them, the S5 state (SLP_TYP 0)
// the OS powers the machine off with.
TEST_F(AcpiTablesTest, DsdtCarriesTheTpmObjectsTheDriverPatches) {
  ASSERT_EQ(vm::InstallAcpiTables(platform.SystemTable(), FALSE), EFI_SUCCESS);
  EFI_ACPI_SDT_HEADER* dsdt = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN key = 0;
  // Index 1 is the DSDT, following the listing order checked in the first test.
  ASSERT_EQ(Sdt()->GetAcpiTable(1, &dsdt, &version, &key), EFI_SUCCESS);

  const std::string before = Disassemble(dsdt);
  for (const char* declaration :
       {"Name (TCMF, Zero)", "Name (TTDP, Zero)", "Name (TTPF, One)", "Name (PPIV, 0x01)", "\"MSFT0101\""}) {
    EXPECT_NE(before.find(declaration), std::string::npos) << declaration << " in\n" << before;
  }
  const size_t s5 = before.find("Name (_S5, Package (0x04)");
  ASSERT_NE(s5, std::string::npos) << before;
  // The text runs from the first '{' after the _S5 declaration to the first '}' after it. Spaces
  // and newlines are then removed, so iasl's layout does not matter.
  std::string package = before.substr(before.find('{', s5), before.find('}', s5) - before.find('{', s5) + 1);
  std::erase_if(package, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_EQ(package, "{Zero,Zero,Zero,Zero}");

  EXPECT_EQ(SetAmlNameValue(dsdt, "TCMF", 1), EFI_SUCCESS);
  EXPECT_EQ(SetAmlNameValue(dsdt, "TTDP", 1), EFI_SUCCESS);
  EXPECT_EQ(SetAmlNameValue(dsdt, "TTPF", 0), EFI_SUCCESS);
  EXPECT_EQ(SetAmlNameValue(dsdt, "PPIV", 0xA7), EFI_SUCCESS);
  // After four in-place patches the table must still sum to zero, so SetAmlNameValue keeps the
  // checksum right.
  EXPECT_EQ(TableSum(dsdt), 0);
  const std::string after = Disassemble(dsdt);
  for (const char* declaration : {"Name (TCMF, One)", "Name (TTDP, One)", "Name (TTPF, Zero)", "Name (PPIV, 0xA7)"}) {
    EXPECT_NE(after.find(declaration), std::string::npos) << declaration << " in\n" << after;
  }

  // The firmware's own reading of the patched values, which it reports to the host.
  const std::pair<const char*, UINT64> values[] = {{"TCMF", 1}, {"TTDP", 1}, {"TTPF", 0}, {"PPIV", 0xA7}};
  for (const auto& [name, expected] : values) {
    // The sentinel 99 makes sure a read that succeeds without writing its output still fails
    // whenever the expected value differs.
    UINT64 value = 99;
    EXPECT_TRUE(vm::ReadDsdtInteger(name, &value)) << name;
    EXPECT_EQ(value, expected) << name;
  }
  UINT64 value = 0;
  // _HID is present in the DSDT, yet ReadDsdtInteger must report false for it.
  EXPECT_FALSE(vm::ReadDsdtInteger("_HID", &value));
  EXPECT_TRUE(vm::DsdtChecksumValid());
  // Flipping the low bit of the first AML byte after the header breaks the checksum. The expected
  // false shows that DsdtChecksumValid reads the same installed table that the SDT protocol handed
  // out.
  reinterpret_cast<UINT8*>(dsdt)[sizeof(EFI_ACPI_DESCRIPTION_HEADER)] ^= 1;
  EXPECT_FALSE(vm::DsdtChecksumValid());
}

}  // namespace
