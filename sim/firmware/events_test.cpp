/*
 * Tests the event service through the boot-services table of a live Platform, so every call goes
 * through the entry points a driver uses. The fixture's Make creates signal events whose
 * notification is ProbeNotify with a NotifyProbe as its context. The tests read a probe's Runs as
 * the TPLs at which its notification ran, and its Action as what that notification does. They
 * cover run order across levels, group signalling, cancelling by close, CheckEvent state, rejected
 * parameters, and that a TPL breach stops the process.
 */
#include "sim/firmware/events.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/firmware/platform.h"
#include "sim/firmware/test_support.h"

namespace sim {
namespace {

constexpr EFI_GUID kGroup = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kOtherGroup = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};

class EventsTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value; on
  // failure the handle stays nullptr and the test goes on with it.
  EFI_EVENT Make(EFI_TPL tpl, NotifyProbe& probe, const EFI_GUID* group = nullptr) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, ProbeNotify, &probe, group, &event), EFI_SUCCESS);
    return event;
  }

  Platform platform;
  // Initialised from platform, so platform must stay declared first and be constructed before this
  // member.
  EFI_BOOT_SERVICES* bs = platform.BootServices();
};

TEST_F(EventsTest, NotificationsRunOnlyAboveTheCurrentTplAndAtTheirOwnLevel) {
  std::vector<int> order;
  NotifyProbe callback, notify, nested_callback, nested_notify;
  callback.Action = [&] { order.push_back(1); };
  notify.Action = [&] { order.push_back(2); };
  EFI_EVENT callback_event = Make(TPL_CALLBACK, callback);
  EFI_EVENT notify_event = Make(TPL_NOTIFY, notify);

  // At TPL_NOTIFY nothing runs; lowering the level runs the higher level first.
  EXPECT_EQ(bs->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  // Both signals only queue, since neither notification's level is above TPL_NOTIFY.
  ASSERT_EQ(bs->SignalEvent(callback_event), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(notify_event), EFI_SUCCESS);
  EXPECT_TRUE(order.empty());
  bs->RestoreTPL(TPL_APPLICATION);
  // 2 before 1: the TPL_NOTIFY notification runs first although the TPL_CALLBACK event was
  // signalled first.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(callback.Runs, std::vector<EFI_TPL>{TPL_CALLBACK});
  EXPECT_EQ(notify.Runs, std::vector<EFI_TPL>{TPL_NOTIFY});
  // Each notification ran at its own level, yet the level is back at TPL_APPLICATION once dispatch
  // ends.
  EXPECT_EQ(platform.Events().Tpl(), TPL_APPLICATION);

  // From inside a TPL_CALLBACK notification, a TPL_NOTIFY signal runs at once and another
  // TPL_CALLBACK signal waits until the running one returns.
  order.clear();
  nested_notify.Action = [&] { order.push_back(3); };
  nested_callback.Action = [&] { order.push_back(4); };
  EFI_EVENT nested_notify_event = Make(TPL_NOTIFY, nested_notify);
  EFI_EVENT nested_callback_event = Make(TPL_CALLBACK, nested_callback);
  // This runs at TPL_CALLBACK: the TPL_CALLBACK signal is not above that level and waits, while
  // the TPL_NOTIFY signal is, so it runs inside SignalEvent before 1 is pushed.
  callback.Action = [&] {
    bs->SignalEvent(nested_callback_event);
    bs->SignalEvent(nested_notify_event);
    order.push_back(1);
  };
  // At TPL_APPLICATION the signal dispatches at once, so all three notifications have run when
  // SignalEvent returns.
  ASSERT_EQ(bs->SignalEvent(callback_event), EFI_SUCCESS);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 4}));
}

TEST_F(EventsTest, SignallingOneMemberSignalsItsWholeGroup) {
  NotifyProbe a, b, c, other, plain;
  EFI_EVENT ea = Make(TPL_CALLBACK, a, &kGroup);
  Make(TPL_CALLBACK, b, &kGroup);
  EFI_EVENT ec = Make(TPL_NOTIFY, c, &kGroup);
  Make(TPL_CALLBACK, other, &kOtherGroup);
  Make(TPL_CALLBACK, plain);
  // Only the three kGroup members count; the other group's event and the ungrouped one do not.
  EXPECT_EQ(platform.Events().GroupSize(kGroup), 3u);

  // Signalling the TPL_NOTIFY member also runs both TPL_CALLBACK members, each once.
  ASSERT_EQ(bs->SignalEvent(ec), EFI_SUCCESS);
  EXPECT_EQ(a.Runs.size(), 1u);
  EXPECT_EQ(b.Runs.size(), 1u);
  EXPECT_EQ(c.Runs.size(), 1u);
  EXPECT_TRUE(other.Runs.empty());
  EXPECT_TRUE(plain.Runs.empty());

  // A closed member leaves the group; the platform signals a group by its GUID alone.
  ASSERT_EQ(bs->CloseEvent(ea), EFI_SUCCESS);
  platform.SignalEventGroup(kGroup);
  EXPECT_EQ(a.Runs.size(), 1u);
  EXPECT_EQ(b.Runs.size(), 2u);
  EXPECT_EQ(c.Runs.size(), 2u);
  EXPECT_EQ(platform.Events().GroupSize(kGroup), 2u);
}

TEST_F(EventsTest, APendingNotificationRunsOnceAndCanBeCancelledByClosing) {
  NotifyProbe probe;
  EFI_EVENT event = Make(TPL_CALLBACK, probe);
  bs->RaiseTPL(TPL_CALLBACK);
  // Both signals arrive at TPL_CALLBACK, where the notification cannot run; the second finds it
  // already queued and adds no second run.
  bs->SignalEvent(event);
  bs->SignalEvent(event);
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(probe.Runs.size(), 1u);
  // At TPL_APPLICATION the notification runs within the call.
  bs->SignalEvent(event);  // signalled again once its notification has run
  EXPECT_EQ(probe.Runs.size(), 2u);

  bs->RaiseTPL(TPL_CALLBACK);
  bs->SignalEvent(event);
  // Closing removes the queued notification, so restoring the level runs nothing.
  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(probe.Runs.size(), 2u);
  // The closed handle is no longer an event, so signalling or closing it again is rejected.
  EXPECT_EQ(bs->SignalEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(event), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, CheckEventReportsAndClearsTheSignalledState) {
  EFI_EVENT plain = nullptr;
  // Type 0 has no notification, so only the signalled state is checked.
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  bs->SignalEvent(plain);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  // The successful check cleared the signalled state.
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);

  // A wait event's notification runs on the check and may signal it.
  NotifyProbe probe;
  EFI_EVENT wait = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, ProbeNotify, &probe, &wait), EFI_SUCCESS);
  // The first check runs the notification, whose empty Action leaves the event unsignalled.
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);
  probe.Action = [&] { bs->SignalEvent(wait); };
  EXPECT_EQ(bs->CheckEvent(wait), EFI_SUCCESS);
  // One run per check.
  EXPECT_EQ(probe.Runs.size(), 2u);

  NotifyProbe signal_probe;
  // A signal event cannot be checked.
  EXPECT_EQ(bs->CheckEvent(Make(TPL_CALLBACK, signal_probe)), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, CreateEventRejectsWhatCannotBeDispatched) {
  NotifyProbe probe;
  EFI_EVENT event = nullptr;
  struct {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    const EFI_GUID* group;
    EFI_EVENT* out;
  } const cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, nullptr, nullptr},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, ProbeNotify, nullptr, &event},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &event},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, ProbeNotify, nullptr, &event},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, ProbeNotify, nullptr, &event},
      {0x00000001, TPL_CALLBACK, ProbeNotify, nullptr, &event},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ProbeNotify, &kGroup, &event},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, c.notify, &probe, c.group, c.out), EFI_INVALID_PARAMETER)
        << std::hex << c.type << " tpl " << c.tpl;
  }
  // No rejected call wrote a handle.
  EXPECT_EQ(event, nullptr);
  // A valid grouped timer event is accepted, so each rejection came from its own case.
  EXPECT_EQ(bs->CreateEventEx(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &probe, &kGroup, &event),
            EFI_SUCCESS);
}

TEST(EventsDeathTest, LoweringTheTplByRaiseStopsTheSimulator) {
  Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  bs->RaiseTPL(TPL_NOTIFY);
  // Each EXPECT_DEATH runs its statement in a child process, so the parent is still at TPL_NOTIFY
  // for the restore check.
  EXPECT_DEATH(bs->RaiseTPL(TPL_CALLBACK), "RaiseTPL");
  EXPECT_DEATH(bs->RestoreTPL(TPL_HIGH_LEVEL), "RestoreTPL");
}

}  // namespace
}  // namespace sim
