/*
 * Tests that drive a Platform only through its public calls and the host hardware facade. They
 * cover the table headers and their CRCs, a handful of small services, which bus the facade
 * reaches when platforms nest, and StartImage and Run. They also cover the three ways a boot ends
 * (returning, ResetSystem, a write to port 0xCF9) and what Reboot keeps or rebuilds. Every test
 * that calls StartImage first stores its entry behaviour in gEntryBody, which TestEntry forwards
 * to. The boot bodies keep their owning objects in the test's frame, outside the code that can
 * reach a reset.
 */
#include "sim/firmware/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "hwio/hwio.h"
#include "sim/firmware/crc32.h"
#include "sim/firmware/test_support.h"

namespace sim {
namespace {

// kVendor names the variables' vendor. kMarker serves as a protocol GUID, a configuration-table
// GUID and a HOB GUID, so one value can be searched for in all three places.
constexpr EFI_GUID kVendor = {0x70FFF0FF, 0xA543, 0x45B9, {0x8B, 0xE3, 0x1B, 0xDB, 0x90, 0x41, 0x20, 0x80}};
constexpr EFI_GUID kMarker = {0x0D0D0D0D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// The image entry point the tests start: it runs whatever the test put here.
std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*)> gEntryBody;
// EFIAPI gives TestEntry the calling convention of EFI_IMAGE_ENTRY_POINT. gEntryBody must be set
// before StartImage, because calling an empty std::function throws.
EFI_STATUS EFIAPI TestEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return gEntryBody(ImageHandle, SystemTable);
}

// Recomputes the header checksum as the table header defines it: CRC32 over HeaderSize bytes with
// the CRC32 field taken as zero. The zeroing is done on a copy so the live table is left
// untouched.
bool CrcHolds(const EFI_TABLE_HEADER* header) {
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(header),
                            reinterpret_cast<const uint8_t*>(header) + header->HeaderSize);
  std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, 4);
  return Crc32(copy.data(), copy.size()) == header->CRC32;
}

TEST(Platform, TablesAreCompleteAndCarryTheirRevision) {
  Platform platform;
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(st->Hdr.Revision, EFI_2_70_SYSTEM_TABLE_REVISION);
  for (const EFI_TABLE_HEADER* h : {&st->Hdr, &st->BootServices->Hdr, &st->RuntimeServices->Hdr}) EXPECT_TRUE(CrcHolds(h));

  // Every slot is filled except the boot services' reserved one.
  auto slots = [](const void* table, size_t size) {
    // Treats every field after the 24-byte header as one pointer, so the slot count is (table size
    // - 24) / 8 on a 64-bit build.
    std::vector<const void*> s((size - sizeof(EFI_TABLE_HEADER)) / sizeof(void*));
    std::memcpy(s.data(), static_cast<const uint8_t*>(table) + sizeof(EFI_TABLE_HEADER), s.size() * sizeof(void*));
    return s;
  };
  std::vector<const void*> boot = slots(st->BootServices, sizeof(EFI_BOOT_SERVICES));
  for (size_t i = 0; i < boot.size(); ++i) {
    // Slot i sits at byte 24 + 8*i of the table. The test expects a null pointer in exactly the
    // slot whose offset equals that of Reserved, and a filled pointer in every other slot.
    EXPECT_EQ(boot[i] == nullptr, 24 + i * 8 == offsetof(EFI_BOOT_SERVICES, Reserved)) << "slot " << i;
  }
  for (const void* slot : slots(st->RuntimeServices, sizeof(EFI_RUNTIME_SERVICES))) EXPECT_NE(slot, nullptr);

  // Changing the revision must rewrite the headers already handed out and refresh their CRCs. The
  // later Reboot must carry the same revision into the new tables.
  platform.SetSystemTableRevision(EFI_1_10_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(st->Hdr.Revision, EFI_1_10_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(st->BootServices->Hdr.Revision, EFI_1_10_SYSTEM_TABLE_REVISION);
  EXPECT_TRUE(CrcHolds(&st->Hdr));
  platform.Reboot();
  EXPECT_EQ(platform.SystemTable()->Hdr.Revision, EFI_1_10_SYSTEM_TABLE_REVISION);
  EXPECT_TRUE(CrcHolds(&platform.SystemTable()->BootServices->Hdr));
}

TEST(Platform, SmallServicesBehaveAsSpecified) {
  Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();

  UINT32 crc = 0;
  // 0xCBF43926 is the standard CRC-32 check value for the nine ASCII digits "123456789". A zero
  // size is rejected even though the data pointer is valid.
  EXPECT_EQ(bs->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs->CalculateCrc32("1", 0, &crc), EFI_INVALID_PARAMETER);

  char text[] = "abcdef";
  // Copying 4 bytes from text to text+1 gives "aabcd" followed by the untouched 'f'. That result
  // needs memmove behaviour; a forward byte copy would give "aaaaaf".
  bs->CopyMem(text + 1, text, 4);  // overlapping
  EXPECT_STREQ(text, "aabcdf");
  bs->SetMem(text, 3, 'z');
  EXPECT_STREQ(text, "zzzcdf");

  uint32_t timer = platform.PmTimer().Counter();
  EXPECT_EQ(bs->Stall(30), EFI_SUCCESS);
  EXPECT_EQ(platform.Bus().Clock().Microseconds(), 30u);
  // At the ACPI PM timer rate of 3.579545 MHz, 30 us is 107.39 ticks, which rounds up to 108. The
  // bus clock itself advances by exactly the 30 us stalled.
  EXPECT_EQ(platform.PmTimer().Counter() - timer, 108u);  // 30 us rounded up to whole ticks

  UINT64 first = 0, second = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&first), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&second), EFI_SUCCESS);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);

  // Unimplemented services return EFI_UNSUPPORTED, and Faults counts the calls under the service's
  // name.
  EXPECT_EQ(bs->SetTimer(nullptr, TimerCancel, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->OpenProtocol(nullptr, &kMarker, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(platform.Faults().Calls("SetTimer"), 1u);
}

// Each Platform attaches its bus to the facade while it is alive. Destroying it re-attaches
// whatever was attached before, so nesting unwinds in order and ends with the original bus.
TEST(Platform, HardwareFacadeReachesTheCurrentPlatformsBus) {
  HostBus* before = AttachedHostBus();
  {
    Platform outer;
    EXPECT_EQ(AttachedHostBus(), &outer.Bus());
    {
      Platform inner;
      EXPECT_EQ(AttachedHostBus(), &inner.Bus());
      EXPECT_EQ(&Platform::Current(), &inner);
      // The write to port 0x80 lands only in the inner platform's post-code log; the outer log
      // stays empty after the inner platform is gone.
      IoWrite8(0x80, 0x42);
      EXPECT_EQ(inner.PostCodes().Codes(), std::vector<uint8_t>{0x42});
    }
    EXPECT_EQ(AttachedHostBus(), &outer.Bus());
    EXPECT_EQ(&Platform::Current(), &outer);
    EXPECT_TRUE(outer.PostCodes().Codes().empty());
  }
  EXPECT_EQ(AttachedHostBus(), before);
}

TEST(Platform, StartImageHandsTheEntryItsImageHandleAndTheSystemTable) {
  Platform platform;
  uint8_t image[64];
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_SYSTEM_TABLE* given = nullptr;
  // Returning EFI_ABORTED shows that an image's status passes through unchanged as outcome.Status
  // when the boot ends by returning.
  gEntryBody = [&](EFI_HANDLE handle, EFI_SYSTEM_TABLE* st) {
    given = st;
    st->BootServices->HandleProtocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&loaded));
    return EFI_ABORTED;
  };
  // The image buffer is never read. Its address and size only have to come back in the
  // loaded-image protocol.
  BootOutcome outcome = platform.StartImage(TestEntry, ImageInfo{image, sizeof(image)});
  EXPECT_EQ(outcome.End, BootEnd::Returned);
  EXPECT_EQ(outcome.Status, EFI_ABORTED);
  EXPECT_EQ(given, platform.SystemTable());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(loaded->SystemTable, platform.SystemTable());
  EXPECT_EQ(loaded->ImageBase, image);
  EXPECT_EQ(loaded->ImageSize, sizeof(image));
  EXPECT_EQ(loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_TRUE(platform.Protocols().IsHandle(outcome.Image));
  EXPECT_FALSE(platform.BootEnded());

  // A returning image does not end the boot: more code of the same boot can run.
  EXPECT_EQ(platform.Run([] { return EFI_SUCCESS; }).End, BootEnd::Returned);
}

// The reset comes from deep inside: a protocol notification (at TPL_CALLBACK) that the entry's
// InstallProtocolInterface call set off. The reset-system notifications still run, at once, and
// the boot ends without returning to any of the frames in between.
TEST(Platform, ResetSystemRunsTheResetGroupAndEndsTheBoot) {
  Platform platform;
  NotifyProbe on_reset, on_arch;
  bool after_reset = false;
  on_arch.Action = [&] {
    const char16_t reason[] = u"bank change";
    // ResetSystem unwinds straight to StartImage, so the after_reset assignments here and in the
    // entry never run.
    platform.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, sizeof(reason), const_cast<char16_t*>(reason));
    after_reset = true;
  };
  gEntryBody = [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_BOOT_SERVICES* bs = st->BootServices;
    EFI_EVENT reset_event = nullptr, arch_event = nullptr;
    VOID* registration = nullptr;
    bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &on_reset, &EFI_EVENT_GROUP_RESET_SYSTEM, &reset_event);
    bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &on_arch, &arch_event);
    bs->RegisterProtocolNotify(&EFI_RESET_ARCH_PROTOCOL_GUID, arch_event, &registration);
    EFI_HANDLE handle = nullptr;
    bs->InstallProtocolInterface(&handle, &EFI_RESET_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, nullptr);
    after_reset = true;
    return EFI_SUCCESS;
  };
  BootOutcome outcome = platform.StartImage(TestEntry);
  EXPECT_EQ(outcome.End, BootEnd::Reset);
  EXPECT_EQ(outcome.ResetType, EfiResetCold);
  EXPECT_EQ(outcome.Status, EFI_SUCCESS);
  EXPECT_EQ(outcome.ResetData.size(), sizeof(u"bank change"));
  EXPECT_NE(outcome.Image, nullptr);
  EXPECT_FALSE(after_reset);
  // The reset group's notification ran once, at its own TPL_CALLBACK. It ran even though the reset
  // came from inside a TPL_CALLBACK notification.
  EXPECT_EQ(on_reset.Runs, std::vector<EFI_TPL>{TPL_CALLBACK});
  ASSERT_EQ(platform.Resets().size(), 1u);
  EXPECT_FALSE(platform.Resets()[0].Returned);
  EXPECT_EQ(platform.Resets()[0].Boot, 1u);
  EXPECT_TRUE(platform.BootEnded());
}

TEST(Platform, ResetSystemReturnsWhileTheResetServiceIsNotOperational) {
  Platform platform;
  NotifyProbe on_reset;
  // The reset service is switched off before the boot starts. The first ResetSystem call is then
  // only recorded (Returned is true), its event group is not signalled, and the body goes on to
  // return EFI_NOT_READY.
  platform.SetResetOperational(false);
  BootOutcome outcome = platform.Run([&] {
    EFI_EVENT event = nullptr;
    platform.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &on_reset,
                                           &EFI_EVENT_GROUP_RESET_SYSTEM, &event);
    platform.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_NOT_READY;
  });
  EXPECT_EQ(outcome.End, BootEnd::Returned);
  EXPECT_EQ(outcome.Status, EFI_NOT_READY);
  EXPECT_TRUE(on_reset.Runs.empty());
  ASSERT_EQ(platform.Resets().size(), 1u);
  EXPECT_TRUE(platform.Resets()[0].Returned);

  platform.SetResetOperational(true);
  // No reboot happens between the two Runs. The reset-group event created in the first Run is
  // therefore still there, and it fires once when the now-operational ResetSystem ends this boot.
  outcome = platform.Run([&] {
    platform.RuntimeServices()->ResetSystem(EfiResetWarm, EFI_DEVICE_ERROR, 0, nullptr);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(outcome.End, BootEnd::Reset);
  EXPECT_EQ(outcome.ResetType, EfiResetWarm);
  EXPECT_EQ(outcome.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(on_reset.Runs.size(), 1u);
}

TEST(Platform, AResetWriteToPortCf9EndsTheBootAsAHardReset) {
  Platform platform;
  bool after = false;
  BootOutcome outcome = platform.Run([&] {
    // Only the second write, which adds bit 0x04 to 0x02, ends the boot. The log of writes to the
    // register still holds both bytes.
    IoWrite8(0xCF9, 0x02);  // selects the reset kind only
    IoWrite8(0xCF9, 0x06);
    after = true;
    return EFI_SUCCESS;
  });
  EXPECT_EQ(outcome.End, BootEnd::HardReset);
  EXPECT_EQ(outcome.ResetControl, 0x06);
  EXPECT_FALSE(after);
  EXPECT_EQ(platform.ResetControl().Writes(), (std::vector<uint8_t>{0x02, 0x06}));
  // A hard reset ends the boot without calling ResetSystem, so the reset history stays empty.
  EXPECT_TRUE(platform.Resets().empty());
}

TEST(Platform, RebootKeepsWhatARealResetKeepsAndRebuildsTheRest) {
  bool part_destroyed = false;
  struct Part {
    explicit Part(bool* Flag) : destroyed(Flag) {}
    ~Part() { *destroyed = true; }
    bool* destroyed;
  };
  {
    Platform platform;
    // Own keeps the part across the reset and Reboot below. The part's destructor may run only
    // when the platform itself is destroyed.
    platform.Own(std::make_unique<Part>(&part_destroyed));
    std::vector<uint64_t> hook_boots;
    platform.AddRebootHook([&] {
      // The new boot's firmware is in place when the hooks run.
      hook_boots.push_back(platform.BootNumber());
      // When the hook runs, the configuration table has been rebuilt empty. The HOB list it
      // installs is therefore the table's only entry, which the check of EFI_HOB_LIST_GUID relies
      // on.
      EXPECT_EQ(platform.SystemTable()->NumberOfTableEntries, 0u);
      const uint8_t present[] = {1};
      platform.InstallHobList(HobBuilder().AddGuid(kMarker, present));
    });

    EFI_PHYSICAL_ADDRESS secret = 0;
    UINT64 count = 0;
    BootOutcome first = platform.Run([&] {
      EFI_BOOT_SERVICES* bs = platform.BootServices();
      EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
      const uint8_t byte = 7;
      rt->SetVariable(u"PCRBitmap", &kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &byte);
      rt->SetVariable(u"Volatile", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &byte);
      EFI_HANDLE handle = nullptr;
      bs->InstallProtocolInterface(&handle, &kMarker, EFI_NATIVE_INTERFACE, nullptr);
      bs->InstallConfigurationTable(&kMarker, &handle);
      // Under AllocateMaxAddress the address passed in is the highest one allowed, so the page
      // lands below 4 GiB.
      secret = 0xFFFFFFFF;  // below 4 GiB, away from where the next boot puts its HOB list
      bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &secret);
      std::memcpy(reinterpret_cast<void*>(secret), "secret", 6);
      bs->GetNextMonotonicCount(&count);
      // The raised TPL must not outlive the boot; after Reboot the TPL is back at TPL_APPLICATION.
      bs->RaiseTPL(TPL_NOTIFY);
      rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return EFI_SUCCESS;
    });
    ASSERT_EQ(first.End, BootEnd::Reset);

    platform.Reboot();
    EXPECT_EQ(platform.BootNumber(), 2u);
    EXPECT_FALSE(platform.BootEnded());
    EXPECT_EQ(hook_boots, std::vector<uint64_t>{2});
    EXPECT_NE(platform.Variables().Find(u"PCRBitmap", kVendor), nullptr);
    EXPECT_EQ(platform.Variables().Find(u"Volatile", kVendor), nullptr);
    EXPECT_EQ(platform.Protocols().Find(kMarker), nullptr);
    EXPECT_EQ(platform.ConfigurationTables().Find(kMarker), nullptr);
    EXPECT_NE(platform.ConfigurationTables().Find(EFI_HOB_LIST_GUID), nullptr);
    EXPECT_EQ(platform.Events().Tpl(), TPL_APPLICATION);
    // The memory map is rebuilt, so no EfiACPIMemoryNVS pages are allocated any more. The bytes
    // written into that page before the reset must still be there.
    EXPECT_EQ(platform.Memory().Usage(EfiACPIMemoryNVS).Pages, 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(secret), "secret", 6), 0);  // DRAM keeps its content
    UINT64 next = 0;
    ASSERT_EQ(platform.BootServices()->GetNextMonotonicCount(&next), EFI_SUCCESS);
    // The high 32 bits of the monotonic count number the boots, so the second boot's first count
    // has a high half one greater than the count read in boot 1.
    EXPECT_EQ(next >> 32, (count >> 32) + 1);
    EXPECT_EQ(platform.Resets().size(), 1u);

    // The new boot accepts an image as usual. The owned part is still alive at this point.
    gEntryBody = [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; };
    EXPECT_EQ(platform.StartImage(TestEntry).End, BootEnd::Returned);
    EXPECT_FALSE(part_destroyed);
  }
  EXPECT_TRUE(part_destroyed);
}

TEST(PlatformDeathTest, ResetsNeedABootToEnd) {
  Platform platform;
  // EXPECT_DEATH runs the statement in a child process, so the platform here is unchanged
  // afterwards. A reset with no StartImage or Run under way aborts with a message containing
  // "outside a boot".
  EXPECT_DEATH(platform.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr), "outside a boot");
  platform.Run([&] {
    // Writing 0x0E ends boot 1 as a hard reset. Any further Run before Reboot must abort with a
    // message naming Reboot.
    IoWrite8(0xCF9, 0x0E);
    return EFI_SUCCESS;
  });
  EXPECT_DEATH(platform.Run([] { return EFI_SUCCESS; }), "Reboot");
}

}  // namespace
}  // namespace sim
