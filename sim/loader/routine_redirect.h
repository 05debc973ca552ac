// Sends the hardware accesses of a loaded image straight to the simulated bus. An image built with
// the image backend of the hardware facade lists its access routines in a table of its own
// (hwio/efi/routine_table.h); each routine gets, at its entry, a jump to the host backend's
// routine of the same name, through the Microsoft x64 convention the image calls it with. An
// access then costs a call instead of a fault, and the host backend carries it out on the bus
// of the current platform as it does for the host-built drivers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "hwio/efi/routine_table.h"
#include "sim/loader/pe_layout.h"

namespace sim {

// Where each routine of HWIO_ROUTINES starts, relative to the image base.
using RoutineAddresses = std::array<uint32_t, HWIO_ROUTINE_COUNT>;

// The jump written at each routine's entry: jmp *0(%rip), then the target's address.
inline constexpr size_t kRoutineJumpSize = 6 + sizeof(uint64_t);

// The routine table of Image (mapped, laid out as Layout says). Nothing when the image has no
// routine section; Error says why a section that holds no well-formed table is refused: the table
// must close the section, and every routine must start inside the section with room for the
// jump before the next routine or the table.
std::optional<RoutineAddresses> ReadRoutineTable(std::span<const uint8_t> Image, const PeLayout& Layout,
                                                 std::string& Error);

// Writes the jumps into Image, which must be writable.
void RedirectRoutines(std::span<uint8_t> Image, const RoutineAddresses& Routines);

}  // namespace sim
