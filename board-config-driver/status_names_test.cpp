// Every named status of every range, and the codes around and between the ranges that have no
// name.
#include "board-config-driver/status_names.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct NAMED_STATUS {
  EFI_STATUS Status;
  const char* Name;
};

constexpr NAMED_STATUS kNamed[] = {
    {0, "EFI_SUCCESS"},
    // UEFI errors.
    {0x8000000000000001, "EFI_LOAD_ERROR"},
    {0x8000000000000002, "EFI_INVALID_PARAMETER"},
    {0x8000000000000003, "EFI_UNSUPPORTED"},
    {0x8000000000000004, "EFI_BAD_BUFFER_SIZE"},
    {0x8000000000000005, "EFI_BUFFER_TOO_SMALL"},
    {0x8000000000000006, "EFI_NOT_READY"},
    {0x8000000000000007, "EFI_DEVICE_ERROR"},
    {0x8000000000000008, "EFI_WRITE_PROTECTED"},
    {0x8000000000000009, "EFI_OUT_OF_RESOURCES"},
    {0x800000000000000A, "EFI_VOLUME_CORRUPTED"},
    {0x800000000000000B, "EFI_VOLUME_FULL"},
    {0x800000000000000C, "EFI_NO_MEDIA"},
    {0x800000000000000D, "EFI_MEDIA_CHANGED"},
    {0x800000000000000E, "EFI_NOT_FOUND"},
    {0x800000000000000F, "EFI_ACCESS_DENIED"},
    {0x8000000000000010, "EFI_NO_RESPONSE"},
    {0x8000000000000011, "EFI_NO_MAPPING"},
    {0x8000000000000012, "EFI_TIMEOUT"},
    {0x8000000000000013, "EFI_NOT_STARTED"},
    {0x8000000000000014, "EFI_ALREADY_STARTED"},
    {0x8000000000000015, "EFI_ABORTED"},
    {0x8000000000000016, "EFI_ICMP_ERROR"},
    {0x8000000000000017, "EFI_TFTP_ERROR"},
    {0x8000000000000018, "EFI_PROTOCOL_ERROR"},
    {0x8000000000000019, "EFI_INCOMPATIBLE_VERSION"},
    {0x800000000000001A, "EFI_SECURITY_VIOLATION"},
    {0x800000000000001B, "EFI_CRC_ERROR"},
    {0x800000000000001C, "EFI_END_OF_MEDIA"},
    {0x800000000000001D, "EFI_UNDEFINED_29"},
    {0x800000000000001E, "EFI_UNDEFINED_30"},
    {0x800000000000001F, "EFI_END_OF_FILE"},
    {0x8000000000000020, "EFI_INVALID_LANGUAGE"},
    {0x8000000000000021, "EFI_COMPROMISED_DATA"},
    // PI errors: bits 63 and 61; bit 62 does not matter.
    {0xA000000000000000, "EFI_INTERRUPT_PENDING"},
    {0xA000000000000001, "EFI_REQUEST_UNLOAD_IMAGE"},
    {0xA000000000000002, "EFI_NOT_AVAILABLE_YET"},
    {0xE000000000000001, "EFI_REQUEST_UNLOAD_IMAGE"},
    // OEM errors.
    {0xC000000000000001, "EFI_DBE_EOF"},
    {0xC000000000000002, "EFI_DBE_BOF"},
    // UEFI warnings.
    {1, "EFI_WARN_UNKNOWN_GLYPH"},
    {2, "EFI_WARN_DELETE_FAILURE"},
    {3, "EFI_WARN_WRITE_FAILURE"},
    {4, "EFI_WARN_BUFFER_TOO_SMALL"},
    // PI warnings: bit 61 with bit 63 clear; bit 62 does not matter.
    {0x2000000000000000, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
    {0x2000000000000001, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
    {0x6000000000000001, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
};

TEST(GetStatusName, NamesEveryEntryOfEveryRange) {
  for (const NAMED_STATUS& c : kNamed) {
    const CHAR8* name = GetStatusName(c.Status);
    ASSERT_NE(name, nullptr) << std::hex << c.Status;
    EXPECT_STREQ(name, c.Name) << std::hex << c.Status;
  }
}

TEST(GetStatusName, AgreesWithTheStatusConstants) {
  EXPECT_STREQ(GetStatusName(EFI_NOT_FOUND), "EFI_NOT_FOUND");
  EXPECT_STREQ(GetStatusName(EFI_COMPROMISED_DATA), "EFI_COMPROMISED_DATA");
  EXPECT_STREQ(GetStatusName(EFI_NOT_AVAILABLE_YET), "EFI_NOT_AVAILABLE_YET");
  EXPECT_STREQ(GetStatusName(EFI_WARN_BUFFER_TOO_SMALL), "EFI_WARN_BUFFER_TOO_SMALL");
}

TEST(GetStatusName, CodesWithoutANameGiveNull) {
  const EFI_STATUS unnamed[] = {
      0x8000000000000000,  // UEFI error index 0
      0x8000000000000022,  // one past the last UEFI error
      0x8000000100000001,  // an index that is 1 only in its low 32 bits
      0x80000000FFFFFFFF,
      0xA000000000000003,  // one past the last PI error
      0xC000000000000000,  // OEM index 0
      0xC000000000000003,
      0x2000000000000002,  // one past the last PI warning
      5,                   // one past the last UEFI warning
      0x4000000000000001,  // bit 62 alone: the whole value is a warning index, and far too large
      0x1FFFFFFFFFFFFFFF,
      0xFFFFFFFFFFFFFFFF,
  };
  for (EFI_STATUS status : unnamed) EXPECT_EQ(GetStatusName(status), nullptr) << std::hex << status;
}

}  // namespace
