// Task priority levels and events (UEFI 2.10 section 7.1): notification queues per level, event
// groups, timers on the PM timer, and the immediate run of a group that ResetSystem needs.
#pragma once

#include "uefi/system_table.h"

namespace vm::dxe {

void EventsInit();
// TRUE when Event is an open event of this core.
bool IsEvent(EFI_EVENT Event);
// Signals every member of Group and runs their notifications now, whatever the current level,
// each at its own level; other pending notifications stay queued.
void RunGroupNow(const EFI_GUID& Group);

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl);
VOID EFIAPI RestoreTPL(EFI_TPL OldTpl);
EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event);
EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);

}  // namespace vm::dxe
