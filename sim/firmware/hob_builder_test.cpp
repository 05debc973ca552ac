/*
 * Checks the byte layout of built lists by walking them the way firmware does, and that Platform
 * installs each list as its own configuration table entry under the HOB list GUID, backed by
 * boot-services memory.
 */
#include "sim/firmware/hob_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/firmware/platform.h"

namespace sim {
namespace {

constexpr EFI_GUID kTpmInfo = {0x7CEA4F7E, 0x2052, 0x46ED, {0xBE, 0xFD, 0xE2, 0x2A, 0x44, 0xDC, 0x65, 0xE7}};
constexpr EFI_GUID kOther = {0x12345678, 0x2052, 0x46ED, {0xBE, 0xFD, 0xE2, 0x2A, 0x44, 0xDC, 0x65, 0xE7}};

struct Hob {
  UINT16 Type;
  UINT16 Length;
  std::vector<uint8_t> Body;  // everything after the generic header
};

// Walks a list as firmware does: by HobLength, up to the end-of-list HOB.
std::vector<Hob> Walk(const uint8_t* list) {
  std::vector<Hob> hobs;
  for (;;) {
    EFI_HOB_GENERIC_HEADER header;
    // Copied out because a HOB inside a byte vector need not be aligned for the header type.
    std::memcpy(&header, list, sizeof(header));
    hobs.push_back({header.HobType, header.HobLength,
                    std::vector<uint8_t>(list + sizeof(header), list + header.HobLength)});
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return hobs;
    list += header.HobLength;
  }
}

TEST(HobBuilder, BuildsAListOfAlignedHobsEndedByTheEndOfListHob) {
  const uint8_t tpm[] = {1, 0x02, 0xAA, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::vector<uint8_t> resource(40, 0x5C);
  HobBuilder builder;
  builder.AddGuid(kTpmInfo, tpm).Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, resource).AddGuid(kOther, {});
  std::vector<uint8_t> list = builder.Build();

  std::vector<Hob> hobs = Walk(list.data());
  ASSERT_EQ(hobs.size(), 4u);
  EXPECT_EQ(hobs[0].Type, EFI_HOB_TYPE_GUID_EXTENSION);
  // Body is the 16-byte name and 11 data bytes, 27 bytes; 8 + 27 = 35 rounds up to 40.
  EXPECT_EQ(hobs[0].Length, 8 + 16 + 16);  // 11 data bytes padded to 16
  EXPECT_EQ(std::memcmp(hobs[0].Body.data(), &kTpmInfo, 16), 0);
  EXPECT_EQ(std::memcmp(hobs[0].Body.data() + 16, tpm, sizeof(tpm)), 0);
  // The first padding byte after the data is zero.
  EXPECT_EQ(hobs[0].Body[16 + sizeof(tpm)], 0);
  EXPECT_EQ(hobs[1].Type, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  EXPECT_EQ(hobs[1].Length, 48);
  EXPECT_EQ(hobs[1].Body, resource);
  // Name only: 8 + 16 = 24, already a multiple of 8, so no padding.
  EXPECT_EQ(hobs[2].Length, 24);
  EXPECT_EQ(hobs[3].Type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(hobs[3].Length, 8);
  // The list is the three HOBs followed by the 8-byte end HOB.
  EXPECT_EQ(list.size(), 40u + 48 + 24 + 8);
}

TEST(HobBuilder, PlatformInstallsEveryListAsAnEntryOfItsOwn) {
  Platform platform;
  const uint8_t present[] = {1};
  const uint8_t absent[] = {0};
  VOID* first = platform.InstallHobList(HobBuilder().AddGuid(kTpmInfo, present));
  VOID* second = platform.InstallHobList(HobBuilder().AddGuid(kTpmInfo, absent));
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_TRUE(GuidEquals(st->ConfigurationTable[0].VendorGuid, EFI_HOB_LIST_GUID));
  EXPECT_TRUE(GuidEquals(st->ConfigurationTable[1].VendorGuid, EFI_HOB_LIST_GUID));
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, first);
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, second);
  // The data byte is 0, so entry 1 holds the second list and not a copy of the first.
  EXPECT_EQ(Walk(static_cast<const uint8_t*>(second))[0].Body[16], 0);
  // Each list took one page of boot-services data.
  EXPECT_EQ(platform.Memory().Usage(EfiBootServicesData).Pages, 2u);
}

}  // namespace
}  // namespace sim
