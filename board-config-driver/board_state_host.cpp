// Host builds only: the image build has no such operation; a loaded image starts from its own
// load-time data.
#include "board-config-driver/board_state_host.h"

#include "board-config-driver/board_state.h"

void RestoreBoardLoadState() { BoardState = BOARD_CONFIG_STATE{}; }
