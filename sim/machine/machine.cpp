/*
 * LoadDriver runs at construction and, through the reboot hook, after every reboot, so each Start
 * finds a freshly loaded driver; BootUntilReturned chains Start and Reboot across resets.
 */
#include "sim/machine/machine.h"

namespace sim {

Machine::Machine(HostDriver Host, std::string ImagePath, HardwareAccess Access)
    : host_(Host), image_path_(std::move(ImagePath)), access_(Access) {
  LoadDriver();
  if (RunsImage() && access_ == HardwareAccess::Trap) {
    traps_ = std::make_unique<HardwareTraps>();
    platform_.PmTimer().SetTicksPerRead(kTrappedImageTicksPerRead);
  }
  platform_.AddRebootHook([this] { LoadDriver(); });
}

Machine::~Machine() {
  // Leaves the host build's static data at load-time values for whatever runs next.
  if (!RunsImage()) host_.RestoreLoadState();
}

void Machine::LoadDriver() {
  if (!RunsImage()) {
    host_.RestoreLoadState();
    return;
  }
  image_.reset();
  LoadResult loaded = LoadImageFile(image_path_, access_);
  if (!loaded.Image) throw MachineError("cannot load the driver image: " + loaded.Error);
  image_ = std::move(loaded.Image);
}

BootOutcome Machine::Start() {
  // PoolLeft counts only buffers allocated after this mark.
  pool_mark_ = platform_.Memory().PoolMark();
  BootOutcome outcome = RunsImage() ? image_->Start(platform_) : platform_.StartImage(host_.Entry);
  if (AfterStart) AfterStart(outcome);
  return outcome;
}

std::vector<DriverBoot> Machine::BootUntilReturned(unsigned MaxBoots) {
  std::vector<DriverBoot> boots;
  for (unsigned n = 0; n < MaxBoots; ++n) {
    // Later boots first reboot, which reloads the driver.
    if (n != 0) Reboot();
    const uint64_t boot = platform_.BootNumber();
    BootOutcome outcome = Start();
    const bool reset = outcome.End != BootEnd::Returned;
    boots.push_back({boot, std::move(outcome)});
    // Only a returned boot stops the loop early.
    if (!reset) break;
  }
  return boots;
}

}  // namespace sim
