// For the firmware tests: a notification function that records each run (and the TPL it ran
// at) in the probe passed as its context, then does the probe's action, if any.
#pragma once

#include <functional>
#include <vector>

#include "sim/firmware/platform.h"

namespace sim {

struct NotifyProbe {
  std::vector<EFI_TPL> Runs;  // the TPL of every run, in order
  std::function<void()> Action;
};

inline VOID EFIAPI ProbeNotify(EFI_EVENT, VOID* Context) {
  auto* probe = static_cast<NotifyProbe*>(Context);
  probe->Runs.push_back(Platform::Current().Events().Tpl());
  if (probe->Action) probe->Action();
}

}  // namespace sim
