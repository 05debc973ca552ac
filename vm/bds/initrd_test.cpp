/*
 * Installs ten bytes as the initrd and walks the path a loader takes to them. It then checks the
 * refusals: boot policy, a path that is not the end node, a NULL size and an empty install.
 */
#include "vm/bds/initrd.h"

#include <cstring>
#include <vector>

#include "vm/dxe/dxe_test_fixture.h"

namespace vm {
namespace {

using InitrdTest = dxe::DxeCoreTest;

// Found as Linux's stub finds it: LocateDevicePath on the media path, then LoadFile2 asked for
// the size and then for the bytes.
TEST_F(InitrdTest, ServesTheInitrdUnderItsMediaDevicePath) {
  const std::vector<UINT8> initrd = {'0', '7', '0', '7', '0', '1', 0xAA, 0x55, 0x00, 0x10};
  ASSERT_EQ(InstallLinuxInitrd(bs_, initrd.data(), initrd.size()), EFI_SUCCESS);

  // Built by hand with the lengths the install writes: 20 for the vendor node and 4 for the end
  // node.
  VENDOR_MEDIA_DEVICE_PATH wanted{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
                                  LINUX_EFI_INITRD_MEDIA_GUID,
                                  {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&wanted);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle), EFI_SUCCESS);
  // LocateDevicePath moves path past the matched vendor node, leaving the end node that LoadFile
  // expects.
  EXPECT_EQ(path, &wanted.End);
  VOID* interface = nullptr;
  ASSERT_EQ(bs_->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  auto* loadFile = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(interface);

  UINTN size = 0;
  // A size of 0 with a NULL buffer is the size query.
  EXPECT_EQ(loadFile->LoadFile(loadFile, path, FALSE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, initrd.size());
  // Six spare bytes of 0xEE show whether LoadFile writes past the ten it owes.
  std::vector<UINT8> buffer(size + 6, 0xEE);
  // Four bytes are short of ten, so the call must only report the size.
  size = 4;
  EXPECT_EQ(loadFile->LoadFile(loadFile, path, FALSE, &size, buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing copied into a short buffer";
  size = buffer.size();
  ASSERT_EQ(loadFile->LoadFile(loadFile, path, FALSE, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, initrd.size());
  EXPECT_EQ(std::memcmp(buffer.data(), initrd.data(), initrd.size()), 0);
  // The first spare byte is still 0xEE, so exactly ten bytes were copied.
  EXPECT_EQ(buffer[initrd.size()], 0xEE);

  EXPECT_EQ(loadFile->LoadFile(loadFile, path, TRUE, &size, buffer.data()), EFI_UNSUPPORTED) << "no boot policy";
  // The vendor node is not the end node, so it names a file below the initrd.
  EXPECT_EQ(loadFile->LoadFile(loadFile, &wanted.Vendor, FALSE, &size, buffer.data()), EFI_NOT_FOUND)
      << "no file below the initrd";
  EXPECT_EQ(loadFile->LoadFile(loadFile, path, FALSE, nullptr, buffer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InstallLinuxInitrd(bs_, nullptr, 0), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vm
