#include "tcg2-driver/core/driver_state.h"

// Every field gets its load-time value from the initialisers above: the record needs no
// constructor and sits in the image's initialised data.
constinit TCG2_DRIVER_STATE DriverState{};
