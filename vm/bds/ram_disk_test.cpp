/*
 * Installs a three-block image and checks it as a loader would meet it. There must be one Block
 * I/O handle, with a RAM disk path whose addresses cover the image and end in an end node, and a
 * read-only medium. Block reads must be exact, reads that are out of range or of the wrong size
 * must be refused, and writes must be refused.
 */
#include "vm/bds/ram_disk.h"

#include <cstring>
#include <vector>

#include "tcg2-driver/lib/mem.h"
#include "vm/dxe/dxe_test_fixture.h"

namespace vm {
namespace {

using RamDiskTest = dxe::DxeCoreTest;

// Found as a loader finds its disks: every handle with Block I/O, its device path and medium,
// then blocks read by number; nothing outside the disk is read and nothing is written.
TEST_F(RamDiskTest, ServesTheImageAsReadOnlyBlocks) {
  std::vector<UINT8> image(3 * RAM_DISK_BLOCK_SIZE);
  // i * 7 + i / 512 gives each block its own pattern, so a read from the wrong block fails the
  // compare: byte 0 is 0 in block 0, 1 in block 1 and 2 in block 2.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(i * 7 + i / 512);
  ASSERT_EQ(InstallRamDisk(bs_, image.data(), image.size()), EFI_SUCCESS);

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  VOID* interface = nullptr;
  ASSERT_EQ(bs_->HandleProtocol(handles[0], &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  const auto* node = static_cast<const RAM_DISK_DEVICE_PATH*>(interface);
  EXPECT_EQ(node->Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(node->Header.SubType, MEDIA_RAM_DISK_DP);
  EXPECT_EQ(ReadUnaligned64(node->StartingAddress), reinterpret_cast<UINT64>(image.data()));
  EXPECT_EQ(ReadUnaligned64(node->EndingAddress), reinterpret_cast<UINT64>(image.data()) + image.size() - 1);
  EXPECT_EQ(std::memcmp(&node->DiskType, &EFI_VIRTUAL_DISK_GUID, sizeof(EFI_GUID)), 0);
  // The end node sits right after the RAM disk node.
  EXPECT_EQ(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node + 1)->Type, END_DEVICE_PATH_TYPE);

  ASSERT_EQ(bs_->HandleProtocol(handles[0], &EFI_BLOCK_IO_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  auto* io = static_cast<EFI_BLOCK_IO_PROTOCOL*>(interface);
  const EFI_BLOCK_IO_MEDIA& media = *io->Media;
  EXPECT_TRUE(media.MediaPresent);
  EXPECT_TRUE(media.ReadOnly);
  EXPECT_FALSE(media.RemovableMedia);
  EXPECT_EQ(media.BlockSize, RAM_DISK_BLOCK_SIZE);
  EXPECT_EQ(media.LastBlock, 2u);

  // One byte more than two blocks, filled with 0xEE, to catch a read that writes too far.
  std::vector<UINT8> buffer(2 * RAM_DISK_BLOCK_SIZE + 1, 0xEE);
  ASSERT_EQ(io->ReadBlocks(io, media.MediaId, 1, 2 * RAM_DISK_BLOCK_SIZE, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer.data(), image.data() + RAM_DISK_BLOCK_SIZE, 2 * RAM_DISK_BLOCK_SIZE), 0);
  EXPECT_EQ(buffer.back(), 0xEE);
  EXPECT_EQ(io->ReadBlocks(io, media.MediaId, 0, 0, nullptr), EFI_SUCCESS) << "nothing asked, nothing read";

  struct Refused {
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    EFI_STATUS Status;
  };
  // The cases are a wrong medium, a size that is not a whole block, a start one past the last
  // block, two blocks read from the last block, and a start so large that Lba * 512 would wrap.
  // Each must be refused before anything is copied.
  for (const Refused& r : {Refused{media.MediaId + 1, 0, RAM_DISK_BLOCK_SIZE, EFI_MEDIA_CHANGED},
                           Refused{media.MediaId, 0, RAM_DISK_BLOCK_SIZE + 1, EFI_BAD_BUFFER_SIZE},
                           Refused{media.MediaId, 3, RAM_DISK_BLOCK_SIZE, EFI_INVALID_PARAMETER},
                           Refused{media.MediaId, 2, 2 * RAM_DISK_BLOCK_SIZE, EFI_INVALID_PARAMETER},
                           Refused{media.MediaId, ~0ull, RAM_DISK_BLOCK_SIZE, EFI_INVALID_PARAMETER}}) {
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(io->ReadBlocks(io, r.MediaId, r.Lba, r.Size, buffer.data()), r.Status) << "block " << r.Lba << ", " << r.Size << " bytes";
    EXPECT_EQ(buffer[0], 0xEE) << "nothing copied on a refused read";
  }
  EXPECT_EQ(io->WriteBlocks(io, media.MediaId, 0, RAM_DISK_BLOCK_SIZE, buffer.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(io->FlushBlocks(io), EFI_SUCCESS);
  // Without a whole number of blocks, the install itself is refused.
  EXPECT_EQ(InstallRamDisk(bs_, image.data(), RAM_DISK_BLOCK_SIZE + 1), EFI_INVALID_PARAMETER) << "no partial block";
}

}  // namespace
}  // namespace vm
