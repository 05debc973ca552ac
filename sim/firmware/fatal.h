// Stops the simulator on a fault of whoever drives it (a test, the platform set-up) or on a
// breach of a firmware rule that real firmware would halt on (an assertion in a debug build).
// Such faults have no status that the code under test could act on.
#pragma once

namespace sim {

[[noreturn]] void Fatal(const char* Format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim
