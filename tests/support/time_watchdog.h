// A deadline on the virtual clock, watched at every read of the PM timer. Every wait of the
// drivers is a busy-wait on that timer and each is bounded, so a driver still reading the timer
// long after the longest bounded wait would have ended is stuck in a loop: the watchdog then
// calls its expiry action (which does not return) instead of letting the host spin for ever.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/devices/bus.h"
#include "sim/devices/pm_timer.h"
#include "sim/firmware/platform.h"

namespace fuzz {

class TimeWatchdog : public sim::BusDevice {
 public:
  // Takes the PM timer's port on the platform's bus and forwards every access to the timer.
  TimeWatchdog(sim::Platform& Machine, std::function<void(uint64_t ElapsedMicroseconds)> Expired)
      : machine_(Machine), expired_(std::move(Expired)) {
    machine_.Bus().Unmap(&machine_.PmTimer());
    machine_.Bus().MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, this);
  }
  ~TimeWatchdog() override {
    machine_.Bus().Unmap(this);
    machine_.Bus().MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &machine_.PmTimer());
  }
  TimeWatchdog(const TimeWatchdog&) = delete;
  TimeWatchdog& operator=(const TimeWatchdog&) = delete;

  // The deadline lies Seconds of virtual time from now.
  void Arm(uint64_t Seconds) {
    start_ = machine_.Bus().Clock().Ticks();
    deadline_ = start_ + Seconds * sim::VirtualClock::kTicksPerSecond;
  }
  void Disarm() { deadline_ = 0; }
  // Virtual time since the last Arm.
  uint64_t ElapsedMicroseconds() const {
    return (machine_.Bus().Clock().Ticks() - start_) * 1000000 / sim::VirtualClock::kTicksPerSecond;
  }

  uint64_t Read(uint64_t Offset, uint8_t Width) override {
    if (deadline_ != 0 && machine_.Bus().Clock().Ticks() > deadline_) {
      const uint64_t elapsed = ElapsedMicroseconds();
      deadline_ = 0;
      expired_(elapsed);
    }
    return machine_.PmTimer().Read(Offset, Width);
  }
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override { machine_.PmTimer().Write(Offset, Width, Value); }

 private:
  sim::Platform& machine_;
  std::function<void(uint64_t)> expired_;
  uint64_t start_ = 0;
  uint64_t deadline_ = 0;
};

}  // namespace fuzz
