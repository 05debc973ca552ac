/*
 * Tests the handle and protocol database through the boot-services table of a Platform built for
 * each test, the way firmware code reaches it. The fixture's int fields give distinct interface
 * addresses. Watched protocols get events whose NotifyProbe records every run and its TPL. Each
 * test then checks statuses, handle lists, lookups and which notifications ran. A probe's Action
 * runs inside the notification, so it sees the database as it stands when the event is dispatched.
 */
#include "sim/firmware/protocols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/firmware/test_support.h"
#include "uefi/device_path.h"

namespace sim {
namespace {

// Three test protocols that differ in their first three fields, so no two compare equal.
constexpr EFI_GUID kA = {0xA0A0A0A0, 0x0001, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kB = {0xB0B0B0B0, 0x0002, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kC = {0xC0C0C0C0, 0x0003, 0x0003, {1, 2, 3, 4, 5, 6, 7, 8}};

// The platform and its boot-services table are members, so each test starts from an empty
// database.
class ProtocolsTest : public ::testing::Test {
 protected:
  // Registers a TPL_CALLBACK notification for a protocol; the probe's registration is filled in.
  EFI_EVENT Watch(const EFI_GUID& protocol, NotifyProbe& probe, VOID** registration) {
    EFI_EVENT event = nullptr;
    // The probe is the event's context, so ProbeNotify records into it.
    EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &probe, &event), EFI_SUCCESS);
    EXPECT_EQ(bs->RegisterProtocolNotify(&protocol, event, registration), EFI_SUCCESS);
    return event;
  }

  // Uses the two-call size protocol: a null buffer with size 0 gets EFI_BUFFER_TOO_SMALL and the
  // needed size. Any other answer, such as EFI_NOT_FOUND when no handle is live, yields an empty
  // list.
  std::vector<EFI_HANDLE> LiveHandles() {
    UINTN size = 0;
    if (bs->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<EFI_HANDLE> handles(size / sizeof(EFI_HANDLE));
    EXPECT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, handles.data()), EFI_SUCCESS);
    return handles;
  }

  Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  // Only the addresses matter: they are distinct interface pointers that lookups can be compared
  // against.
  int a = 0, a2 = 0, b = 0, c = 0;
};

TEST_F(ProtocolsTest, NotifyRegistrationSeesEachNewInstanceOnce) {
  NotifyProbe probe;
  VOID* registration = nullptr;
  std::vector<VOID*> seen;
  // Drains every new instance the registration holds, so each run reports exactly what arrived
  // since the previous run.
  probe.Action = [&] {
    VOID* found = nullptr;
    while (bs->LocateProtocol(&kA, registration, &found) == EFI_SUCCESS) seen.push_back(found);
  };
  EFI_HANDLE before = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&before, &kA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  Watch(kA, probe, &registration);
  EXPECT_TRUE(probe.Runs.empty());  // instances from before the registration are not reported

  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&first, &kA, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  // kB on the same handle does not signal the kA registration.
  ASSERT_EQ(bs->InstallProtocolInterface(&first, &kB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &kA, EFI_NATIVE_INTERFACE, &c), EFI_SUCCESS);
  // Reinstalling counts as a new instance: the third entry of seen is the new interface &b, and
  // the probe runs a third time.
  ASSERT_EQ(bs->ReinstallProtocolInterface(first, &kA, &a2, &b), EFI_SUCCESS);
  EXPECT_EQ(seen, (std::vector<VOID*>{&a2, &c, &b}));
  EXPECT_EQ(probe.Runs, (std::vector<EFI_TPL>{TPL_CALLBACK, TPL_CALLBACK, TPL_CALLBACK}));

  // LocateHandle by registration hands out one new handle per call.
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &kB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  NotifyProbe quiet;
  VOID* key = nullptr;
  Watch(kB, quiet, &key);
  EFI_HANDLE third = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&third, &kB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  EFI_HANDLE got = nullptr;
  UINTN size = 0;
  // The too-small call only reports the size of one handle. It does not move past that handle,
  // because the next call still returns third.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, &got), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, &got), EFI_SUCCESS);
  EXPECT_EQ(got, third);
  // After one handle is handed out, the registration has nothing new left.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, &got), EFI_NOT_FOUND);
}

// Firmware raises the TPL for one InstallMultipleProtocolInterfaces call, so a notification
// finds every interface of the call in place, however the interfaces are ordered.
TEST_F(ProtocolsTest, NotificationsRunAfterEveryInterfaceOfOneCallIsIn) {
  NotifyProbe on_a, on_c;
  VOID* reg_a = nullptr;
  VOID* reg_c = nullptr;
  std::vector<bool> complete;
  auto check = [&] {
    VOID* found = nullptr;
    // Passing a null registration searches all instances, so this asks whether all three protocols
    // are installed at the moment of the run.
    complete.push_back(bs->LocateProtocol(&kA, nullptr, &found) == EFI_SUCCESS &&
                       bs->LocateProtocol(&kB, nullptr, &found) == EFI_SUCCESS &&
                       bs->LocateProtocol(&kC, nullptr, &found) == EFI_SUCCESS);
  };
  on_a.Action = check;
  on_c.Action = check;
  Watch(kA, on_a, &reg_a);
  Watch(kC, on_c, &reg_c);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kA, &a, &kB, &b, &kC, &c, nullptr), EFI_SUCCESS);
  // Both watched protocols ran once each, and each saw all three interfaces, although kA comes
  // first in the call.
  EXPECT_EQ(complete, (std::vector<bool>{true, true}));
  EXPECT_EQ(on_a.Runs, std::vector<EFI_TPL>{TPL_CALLBACK});
  // The raised TPL is restored before the call returns.
  EXPECT_EQ(platform.Events().Tpl(), TPL_APPLICATION);
  EXPECT_EQ(platform.Protocols().ProtocolsOn(handle).size(), 3u);
}

TEST_F(ProtocolsTest, InstallMultipleIsAllOrNothing) {
  NotifyProbe on_c;
  VOID* reg_c = nullptr;
  Watch(kC, on_c, &reg_c);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kA, &a, nullptr), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);

  // kA is on the handle already: kC, listed before it, is not installed either.
  EFI_HANDLE same = handle;
  // The failed call leaves the handle and the kC registration untouched, as the next three checks
  // show.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&same, &kC, &c, &kA, &a2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(same, handle);
  VOID* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handle, &kC, &found), EFI_UNSUPPORTED);
  EXPECT_TRUE(on_c.Runs.empty());

  // The same protocol twice in one call: no handle is made.
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&fresh, &kC, &c, &kC, &c, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  // Only the handle from the first call is live.
  EXPECT_EQ(LiveHandles().size(), 1u);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(nullptr, &kC, &c, nullptr), EFI_INVALID_PARAMETER);

  // A device path already in the database cannot start a new handle.
  const UINT8 path[] = {HARDWARE_DEVICE_PATH, 1, 6, 0, 0x00, 0x1F, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  // A separate array with the same bytes: the clash is found by comparing path contents, not
  // pointers.
  const UINT8 same_path[sizeof(path)] = {HARDWARE_DEVICE_PATH, 1, 6, 0, 0x00, 0x1F, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EFI_HANDLE device = nullptr, duplicate = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&device, &EFI_DEVICE_PATH_PROTOCOL_GUID, path, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&duplicate, &kB, &b, &EFI_DEVICE_PATH_PROTOCOL_GUID, same_path, nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(duplicate, nullptr);
  // The kB listed before the path was not installed either.
  EXPECT_EQ(bs->LocateProtocol(&kB, nullptr, &found), EFI_NOT_FOUND);

  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&same, &kB, &b, &kC, &c, nullptr), EFI_SUCCESS);
  // The one run comes from this call alone, since none of the failed calls signalled.
  EXPECT_EQ(on_c.Runs.size(), 1u);
}

TEST_F(ProtocolsTest, UninstallMultipleIsAllOrNothingAndEmptyHandlesVanish) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kA, &a, &kB, &b, nullptr), EFI_SUCCESS);
  // The kB pair names the wrong interface, so the whole call fails and kA stays too.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kA, &a, &kB, &c, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.Protocols().ProtocolsOn(handle).size(), 2u);
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kB, &c), EFI_NOT_FOUND);

  ASSERT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kA, &a, &kB, &b, nullptr), EFI_SUCCESS);
  VOID* found = &a;
  // Once its last protocol is gone the handle is no longer valid, and the failed lookup writes
  // NULL to the output.
  EXPECT_EQ(bs->HandleProtocol(handle, &kA, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(LiveHandles().empty());
  // A vanished handle cannot take new protocols.
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &kA, EFI_NATIVE_INTERFACE, &a), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolsTest, LookupsAnswerWithUefiStatuses) {
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&first, &kA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &kA, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  // A null interface is accepted and installs kB as a tag.
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &kB, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // One protocol may appear only once per handle.
  EXPECT_EQ(bs->InstallProtocolInterface(&second, &kB, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);

  VOID* found = &c;
  EXPECT_EQ(bs->LocateProtocol(&kA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);  // the first instance installed
  EXPECT_EQ(bs->LocateProtocol(&kC, nullptr, &found), EFI_NOT_FOUND);
  // A failed lookup still clears the output pointer.
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(bs->LocateProtocol(nullptr, nullptr, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateProtocol(&kA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->HandleProtocol(second, &kB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);  // a tag protocol without an interface
  EXPECT_EQ(bs->HandleProtocol(first, &kB, &found), EFI_UNSUPPORTED);
  // An address that was never a handle is rejected, not reported as unsupported.
  EXPECT_EQ(bs->HandleProtocol(&a, &kA, &found), EFI_INVALID_PARAMETER);

  EFI_HANDLE handles[2] = {};
  UINTN size = sizeof(EFI_HANDLE);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kA, nullptr, &size, handles), EFI_BUFFER_TOO_SMALL);
  // The size is raised to what two handles need, and the buffer is left for the retry.
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kA, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kC, nullptr, &size, handles), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, handles), EFI_INVALID_PARAMETER);

  // LocateHandleBuffer hands over a pool buffer that the caller frees.
  uint64_t mark = platform.Memory().PoolMark();
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kB, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], second);
  ASSERT_EQ(platform.Memory().PoolLiveSince(mark).size(), 1u);
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kC, nullptr, &count, &buffer), EFI_NOT_FOUND);
  // On failure the count is zeroed and no pool buffer is left behind.
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(platform.Memory().PoolLiveSince(mark).empty());
}

TEST_F(ProtocolsTest, ClosingTheEventEndsItsRegistration) {
  NotifyProbe probe;
  VOID* registration = nullptr;
  EFI_EVENT event = Watch(kA, probe, &registration);
  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  EXPECT_TRUE(probe.Runs.empty());
  VOID* found = nullptr;
  // The registration key of a closed event finds nothing.
  EXPECT_EQ(bs->LocateProtocol(&kA, registration, &found), EFI_NOT_FOUND);
  // The event itself is gone, so it cannot register again.
  EXPECT_EQ(bs->RegisterProtocolNotify(&kA, event, &registration), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace sim
