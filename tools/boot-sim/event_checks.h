// What boot-sim log checks in each entry of an event log on its own, before any PCR is compared:
// that an entry carries one digest of every bank the log declares and no other, that the digests
// of the event types measured over their own data are those of the data, and that EV_NO_ACTION
// entries, which no TPM sees, carry zero digests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/eventlog/event_log_replay.h"

namespace bootsim {

// The findings on one entry, in words; none when it is sound. Declared: the banks the TCG Spec ID
// event declares (crypto-agile logs; empty for SHA-1 logs). SpecId: the entry is that event.
std::vector<std::string> EventFindings(const eventlog::EventView& E, const std::vector<uint16_t>& Declared, bool SpecId);

}  // namespace bootsim
