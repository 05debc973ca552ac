// Host builds only (tests and simulator): restores the driver's static data to load-time values.
#pragma once

void RestoreDriverLoadState();
