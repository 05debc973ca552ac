/*
 * Checks ParseVmConfig on whole config texts: every key being read, the loader lines, the defaults
 * of an empty text, and one refusal for each kind of malformed line.
 */
#include "vm/bds/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "uefi/pe.h"

namespace {

// Returns the config whatever the result, so a test can look at its fields after an error; the
// error comes back through Error.
vm::VM_CONFIG Parse(const std::string& Text, const char** Error) {
  vm::VM_CONFIG config;
  *Error = vm::ParseVmConfig(Text.data(), Text.size(), &config);
  return config;
}

TEST(VmConfigTest, ReadsEveryKeyAndTheImagesInOrder) {
  const char* error = nullptr;
  // The blank line between the keys and the images must be skipped, and numbers are read in both
  // hex and decimal.
  const vm::VM_CONFIG config = Parse(
      "interface crb\nmode sha1\nbanks 0x3\npm-timer-start 0xFFF000\nwithhold tpm-device-info\n\n"
      "image driver opt/vm/image0 0 0 tcg2-driver.efi\n"
      "image app opt/vm/image1 28 48 boot-option.efi\n",
      &error);
  ASSERT_EQ(error, nullptr);
  EXPECT_TRUE(config.Crb);
  EXPECT_TRUE(config.Sha1Log);
  EXPECT_EQ(config.RequestedBanks, 3u);
  EXPECT_TRUE(config.WaitForPmTimer);
  EXPECT_EQ(config.PmTimerStart, 0xFFF000u);
  EXPECT_TRUE(config.WithholdDeviceInfo);
  ASSERT_EQ(config.ImageCount, 2u);
  EXPECT_EQ(config.Images[0].Type, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_STREQ(config.Images[0].File, "opt/vm/image0");
  EXPECT_STREQ(config.Images[0].Name, "tcg2-driver.efi");
  EXPECT_EQ(config.Images[1].Type, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_EQ(config.Images[1].DbOffset, 28u);
  EXPECT_EQ(config.Images[1].DbSize, 48u);
}

TEST(VmConfigTest, ReadsTheLoaderItsInitrdAndCommandLine) {
  const char* error = nullptr;
  // The double space after console=ttyS0 must survive, because cmdline keeps the rest of the line
  // as written.
  vm::VM_CONFIG config = Parse("loader opt/vm/kernel opt/vm/initrd\ncmdline console=ttyS0  quiet a=b\nget-event-log early\n", &error);
  ASSERT_EQ(error, nullptr);
  EXPECT_TRUE(config.BootLoader);
  EXPECT_STREQ(config.LoaderFile, "opt/vm/kernel");
  EXPECT_STREQ(config.InitrdFile, "opt/vm/initrd");
  EXPECT_STREQ(config.Cmdline, "console=ttyS0  quiet a=b") << "the words as they stand";
  EXPECT_TRUE(config.EarlyGetEventLog);

  EXPECT_STREQ(config.RamDiskFile, "");

  // Parsing again starts from zero, so the first text's command line is gone, and "-" leaves the
  // initrd empty.
  config = Parse("loader opt/vm/grub.efi -\nramdisk opt/vm/disk.tar\n", &error);
  ASSERT_EQ(error, nullptr);
  EXPECT_STREQ(config.InitrdFile, "") << "no initrd";
  EXPECT_STREQ(config.Cmdline, "");
  EXPECT_STREQ(config.RamDiskFile, "opt/vm/disk.tar");
  EXPECT_FALSE(config.EarlyGetEventLog);
}

TEST(VmConfigTest, DefaultsAskForTheFourShaBanksOnFifo) {
  const char* error = nullptr;
  const vm::VM_CONFIG config = Parse("", &error);
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(config.Crb);
  EXPECT_FALSE(config.Sha1Log);
  EXPECT_EQ(config.RequestedBanks, 0x0Fu);
  EXPECT_FALSE(config.WaitForPmTimer);
  EXPECT_EQ(config.ImageCount, 0u);
}

TEST(VmConfigTest, RefusesMalformedLines) {
  const std::string longName(60, 'x');
  // Each text breaks one rule. The interface, withhold and get-event-log values are unknown, as
  // are one key and one image kind. Others have an extra value, a bad hex digit, a number over 32
  // bits or a timer start over 24 bits. An image line may lack its db size, have a two-word name
  // or a 60-character file name. A loader may lack its file or initrd or carry a third word, and
  // one command line has 1024 characters.
  for (const std::string& text : std::initializer_list<std::string>{"interface tis\n", "mode agile extra\n", "banks 0xZ\n", "banks 0x100000000\n",
                                 "pm-timer-start 0x1000000\n", "withhold reset\n", "colour blue\n", "image firmware opt/a 0 0 a.efi\n",
                                 "image app opt/a 0 a.efi\n", "image app opt/a 0 0 two words\n",
                                 "image app " + longName + " 0 0 a.efi\n", "loader\n", "loader opt/k\n",
                                 "loader opt/k opt/i extra\n", "get-event-log late\n",
                                 "cmdline " + std::string(1024, 'x') + "\n"}) {
    const char* error = nullptr;
    Parse(text, &error);
    EXPECT_NE(error, nullptr) << text;
  }
  std::string many;
  // Seventeen image lines, one more than VM_MAX_IMAGES.
  for (int i = 0; i <= 16; ++i) many += "image app opt/a 0 0 a.efi\n";
  const char* error = nullptr;
  Parse(many, &error);
  EXPECT_NE(error, nullptr);
}

}  // namespace
