// Boots of the board driver on the simulated board, started as the DXE dispatcher starts it.
#include "board-config-driver/entry.h"

#include <gtest/gtest.h>

#include "tests/board/board_scenarios.h"

namespace {

using board_test::RunOnHostBuild;

TEST(BoardConfigDriver, BootsKeepTheBoardVariablesInStepWithTheIdentifier) {
  RunOnHostBuild(board_test::BootScenarios());
}

// Every failure ends the boot with its status and without a reset.
TEST(BoardConfigDriver, FailuresEndTheBootWithTheirStatusAndNoReset) {
  RunOnHostBuild(board_test::FailureScenarios());
}

TEST(BoardConfigDriver, PadsGiveTheIdentifierThatTheBootRecords) { RunOnHostBuild(board_test::PadScenarios()); }

TEST(BoardConfigDriver, BridgeIsReachedTheWayItAllowsAndLeftAsFound) { RunOnHostBuild(board_test::BridgeScenarios()); }

}  // namespace
