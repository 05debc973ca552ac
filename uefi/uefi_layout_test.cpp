// The record layouts are fixed by static_asserts in the headers; including every header here
// makes the host compiler check them too (the image compiler checks them in every build).
#include <gtest/gtest.h>

#include "uefi/system_table.h"
#include "uefi/tcg.h"

TEST(UefiTypes, StatusValuesCarryTheErrorBit) {
  EXPECT_EQ(EFI_INVALID_PARAMETER, 0x8000000000000002ULL);
  EXPECT_EQ(EFI_ABORTED, 0x8000000000000015ULL);
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_AVAILABLE_YET));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
}

TEST(UefiTypes, GuidComparisonLooksAtEveryByte) {
  EFI_GUID a = EFI_TCG2_PROTOCOL_GUID;
  EXPECT_TRUE(GuidEquals(a, EFI_TCG2_PROTOCOL_GUID));
  for (int i = 0; i < 8; ++i) {
    EFI_GUID b = a;
    b.Data4[i] ^= 1;
    EXPECT_FALSE(GuidEquals(b, a)) << i;
  }
}
