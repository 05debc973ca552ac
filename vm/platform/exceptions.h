// An interrupt descriptor table for the processor's exceptions while the firmware (or a loader
// it started) runs: an exception is reported with its vector, error code, faulting address and
// CR2 on the debug console and the serial port, and the VM stops with an error instead of the
// triple fault that would reset it silently.
#pragma once

namespace vm {

void InstallExceptionHandlers();

}  // namespace vm
