// Events, event groups and task priority levels (UEFI 2.10 section 7.1). A notification runs
// when its event is signalled and the current TPL is below the notification's TPL; otherwise it
// waits until RestoreTPL lowers the level. Notifications run at their own TPL, higher levels
// first, in signalling order within one level.
//
// Signal and SignalGroup only queue notifications; Dispatch runs what the current TPL allows.
// Callers dispatch last, with no owning object alive in their frame: a notification may end the
// boot by unwinding straight through them (see platform.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "uefi/system_table.h"

namespace sim {

class Events {
 public:
  // CreateEvent (Group NULL) and CreateEventEx.
  EFI_STATUS Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                    const EFI_GUID* EventGroup, EFI_EVENT* Event);
  // Signalling a member of a group signals the whole group.
  EFI_STATUS Signal(EFI_EVENT Event);
  void SignalGroup(const EFI_GUID& Group);
  // Also drops the event from its group and from the pending notifications.
  EFI_STATUS Close(EFI_EVENT Event);
  // CheckEvent; runs the notification of an EVT_NOTIFY_WAIT event that is not yet signalled.
  EFI_STATUS Check(EFI_EVENT Event);
  bool IsEvent(EFI_EVENT Event) const { return live_.count(static_cast<const Record*>(Event)) != 0; }

  // RaiseTPL and RestoreTPL. Raising to a lower level or restoring to a higher one is a breach
  // of the firmware rules and stops the simulator.
  EFI_TPL Raise(EFI_TPL NewTpl);
  void Restore(EFI_TPL OldTpl);
  EFI_TPL Tpl() const { return tpl_; }

  // Runs every queued notification whose TPL is above the current one.
  void Dispatch();
  // Signals a group and runs its members' notifications at once, whatever the current TPL: for
  // a system reset, after which the lower-level code never runs again.
  void RunGroupNow(const EFI_GUID& Group);

  // Live events in a group, for tests that look at what a driver armed.
  size_t GroupSize(const EFI_GUID& Group) const;

 private:
  struct Record {
    UINT32 Type;
    EFI_TPL NotifyTpl;
    EFI_EVENT_NOTIFY NotifyFunction;
    VOID* NotifyContext;
    std::optional<EFI_GUID> Group;
    bool Signaled = false;
    bool Queued = false;
    bool Closed = false;
  };

  Record* Find(EFI_EVENT Event) const;
  void SignalOne(Record* R);
  void RunPendingAbove(EFI_TPL Floor);
  void Notify(Record* R, EFI_TPL Level);

  EFI_TPL tpl_ = TPL_APPLICATION;
  // Closed events stay here until the boot ends, so an event handle is never reused.
  std::vector<std::unique_ptr<Record>> records_;
  std::unordered_set<const Record*> live_;
  // Queued notifications per TPL, oldest first. Vectors, not deques: a deque allocates as it is
  // built, and a platform builds these queues anew at every boot.
  std::vector<Record*> pending_[TPL_HIGH_LEVEL + 1];
};

}  // namespace sim
