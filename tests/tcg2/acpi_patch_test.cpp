// ACPI object patching through the simulated platform: DSDTs compiled by iasl from the fixtures
// under tests/fixtures/acpi, patched by the driver in the platform's ACPI memory, and read back
// by iasl's disassembler, which also checks the table's checksum.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/platform/acpi_tables.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/policy/acpi_patch.h"
#include "tests/support/iasl.h"
#include "sim/machine/tcg2_machine.h"

namespace tests {
namespace {

// Attributes for the seeded Setup variable: non-volatile and readable during boot services.
constexpr UINT32 kNvBoot = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// A missing or short file records a failure but still returns its bytes, so the case runs on and
// fails in its comparisons.
std::vector<uint8_t> Fixture(const std::string& Name) {
  std::ifstream in(std::string(ACPI_FIXTURE_DIR) + "/" + Name + ".aml", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) ADD_FAILURE() << "fixture " << Name << " missing";
  return bytes;
}

// Copies as many bytes as the header's Length states, so a table with a shortened Length gives a
// shorter copy.
std::vector<uint8_t> TableBytes(const EFI_ACPI_DESCRIPTION_HEADER* Table) {
  const auto* p = reinterpret_cast<const uint8_t*>(Table);
  return std::vector<uint8_t>(p, p + Table->Length);
}

std::string Asl(const std::vector<uint8_t>& Table) { return DisassembleAcpiTable(Table.data(), Table.size()); }

// A declaration as the disassembler prints it, before and after patching.
struct Edit {
  const char* From;
  const char* To;
};

// The ASL of the table before patching with each edit applied to the first occurrence, in order.
std::string Edited(std::string Text, const std::vector<Edit>& Edits) {
  for (const Edit& e : Edits) {
    const size_t at = Text.find(e.From);
    // A missing From fails the test, but the remaining edits are still applied.
    if (at == std::string::npos) {
      ADD_FAILURE() << "no \"" << e.From << "\" in the fixture";
      continue;
    }
    Text.replace(at, std::strlen(e.From), e.To);
  }
  return Text;
}

// The two halves of the TPM_DID_VID register, as SetDidVid packs them in the constructor.
struct TpmIdentity {
  uint16_t Vendor;
  uint16_t Device;
};
// Both identities share a vendor and differ only in device; TcmDevicesByVendorAndDevice shows
// IsTcmDevice accepting the first and rejecting the second.
constexpr TpmIdentity kTcm{0x1B4E, 0x0201};
constexpr TpmIdentity kNotTcm{0x1B4E, 0x0002};

// A machine for tcg2-driver whose TPM window (FIFO, CRB or nothing) answers TPM_DID_VID with a
// chosen vendor and device, and the platform's ACPI support.
class AcpiMachine {
 public:
  // Members are initialized in declaration order, so machine_ exists before tables_ takes its
  // platform.
  AcpiMachine(sim::Tcg2MachineOptions Options, sim::TpmInterface Registers, TpmIdentity Identity,
              const sim::AcpiTablesConfig& Acpi)
      : machine_(WithRegisters(Options, Registers)), tables_(machine_.Platform(), Acpi) {
    // The device goes in the upper 16 bits and the vendor in the lower 16; kTcm gives 0x02011B4E.
    machine_.Window()->SetDidVid(static_cast<uint32_t>(Identity.Device) << 16 | Identity.Vendor);
  }

  sim::Tcg2Machine& Machine() { return machine_; }
  sim::Platform& Platform() { return machine_.Platform(); }
  sim::AcpiTables& Tables() { return tables_; }
  const sim::TpmWindow& Window() { return *machine_.Window(); }

  // The driver's firmware handles as its entry point sets them, for calls without start-up.
  void Attach() {
    DriverState.SystemTable = Platform().SystemTable();
    DriverState.BootServices = Platform().BootServices();
    DriverState.RuntimeServices = Platform().RuntimeServices();
  }
  // Calls PatchAcpiObjects directly with both arguments null, skipping the driver's entry point,
  // and returns the status that Run reports.
  EFI_STATUS Patch() {
    Attach();
    return Platform().Run([] { return PatchAcpiObjects(nullptr, nullptr); }).Status;
  }
  // Seeds a zero-filled Setup variable whose PPI version byte becomes PPIV's value. In the
  // start-up cases, Setup 2 gives PPIV 0x0002 and 0x5A gives 0x005A, while no Setup variable gives
  // 0x0001.
  void SetSetupByte(uint8_t Value) {
    std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE, 0);
    setup[SETUP_PPI_VERSION_OFFSET] = Value;
    Platform().Variables().Seed(SETUP_VARIABLE, SETUP_VARIABLE_GUID, kNvBoot, setup);
  }
  // Counts the events registered in the ACPI 2.0 table group, that is, the patch passes still
  // waiting for their tables.
  size_t AcpiEvents() { return Platform().Events().GroupSize(EFI_ACPI_20_TABLE_GUID); }

 private:
  // A static helper, so the member initializer can pass a copy of Options with Registers replaced.
  static sim::Tcg2MachineOptions WithRegisters(sim::Tcg2MachineOptions Options, sim::TpmInterface Registers) {
    Options.Registers = Registers;
    return Options;
  }

  sim::Tcg2Machine machine_;
  sim::AcpiTables tables_;
};

// Only the DSDT comes from the fixture; every other table setting keeps its default.
sim::AcpiTablesConfig Tables(const std::string& FixtureName) {
  sim::AcpiTablesConfig config;
  config.Dsdt = Fixture(FixtureName);
  return config;
}

sim::Tcg2MachineOptions Options(sim::TpmInterface Registers) {
  sim::Tcg2MachineOptions o;
  // The HOB names the interface that submission uses: 1 FIFO, anything else CRB.
  o.Tpm.InterfaceType = Registers == sim::TpmInterface::Crb ? 2 : 1;
  return o;
}

// The objects as the fixture declares them.
constexpr Edit kTcmfOne{"Name (TCMF, Zero)", "Name (TCMF, One)"};
// Every start-up case below sets TTDP to One, while TCMF changes only with kTcm.
constexpr Edit kTtdpOne{"Name (TTDP, Zero)", "Name (TTDP, One)"};
// Applied only in the CRB cases, where TTPF drops from 0x01 to 0x00.
constexpr Edit kTtpfZero{"Name (\\TTPF, 0x01)", "Name (\\TTPF, 0x00)"};

// The DSDT is already published when the driver starts, so patching happens during start-up and no
// table-group event may remain afterwards.
TEST(AcpiPatch, StartupPatchesTheTpmObjects) {
  struct Case {
    const char* name;
    sim::TpmInterface registers;
    TpmIdentity identity;
    int setupByte;  // -1: no Setup variable
    std::vector<Edit> edits;
  } cases[] = {
      {"FIFO, Setup 2", sim::TpmInterface::Fifo, kNotTcm, 2, {kTtdpOne, {"Name (^PPIV, 0x0100)", "Name (^PPIV, 0x0002)"}}},
      {"FIFO, TCM, no Setup", sim::TpmInterface::Fifo, kTcm, -1,
       {kTcmfOne, kTtdpOne, {"Name (^PPIV, 0x0100)", "Name (^PPIV, 0x0001)"}}},
      {"CRB, TCM, Setup 0x5A", sim::TpmInterface::Crb, kTcm, 0x5A,
       {kTcmfOne, kTtdpOne, kTtpfZero, {"Name (^PPIV, 0x0100)", "Name (^PPIV, 0x005A)"}}},
      {"CRB, no Setup", sim::TpmInterface::Crb, kNotTcm, -1,
       {kTtdpOne, kTtpfZero, {"Name (^PPIV, 0x0100)", "Name (^PPIV, 0x0001)"}}},
  };
  // The expected text is the fixture's own disassembly with the case's edits applied, so
  // everything the driver must leave alone is compared byte for byte through the disassembler.
  const std::vector<uint8_t> fixture = Fixture("tpm_objects");
  const std::string original = Asl(fixture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per case, so no variable, table or driver state carries over between cases.
    AcpiMachine m(Options(c.registers), c.registers, c.identity, Tables("tpm_objects"));
    if (c.setupByte >= 0) m.SetSetupByte(static_cast<uint8_t>(c.setupByte));
    const sim::BootOutcome out = m.Machine().Start();
    EXPECT_EQ(out.Status, EFI_SUCCESS);
    EXPECT_GT(m.Window().CommandsExecuted(), 0u) << "the TPM sits behind the window";
    EXPECT_EQ(Asl(TableBytes(m.Tables().Dsdt())), Edited(original, c.edits));
    // The driver must restore the checksum after writing: all bytes of the table sum to 0 modulo
    // 256.
    EXPECT_EQ(sim::AcpiChecksumSum(m.Tables().Dsdt()), 0);
    EXPECT_EQ(m.AcpiEvents(), 0u);
  }
}

// The tables are published after start-up: the pass runs from the ACPI 2.0 table group, and the
// event goes once a pass completes. One that stops early, or still finds no ACPI support, leaves
// its event armed, and no second one.
TEST(AcpiPatch, LateTablesArePatchedFromTheTableGroup) {
  // sdtProtocol false keeps ACPI support missing even after the tables appear; patched says
  // whether the pass is expected to complete.
  struct Case {
    const char* name;
    const char* fixture;
    bool sdtProtocol;
    bool patched;
  } cases[] = {
      {"tables complete", "tpm_objects", true, true},
      {"objects missing", "constant_forms", true, false},
      {"SDT protocol still missing", "tpm_objects", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AcpiTablesConfig config = Tables(c.fixture);
    // Deferred tables appear only when Publish is called, which happens here after Start.
    config.Deferred = true;
    config.SdtProtocol = c.sdtProtocol;
    AcpiMachine m(Options(sim::TpmInterface::Fifo), sim::TpmInterface::Fifo, kNotTcm, config);
    const std::vector<uint8_t> before = TableBytes(m.Tables().Dsdt());
    ASSERT_EQ(m.Machine().Start().Status, EFI_SUCCESS);
    // After start-up the event stays armed and the DSDT is untouched, because no tables were
    // reachable.
    EXPECT_NE(DriverState.AcpiTableEvent, nullptr);
    EXPECT_EQ(m.AcpiEvents(), 1u);
    EXPECT_EQ(TableBytes(m.Tables().Dsdt()), before);

    // Two publications: after a completed pass the event is gone, while a failed pass keeps
    // exactly one event, not a second.
    for (int signal = 0; signal < 2; ++signal) {
      m.Platform().Run([&] {
        m.Tables().Publish();
        return EFI_SUCCESS;
      });
    }
    EXPECT_EQ(m.AcpiEvents(), c.patched ? 0u : 1u);
    if (c.patched) {
      EXPECT_EQ(Asl(TableBytes(m.Tables().Dsdt())),
                Edited(Asl(before), {kTtdpOne, {"Name (^PPIV, 0x0100)", "Name (^PPIV, 0x0001)"}}));
    } else {
      EXPECT_EQ(TableBytes(m.Tables().Dsdt()), before);
    }
  }
}

// Which object stops the pass: TCMF and TTDP do, TTPF does not.
TEST(AcpiPatch, FailingObjectsStopThePassOrNot) {
  // hobPresent becomes the Present field of the TPM information HOB; 0 gives the no-TPM case.
  struct Case {
    const char* name;
    const char* fixture;
    TpmIdentity identity;
    UINT8 hobPresent;
    EFI_STATUS status;
    std::vector<Edit> edits;
  } cases[] = {
      {"TTDP a string: TTPF and PPIV untouched", "ttdp_string", kTcm, 1, EFI_INVALID_PARAMETER, {kTcmfOne}},
      {"no TCMF on a TCM: nothing patched", "partial_objects", kTcm, 1, EFI_NOT_FOUND, {}},
      {"no TPM: TTDP One becomes Zero, TTPF a string, PPIV still patched", "partial_objects", kNotTcm, 0, EFI_SUCCESS,
       {{"Name (TTDP, One)", "Name (TTDP, Zero)"}, {"Name (PPIV, 0x00)", "Name (PPIV, 0x07)"}}},
      {"no TTDP: nothing patched", "constant_forms", kNotTcm, 1, EFI_NOT_FOUND, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Tcg2MachineOptions o = Options(sim::TpmInterface::Fifo);
    o.Tpm.Present = c.hobPresent;
    AcpiMachine m(o, sim::TpmInterface::Fifo, c.identity, Tables(c.fixture));
    // Setup 0x07 marks whether the pass reached PPIV: PPIV becomes 0x07 only in the case where the
    // pass goes that far.
    m.SetSetupByte(0x07);
    const std::string before = Asl(TableBytes(m.Tables().Dsdt()));
    EXPECT_EQ(m.Patch(), c.status);
    EXPECT_EQ(Asl(TableBytes(m.Tables().Dsdt())), Edited(before, c.edits));
    // The tables were reachable, so no case arms an event, even when the pass fails.
    EXPECT_EQ(m.AcpiEvents(), 0u);
  }
}

// Each Name in constant_forms uses a different constant encoding. A write keeps that encoding and
// its width, truncating the value: 0x1A5 into a byte gives 0xA5, and 0x10002 into a word gives
// 0x0002. Zero and One accept only 0 or 1, so 2 fails. Non-integer objects are rejected, and
// absent names are not found.
TEST(AcpiPatch, EachConstantFormKeepsItsEncoding) {
  struct Case {
    const char* name;
    UINT64 value;
    EFI_STATUS status;
    Edit edit;  // From nullptr: the table stays as it was
  } cases[] = {
      {"OZER", 1, EFI_SUCCESS, {"Name (OZER, Zero)", "Name (OZER, One)"}},
      {"OZER", 0, EFI_SUCCESS, {"Name (OZER, Zero)", "Name (OZER, Zero)"}},
      {"OZER", 2, EFI_INVALID_PARAMETER, {nullptr, nullptr}},
      {"OONE", 0, EFI_SUCCESS, {"Name (OONE, One)", "Name (OONE, Zero)"}},
      {"OBYT", 0x1A5, EFI_SUCCESS, {"Name (OBYT, 0x5A)", "Name (OBYT, 0xA5)"}},
      {"OWRD", 0x10002, EFI_SUCCESS, {"Name (OWRD, 0x1234)", "Name (OWRD, 0x0002)"}},
      {"ODWD", 0x1CAFEF00DULL, EFI_SUCCESS, {"Name (ODWD, 0x12345678)", "Name (ODWD, 0xCAFEF00D)"}},
      {"OQWD", 0xFEDCBA9876543210ULL, EFI_SUCCESS,
       {"Name (OQWD, 0x123456789ABCDEF0)", "Name (OQWD, 0xFEDCBA9876543210)"}},
      {"OB", 0x33, EFI_SUCCESS, {"Name (OB, 0x07)", "Name (OB, 0x33)"}},
      {"OONS", 0, EFI_INVALID_PARAMETER, {nullptr, nullptr}},
      {"OSTR", 1, EFI_INVALID_PARAMETER, {nullptr, nullptr}},
      {"MISS", 1, EFI_NOT_FOUND, {nullptr, nullptr}},
  };
  const std::vector<uint8_t> fixture = Fixture("constant_forms");
  const std::string original = Asl(fixture);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " = 0x" << std::hex << c.value);
    // A fresh copy per case, so edits do not accumulate and the unchanged cases can compare
    // against fixture.
    std::vector<uint8_t> table = fixture;
    auto* header = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(table.data());
    EXPECT_EQ(SetAmlNameValue(header, c.name, c.value), c.status);
    if (c.edit.From == nullptr) {
      EXPECT_EQ(table, fixture);
    } else {
      // The size never changes, because the value is written over the existing encoding.
      EXPECT_EQ(table.size(), fixture.size());
      EXPECT_EQ(Asl(table), Edited(original, {c.edit}));
    }
  }

  // The same bytes under an SSDT signature are refused before anything is written.
  std::vector<uint8_t> notDsdt = fixture;
  auto* header = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(notDsdt.data());
  header->Signature = EFI_ACPI_SSDT_SIGNATURE;
  EXPECT_EQ(SetAmlNameValue(header, "OZER", 1), EFI_INVALID_PARAMETER);
  // The body byte checked right after the header is still 0x00, so nothing was written.
  EXPECT_EQ(notDsdt[sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 5], 0x00);
}

// A DSDT whose stated length ends inside a declaration: the scan and the write stay inside it.
TEST(AcpiPatch, StatedLengthBoundsTheScanAndTheWrite) {
  const std::vector<uint8_t> fixture = Fixture("tpm_objects");
  // The bytes of a Name of ^PPIV whose value is a word constant: NameOp, ParentPrefix, the four
  // name characters, then WordPrefix.
  const uint8_t ppiv[] = {AML_NAME_OP, AML_PARENT_PREFIX, 'P', 'P', 'I', 'V', AML_WORD_PREFIX};
  const auto at = std::search(fixture.begin(), fixture.end(), std::begin(ppiv), std::end(ppiv));
  ASSERT_NE(at, fixture.end());
  const UINT32 constant = static_cast<UINT32>(at - fixture.begin()) + 6;  // offset of WordPrefix
  // Relative to the WordPrefix offset: constant + 2 keeps the prefix and one word byte, constant +
  // 1 keeps only the prefix, and constant - 2 ends after "PP" of the name.
  struct Case {
    const char* name;
    UINT32 length;
  } cases[] = {
      {"word cut after its first byte", constant + 2},
      {"word prefix is the last byte", constant + 1},
      {"name cut", constant - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AcpiTablesConfig config = Tables("tpm_objects");
    config.DsdtLength = c.length;
    AcpiMachine m(Options(sim::TpmInterface::Fifo), sim::TpmInterface::Fifo, kNotTcm, config);
    m.SetSetupByte(0x02);
    // The region reaches past the stated length, so the test can check that bytes beyond the cut
    // are left alone.
    const std::vector<uint8_t> before = m.Tables().DsdtRegion(m.Tables().Dsdt());
    // When the cut falls after the prefix, PPIV is found but its constant is incomplete
    // (EFI_INVALID_PARAMETER); when it falls inside the name, PPIV is not found at all
    // (EFI_NOT_FOUND).
    EXPECT_EQ(m.Patch(), c.length > constant ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND);
    const std::vector<uint8_t> after = m.Tables().DsdtRegion(m.Tables().Dsdt());
    // TTDP, before the cut, is patched; nothing from the cut on changes.
    EXPECT_TRUE(std::equal(before.begin() + c.length, before.end(), after.begin() + c.length));
    // Something inside the stated length changed, namely TTDP, which lies before the cut.
    EXPECT_NE(std::vector<uint8_t>(before.begin(), before.begin() + c.length),
              std::vector<uint8_t>(after.begin(), after.begin() + c.length));
    // The checksum still balances over the stated, shortened length.
    EXPECT_EQ(sim::AcpiChecksumSum(m.Tables().Dsdt()), 0);
  }
}

// Which DSDT address each FADT offers for the versions the SDT protocol reports, the caches and
// the selection mask.
TEST(AcpiPatch, FindDsdtFollowsTheFadtVersions) {
  using sim::AcpiDsdtLink;
  using sim::AcpiFadtConfig;
  constexpr UINT32 kV1 = EFI_ACPI_TABLE_VERSION_1_0B;
  // The 32-bit field names the copy, X_DSDT the DSDT, so the address shows which field was used.
  const AcpiFadtConfig v1{kV1, 1, 0, AcpiDsdtLink::Copy, AcpiDsdtLink::None, EFI_ACPI_FADT_V1_LENGTH};
  // v2Plus and v2Only both link the 32-bit field to the copy and X_DSDT to the DSDT, so the found
  // address shows which field the driver took.
  const AcpiFadtConfig v2Plus{0x1E, 6, 5, AcpiDsdtLink::Copy, AcpiDsdtLink::Dsdt, sizeof(EFI_ACPI_FADT)};
  const AcpiFadtConfig v2Only{0x1C, 6, 5, AcpiDsdtLink::Copy, AcpiDsdtLink::Dsdt, sizeof(EFI_ACPI_FADT)};
  struct Case {
    const char* name;
    std::vector<AcpiFadtConfig> fadts;
    UINT32 mask;
    EFI_STATUS status;
    AcpiDsdtLink found;
    AcpiDsdtLink cachedDsdt, cachedXDsdt;
  } cases[] = {
      {"version 0x1E: 64-bit only", {v2Plus}, DSDT_MASK_PATCH, EFI_SUCCESS, AcpiDsdtLink::Dsdt, AcpiDsdtLink::None,
       AcpiDsdtLink::Dsdt},
      {"version 0x1E, 32-bit asked", {v2Plus}, DSDT_MASK_32BIT, EFI_NOT_FOUND, AcpiDsdtLink::None, AcpiDsdtLink::None,
       AcpiDsdtLink::Dsdt},
      {"version 0x02: 32-bit only", {v1}, DSDT_MASK_PATCH, EFI_SUCCESS, AcpiDsdtLink::Copy, AcpiDsdtLink::Copy,
       AcpiDsdtLink::None},
      {"version 0x02, 64-bit asked", {v1}, DSDT_MASK_64BIT, EFI_NOT_FOUND, AcpiDsdtLink::None, AcpiDsdtLink::Copy,
       AcpiDsdtLink::None},
      {"version 0x02, any asked", {v1}, DSDT_MASK_ANY, EFI_SUCCESS, AcpiDsdtLink::Copy, AcpiDsdtLink::Copy,
       AcpiDsdtLink::None},
      {"both: 64-bit wins", {v1, v2Only}, DSDT_MASK_PATCH, EFI_SUCCESS, AcpiDsdtLink::Dsdt, AcpiDsdtLink::Copy,
       AcpiDsdtLink::Dsdt},
      {"both, 32-bit asked", {v2Only, v1}, DSDT_MASK_32BIT, EFI_SUCCESS, AcpiDsdtLink::Copy, AcpiDsdtLink::Copy,
       AcpiDsdtLink::Dsdt},
      {"both, no admitted bit", {v1, v2Only}, 0x20, EFI_NOT_FOUND, AcpiDsdtLink::None, AcpiDsdtLink::Copy,
       AcpiDsdtLink::Dsdt},
      {"no FADT", {}, DSDT_MASK_PATCH, EFI_NOT_FOUND, AcpiDsdtLink::None, AcpiDsdtLink::None, AcpiDsdtLink::None},
      {"version 0x1C FADT cut before X_DSDT", {{0x1C, 6, 5, AcpiDsdtLink::Copy, AcpiDsdtLink::Dsdt, 140}},
       DSDT_MASK_PATCH, EFI_NOT_FOUND, AcpiDsdtLink::None, AcpiDsdtLink::None, AcpiDsdtLink::None},
      {"version 0x02 FADT cut before DSDT", {{kV1, 1, 0, AcpiDsdtLink::Copy, AcpiDsdtLink::None, 40}},
       DSDT_MASK_PATCH, EFI_NOT_FOUND, AcpiDsdtLink::None, AcpiDsdtLink::None, AcpiDsdtLink::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AcpiTablesConfig config = Tables("tpm_objects");
    config.Fadts = c.fadts;
    // No register window, because FindDsdt reads only the tables.
    AcpiMachine m(Options(sim::TpmInterface::Fifo), sim::TpmInterface::None, kNotTcm, config);
    // FindDsdt runs without start-up, so it needs the firmware handles set by hand.
    m.Attach();
    // Maps a link to the address the driver should report or cache; None means 0.
    auto address = [&](AcpiDsdtLink Link) -> UINT64 {
      if (Link == AcpiDsdtLink::Dsdt) return reinterpret_cast<UINT64>(m.Tables().Dsdt());
      if (Link == AcpiDsdtLink::Copy) return reinterpret_cast<UINT64>(m.Tables().DsdtCopy());
      return 0;
    };
    EFI_PHYSICAL_ADDRESS found = 0;
    EXPECT_EQ(FindDsdt(&found, c.mask), c.status);
    EXPECT_EQ(found, address(c.found));
    EXPECT_EQ(DriverState.CachedDsdt, address(c.cachedDsdt));
    EXPECT_EQ(DriverState.CachedXDsdt, address(c.cachedXDsdt));

    // Once both addresses are known the tables are not listed again.
    const uint64_t listed = m.Tables().GetAcpiTableCalls();
    FindDsdt(&found, c.mask);
    // A second call skips listing the tables only when both caches hold an address; with either
    // cache empty it lists them again.
    const bool cached = c.cachedDsdt != AcpiDsdtLink::None && c.cachedXDsdt != AcpiDsdtLink::None;
    EXPECT_EQ(m.Tables().GetAcpiTableCalls() == listed, cached);
  }
}

// Without the SDT protocol or the ACPI root pointer, FindDsdt returns EFI_NOT_AVAILABLE_YET.
// Patching then arms a single table-group event, and signalling the group twice while support is
// still missing leaves exactly one.
TEST(AcpiPatch, AcpiSupportMissingArmsOneEvent) {
  struct Case {
    const char* name;
    bool sdtProtocol, rootPointer;
  } cases[] = {{"no SDT protocol", false, true}, {"no root pointer", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AcpiTablesConfig config = Tables("tpm_objects");
    config.SdtProtocol = c.sdtProtocol;
    config.RootPointer = c.rootPointer;
    AcpiMachine m(Options(sim::TpmInterface::Fifo), sim::TpmInterface::None, kNotTcm, config);
    m.Attach();
    EFI_PHYSICAL_ADDRESS found = 0;
    EXPECT_EQ(FindDsdt(&found, DSDT_MASK_PATCH), EFI_NOT_AVAILABLE_YET);
    EXPECT_EQ(m.Patch(), EFI_SUCCESS);  // the status of arming the event
    EXPECT_EQ(m.AcpiEvents(), 1u);
    m.Platform().SignalEventGroup(EFI_ACPI_20_TABLE_GUID);
    m.Platform().SignalEventGroup(EFI_ACPI_20_TABLE_GUID);
    EXPECT_EQ(m.AcpiEvents(), 1u);
  }
}

// Only specific vendor and device pairs count as TCM; swapping the device between vendors does
// not, as 0x19F5 with 0x0201 shows. An empty window counts as no TCM.
TEST(AcpiPatch, TcmDevicesByVendorAndDevice) {
  struct Case {
    sim::TpmInterface registers;
    TpmIdentity identity;
    bool tcm;
  } cases[] = {
      {sim::TpmInterface::Fifo, {0x19F5, 0x0001}, true},  {sim::TpmInterface::Crb, {0x1B4E, 0x0001}, true},
      {sim::TpmInterface::Fifo, {0x1B4E, 0x0201}, true},  {sim::TpmInterface::Fifo, {0x1B4E, 0x0002}, false},
      {sim::TpmInterface::Crb, {0x19F5, 0x0201}, false},  {sim::TpmInterface::Fifo, {0x1014, 0x0001}, false},
      {sim::TpmInterface::None, {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.identity.Vendor << ":" << c.identity.Device);
    AcpiMachine m(Options(c.registers), c.registers, c.identity, Tables("tpm_objects"));
    // Called without starting the driver, so the result comes from the register window's identity
    // alone.
    EXPECT_EQ(IsTcmDevice(), c.tcm ? TRUE : FALSE);
  }
}

}  // namespace
}  // namespace tests
