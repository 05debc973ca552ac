// The final-events table as an operating system merges it into the log it took with
// GetEventLog: the table's entries that the log does not already end with are appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bootsim {

// How many of the first Count entries of the table (its file, header included) the log already
// ends with, byte for byte: an operating system that took the log before they were logged has
// none of them; a log taken later holds them all.
size_t EntriesAlreadyInLog(std::span<const uint8_t> Log, bool Agile, std::span<const uint8_t> Table, uint64_t Count);

// The log followed by the table's entries it does not already end with. A table too short for
// its header adds nothing.
std::vector<uint8_t> AppendFinalEvents(std::span<const uint8_t> Log, std::span<const uint8_t> Table);

}  // namespace bootsim
