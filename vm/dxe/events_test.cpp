/*
 * Tests the core's events through the boot-services table of a fresh fixture. Each test creates
 * events whose notification, Record, logs a name and the level it ran at. It then raises and
 * restores levels or signals events and groups, and compares the log with the expected order. The
 * cases cover queueing by level and signal order, group signalling, the two signal types' own
 * groups, closing an event while its notification is pending or from inside it, CreateEventEx's
 * refusals, and CheckEvent on plain and wait events.
 */
#include <string>

#include "vm/dxe/dxe_test_fixture.h"

namespace vm::dxe {
namespace {

// Each notification appends its name and the level it ran at to the log. The entry goes in
// before the level is read, since reading it (raise, then restore) runs any higher notification.
struct NOTE {
  std::vector<std::string>* Log;
  const char* Name;
  EFI_BOOT_SERVICES* Bs;
};

VOID EFIAPI Record(EFI_EVENT, VOID* Context) {
  auto* note = static_cast<NOTE*>(Context);
  // The entry is kept as an index, not a reference, because notifications run by the restore push
  // onto the same vector and may reallocate it.
  const size_t entry = note->Log->size();
  note->Log->push_back(note->Name);
  // Raising to TPL_HIGH_LEVEL returns the current level, which is the level this notification runs
  // at.
  const EFI_TPL level = note->Bs->RaiseTPL(TPL_HIGH_LEVEL);
  note->Bs->RestoreTPL(level);
  (*note->Log)[entry] += "@" + std::to_string(level);
}

constexpr EFI_GUID kGroup = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

class EventsTest : public DxeCoreTest {
 protected:
  // Each NOTE sits behind a unique_ptr so its address stays fixed as notes_ grows, since the core
  // keeps that address as the event's context. On a failed creation the expectation fails and
  // nullptr is returned.
  EFI_EVENT Make(EFI_TPL Tpl, const char* Name, const EFI_GUID* Group = nullptr, UINT32 Type = EVT_NOTIFY_SIGNAL) {
    notes_.push_back(std::make_unique<NOTE>(NOTE{&log_, Name, bs_}));
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEventEx(Type, Tpl, Record, notes_.back().get(), Group, &event), EFI_SUCCESS);
    return event;
  }

  std::vector<std::string> log_;
  std::vector<std::unique_ptr<NOTE>> notes_;
};

TEST_F(EventsTest, NotificationsWaitForTheLevelToDropThenRunHighestFirstInSignalOrder) {
  EFI_EVENT callbackA = Make(TPL_CALLBACK, "callbackA");
  EFI_EVENT notify = Make(TPL_NOTIFY, "notify");
  EFI_EVENT callbackB = Make(TPL_CALLBACK, "callbackB");

  // At 16, every signal below only queues its notification: none of them is above the current
  // level.
  const EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, TPL_APPLICATION);
  bs_->SignalEvent(callbackB);
  bs_->SignalEvent(callbackA);
  bs_->SignalEvent(notify);
  bs_->SignalEvent(callbackB);  // already pending: runs once
  EXPECT_TRUE(log_.empty());

  // Dropping to 8 runs only the queues above 8, so the level-16 notification runs and both level-8
  // ones stay queued.
  bs_->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(log_, (std::vector<std::string>{"notify@16"}));
  // Dropping to 4 runs the level-8 queue in signal order, B before A, even though A was created
  // first.
  bs_->RestoreTPL(old);
  EXPECT_EQ(log_, (std::vector<std::string>{"notify@16", "callbackB@8", "callbackA@8"}));

  bs_->SignalEvent(callbackA);
  EXPECT_EQ(log_.back(), "callbackA@8") << "at TPL_APPLICATION a signal runs the notification at once";
  EXPECT_EQ(log_.size(), 4u);
}

TEST_F(EventsTest, SignallingOneMemberSignalsTheGroup) {
  EFI_EVENT first = Make(TPL_CALLBACK, "first", &kGroup);
  Make(TPL_NOTIFY, "second", &kGroup);
  EFI_EVENT loner = Make(TPL_CALLBACK, "loner");
  (void)loner;

  // Both members are queued while SignalEvent holds TPL_HIGH_LEVEL, then run highest level first
  // on its restore. The event outside the group never runs.
  bs_->SignalEvent(first);
  EXPECT_EQ(log_, (std::vector<std::string>{"second@16", "first@8"}));

  log_.clear();
  DxeSignalEventGroup(&kGroup);
  EXPECT_EQ(log_, (std::vector<std::string>{"second@16", "first@8"}));

  log_.clear();
  static constexpr EFI_GUID kOther = {0x1, 0x2, 0x3, {0}};
  DxeSignalEventGroup(&kOther);
  EXPECT_TRUE(log_.empty());
}

TEST_F(EventsTest, TheTwoSignalTypesJoinTheirGroups) {
  // CreateEventEx gives these two types the exit-boot-services and virtual-address-change groups
  // itself, so each group signal below runs only its own event.
  Make(TPL_CALLBACK, "exit", nullptr, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  Make(TPL_CALLBACK, "address", nullptr, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  DxeSignalEventGroup(&EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(log_, (std::vector<std::string>{"exit@8"}));
  DxeSignalEventGroup(&EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
  EXPECT_EQ(log_, (std::vector<std::string>{"exit@8", "address@8"}));
}

TEST_F(EventsTest, AClosedEventLosesItsPendingNotification) {
  EFI_EVENT closed = Make(TPL_CALLBACK, "closed", &kGroup);
  Make(TPL_CALLBACK, "kept", &kGroup);
  const EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  DxeSignalEventGroup(&kGroup);
  // The group's two notifications wait at 8 behind the raised level. Closing one takes it off the
  // queue, so only the other runs on restore, and every service then refuses the closed handle.
  EXPECT_EQ(bs_->CloseEvent(closed), EFI_SUCCESS);
  bs_->RestoreTPL(old);
  EXPECT_EQ(log_, (std::vector<std::string>{"kept@8"}));
  EXPECT_EQ(bs_->CloseEvent(closed), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->SignalEvent(closed), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CheckEvent(closed), EFI_INVALID_PARAMETER);
}

// A notification may close its own event and signal others; the queue must survive both.
VOID EFIAPI CloseSelfAndSignal(EFI_EVENT Event, VOID* Context) {
  auto* pair = static_cast<std::pair<EFI_BOOT_SERVICES*, EFI_EVENT>*>(Context);
  pair->first->CloseEvent(Event);
  pair->first->SignalEvent(pair->second);
}

TEST_F(EventsTest, ANotificationCanCloseItsEventAndSignalAnother) {
  EFI_EVENT later = Make(TPL_CALLBACK, "later");
  std::pair<EFI_BOOT_SERVICES*, EFI_EVENT> context{bs_, later};
  EFI_EVENT self = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CloseSelfAndSignal, &context, &self), EFI_SUCCESS);
  // The notification runs at 16 inside SignalEvent's restore, after Notify has already dequeued
  // it. Signalling "later" there only queues it at 8, and the same restore loop runs it on the way
  // down to 4.
  EXPECT_EQ(bs_->SignalEvent(self), EFI_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"later@8"}));
  EXPECT_EQ(bs_->CloseEvent(self), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, CreateEventRefusesInvalidRequests) {
  struct CASE {
    UINT32 Type;
    EFI_TPL Tpl;
    bool Notify;
    const EFI_GUID* Group;
  };
  // In order: both notify kinds at once, a missing function for each kind, a level not above
  // TPL_APPLICATION, a level above TPL_HIGH_LEVEL, type bits outside the known set, and a group
  // passed with either type that has a group of its own.
  const CASE cases[] = {
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr},
      {EVT_NOTIFY_WAIT, TPL_CALLBACK, false, nullptr},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, nullptr},
      {0x00000001, TPL_CALLBACK, true, nullptr},
      {EVT_NOTIFY_SIGNAL | 0x00001000, TPL_CALLBACK, true, nullptr},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, &kGroup},
      {EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, true, &kGroup},
  };
  NOTE note{&log_, "x", bs_};
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Type << " tpl " << c.Tpl);
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEventEx(c.Type, c.Tpl, c.Notify ? Record : nullptr, &note, c.Group, &event),
              EFI_INVALID_PARAMETER);
  }
  // A null output pointer is refused even when every other argument is valid.
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &note, nullptr), EFI_INVALID_PARAMETER);
}

// A wait notification that signals its own event, as a device poll would on completion.
struct SELF_SIGNAL {
  EFI_BOOT_SERVICES* Bs;
  int Calls;
};

VOID EFIAPI SignalSelf(EFI_EVENT Event, VOID* Context) {
  auto* self = static_cast<SELF_SIGNAL*>(Context);
  ++self->Calls;
  self->Bs->SignalEvent(Event);
}

TEST_F(EventsTest, CheckEventConsumesTheSignalAndRunsWaitNotifications) {
  EFI_EVENT plain = nullptr;
  // A type of 0 needs neither a function nor a level. Signalling it only sets its flag, which the
  // first CheckEvent consumes.
  ASSERT_EQ(bs_->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(plain), EFI_NOT_READY);
  ASSERT_EQ(bs_->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(plain), EFI_NOT_READY);

  SELF_SIGNAL self{bs_, 0};
  EFI_EVENT wait = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalSelf, &self, &wait), EFI_SUCCESS);
  // CheckEvent queues the unsignalled wait event at 8 under TPL_HIGH_LEVEL. The restore to 4 then
  // runs SignalSelf, which signals the event before CheckEvent looks at it again.
  EXPECT_EQ(bs_->CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(self.Calls, 1);
  EXPECT_EQ(bs_->CheckEvent(wait), EFI_SUCCESS) << "the notification signals it again";
  EXPECT_EQ(self.Calls, 2);

  // CheckEvent refuses events of the notify-signal type.
  EXPECT_EQ(bs_->CheckEvent(Make(TPL_CALLBACK, "signal")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->SetTimer(plain, TimerRelative, 10), EFI_INVALID_PARAMETER) << "not a timer event";
}

}  // namespace
}  // namespace vm::dxe
