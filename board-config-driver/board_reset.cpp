/*
 * Writes the reset POST code, requests a hard reset, then spins.
 */
#include "board-config-driver/board_reset.h"

#include "hwio/hwio.h"

VOID ResetBoard() {
  IoWrite8(POST_CODE_PORT, POST_CODE_BOARD_RESET);
  IoWrite8(RESET_CONTROL_PORT, RESET_CONTROL_HARD_RESET);
  for (;;) CpuPause();
}
