// For tests: a bus that the host hardware facade reaches for as long as it lives, so that device
// models are driven through the same IoRead32/MmioWrite8 calls the drivers make.
#pragma once

#include "hwio/host/host_bus.h"
#include "sim/devices/bus.h"

namespace sim {

class AttachedBus : public Bus {
 public:
  AttachedBus() { AttachHostBus(this); }
  ~AttachedBus() override { AttachHostBus(nullptr); }
  AttachedBus(const AttachedBus&) = delete;
  AttachedBus& operator=(const AttachedBus&) = delete;
};

}  // namespace sim
