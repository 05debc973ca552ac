// The TCG Canonical Event Log in its JSON encoding (CEL-JSON), as other attestation tools read
// it: one record per log entry, its PCR, its digests by algorithm name, and the entry's type and
// data as PC Client content.
#pragma once

#include <cstdint>

#include "sim/eventlog/event_log_replay.h"
#include "tools/boot-sim/output.h"

namespace bootsim {

Json CelRecord(const eventlog::EventView& E, uint64_t RecordNumber);

}  // namespace bootsim
