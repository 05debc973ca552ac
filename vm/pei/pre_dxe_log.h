// The pre-DXE event log in the forms of the TCG PC Client Platform Firmware Profile: crypto-agile
// (the TCG Spec ID event in the TCG_PCR_EVENT layout, then TCG_PCR_EVENT2 entries with one digest
// per active bank) or SHA-1 only (TCG_PCR_EVENT entries).
#pragma once

#include "uefi/uefi_types.h"
#include "vm/tpm/tpm_commands.h"

namespace vm {

// Appends entries to an area of Capacity bytes. An entry that does not fit is not written and
// sets Overflow; Length counts the bytes written.
struct EVENT_LOG_WRITER {
  UINT8* Area;
  UINT32 Capacity;
  UINT32 Length;
  BOOLEAN Overflow;

  // The TCG Spec ID event ("Spec ID Event03", EV_NO_ACTION in PCR 0) that names the banks of a
  // crypto-agile log with their digest sizes.
  void AppendTcgSpecIdEvent(UINT32 Banks);
  // A TCG_PCR_EVENT2 entry with Count digests (one per bank, in the order given).
  void AppendEvent2(UINT32 Pcr, UINT32 Type, const TPM_BANK_DIGEST* Digests, UINT32 Count, const VOID* Data,
                    UINT32 DataSize);
  // A TCG_PCR_EVENT entry with its SHA-1 digest.
  void AppendEvent(UINT32 Pcr, UINT32 Type, const UINT8* Sha1Digest, const VOID* Data, UINT32 DataSize);
};

}  // namespace vm
