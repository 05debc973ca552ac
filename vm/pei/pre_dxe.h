// The pre-DXE phase of the VM's firmware: starts the TPM, measures the firmware's own events
// into PCR 0 of every active bank and hands the TPM's description and the event log over to DXE
// in a HOB list, as the TPM driver expects them (TPM information HOB, pre-DXE event-log HOB).
#pragma once

#include "uefi/uefi_types.h"
#include "vm/platform/memory_layout.h"

namespace vm {

struct PRE_DXE_CONFIG {
  BOOLEAN Crb;      // the TPM's interface: CRB, or FIFO
  BOOLEAN Sha1Log;  // a SHA-1-only (TCG_PCR_EVENT) log instead of the crypto-agile one
  // What EV_EFI_PLATFORM_FIRMWARE_BLOB measures: the firmware ROM (host tests name other bytes).
  UINT64 FirmwareBase = ROM_BASE;
  UINT64 FirmwareLength = ROM_SIZE;
};

struct PRE_DXE_RESULT {
  UINT32 ActiveBanks;  // bank bits (0x01 SHA-1 ... 0x10 SM3-256)
  UINT32 LogLength;
  BOOLEAN PreviousShutdownOrderly;  // a TPM2_Shutdown came before this start-up
  const char* Error;  // nullptr on success
};

// Starts the TPM (TPM2_Startup(CLEAR); a TPM started already is fine), reads its active banks,
// extends the pre-DXE events into PCR 0 of every active bank and logs them, and writes the HOB
// list (TPM information HOB, pre-DXE event-log HOB with the log, end of list) into HobList.
// EFI_UNSUPPORTED when an active bank has no software digest engine (SM3-256);
// EFI_BUFFER_TOO_SMALL when the HOB list does not fit; the transport's or the TPM's error
// otherwise. Result->Error says what failed.
EFI_STATUS RunPreDxe(const PRE_DXE_CONFIG& Config, VOID* HobList, UINTN HobListSize, PRE_DXE_RESULT* Result);

}  // namespace vm
