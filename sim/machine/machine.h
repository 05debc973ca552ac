// A simulated machine with a driver under test: the platform, and which build of the driver runs
// on it, the host-linked one or a shipped image. Before every boot the driver is as a fresh load
// leaves it: the host build has its static data put back to load-time values, the image is mapped
// afresh by the loader, with its access routines redirected to the platform's bus or, when asked,
// every register and port access trapped onto it. A reset ends a boot; a reboot keeps what
// survives a reset and loads the driver again.
//
// Tcg2Machine and BoardMachine add what each driver finds on its platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/loader/image_loader.h"
#include "sim/loader/trap_handler.h"

namespace sim {

// The driver image cannot be loaded, or the machine's TPM cannot be reached.
class MachineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host-linked build of a driver.
struct HostDriver {
  EFI_IMAGE_ENTRY_POINT Entry;
  void (*RestoreLoadState)();  // puts the driver's static data back to its load-time values
};

// One boot of the driver and how it ended.
struct DriverBoot {
  uint64_t Boot;  // Platform::BootNumber()
  BootOutcome Outcome;
};

class Machine {
 public:
  // Image runs under traps count time in coarser steps of the PM timer: each timer read is then a
  // trapped port access, so exact steps would make their waits slow.
  static constexpr uint64_t kTrappedImageTicksPerRead = 256;

  virtual ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  sim::Platform& Platform() { return platform_; }
  bool RunsImage() const { return !image_path_.empty(); }
  // The image of this boot; image runs only.
  const LoadedImage& Image() const { return *image_; }

  // The driver's entry point, as the DXE dispatcher calls it.
  virtual BootOutcome Start();
  void Reboot() { platform_.Reboot(); }
  // Starts the driver and, after every reset, reboots and starts it again, until a boot returns
  // or MaxBoots boots were made. Every boot, in order.
  std::vector<DriverBoot> BootUntilReturned(unsigned MaxBoots);
  // Runs Body as code of the current boot, e.g. a caller of the driver's protocols.
  BootOutcome Run(const std::function<EFI_STATUS()>& Body) { return platform_.Run(Body); }
  // The installed instance of a protocol, or nullptr.
  template <typename T>
  T* Find(const EFI_GUID& Guid) {
    return static_cast<T*>(platform_.Protocols().Find(Guid));
  }
  // Pool buffers that the latest Start left allocated.
  size_t PoolLeft() { return platform_.Memory().PoolLiveSince(pool_mark_).size(); }

  // Runs at the end of every Start, once the boot has ended.
  std::function<void(const BootOutcome&)> AfterStart;

 protected:
  // Runs the image at ImagePath, reaching the hardware as Access says, or Host when ImagePath is
  // empty; throws MachineError when the image cannot be loaded.
  Machine(HostDriver Host, std::string ImagePath, HardwareAccess Access);

 private:
  void LoadDriver();

  HostDriver host_;
  std::string image_path_;
  HardwareAccess access_;
  sim::Platform platform_;
  std::unique_ptr<HardwareTraps> traps_;
  std::unique_ptr<LoadedImage> image_;
  uint64_t pool_mark_ = 0;
};

}  // namespace sim
