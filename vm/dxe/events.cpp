#include "vm/dxe/events.h"

#include "hwio/hwio.h"
#include "vm/dxe/dxe_core.h"
#include "vm/dxe/misc_services.h"
#include "vm/dxe/pool.h"
#include "vm/dxe/protocols.h"

namespace vm::dxe {

namespace {

constexpr UINTN TPL_LEVELS = TPL_HIGH_LEVEL + 1;

struct EVENT {
  EVENT* Next;        // every open event, in creation order
  EVENT* NextQueued;  // the notification queue of its level
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  VOID* Context;
  EFI_GUID Group;
  bool InGroup;
  bool Signaled;
  bool Queued;
  bool TimerArmed;
  UINT64 TimerDue;     // TimerNow() at which the timer signals
  UINT64 TimerPeriod;  // 0 for a one-shot timer
};

struct QUEUE {
  EVENT* Head;
  EVENT* Tail;
};

struct EVENT_STATE {
  EFI_TPL CurrentTpl;
  EVENT* Events;
  QUEUE Queues[TPL_LEVELS];
  UINT64 PendingLevels;  // bit n: the queue of level n holds an event
};
EVENT_STATE State;

EVENT* AsEvent(EFI_EVENT Event) {
  for (EVENT* e = State.Events; e != nullptr; e = e->Next) {
    if (e == Event) return e;
  }
  return nullptr;
}

void Enqueue(EVENT* Event) {
  QUEUE& q = State.Queues[Event->NotifyTpl];
  Event->NextQueued = nullptr;
  if (q.Tail != nullptr) {
    q.Tail->NextQueued = Event;
  } else {
    q.Head = Event;
  }
  q.Tail = Event;
  Event->Queued = true;
  State.PendingLevels |= 1ULL << Event->NotifyTpl;
}

void Dequeue(EVENT* Event) {
  QUEUE& q = State.Queues[Event->NotifyTpl];
  EVENT* previous = nullptr;
  for (EVENT* e = q.Head; e != Event; e = e->NextQueued) previous = e;
  (previous != nullptr ? previous->NextQueued : q.Head) = Event->NextQueued;
  if (q.Tail == Event) q.Tail = previous;
  if (q.Head == nullptr) State.PendingLevels &= ~(1ULL << Event->NotifyTpl);
  Event->Queued = false;
}

// Takes the event off its queue and calls its notification at its own level.
void Notify(EVENT* Event) {
  Dequeue(Event);
  if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) Event->Signaled = false;
  const EFI_TPL saved = State.CurrentTpl;
  State.CurrentTpl = Event->NotifyTpl;
  Event->Notify(Event, Event->Context);
  State.CurrentTpl = saved;
}

void SignalOne(EVENT* Event) {
  if (Event->Signaled) return;
  Event->Signaled = true;
  if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) Enqueue(Event);
}

void SignalMembers(const EFI_GUID& Group) {
  for (EVENT* e = State.Events; e != nullptr; e = e->Next) {
    if (e->InGroup && GuidEquals(e->Group, Group)) SignalOne(e);
  }
}

// Signals every member of Group and runs the notifications due at the current level.
void SignalGroup(const EFI_GUID& Group) {
  const EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  SignalMembers(Group);
  RestoreTPL(old);
}

// Signals the timers that are due. There are no timer interrupts here: timers run when a wait
// or a check looks at them.
void PollTimers() {
  const UINT64 now = TimerNow();
  const EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  for (EVENT* e = State.Events; e != nullptr; e = e->Next) {
    if (!e->TimerArmed || e->TimerDue > now) continue;
    if (e->TimerPeriod != 0) {
      e->TimerDue = now + e->TimerPeriod;
    } else {
      e->TimerArmed = false;
    }
    if (e->InGroup) {
      SignalMembers(e->Group);
    } else {
      SignalOne(e);
    }
  }
  RestoreTPL(old);
}

bool ValidType(UINT32 Type) {
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return true;
  const UINT32 known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  const UINT32 both = EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  return (Type & ~known) == 0 && (Type & both) != both;
}

}  // namespace

void EventsInit() { State = EVENT_STATE{TPL_APPLICATION, nullptr, {}, 0}; }

bool IsEvent(EFI_EVENT Event) { return AsEvent(Event) != nullptr; }

void RunGroupNow(const EFI_GUID& Group) {
  SignalMembers(Group);
  for (;;) {
    EVENT* next = nullptr;
    for (UINTN tpl = TPL_LEVELS; tpl-- > 0 && next == nullptr;) {
      for (EVENT* e = State.Queues[tpl].Head; e != nullptr; e = e->NextQueued) {
        if (e->InGroup && GuidEquals(e->Group, Group)) {
          next = e;
          break;
        }
      }
    }
    if (next == nullptr) return;
    Notify(next);
  }
}

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  const EFI_TPL old = State.CurrentTpl;
  if (NewTpl > old && NewTpl <= TPL_HIGH_LEVEL) State.CurrentTpl = NewTpl;
  return old;
}

// Runs every notification queued above OldTpl, highest level first, before the level drops.
VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
  if (OldTpl > TPL_HIGH_LEVEL) return;
  while ((State.PendingLevels >> (OldTpl + 1)) != 0) {
    const EFI_TPL level = 63 - static_cast<EFI_TPL>(__builtin_clzll(State.PendingLevels));
    State.CurrentTpl = level;
    Notify(State.Queues[level].Head);
  }
  State.CurrentTpl = OldTpl;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event) {
  return CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

// The two signal types of their own join their UEFI event groups (UEFI 2.10 section 7.1).
EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  const bool groupType = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if (Event == nullptr || !ValidType(Type) || (EventGroup != nullptr && groupType)) return EFI_INVALID_PARAMETER;
  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 &&
      (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  auto* event = static_cast<EVENT*>(AllocateZeroPool(EfiBootServicesData, sizeof(EVENT)));
  if (event == nullptr) return EFI_OUT_OF_RESOURCES;
  event->Type = Type;
  event->NotifyTpl = NotifyTpl;
  event->Notify = NotifyFunction;
  event->Context = const_cast<VOID*>(NotifyContext);
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    event->Group = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    event->Group = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  } else if (EventGroup != nullptr) {
    event->Group = *EventGroup;
  }
  event->InGroup = groupType || EventGroup != nullptr;
  EVENT** tail = &State.Events;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = event;
  *Event = event;
  return EFI_SUCCESS;
}

// Signalling one member of a group signals the whole group.
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  EVENT* event = AsEvent(Event);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (event->InGroup) {
    SignalGroup(event->Group);
  } else {
    const EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
    SignalOne(event);
    RestoreTPL(old);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  EVENT* event = AsEvent(Event);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (event->Queued) Dequeue(event);
  EVENT** link = &State.Events;
  while (*link != event) link = &(*link)->Next;
  *link = event->Next;
  RemoveProtocolNotifies(event);
  FreePool(event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EVENT* event = AsEvent(Event);
  if (event == nullptr || (event->Type & EVT_TIMER) == 0 || Type > TimerRelative) return EFI_INVALID_PARAMETER;
  event->TimerArmed = Type != TimerCancel;
  event->TimerDue = TimerNow() + TriggerTime;
  event->TimerPeriod = Type == TimerPeriodic ? (TriggerTime != 0 ? TriggerTime : 1) : 0;
  return EFI_SUCCESS;
}

// Polls the events in turn until one is signalled; only at TPL_APPLICATION, as UEFI asks.
EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  if (State.CurrentTpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (;;) {
    for (UINTN i = 0; i < NumberOfEvents; ++i) {
      const EFI_STATUS status = CheckEvent(Event[i]);
      if (status != EFI_NOT_READY) {
        *Index = i;
        return status;
      }
    }
    CpuPause();
  }
}

// A wait event that is not yet signalled gets its notification run (if its level allows) to
// give it the chance to signal itself; the check consumes the signal.
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  EVENT* event = AsEvent(Event);
  if (event == nullptr || (event->Type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  PollTimers();
  if (!event->Signaled && (event->Type & EVT_NOTIFY_WAIT) != 0) {
    const EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
    if (!event->Queued) Enqueue(event);
    RestoreTPL(old);
  }
  if (!event->Signaled) return EFI_NOT_READY;
  event->Signaled = false;
  return EFI_SUCCESS;
}

}  // namespace vm::dxe

namespace vm {

void DxeSignalEventGroup(const EFI_GUID* Group) {
  if (Group != nullptr) dxe::SignalGroup(*Group);
}

}  // namespace vm
