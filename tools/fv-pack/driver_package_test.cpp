// The drivers' packaging data and the FFS files made from it: the file names and dependency
// expressions integrators rely on, and the sections each file holds.
#include "tools/fv-pack/driver_package.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tools/fv-pack/input_error.h"
#include "tools/fv-pack/pe_test_image.h"

namespace fvpack {
namespace {

// Pins each driver's file GUID, UI name and depex GUID order to fixed text; the size check also
// fails when a driver is added to or removed from the table.
TEST(DriverPackages, FileNamesAndDependencyExpressionsAreThePublishedOnes) {
  const struct {
    const char* Name;
    const char* FileGuid;
    const char* UiName;
    std::vector<std::string> Depex;  // GUIDs in the order pushed
  } expected[] = {
      {"tcg2-driver", "872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE", "Tcg2Driver",
       {"1E5668E2-8481-11D4-BCF1-0080C73C8881", "6441F818-6362-4E44-B570-7DBA31DD2453",
        "BB6CBEFF-E072-40D2-A6EB-BAB75BDE87E7"}},
      {"board-config-driver", "5D6140C0-50BF-4518-8C97-C4E330C8E4C4", "BoardConfigDriver",
       {"1E5668E2-8481-11D4-BCF1-0080C73C8881", "6441F818-6362-4E44-B570-7DBA31DD2453",
        "4FC0733F-6FD2-491B-A890-5374521BF48F"}},
  };
  // The table size must match so that no driver goes unchecked.
  ASSERT_EQ(DriverPackages().size(), std::size(expected));
  for (const auto& e : expected) {
    const DriverPackage& driver = FindDriverPackage(e.Name);
    EXPECT_EQ(GuidText(driver.FileGuid), e.FileGuid);
    EXPECT_STREQ(driver.UiName, e.UiName);
    std::vector<std::string> pushed;
    for (const DepexProtocol& p : driver.Depex) pushed.push_back(GuidText(p.Guid));
    // Compared in Depex order, since the expression pushes and ANDs the GUIDs in that order.
    EXPECT_EQ(pushed, e.Depex) << e.Name;
    std::vector<EFI_GUID> guids;
    for (const DepexProtocol& p : driver.Depex) guids.push_back(p.Guid);
    // DriverDepex must be exactly the conjunction of the listed GUIDs, in the same order.
    EXPECT_EQ(DriverDepex(driver), ConjunctionDepex(guids));
  }
  // A near-miss name must throw, and the message lists the known drivers in table order,
  // comma-separated.
  try {
    FindDriverPackage("tcg-driver");
    // Reached only when no exception was thrown.
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "unknown driver 'tcg-driver'; the drivers are tcg2-driver, board-config-driver");
  }
}

// Walks the file as a reader does: each section header sits at the next 4-byte boundary after the
// file header, and its 24-bit little-endian size counts its own 4-byte header.
TEST(DriverPackages, TheDriverFileHoldsDepexImageNameAndVersionInThatOrder) {
  for (const DriverPackage& driver : DriverPackages()) {
    SCOPED_TRACE(driver.Name);
    const Bytes image = PeTestImage{}.Build();
    const Bytes file = BuildDriverFile(driver, image, "x.efi");
    const FfsFileInfo info = ReadFfsFile(file, "x.ffs");
    EXPECT_TRUE(GuidEquals(info.Name, driver.FileGuid));
    EXPECT_EQ(info.Type, EFI_FV_FILETYPE_DRIVER);
    EXPECT_EQ(info.DataAlignment, 1u);  // our images are copied before they run

    const Bytes expected[] = {DriverDepex(driver), image, Ucs2String(driver.UiName),
                              VersionSectionData(driver.BuildNumber, driver.Version)};
    const uint8_t types[] = {EFI_SECTION_DXE_DEPEX, EFI_SECTION_PE32, EFI_SECTION_USER_INTERFACE, EFI_SECTION_VERSION};
    size_t at = sizeof(EFI_FFS_FILE_HEADER);
    for (int i = 0; i < 4; ++i) {
      // E.g. a depex of three GUIDs is 3 × 17 + 2 + 1 = 54 bytes, a 58-byte section from 24 to 82,
      // so the image section's header starts at 84.
      at = (at + 3) / 4 * 4;
      ASSERT_LT(at + 4, file.size());
      const uint32_t size = file[at] | file[at + 1] << 8 | file[at + 2] << 16;
      EXPECT_EQ(file[at + 3], types[i]);
      EXPECT_EQ(Bytes(file.begin() + at + 4, file.begin() + at + size), expected[i]) << i;
      at += size;
    }
    // Nothing may follow the VERSION section.
    EXPECT_EQ(at, file.size());
  }
}

// 4096-byte section and file alignment makes the image run where it lies, so its PE32 data needs
// 4096 and the file attribute says so; an image with the EFI application subsystem is refused as
// no driver.
TEST(DriverPackages, AnImageThatRunsInPlaceKeepsItsAlignmentAndOtherFilesAreRefused) {
  PeTestImage inPlace;
  inPlace.SectionAlignment = inPlace.FileAlignment = 4096;
  inPlace.Size = 8192;
  const Bytes file = BuildDriverFile(DriverPackages()[0], inPlace.Build(), "x.efi");
  EXPECT_EQ(ReadFfsFile(file, "x.ffs").DataAlignment, 4096u);

  PeTestImage application;
  application.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
  EXPECT_THROW(BuildDriverFile(DriverPackages()[0], application.Build(), "x.efi"), InputError);
}

}  // namespace
}  // namespace fvpack
