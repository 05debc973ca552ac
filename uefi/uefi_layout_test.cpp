// The record layouts are fixed by static_asserts in the headers; including every header here
// makes the host compiler check them too (the image compiler checks them in every build).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "uefi/acpi.h"
#include "uefi/acpi_sdt.h"
#include "uefi/component_name.h"
#include "uefi/device_path.h"
#include "uefi/driver_binding.h"
#include "uefi/hob.h"
#include "uefi/loaded_image.h"
#include "uefi/pe.h"
#include "uefi/status_code.h"
#include "uefi/system_table.h"
#include "uefi/tcg.h"

// The expected values pin bit 63 as the error flag: 0x8000000000000002 is EncodeError(2).
// EFI_NOT_AVAILABLE_YET is not built by EncodeError but still counts as an error, because its top
// nibble 0xA keeps bit 63 set. EFI_WARN_BUFFER_TOO_SMALL is the bare code 4, so it leaves bit 63
// clear and is not an error.
TEST(UefiTypes, StatusValuesCarryTheErrorBit) {
  EXPECT_EQ(EFI_INVALID_PARAMETER, 0x8000000000000002ULL);
  EXPECT_EQ(EFI_ABORTED, 0x8000000000000015ULL);
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_AVAILABLE_YET));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
}

// Flips the low bit of each Data4 byte in turn. A comparison that skipped any of the eight
// trailing bytes would report equality for that index, and the streamed index names that byte.
TEST(UefiTypes, GuidComparisonLooksAtEveryByte) {
  EFI_GUID a = EFI_TCG2_PROTOCOL_GUID;
  EXPECT_TRUE(GuidEquals(a, EFI_TCG2_PROTOCOL_GUID));
  for (int i = 0; i < 8; ++i) {
    EFI_GUID b = a;
    b.Data4[i] ^= 1;
    EXPECT_FALSE(GuidEquals(b, a)) << i;
  }
}

// GUIDs are published in their text form; the headers carry them as hand-converted initialisers,
// where a swapped byte goes unnoticed until a lookup fails.
EFI_GUID GuidFromText(const std::string& text) {
  // Parses `digits` characters at offset `at` as base 16. strtoull stops at the first character
  // that is not a hex digit, so malformed text gives a partial value rather than a failure.
  auto hex = [&](size_t at, size_t digits) { return std::strtoull(text.substr(at, digits).c_str(), nullptr, 16); };
  // The offsets follow the 8-4-4-4-12 text form. For "607F766C-7455-42BE-930B-E4D76DB2720F", Data1
  // is 0x607F766C from offset 0, Data2 is 0x7455 from 9, and Data3 is 0x42BE from 14. Data4 starts
  // zeroed and is filled below.
  EFI_GUID g{static_cast<UINT32>(hex(0, 8)), static_cast<UINT16>(hex(9, 4)), static_cast<UINT16>(hex(14, 4)), {}};
  // The fourth group, at offset 19, holds the first two Data4 bytes, two digits each: "930B" gives
  // 0x93 and 0x0B. The last group starts at 24, after the hyphen at 23, and fills Data4[2] to
  // Data4[7].
  g.Data4[0] = static_cast<UINT8>(hex(19, 2));
  g.Data4[1] = static_cast<UINT8>(hex(21, 2));
  for (size_t i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<UINT8>(hex(24 + 2 * i, 2));
  return g;
}

TEST(UefiTypes, GuidsMatchTheirPublishedTextForm) {
  // Each case holds a reference, so the comparison reads the header constant itself.
  const struct {
    const EFI_GUID& guid;
    const char* text;
  } cases[] = {
      {EFI_HOB_LIST_GUID, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {EFI_ACPI_20_TABLE_GUID, "8868E871-E4F1-11D3-BC22-0080C73C8881"},
      {EFI_EVENT_GROUP_READY_TO_BOOT, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
      {EFI_EVENT_GROUP_RESET_SYSTEM, "62DA6A56-13FB-485A-A8DA-A3DD7912CB6B"},
      {EFI_RESET_ARCH_PROTOCOL_GUID, "27CFAC88-46CC-11D4-9A38-0090273FC14D"},
      {EFI_GLOBAL_VARIABLE_GUID, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {EFI_IMAGE_SECURITY_DATABASE_GUID, "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
      {EFI_DEVICE_PATH_PROTOCOL_GUID, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
      {EFI_LOADED_IMAGE_PROTOCOL_GUID, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
      {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "BC62157E-3E33-4FEC-9920-2D3B36D750DF"},
      {EFI_TCG2_PROTOCOL_GUID, "607F766C-7455-42BE-930B-E4D76DB2720F"},
      {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1E2ED096-30E2-4254-BD89-863BBEF82325"},
      {EFI_ACPI_SDT_PROTOCOL_GUID, "EB97088E-CFDF-49C6-BE4B-D906A5B20E86"},
      {EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, "D2B2B828-0826-48A7-B3DF-983C006024F0"},
      {EFI_DRIVER_BINDING_PROTOCOL_GUID, "18A031AB-B443-4D1A-A5C0-0C09261E9F71"},
      {EFI_COMPONENT_NAME_PROTOCOL_GUID, "107A772C-D5E1-11D4-9A46-0090273FC14D"},
      {EFI_COMPONENT_NAME2_PROTOCOL_GUID, "6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14"},
  };
  // On a failure, the case's text is streamed into the message so the wrong GUID can be found.
  for (const auto& c : cases) EXPECT_TRUE(GuidEquals(c.guid, GuidFromText(c.text))) << c.text;
}
