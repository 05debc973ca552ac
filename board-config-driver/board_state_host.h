// Host builds only (tests and simulator): restores the board driver's static data to its
// load-time values, as a fresh load of the image would.
#pragma once

void RestoreBoardLoadState();
