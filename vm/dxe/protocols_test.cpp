/*
 * Tests the DXE core's protocol database through the boot services table the fixture exposes as
 * bs_. The tests cover installing, uninstalling and reinstalling interfaces, and looking them up
 * by handle, by protocol, by notify registration and by device path prefix. They also cover the
 * all-or-nothing rule of the multiple-interface calls and how OpenProtocol and CloseProtocol
 * arbitrate between drivers. Handles flattens LocateHandleBuffer into a vector, and WATCH, Drain
 * and NotifyTest record what a protocol notification sees. Path builds device paths as bytes. In a
 * fresh core the DXE core image handle is the only handle, as the AllHandles expectations show.
 */
#include <initializer_list>

#include "vm/dxe/dxe_test_fixture.h"
#include "vm/dxe/protocols.h"

namespace vm::dxe {
namespace {

// The three GUIDs differ only in Data1 and only need to be distinct; kC is installed late or
// never, so lookups of it stand for an absent protocol.
constexpr EFI_GUID kA = {0xAAAA0001, 0, 0, {0}};
constexpr EFI_GUID kB = {0xBBBB0002, 0, 0, {0}};
constexpr EFI_GUID kC = {0xCCCC0003, 0, 0, {0}};

using ProtocolsTest = DxeCoreTest;

// Returns the handles in the order LocateHandleBuffer reports them, or an empty vector on any
// error including EFI_NOT_FOUND. The pool buffer is handed back with FreePool, and the expectation
// on that call also checks that the buffer came from the core's pool.
std::vector<EFI_HANDLE> Handles(EFI_BOOT_SERVICES* Bs, EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol) {
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  if (Bs->LocateHandleBuffer(Type, Protocol, nullptr, &count, &buffer) != EFI_SUCCESS) return {};
  std::vector<EFI_HANDLE> handles(buffer, buffer + count);
  EXPECT_EQ(Bs->FreePool(buffer), EFI_SUCCESS);
  return handles;
}

TEST_F(ProtocolsTest, InstallFindAndUninstall) {
  int a1 = 0, a2 = 0, b = 0;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  // A null *Handle asks the core to create a new handle, so h1 must come back non-null.
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, &kA, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  ASSERT_NE(h1, nullptr);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, &kB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, &kA, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  ASSERT_NE(h2, h1);
  // A handle may carry each GUID only once, even when the interface pointer differs.
  EXPECT_EQ(bs_->InstallProtocolInterface(&h1, &kA, EFI_NATIVE_INTERFACE, &a2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->InstallProtocolInterface(nullptr, &kA, EFI_NATIVE_INTERFACE, &a2), EFI_INVALID_PARAMETER);
  // A non-null pointer that the core never handed out as a handle is refused like a null one.
  EFI_HANDLE bogus = &a1;
  EXPECT_EQ(bs_->InstallProtocolInterface(&bogus, &kC, EFI_NATIVE_INTERFACE, &a2), EFI_INVALID_PARAMETER);

  VOID* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(h1, &kB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  // A failed lookup also clears the caller's output pointer, which held &b from the call above.
  EXPECT_EQ(bs_->HandleProtocol(h2, &kB, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
  // With no registration, LocateProtocol returns the interface installed first: a1 on h1, ahead of
  // a2 on h2.
  EXPECT_EQ(bs_->LocateProtocol(&kA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a1) << "the first installed";
  EXPECT_EQ(bs_->LocateProtocol(&kC, nullptr, &found), EFI_NOT_FOUND);

  // Handle lists come back in handle creation order, not in the order the GUIDs were installed.
  EXPECT_EQ(Handles(bs_, ByProtocol, &kA), (std::vector<EFI_HANDLE>{h1, h2}));
  EXPECT_EQ(Handles(bs_, ByProtocol, &kB), (std::vector<EFI_HANDLE>{h1}));
  // AllHandles also lists the core's own image handle, ahead of every handle the test made.
  EXPECT_EQ(Handles(bs_, AllHandles, nullptr), (std::vector<EFI_HANDLE>{DxeCoreImageHandle(), h1, h2}));

  // Uninstall matches the interface pointer as well as the GUID, so naming a2 for h1's kA fails
  // and removes nothing.
  EXPECT_EQ(bs_->UninstallProtocolInterface(h1, &kA, &a2), EFI_NOT_FOUND) << "another interface";
  EXPECT_EQ(bs_->UninstallProtocolInterface(h1, &kA, &a1), EFI_SUCCESS);
  // Once a1 is gone, a2 on h2 is the only kA left, so the first-installed rule now yields it.
  EXPECT_EQ(bs_->LocateProtocol(&kA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a2);
  EXPECT_EQ(bs_->UninstallProtocolInterface(h1, &kB, &b), EFI_SUCCESS);
  // Removing h1's last protocol deletes the handle, so later calls see an invalid handle rather
  // than a missing protocol.
  EXPECT_EQ(bs_->HandleProtocol(h1, &kB, &found), EFI_INVALID_PARAMETER) << "a handle goes with its last protocol";
  EXPECT_EQ(Handles(bs_, AllHandles, nullptr), (std::vector<EFI_HANDLE>{DxeCoreImageHandle(), h2}));

  int replacement = 0;
  // Reinstall checks the old interface first: h2's kA is a2, so naming a1 is refused.
  EXPECT_EQ(bs_->ReinstallProtocolInterface(h2, &kA, &a1, &replacement), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->ReinstallProtocolInterface(h2, &kA, &a2, &replacement), EFI_SUCCESS);
  EXPECT_EQ(bs_->HandleProtocol(h2, &kA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &replacement);
}

// LocateHandle follows the size negotiation: too small a buffer reports the needed byte count, and
// a retry with that size succeeds.
TEST_F(ProtocolsTest, LocateHandleNegotiatesTheBufferSize) {
  int x = 0;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, &kA, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, &kA, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);

  EFI_HANDLE buffer[2] = {};
  // Room for one handle while two carry kA.
  UINTN size = sizeof(EFI_HANDLE);
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kA, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  // The needed size comes back in bytes: two handles times sizeof(EFI_HANDLE).
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kA, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], h1);
  EXPECT_EQ(buffer[1], h2);
  // A null buffer is refused even though size is now large enough.
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kA, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kB, nullptr, &size, buffer), EFI_NOT_FOUND);
  // ByProtocol without a protocol GUID is an invalid search.
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kA, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  // &x was never returned by RegisterProtocolNotify, so it is not accepted as a registration key.
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, &x, &size, buffer), EFI_INVALID_PARAMETER);

  // count and pool start as junk to show that the failing call resets them to 0 and null.
  UINTN count = 7;
  EFI_HANDLE* pool = &h1;
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kB, nullptr, &count, &pool), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pool, nullptr);
}

// Each case sets interface to &h beforehand, so a case that expects &h afterwards shows the call
// left the output untouched on a parameter error.
TEST_F(ProtocolsTest, OpenProtocolServesTheLookUpKinds) {
  int a = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &kA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  struct CASE {
    UINT32 Attributes;
    const EFI_GUID* Protocol;
    EFI_STATUS Status;
    VOID* Interface;
  };
  const CASE cases[] = {
      {EFI_OPEN_PROTOCOL_GET_PROTOCOL, &kA, EFI_SUCCESS, &a},
      {EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, &kA, EFI_SUCCESS, &a},
      {EFI_OPEN_PROTOCOL_GET_PROTOCOL, &kB, EFI_UNSUPPORTED, nullptr},
      {0x40, &kA, EFI_INVALID_PARAMETER, &h},
      {0, &kA, EFI_INVALID_PARAMETER, &h},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Attributes);
    VOID* interface = &h;
    // Agent and controller are both h. The look-up attribute kinds tried here do not arbitrate
    // between drivers.
    EXPECT_EQ(bs_->OpenProtocol(h, c.Protocol, &interface, h, nullptr, c.Attributes), c.Status);
    EXPECT_EQ(interface, c.Interface);
  }
  // TEST_PROTOCOL only checks for presence, so a null Interface pointer is allowed with it.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, nullptr, h, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(bs_->OpenProtocol(h, &kB, nullptr, h, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_UNSUPPORTED);
  // GET_PROTOCOL has to store the interface, so a null Interface pointer is refused.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, nullptr, h, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_INVALID_PARAMETER);
}

// Counts notifications and, at each, drains the registration the way drivers do.
struct WATCH {
  // Boot services table the notify function calls back into.
  EFI_BOOT_SERVICES* Bs;
  const EFI_GUID* Protocol;
  // Key filled in by RegisterProtocolNotify; passing it to LocateProtocol yields only interfaces
  // installed after the registration and not yet handed out.
  VOID* Registration;
  // Number of times Drain ran, not the number of interfaces it collected.
  int Notifications;
  // Interfaces handed out through the registration, in the order they came.
  std::vector<VOID*> Seen;
  bool AlsoHasB;  // kB was installed already when the notification ran
};

// Loops on LocateProtocol with the registration until it fails. Each success hands out the next
// unreported interface, so one run can collect several installs. AlsoHasB is overwritten on every
// pass, so it reflects the last interface taken.
VOID EFIAPI Drain(EFI_EVENT, VOID* Context) {
  auto* watch = static_cast<WATCH*>(Context);
  ++watch->Notifications;
  VOID* interface = nullptr;
  while (watch->Bs->LocateProtocol(watch->Protocol, watch->Registration, &interface) == EFI_SUCCESS) {
    watch->Seen.push_back(interface);
    VOID* b = nullptr;
    watch->AlsoHasB = watch->Bs->LocateProtocol(&kB, nullptr, &b) == EFI_SUCCESS;
  }
}

class NotifyTest : public ProtocolsTest {
 protected:
  // The event has to exist before RegisterProtocolNotify can bind it. watch_ is a fixture member,
  // so the context pointer given to CreateEvent stays valid for the whole test.
  void Watch(const EFI_GUID* Protocol) {
    watch_ = WATCH{bs_, Protocol, nullptr, 0, {}, false};
    ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Drain, &watch_, &event_), EFI_SUCCESS);
    ASSERT_EQ(bs_->RegisterProtocolNotify(Protocol, event_, &watch_.Registration), EFI_SUCCESS);
  }

  WATCH watch_{};
  EFI_EVENT event_ = nullptr;
};

// The registration reports only installs made after it, once each. Raising the TPL merges signals
// into one deferred notification, and a reinstall counts as a new install.
TEST_F(NotifyTest, ARegistrationReportsEachLaterInstallOnce) {
  int before = 0, first = 0, second = 0, third = 0;
  EFI_HANDLE h = nullptr;
  // Installed before Watch, so the registration must never report &before.
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &kA, EFI_NATIVE_INTERFACE, &before), EFI_SUCCESS);
  Watch(&kA);

  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, &kA, EFI_NATIVE_INTERFACE, &first), EFI_SUCCESS);
  // The notify function ran before InstallProtocolInterface returned.
  EXPECT_EQ(watch_.Notifications, 1);
  EXPECT_EQ(watch_.Seen, (std::vector<VOID*>{&first})) << "interfaces from before the registration stay unreported";

  // Two installs at a raised level: one notification, both interfaces in install order.
  const EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  // At TPL_NOTIFY, Drain at TPL_CALLBACK cannot run, so both installs leave the event pending and
  // it runs once later.
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, &kA, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);
  // A kB install does not touch the kA registration, so &third is not expected in Seen.
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, &kB, EFI_NATIVE_INTERFACE, &third), EFI_SUCCESS);
  EXPECT_EQ(watch_.Notifications, 1);
  bs_->RestoreTPL(old);
  // RestoreTPL dispatches the pending notification, and that single run drains &second.
  EXPECT_EQ(watch_.Notifications, 2);
  EXPECT_EQ(watch_.Seen, (std::vector<VOID*>{&first, &second}));

  // A reinstall counts as a new install.
  ASSERT_EQ(bs_->ReinstallProtocolInterface(h1, &kA, &first, &third), EFI_SUCCESS);
  EXPECT_EQ(watch_.Notifications, 3);
  EXPECT_EQ(watch_.Seen.back(), &third);

  // interface starts as junk so the next line can show that EFI_NOT_FOUND clears it.
  VOID* interface = &h;
  EXPECT_EQ(bs_->LocateProtocol(&kA, watch_.Registration, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
  // Passing &interface as the registration key is refused because it is not a registration.
  EXPECT_EQ(bs_->LocateProtocol(&kA, &interface, &interface), EFI_INVALID_PARAMETER) << "not a registration";
}

// With ByRegisterNotify, each LocateHandle call returns exactly one new handle, in install order,
// until none are left.
TEST_F(NotifyTest, LocateHandleByRegistrationHandsOutOneHandleAtATime) {
  int x = 0;
  VOID* registration = nullptr;
  EFI_EVENT quiet = nullptr;
  // Type 0 with no notify function: the event only records that it was signalled, which CheckEvent
  // then reports.
  ASSERT_EQ(bs_->CreateEvent(0, 0, nullptr, nullptr, &quiet), EFI_SUCCESS);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kC, quiet, &registration), EFI_SUCCESS);
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, &kC, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, &kC, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(quiet), EFI_SUCCESS) << "the install signalled the registered event";

  EFI_HANDLE found = nullptr;
  UINTN size = 0;
  // With size 0 the call fails and asks for exactly one handle's worth, because this search
  // returns one handle per call.
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h1);
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h2);
  // Both handles were handed out, so the registration has nothing new.
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_NOT_FOUND);
}

// Closing the event drops its registration: later installs do not notify, and the old key and the
// closed event are refused.
TEST_F(NotifyTest, ClosingTheEventEndsTheRegistration) {
  Watch(&kA);
  ASSERT_EQ(bs_->CloseEvent(event_), EFI_SUCCESS);
  int x = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &kA, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
  EXPECT_EQ(watch_.Notifications, 0);
  VOID* interface = nullptr;
  // The key from the closed event's registration is no longer accepted.
  EXPECT_EQ(bs_->LocateProtocol(&kA, watch_.Registration, &interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->RegisterProtocolNotify(&kA, event_, &watch_.Registration), EFI_INVALID_PARAMETER);
}

// InstallMultipleProtocolInterfaces delays notifications until every interface in the list is on
// the handle.
TEST_F(NotifyTest, MultipleInstallNotifiesOnceEveryInterfaceIsIn) {
  Watch(&kA);
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, &kA, &a, &kB, &b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(watch_.Notifications, 1);
  EXPECT_EQ(watch_.Seen, (std::vector<VOID*>{&a}));
  // Drain ran for kA and already found kB, so the notification came only after the whole list was
  // installed.
  EXPECT_TRUE(watch_.AlsoHasB);
  VOID* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(h, &kB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
}

// A failure anywhere in the list leaves no interface installed and creates no handle.
TEST_F(ProtocolsTest, MultipleInstallIsAllOrNothing) {
  int a = 0, b = 0, c = 0;
  EFI_HANDLE fresh = nullptr;
  // The duplicate kA comes third, after kA and kB were already accepted as arguments, yet neither
  // of them stays installed.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, &kA, &a, &kB, &b, &kA, &c, nullptr),
            EFI_INVALID_PARAMETER)
      << "a GUID twice in the list";
  // The call did not create or report a handle.
  EXPECT_EQ(fresh, nullptr);
  VOID* found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&kA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->LocateProtocol(&kB, nullptr, &found), EFI_NOT_FOUND);

  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &kB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  // kB is already on h, so kA is not added either, and h's kB keeps its interface &b.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, &kA, &a, &kB, &c, nullptr), EFI_INVALID_PARAMETER)
      << "kB is on the handle already";
  EXPECT_EQ(bs_->HandleProtocol(h, &kA, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(bs_->HandleProtocol(h, &kB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(nullptr, &kA, &a, nullptr), EFI_INVALID_PARAMETER);

  // With a valid existing handle the interfaces are added to it and no new handle appears.
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, &kA, &a, &kC, &c, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Handles(bs_, AllHandles, nullptr), (std::vector<EFI_HANDLE>{DxeCoreImageHandle(), h}));
}

// UninstallMultipleProtocolInterfaces removes every pair or none. Once the last protocol goes, the
// handle goes too.
TEST_F(ProtocolsTest, MultipleUninstallIsAllOrNothing) {
  int a = 0, b = 0, c = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, &kA, &a, &kB, &b, nullptr), EFI_SUCCESS);

  // Every pair is matched by GUID and interface pointer: a wrong interface (&c for kB), a GUID not
  // on the handle (kC) and a pair given twice are each refused.
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(h, &kA, &a, &kB, &c, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(h, &kA, &a, &kC, &c, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(h, &kA, &a, &kA, &a, nullptr), EFI_INVALID_PARAMETER);
  VOID* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(h, &kA, &found), EFI_SUCCESS) << "nothing was removed";
  EXPECT_EQ(bs_->HandleProtocol(h, &kB, &found), EFI_SUCCESS);

  // Pairs need not follow install order. Removing both leaves h with no protocol, so the handle is
  // deleted.
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(h, &kB, &b, &kA, &a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs_->HandleProtocol(h, &kA, &found), EFI_INVALID_PARAMETER) << "the handle went with them";
  EXPECT_EQ(Handles(bs_, AllHandles, nullptr), (std::vector<EFI_HANDLE>{DxeCoreImageHandle()}));
}

// A driver that opens a protocol BY_DRIVER holds it against every other driver until it closes
// it; an EXCLUSIVE open keeps out everyone else's BY_DRIVER and EXCLUSIVE opens too.
TEST_F(ProtocolsTest, DriverOpensAreHeldUntilClosed) {
  // driver1 and driver2 become valid handles by carrying kB, so they can serve as agents. a,
  // agentA and agentB only give the installs distinct interfaces.
  int a = 0, agentA = 0, agentB = 0;
  EFI_HANDLE h = nullptr, driver1 = nullptr, driver2 = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &kA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallProtocolInterface(&driver1, &kB, EFI_NATIVE_INTERFACE, &agentA), EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallProtocolInterface(&driver2, &kB, EFI_NATIVE_INTERFACE, &agentB), EFI_SUCCESS);
  constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
  constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;
  VOID* found = nullptr;

  // Driver opens need both an agent handle and a controller handle.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, nullptr, h, kByDriver), EFI_INVALID_PARAMETER) << "no agent";
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver1, nullptr, kByDriver), EFI_INVALID_PARAMETER) << "no controller";
  // BY_CHILD_CONTROLLER with the controller equal to the handle being opened is refused.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver1, h, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_INVALID_PARAMETER)
      << "a handle is not its own child";
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver1, h, kByDriver), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  // The same agent opening BY_DRIVER again gets EFI_ALREADY_STARTED instead of a second open.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver1, h, kByDriver), EFI_ALREADY_STARTED);
  // While driver1 holds the BY_DRIVER open, another agent cannot open BY_DRIVER or EXCLUSIVE.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver2, h, kByDriver), EFI_ACCESS_DENIED);
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver2, h, kExclusive), EFI_ACCESS_DENIED);
  // GET_PROTOCOL needs no controller and is allowed while a driver holds the protocol.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS)
      << "looking is always allowed";

  // CloseProtocol needs an open matching the agent and controller; driver2's GET_PROTOCOL open
  // does not count here.
  EXPECT_EQ(bs_->CloseProtocol(h, &kA, driver2, h), EFI_NOT_FOUND) << "driver2 holds no BY_DRIVER open";
  EXPECT_EQ(bs_->CloseProtocol(h, &kA, nullptr, h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CloseProtocol(h, &kC, driver1, h), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->CloseProtocol(h, &kA, driver1, h), EFI_SUCCESS);
  // A second close of the same open finds nothing.
  EXPECT_EQ(bs_->CloseProtocol(h, &kA, driver1, h), EFI_NOT_FOUND) << "closed already";

  // With driver1's open closed, driver2 can take the protocol EXCLUSIVE.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver2, h, kExclusive), EFI_SUCCESS);
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver1, h, kByDriver), EFI_ACCESS_DENIED);
  // Under an EXCLUSIVE hold, another agent's EXCLUSIVE open is refused too, even with no
  // controller.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver1, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_ACCESS_DENIED);
  EXPECT_EQ(bs_->CloseProtocol(h, &kA, driver2, h), EFI_SUCCESS);
  // Once the EXCLUSIVE open is closed, driver1 can open BY_DRIVER again.
  EXPECT_EQ(bs_->OpenProtocol(h, &kA, &found, driver1, h, kByDriver), EFI_SUCCESS);
}

// Device paths as bytes: nodes of four bytes plus data, then the end node.
std::vector<UINT8> Path(std::initializer_list<std::vector<UINT8>> Nodes) {
  // Each node gets a header of type HARDWARE_DEVICE_PATH, subtype 1 and a 16-bit little-endian
  // length that includes the header. For example, {1} becomes 5 bytes with length bytes 5, 0, so
  // Path({{1}, {2}}) is 5 + 5 + 4 = 14 bytes.
  std::vector<UINT8> path;
  for (const std::vector<UINT8>& data : Nodes) {
    const UINT16 length = static_cast<UINT16>(4 + data.size());
    path.insert(path.end(), {HARDWARE_DEVICE_PATH, 1, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)});
    path.insert(path.end(), data.begin(), data.end());
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

// The handle whose path is the longest whole-node prefix wins; the caller's pointer moves to
// what follows it.
TEST_F(ProtocolsTest, LocateDevicePathFindsTheLongestPrefixWithTheProtocol) {
  // bus is a one-node prefix of device and other; device and other differ only in their second
  // node.
  std::vector<UINT8> bus = Path({{1}}), device = Path({{1}, {2}}), other = Path({{1}, {3}});
  int a = 0;
  EFI_HANDLE busHandle = nullptr, deviceHandle = nullptr, otherHandle = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&busHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, bus.data(), &kA, &a, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&deviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, device.data(), nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&otherHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, other.data(), &kA, &a,
                                                   nullptr),
            EFI_SUCCESS);

  // The search path extends device with a 6-byte node {9, 9}. Matching device consumes 10 bytes,
  // and matching bus consumes 5.
  std::vector<UINT8> wanted = Path({{1}, {2}, {9, 9}});
  struct CASE {
    const EFI_GUID* Protocol;
    EFI_STATUS Status;
    EFI_HANDLE Handle;
    size_t RestOffset;
  };
  const CASE cases[] = {
      {&EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_SUCCESS, deviceHandle, 10},  // two nodes of 5 bytes matched
      {&kA, EFI_SUCCESS, busHandle, 5},                                   // only the bus has kA
      {&kC, EFI_NOT_FOUND, nullptr, 0},
  };
  for (const CASE& c : cases) {
    // at is reset on every pass because a successful call moves it forward.
    auto* at = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(wanted.data());
    EFI_HANDLE found = nullptr;
    EXPECT_EQ(bs_->LocateDevicePath(c.Protocol, &at, &found), c.Status);
    EXPECT_EQ(found, c.Handle);
    // The remaining path is checked only on success; on failure only the status and the null
    // handle are checked.
    if (c.Status == EFI_SUCCESS) {
      EXPECT_EQ(reinterpret_cast<UINT8*>(at) - wanted.data(), static_cast<ptrdiff_t>(c.RestOffset));
    }
  }
  auto* whole = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(device.data());
  EFI_HANDLE found = nullptr;
  // Searching with the device's own path consumes every node, so whole is left on the end node.
  ASSERT_EQ(bs_->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &whole, &found), EFI_SUCCESS);
  EXPECT_EQ(found, deviceHandle);
  EXPECT_EQ(whole->Type, END_DEVICE_PATH_TYPE) << "an exact match leaves the end node";
  EXPECT_EQ(bs_->LocateDevicePath(&kA, nullptr, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->LocateDevicePath(&kA, &whole, nullptr), EFI_INVALID_PARAMETER);
  // The node claims a length of 2, less than its own 4-byte header, so the walk is refused rather
  // than reading past it.
  std::vector<UINT8> broken = {HARDWARE_DEVICE_PATH, 1, 2, 0};  // shorter than its header
  auto* bad = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(broken.data());
  EXPECT_EQ(bs_->LocateDevicePath(&kA, &bad, &found), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vm::dxe
