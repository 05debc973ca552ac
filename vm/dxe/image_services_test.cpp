/*
 * Runs the image services on the DXE core fixture, with hand-built PE32+ files whose single code
 * section executes directly on the host. The tests cover LoadImage refusals without leaks, the
 * loaded-image protocol fields and the load-hook call, StartImage ending by return or by Exit,
 * unloading, and ExitBootServices. The ExitBootServices test covers its map-key check, its
 * one-time group signal and the clearing of the system table. Leaks show up as a change in the
 * number of memory-map descriptors. The hook and handler live in globals of the image services, so
 * SetUp and TearDown set and clear them for each test.
 */
#include "vm/dxe/image_services.h"

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "uefi/loaded_image.h"
#include "uefi/pe.h"
#include "vm/dxe/crc32.h"
#include "vm/dxe/dxe_test_fixture.h"

namespace vm::dxe {
namespace {

// Two distinct statuses without the error bit tell a plain return from an Exit call, and neither
// makes StartImage unload a driver.
constexpr EFI_STATUS kReturned = 0x1234;
constexpr EFI_STATUS kExited = 0x5678;

// A PE32+ image of one code section at RVA 0x1000 holding Code, its entry point.
std::vector<UINT8> PeImage(UINT16 Subsystem, const std::vector<UINT8>& Code) {
  // The headers take the first 0x200 bytes, and the section's raw data takes 0x200 to 0x400.
  std::vector<UINT8> file(0x400, 0);
  EFI_IMAGE_DOS_HEADER dos{};
  dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
  // The NT headers start right after the 64-byte DOS header.
  dos.e_lfanew = 0x40;
  std::memcpy(file.data(), &dos, sizeof(dos));
  EFI_IMAGE_NT_HEADERS64 nt{};
  nt.Signature = EFI_IMAGE_NT_SIGNATURE;
  nt.FileHeader.Machine = EFI_IMAGE_MACHINE_X64;
  nt.FileHeader.NumberOfSections = 1;
  // With the full optional header, the loader's section-table offset lands exactly at 0x40 +
  // sizeof(nt), where the section header is written below.
  nt.FileHeader.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  nt.OptionalHeader.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  // The entry point is the first byte of the section, so Code starts running at its first byte.
  nt.OptionalHeader.AddressOfEntryPoint = 0x1000;
  nt.OptionalHeader.SectionAlignment = 0x1000;
  nt.OptionalHeader.FileAlignment = 0x200;
  // Two pages: one for the headers, one for the section at RVA 0x1000.
  nt.OptionalHeader.SizeOfImage = 0x2000;
  nt.OptionalHeader.SizeOfHeaders = 0x200;
  nt.OptionalHeader.Subsystem = Subsystem;
  // The relocation directory stays zeroed, so the loader applies no relocations.
  nt.OptionalHeader.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  std::memcpy(file.data() + 0x40, &nt, sizeof(nt));
  EFI_IMAGE_SECTION_HEADER text{};
  std::memcpy(text.Name, ".text", 5);
  text.VirtualSize = 0x200;
  text.VirtualAddress = 0x1000;
  text.SizeOfRawData = 0x200;
  text.PointerToRawData = 0x200;
  std::memcpy(file.data() + 0x40 + sizeof(nt), &text, sizeof(text));
  // Code must fit in the 0x200 bytes of raw data.
  std::memcpy(file.data() + 0x200, Code.data(), Code.size());
  return file;
}

// The value's bytes in host order, used as an instruction immediate.
std::vector<UINT8> Imm64(UINT64 Value) {
  std::vector<UINT8> bytes(8);
  std::memcpy(bytes.data(), &Value, 8);
  return bytes;
}

// mov rax, kReturned; ret
std::vector<UINT8> ReturnCode() {
  std::vector<UINT8> code = {0x48, 0xB8};
  const std::vector<UINT8> imm = Imm64(kReturned);
  code.insert(code.end(), imm.begin(), imm.end());
  code.push_back(0xC3);
  return code;
}

// BootServices->Exit(ImageHandle, kExited, 0, NULL), reached by a jump: Exit never returns here.
std::vector<UINT8> ExitCode() {
  std::vector<UINT8> code = {0x48, 0x8B, 0x42, 0x60, 0x48, 0xBA};  // mov rax, [rdx+96]; mov rdx, imm64
  const std::vector<UINT8> imm = Imm64(kExited);
  code.insert(code.end(), imm.begin(), imm.end());
  code.insert(code.end(), {0x45, 0x31, 0xC0, 0x45, 0x31, 0xC9, 0xFF, 0xA0});  // xor r8d; xor r9d; jmp [rax+disp32]
  // The jmp's disp32 is the offset of Exit in the boot-services table, written low byte first with
  // the upper two bytes zero.
  const UINT32 offset = offsetof(EFI_BOOT_SERVICES, Exit);
  code.insert(code.end(), {static_cast<UINT8>(offset), static_cast<UINT8>(offset >> 8), 0, 0});
  return code;
}

std::vector<UINT8> FilePathOf(const char* Name) {
  std::vector<UINT8> path = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0};
  for (const char* c = Name; *c != '\0'; ++c) path.insert(path.end(), {static_cast<UINT8>(*c), 0});
  path.insert(path.end(), {0, 0});
  // The node length counts the 4-byte header, the UCS-2 characters and the terminator. For
  // "\\vmlinuz" that is 4 + 16 + 2 = 22.
  path[2] = static_cast<UINT8>(path.size());
  // The end-of-path node closes the path and is 4 bytes long.
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

// Only pointers are kept, so a test can check that the hook saw the caller's own buffer and path.
struct HOOK_CALL {
  const UINT8* File;
  UINTN Size;
  UINT16 Subsystem;
  const EFI_DEVICE_PATH_PROTOCOL* Path;
};
std::vector<HOOK_CALL> gHookCalls;
void RecordLoad(const UINT8* File, UINTN Size, const LOADED_PE_IMAGE& Image, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  gHookCalls.push_back({File, Size, Image.Subsystem, Path});
}

// The core's pages hold code that the tests run, as the firmware's RAM does.
class ImageServicesTest : public DxeCoreTest {
 protected:
  void SetUp() override {
    DxeCoreTest::SetUp();
    // The images are allocated from the fixture's free region, so that region must be executable
    // for StartImage to run their code.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(FreeStart()), kFreeSize, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    gHookCalls.clear();
    DxeSetImageLoadHook(RecordLoad);
  }
  void TearDown() override {
    // Cleared so that a later test does not call into this test's recorder or handler.
    DxeSetImageLoadHook(nullptr);
    DxeSetExitBootServicesHandler(nullptr);
  }

  // EXPECT rather than ASSERT, so a failed load returns a null handle and the test goes on.
  EFI_HANDLE Load(std::vector<UINT8>& File, EFI_DEVICE_PATH_PROTOCOL* Path = nullptr) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs_->LoadImage(FALSE, DxeCoreImageHandle(), Path, File.data(), File.size(), &handle), EFI_SUCCESS);
    return handle;
  }
  // Returns nullptr once the handle has lost its loaded-image protocol, which is how the tests see
  // that an image was unloaded.
  EFI_LOADED_IMAGE_PROTOCOL* Loaded(EFI_HANDLE Handle) {
    VOID* loaded = nullptr;
    return bs_->HandleProtocol(Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded) == EFI_SUCCESS
               ? static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded)
               : nullptr;
  }
};

TEST_F(ImageServicesTest, LoadImageRefusesWhatItCannotLoad) {
  std::vector<UINT8> good = PeImage(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, ReturnCode());
  std::vector<UINT8> notPe(0x400, 0x5A);
  // Subsystem 13 is none of the three that LoadPeImage accepts, so it yields EFI_UNSUPPORTED.
  std::vector<UINT8> efiRom = PeImage(13, ReturnCode());
  // A node with length field 1 and no end node. LoadImage refuses a path for which DevicePathSize
  // gives 0.
  std::vector<UINT8> badPath = {HARDWARE_DEVICE_PATH, 1, 1, 0};
  struct CASE {
    const char* Name;
    EFI_HANDLE Parent;
    std::vector<UINT8>* File;
    EFI_DEVICE_PATH_PROTOCOL* Path;
    EFI_STATUS Status;
  };
  // The address of a local int serves as a handle that no image record has.
  int notAnImage = 0;
  const CASE cases[] = {
      {"parent is no image", &notAnImage, &good, nullptr, EFI_INVALID_PARAMETER},
      {"no buffer, no file system", DxeCoreImageHandle(), nullptr, nullptr, EFI_NOT_FOUND},
      {"not a PE image", DxeCoreImageHandle(), &notPe, nullptr, EFI_LOAD_ERROR},
      {"not an EFI subsystem", DxeCoreImageHandle(), &efiRom, nullptr, EFI_UNSUPPORTED},
      {"device path without an end", DxeCoreImageHandle(), &good, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(badPath.data()),
       EFI_INVALID_PARAMETER},
  };
  // Each refusal must free whatever it allocated, so the descriptor count stays the same.
  const std::vector<EFI_MEMORY_DESCRIPTOR> before = MemoryMap();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs_->LoadImage(FALSE, c.Parent, c.Path, c.File != nullptr ? c.File->data() : nullptr,
                             c.File != nullptr ? c.File->size() : 0, &handle),
              c.Status);
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(MemoryMap().size(), before.size()) << "nothing stays allocated";
  // No case reaches the point where the hook is called, so it must not have been called.
  EXPECT_TRUE(gHookCalls.empty());
  EXPECT_EQ(bs_->LoadImage(FALSE, DxeCoreImageHandle(), nullptr, good.data(), good.size(), nullptr), EFI_INVALID_PARAMETER);
}

// The loaded-image protocol names the parent, the device the path starts with, the rest of the
// path as the file; the loaded-image device path is the whole path; the load hook saw the file.
TEST_F(ImageServicesTest, LoadImageDescribesTheImageAndPassesItToTheHook) {
  std::vector<UINT8> file = PeImage(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, ReturnCode());
  // A hardware node of length 5 (a header plus one byte) followed by an end node. It is installed
  // as the device's path.
  std::vector<UINT8> devicePath = {HARDWARE_DEVICE_PATH, 1, 5, 0, 7, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&device, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, devicePath.data()),
            EFI_SUCCESS);
  // The device's node without its end node, followed by the file node and its end.
  // LocateDevicePath then matches the device, and the rest is the file path.
  std::vector<UINT8> full(devicePath.begin(), devicePath.begin() + 5);
  const std::vector<UINT8> filePath = FilePathOf("\\vmlinuz");
  full.insert(full.end(), filePath.begin(), filePath.end());

  EFI_HANDLE image = Load(file, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(full.data()));
  EFI_LOADED_IMAGE_PROTOCOL* loaded = Loaded(image);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->ParentHandle, DxeCoreImageHandle());
  EXPECT_EQ(loaded->DeviceHandle, device);
  EXPECT_EQ(loaded->SystemTable, st_);
  ASSERT_NE(loaded->FilePath, nullptr);
  EXPECT_EQ(std::memcmp(loaded->FilePath, filePath.data(), filePath.size()), 0);
  EXPECT_EQ(loaded->ImageSize, 0x2000u);
  EXPECT_EQ(loaded->ImageCodeType, EfiLoaderCode);
  // An application's pages take the loader-code type.
  EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(loaded->ImageBase)), EfiLoaderCode);
  // The section's raw bytes land at RVA 0x1000.
  EXPECT_EQ(std::memcmp(static_cast<UINT8*>(loaded->ImageBase) + 0x1000, file.data() + 0x200, 0x200), 0);
  VOID* path = nullptr;
  ASSERT_EQ(bs_->HandleProtocol(image, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, &path), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(path, full.data(), full.size()), 0);
  EXPECT_NE(path, full.data()) << "a copy: the caller's buffer may go";

  ASSERT_EQ(gHookCalls.size(), 1u);
  // The hook receives the caller's buffer, not the mapped copy.
  EXPECT_EQ(gHookCalls[0].File, file.data());
  EXPECT_EQ(gHookCalls[0].Size, file.size());
  EXPECT_EQ(gHookCalls[0].Subsystem, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_EQ(gHookCalls[0].Path, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(full.data()));

  std::vector<UINT8> driver = PeImage(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, ReturnCode());
  // A boot-service driver's pages take the boot-services code type.
  EXPECT_EQ(Loaded(Load(driver))->ImageCodeType, EfiBootServicesCode);
}

// An application leaves with its handle and pages whether it returns or calls Exit; a driver
// that succeeds stays; Exit of an image not started unloads it.
TEST_F(ImageServicesTest, StartImageRunsTheEntryPointUntilItReturnsOrExits) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> before = MemoryMap();
  struct CASE {
    const char* Name;
    UINT16 Subsystem;
    std::vector<UINT8> Code;
    EFI_STATUS Status;
    bool Stays;
  };
  const CASE cases[] = {
      {"application returns", EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, ReturnCode(), kReturned, false},
      {"application exits", EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, ExitCode(), kExited, false},
      {"driver returns", EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, ReturnCode(), kReturned, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<UINT8> file = PeImage(c.Subsystem, c.Code);
    EFI_HANDLE image = Load(file);
    // A sentinel value that StartImage must overwrite with 0 when there is no exit data.
    UINTN exitDataSize = 99;
    EXPECT_EQ(bs_->StartImage(image, &exitDataSize, nullptr), c.Status);
    EXPECT_EQ(exitDataSize, 0u);
    // Applications leave in both the return and the Exit case. The driver stays because kReturned
    // has no error bit.
    EXPECT_EQ(Loaded(image) != nullptr, c.Stays);
    if (c.Stays) {
      EXPECT_EQ(bs_->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER) << "started already";
      EXPECT_EQ(bs_->UnloadImage(image), EFI_UNSUPPORTED) << "no unload function";
    }
  }
  std::vector<UINT8> file = PeImage(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, ReturnCode());
  EFI_HANDLE image = Load(file);
  // Exit on an image that was never started unloads it and returns EFI_SUCCESS instead of jumping.
  EXPECT_EQ(bs_->Exit(image, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Loaded(image), nullptr);
  EXPECT_EQ(bs_->Exit(DxeCoreImageHandle(), EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  image = Load(file);
  // Once unloaded, the handle is unknown, so StartImage refuses it.
  EXPECT_EQ(bs_->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(bs_->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The driver from the "driver returns" case keeps its pages, which adds one descriptor.
  EXPECT_EQ(MemoryMap().size(), before.size() + 1) << "only the driver's pages stay";
}

int gExitNotifications = 0;
int gHandlerCalls = 0;
VOID EFIAPI CountExit(EFI_EVENT, VOID* Context) {
  ++gExitNotifications;
  // A notification that allocates changes the map under the loader.
  VOID* pool = nullptr;
  // Allocating from the notification changes the memory map, so the key the caller holds goes
  // stale.
  static_cast<EFI_BOOT_SERVICES*>(Context)->AllocatePool(EfiBootServicesData, 0x3000, &pool);
}
void ExitHandler() { ++gHandlerCalls; }

TEST_F(ImageServicesTest, ExitBootServicesChecksTheKeyAndSignalsItsGroupOnce) {
  gExitNotifications = gHandlerCalls = 0;
  EFI_EVENT event = nullptr;
  // Context is bs_, which CountExit uses to allocate.
  ASSERT_EQ(bs_->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, CountExit, bs_, &event), EFI_SUCCESS);
  DxeSetExitBootServicesHandler(ExitHandler);
  std::vector<UINT8> file = PeImage(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, ReturnCode());
  EFI_HANDLE image = Load(file);
  EFI_BOOT_SERVICES* bs = bs_;

  UINTN key = 0;
  MemoryMap(&key);
  // A null handle is refused before the group is signalled, so the notification count stays 0
  // here.
  EXPECT_EQ(bs->ExitBootServices(nullptr, key), EFI_INVALID_PARAMETER);
  // The first call with a valid image signals the group. Its allocation makes the key stale, so
  // the handler is not yet called.
  EXPECT_EQ(bs->ExitBootServices(image, key), EFI_INVALID_PARAMETER) << "the notification changed the map";
  EXPECT_EQ(gExitNotifications, 1);
  EXPECT_EQ(gHandlerCalls, 0);
  EXPECT_NE(st_->BootServices, nullptr);
  // A fresh key taken after the notification's allocation now matches.
  MemoryMap(&key);
  ASSERT_EQ(bs->ExitBootServices(image, key), EFI_SUCCESS);
  EXPECT_EQ(gExitNotifications, 1) << "signalled once";
  EXPECT_EQ(gHandlerCalls, 1);
  EXPECT_TRUE(BootServicesExited());
  EXPECT_EQ(st_->BootServices, nullptr);
  EXPECT_EQ(st_->ConOut, nullptr);
  EXPECT_EQ(st_->ConsoleOutHandle, nullptr);
  EXPECT_NE(st_->RuntimeServices, nullptr);
  const UINT32 crc = st_->Hdr.CRC32;
  // The CRC is defined over the header with the CRC field zeroed, so the field is zeroed to check
  // it and then restored.
  st_->Hdr.CRC32 = 0;
  EXPECT_EQ(Crc32(st_, st_->Hdr.HeaderSize), crc);
  st_->Hdr.CRC32 = crc;
  // After a successful exit both further exits and StartImage are refused.
  EXPECT_EQ(bs->ExitBootServices(image, key), EFI_INVALID_PARAMETER) << "once only";
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER) << "nothing starts after it";
}

}  // namespace
}  // namespace vm::dxe
