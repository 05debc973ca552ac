// The Super I/O logical-device variables as the board driver switches them, through boots in
// which the identifier changes from 2 to 3 with Setup byte 1727 = 1: identifier 3 disables
// logical devices 3 to 8.
#include "board-config-driver/sio_policy.h"

#include <gtest/gtest.h>

#include "tests/board/board_scenarios.h"

namespace {

TEST(SioPolicy, SwitchesTheVariablesOfMatchingEntriesThatCanBeRead) {
  board_test::RunOnHostBuild(board_test::SioScenarios());
}

}  // namespace
