// Image entry point, start-up sequence and the notifications it arms.
#pragma once

#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI Tcg2DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS Tcg2DriverStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Allocates the log areas, installs the final-events table, imports the pre-DXE log and
// installs the four protocols.
EFI_STATUS InstallTcg2Services(EFI_HANDLE ImageHandle);

EFI_STATUS CreateReadyToBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                  EFI_EVENT* ReadyToBootEvent);

VOID EFIAPI NotifyReadyToBoot(EFI_EVENT Event, VOID* Context);
VOID EFIAPI NotifyResetSystem(EFI_EVENT Event, VOID* Context);
VOID EFIAPI NotifyResetArchInstalled(EFI_EVENT Event, VOID* Context);

