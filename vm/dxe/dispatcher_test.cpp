/*
 * Tests DispatchVolume on volumes built in memory with fvpack. FakeStart stands in for image
 * loading so that starts can be observed: it records each driver's name in gStarted and lets
 * driver B install kFromB. DriverFile builds a driver file from a dependency conjunction, a
 * placeholder PE32 section and a UCS-2 name. Each test clears gStarted before dispatching, because
 * the vector is shared between tests.
 */
#include "vm/dxe/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/fv-pack/ffs_file.h"
#include "tools/fv-pack/volume.h"
#include "vm/dxe/dxe_test_fixture.h"

namespace vm::dxe {
namespace {

using fvpack::Bytes;

constexpr EFI_GUID kFileA = {0xA0000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kFileB = {0xB0000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr EFI_GUID kFileC = {0xC0000003, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
constexpr EFI_GUID kFromB = {0x0B0B0B0B, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kNever = {0x0E0E0E0E, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

bool Same(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// With an empty WaitsFor the file has no depex section, which the dispatcher treats as depending
// on nothing.
Bytes DriverFile(const EFI_GUID& Name, const char* Ui, const std::vector<EFI_GUID>& WaitsFor) {
  std::vector<fvpack::Section> sections;
  if (!WaitsFor.empty()) sections.push_back({EFI_SECTION_DXE_DEPEX, fvpack::ConjunctionDepex(WaitsFor)});
  sections.push_back({EFI_SECTION_PE32, Bytes(64, 0)});
  sections.push_back({EFI_SECTION_USER_INTERFACE, fvpack::Ucs2String(Ui)});
  return fvpack::BuildFfsFile(Name, EFI_FV_FILETYPE_DRIVER, sections);
}

// Instead of loading images: driver B installs the protocol A waits for; the order is recorded.
std::vector<std::string> gStarted;
void FakeStart(EFI_SYSTEM_TABLE* SystemTable, const FV_FILE&, DISPATCHED_DRIVER* Driver) {
  gStarted.push_back(Driver->Name);
  if (Same(Driver->File, kFileB)) {
    // Static, so the installed interface pointer stays valid after FakeStart returns.
    static int interface;
    EFI_HANDLE handle = nullptr;
    SystemTable->BootServices->InstallProtocolInterface(&handle, &kFromB, EFI_NATIVE_INTERFACE, &interface);
  }
  Driver->Started = TRUE;
  // A gets EFI_ABORTED, so the test can check that a failing entry point still leaves Started
  // TRUE.
  Driver->Status = Same(Driver->File, kFileB) ? EFI_SUCCESS : EFI_ABORTED;
}

using DispatcherTest = DxeCoreTest;

// A waits for what B installs, B for nothing, C for what nobody installs: B starts first, then A
// on the next pass, and C stays with the protocol it waits for named.
TEST_F(DispatcherTest, StartsDriversOnceTheirDependenciesHoldAndNamesWhatTheRestWaitFor) {
  // Volume order A, B, C: pass one skips A, starts B and skips C; pass two starts A; pass three
  // starts nothing and ends the loop.
  const Bytes volume = fvpack::BuildVolume({{"a", DriverFile(kFileA, "A", {kFromB})},
                                            {"b", DriverFile(kFileB, "B", {})},
                                            {"c", DriverFile(kFileC, "C", {kFromB, kNever})}},
                                           0x4000);
  gStarted.clear();
  DISPATCH_RESULT result;
  const char* error = nullptr;
  ASSERT_EQ(DispatchVolume(st_, volume.data(), volume.size(), FakeStart, &result, &error), EFI_SUCCESS) << error;
  EXPECT_EQ(gStarted, (std::vector<std::string>{"B", "A"}));
  ASSERT_EQ(result.Count, 3u);
  EXPECT_STREQ(result.Drivers[0].Name, "A");
  EXPECT_TRUE(result.Drivers[0].Started);
  EXPECT_EQ(result.Drivers[0].Status, EFI_ABORTED);
  EXPECT_TRUE(result.Drivers[1].Started);
  EXPECT_EQ(result.Drivers[1].Status, EFI_SUCCESS);
  EXPECT_FALSE(result.Drivers[2].Started);
  ASSERT_TRUE(result.Drivers[2].HasMissing);
  // By the end kFromB is installed, so the first protocol C's conjunction still waits for is
  // kNever.
  EXPECT_TRUE(Same(result.Drivers[2].Missing, kNever));
  EXPECT_EQ(result.Drivers[2].Error, nullptr);
}

// A driver whose expression is malformed is not started and says why; the others still are.
TEST_F(DispatcherTest, AMalformedExpressionKeepsOnlyItsDriverBack) {
  // The expression is the single opcode EFI_DEP_TRUE with nothing after it, which the test expects
  // to be rejected with EFI_INVALID_PARAMETER; the file also has no name section.
  const Bytes broken = fvpack::BuildFfsFile(kFileA, EFI_FV_FILETYPE_DRIVER,
                                            {{EFI_SECTION_DXE_DEPEX, Bytes{EFI_DEP_TRUE}}, {EFI_SECTION_PE32, Bytes(8, 0)}});
  const Bytes volume = fvpack::BuildVolume({{"a", broken}, {"b", DriverFile(kFileB, "B", {})}}, 0x4000);
  gStarted.clear();
  DISPATCH_RESULT result;
  const char* error = nullptr;
  ASSERT_EQ(DispatchVolume(st_, volume.data(), volume.size(), FakeStart, &result, &error), EFI_SUCCESS);
  // A's error marks only A, so B still starts on the first pass.
  EXPECT_EQ(gStarted, std::vector<std::string>{"B"});
  EXPECT_FALSE(result.Drivers[0].Started);
  EXPECT_NE(result.Drivers[0].Error, nullptr);
  EXPECT_EQ(result.Drivers[0].Status, EFI_INVALID_PARAMETER);
}

TEST_F(DispatcherTest, ACorruptedVolumeStartsNothing) {
  Bytes volume = fvpack::BuildVolume({{"b", DriverFile(kFileB, "B", {})}}, 0x4000);
  // Flipping one bit of the header checksum breaks the volume, and the test expects the failure
  // before any driver starts.
  volume[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)] ^= 1;
  gStarted.clear();
  DISPATCH_RESULT result;
  const char* error = nullptr;
  EXPECT_EQ(DispatchVolume(st_, volume.data(), volume.size(), FakeStart, &result, &error), EFI_VOLUME_CORRUPTED);
  EXPECT_NE(error, nullptr);
  EXPECT_TRUE(gStarted.empty());
}

}  // namespace
}  // namespace vm::dxe
