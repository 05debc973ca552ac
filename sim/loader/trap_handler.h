// Lets images loaded with HardwareAccess::Trap reach the simulated hardware, each access as the
// image makes it. While a HardwareTraps object lives, the hardware windows are reserved with no
// access and a SIGSEGV handler runs on an alternate stack of its own: a fault of one of the image
// backend's access instructions (a window access, or an in/out, which user mode may not execute)
// is carried out on the current platform's bus, the result goes into the interrupted RAX and the
// image resumes after the instruction. Any other fault prints the faulting address, RIP and the
// instruction bytes and aborts.
//
// The handler itself allocates nothing and takes no lock. The bus and the device models behind it
// run on the alternate stack; they may allocate, because the interrupted code is image code, which
// never holds a lock of the simulator's process. A device model may end the boot from inside the
// handler (a reset request): the platform unwinds to its boot loop and restores the signal mask.
//
// One object at a time, on the thread that runs the images (the alternate stack is per thread).
// Ports never reach real hardware: the process gets no I/O privilege.
#pragma once

#include <csignal>
#include <cstddef>

#include "sim/loader/hardware_windows.h"

namespace sim {

class HardwareTraps {
 public:
  // Room for the handler and for what runs under it: the bus, the device models, and through
  // them the TPM engine executing a command.
  static constexpr size_t kAlternateStackSize = 1024 * 1024;

  HardwareTraps();
  // Puts back the previous SIGSEGV action and alternate stack, then frees the windows.
  ~HardwareTraps();
  HardwareTraps(const HardwareTraps&) = delete;
  HardwareTraps& operator=(const HardwareTraps&) = delete;

 private:
  HardwareWindowReservation windows_;
  void* stack_mapping_ = nullptr;
  stack_t previous_stack_{};
  struct sigaction previous_action_ {};
};

}  // namespace sim
