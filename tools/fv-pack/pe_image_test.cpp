// Which files fv-pack takes as driver images, and the alignment it gives their data.
#include "tools/fv-pack/pe_image.h"

#include <gtest/gtest.h>

#include "tools/fv-pack/input_error.h"
#include "tools/fv-pack/pe_test_image.h"

namespace fvpack {
namespace {

// Each case builds a minimal image with the given subsystem and alignments, then checks the
// DataAlignment that ReadDriverImage derives from it.
TEST(DriverImage, AlignmentIsNeededOnlyByImagesThatCanRunWhereTheyLie) {
  // The 1/1 case shows that equal alignments below 4 leave the default of 4 in place.
  struct Case {
    uint16_t Subsystem;
    uint32_t SectionAlignment, FileAlignment, DataAlignment;
  } cases[] = {
      {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, 4096, 512, 4},  // how our images are linked
      {EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, 4096, 512, 4},
      {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, 4096, 4096, 4096},
      {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, 32, 32, 32},
      {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, 1, 1, 4},
  };
  for (const Case& c : cases) {
    PeTestImage image;
    image.Subsystem = c.Subsystem;
    image.SectionAlignment = c.SectionAlignment;
    image.FileAlignment = c.FileAlignment;
    EXPECT_EQ(ReadDriverImage(image.Build(), "x.efi").DataAlignment, c.DataAlignment)
        << c.SectionAlignment << "/" << c.FileAlignment;
  }
}

TEST(DriverImage, OtherFilesAreRefusedWithTheReason) {
  struct Case {
    const char* Name;
    Bytes File;
    const char* Reason;
  };
  // Builds a PeTestImage after Change has altered it, so each case differs from a valid image in a
  // single field.
  auto with = [](auto Change) {
    PeTestImage image;
    Change(image);
    return image.Build();
  };
  // Only the first byte of the MZ signature is overwritten; the rest of the image stays valid.
  Bytes noMz = PeTestImage{}.Build();
  noMz[0] = 'X';
  Bytes farHeaders = PeTestImage{}.Build();
  // The default e_lfanew is 0x80. Setting its high byte moves the headers beyond the default
  // 1024-byte file.
  farHeaders[offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) + 1] = 0x04;  // e_lfanew 0x480, past the end
  Bytes noPe = PeTestImage{}.Build();
  // PeTestImage puts the NT headers at 0x80, so this spoils the first byte of the PE signature.
  noPe[0x80] = 'X';
  // "headers cut short" keeps e_lfanew valid but ends the file 100 bytes after it, fewer bytes
  // than the headers ReadDriverImage reads.
  const Case cases[] = {
      {"empty", {}, "shorter than an MS-DOS header"},
      {"text", Bytes(100, 'a'), "no MZ signature"},
      {"no MZ", noMz, "no MZ signature"},
      {"headers past the end", farHeaders, "the PE headers lie outside the file"},
      {"headers cut short", with([](PeTestImage& i) { i.Size = 0x80 + 100; }), "the PE headers lie outside the file"},
      {"no PE signature", noPe, "no PE signature"},
      {"PE32", with([](PeTestImage& i) { i.Magic = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC; }), "the optional header is not that of PE32+"},
      {"IA-32", with([](PeTestImage& i) { i.Machine = EFI_IMAGE_MACHINE_IA32; }), "machine 0x014C, not x64"},
      {"application", with([](PeTestImage& i) { i.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION; }),
       "subsystem 10, not a boot-service or runtime driver"},
      {"alignment 3", with([](PeTestImage& i) { i.FileAlignment = 3; }), "its section and file alignments are not powers of two"},
      {"alignment 0", with([](PeTestImage& i) { i.SectionAlignment = 0; }), "its section and file alignments are not powers of two"},
  };
  for (const Case& c : cases) {
    try {
      ReadDriverImage(c.File, "x.efi");
      // Reached only when ReadDriverImage accepted the file, which is the failure this test looks
      // for.
      ADD_FAILURE() << c.Name << ": taken";
    } catch (const InputError& e) {
      // The whole message is compared, which checks the Source prefix as well as each reason's
      // exact wording.
      EXPECT_EQ(std::string(e.what()), std::string("x.efi: no PE32+ driver image: ") + c.Reason) << c.Name;
    }
  }
}

}  // namespace
}  // namespace fvpack
