/*
 * Runs board-config-driver on a Machine, its board inputs built over the machine's platform.
 */
#include "sim/machine/board_machine.h"

#include "board-config-driver/board_state_host.h"
#include "board-config-driver/entry.h"

namespace sim {

BoardMachine::BoardMachine(const BoardDescription& Description, const std::string& ImagePath, HardwareAccess Access)
    : Machine({BoardConfigDriverEntryPoint, RestoreBoardLoadState}, ImagePath, Access), board_(Platform(), Description) {}

BootOutcome BoardMachine::Start() {
  // So the trace holds only this boot's accesses.
  Platform().Bus().ClearTrace();
  return Machine::Start();
}

}  // namespace sim
