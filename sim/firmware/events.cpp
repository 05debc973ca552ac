/*
 * Keeps every created event as an owned record and checks handles against the set of live records,
 * so closed or foreign handles are rejected. Signalling puts a notify-signal record in a pending
 * list for its TPL. RunPendingAbove drains those lists from TPL_HIGH_LEVEL down to a floor,
 * setting the current TPL to each record's level while its function runs. Raise, Restore and
 * Dispatch maintain the current TPL around that draining, and RunGroupNow runs one group's
 * notifications at once.
 */
#include "sim/firmware/events.h"

#include <algorithm>

#include "sim/firmware/fatal.h"

namespace sim {

namespace {

// The event types CreateEvent accepts, each also with EVT_RUNTIME.
constexpr UINT32 kValidTypes[] = {
    0,
    EVT_TIMER,
    EVT_NOTIFY_WAIT,
    EVT_NOTIFY_SIGNAL,
    EVT_TIMER | EVT_NOTIFY_WAIT,
    EVT_TIMER | EVT_NOTIFY_SIGNAL,
    EVT_SIGNAL_EXIT_BOOT_SERVICES,
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
};

bool ValidType(UINT32 type) {
  // EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE is compared whole, without EVT_RUNTIME stripped, so it
  // matches its entry in kValidTypes as listed.
  UINT32 base = type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE ? type : type & ~EVT_RUNTIME;
  return std::find(std::begin(kValidTypes), std::end(kValidTypes), base) != std::end(kValidTypes);
}

}  // namespace

// The live set is checked before any use, so a closed or foreign handle is never dereferenced
// here.
Events::Record* Events::Find(EFI_EVENT Event) const {
  auto* r = static_cast<Record*>(Event);
  return live_.count(r) != 0 ? r : nullptr;
}

EFI_STATUS Events::Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                          const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  if (Event == nullptr || !ValidType(Type)) return EFI_INVALID_PARAMETER;
  // The exit-boot-services and virtual-address-change types name their own groups.
  if (EventGroup != nullptr && (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return EFI_INVALID_PARAMETER;
  }
  // Notify types need a function and a NotifyTpl strictly between TPL_APPLICATION and
  // TPL_HIGH_LEVEL.
  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 &&
      (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  auto record = std::make_unique<Record>();
  record->Type = Type;
  record->NotifyTpl = NotifyTpl;
  record->NotifyFunction = NotifyFunction;
  record->NotifyContext = const_cast<VOID*>(NotifyContext);
  if (EventGroup != nullptr) record->Group = *EventGroup;
  live_.insert(record.get());
  *Event = record.get();
  // records_ keeps ownership even after Close, so pointers held by pending lists or callers stay
  // valid memory.
  records_.push_back(std::move(record));
  return EFI_SUCCESS;
}

void Events::SignalOne(Record* R) {
  // A second signal before the notification has run queues nothing more.
  if (R->Signaled) return;
  R->Signaled = true;
  if ((R->Type & EVT_NOTIFY_SIGNAL) != 0) {
    R->Queued = true;
    pending_[R->NotifyTpl].push_back(R);
  }
}

EFI_STATUS Events::Signal(EFI_EVENT Event) {
  Record* r = Find(Event);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  if (r->Group) {
    SignalGroup(*r->Group);
  } else {
    SignalOne(r);
  }
  return EFI_SUCCESS;
}

void Events::SignalGroup(const EFI_GUID& Group) {
  for (const auto& r : records_) {
    if (!r->Closed && r->Group && GuidEquals(*r->Group, Group)) SignalOne(r.get());
  }
}

EFI_STATUS Events::Close(EFI_EVENT Event) {
  Record* r = Find(Event);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  r->Closed = true;
  live_.erase(r);
  if (r->Queued) {
    std::erase(pending_[r->NotifyTpl], r);
    r->Queued = false;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Events::Check(EFI_EVENT Event) {
  Record* r = Find(Event);
  if (r == nullptr || (r->Type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  // An unsignalled wait event queues its own notification once and dispatches. It returns
  // EFI_SUCCESS only if that notification signalled it.
  if (!r->Signaled && (r->Type & EVT_NOTIFY_WAIT) != 0 && !r->Queued) {
    r->Queued = true;
    pending_[r->NotifyTpl].push_back(r);
    Dispatch();
  }
  if (!r->Signaled) return EFI_NOT_READY;
  // Success consumes the signal, so the next CheckEvent reports EFI_NOT_READY until the event is
  // signalled again.
  r->Signaled = false;
  return EFI_SUCCESS;
}

EFI_TPL Events::Raise(EFI_TPL NewTpl) {
  if (NewTpl < tpl_ || NewTpl > TPL_HIGH_LEVEL) {
    Fatal("RaiseTPL(%llu) at TPL %llu", static_cast<unsigned long long>(NewTpl), static_cast<unsigned long long>(tpl_));
  }
  EFI_TPL old = tpl_;
  tpl_ = NewTpl;
  return old;
}

void Events::Restore(EFI_TPL OldTpl) {
  if (OldTpl > tpl_) {
    Fatal("RestoreTPL(%llu) at TPL %llu", static_cast<unsigned long long>(OldTpl), static_cast<unsigned long long>(tpl_));
  }
  RunPendingAbove(OldTpl);
  tpl_ = OldTpl;
}

void Events::Dispatch() {
  EFI_TPL current = tpl_;
  RunPendingAbove(current);
  tpl_ = current;
}

void Events::Notify(Record* R, EFI_TPL Level) {
  R->Queued = false;
  if (R->Closed) return;
  // The signal is cleared before the call, so the function may signal its own event again.
  if ((R->Type & EVT_NOTIFY_SIGNAL) != 0) R->Signaled = false;
  tpl_ = Level;
  R->NotifyFunction(R, R->NotifyContext);
}

void Events::RunPendingAbove(EFI_TPL Floor) {
  // Example: with one record at TPL_CALLBACK, one at TPL_NOTIFY and a Floor of TPL_APPLICATION,
  // the TPL_NOTIFY record runs first. Every run restarts the scan from the top.
  for (EFI_TPL level = TPL_HIGH_LEVEL; level > Floor;) {
    if (pending_[level].empty()) {
      --level;
      continue;
    }
    Record* r = pending_[level].front();
    pending_[level].erase(pending_[level].begin());
    Notify(r, level);
    // The notification may have queued work at a higher level than the one it ran at.
    level = TPL_HIGH_LEVEL;
  }
}

void Events::RunGroupNow(const EFI_GUID& Group) {
  SignalGroup(Group);
  EFI_TPL current = tpl_;
  auto member = [&](const Record* r) { return r->Group && GuidEquals(*r->Group, Group); };
  for (EFI_TPL level = TPL_HIGH_LEVEL; level > TPL_APPLICATION;) {
    // A notification may close or queue events, so the queue is searched afresh after each.
    auto it = std::find_if(pending_[level].begin(), pending_[level].end(), member);
    if (it == pending_[level].end()) {
      --level;
      continue;
    }
    Record* r = *it;
    pending_[level].erase(it);
    // Members run at no lower than the current TPL, and records of other groups stay queued.
    Notify(r, std::max(current, level));
    tpl_ = current;
  }
}

size_t Events::GroupSize(const EFI_GUID& Group) const {
  return std::count_if(live_.begin(), live_.end(), [&](const Record* r) { return r->Group && GuidEquals(*r->Group, Group); });
}

}  // namespace sim
