// One simulated machine: memory, the bus with the chipset devices, the variable store, and the
// firmware of the current boot (system table, boot and runtime services, events, protocols,
// configuration tables). The firmware tables reach the current platform, which is the most
// recently built one still alive; the host hardware facade reaches its bus.
//
// A boot runs inside StartImage or Run and ends when the code returns, when ResetSystem resets
// the machine, or when a write to port 0xCF9 requests a hard reset. A reset ends the boot by
// unwinding (siglongjmp) straight to the StartImage or Run that began it, through whatever code
// runs at that moment: host-built drivers, loaded PE32+ images that carry no unwind information
// usable by Linux, and the simulator's own service and dispatch frames, none of which
// holds an object that owns a resource while it calls out. Callers must respect the same rule:
// a body given to Run, and any code that can reach a reset, holds no owning object (a
// std::vector, a std::string, a lock) in a frame below the reset; such objects belong in the
// frame that calls Run or in the platform. The signal mask saved at the start of the boot is
// restored, so the unwinding also leaves a trap handler of the image loader cleanly.
//
// After a reset, Reboot starts the next boot. It keeps what survives a real reset (the
// non-volatile variables, the bytes in memory, the bus and its devices, parts handed over with
// Own) and builds everything else afresh; then the reboot hooks run, e.g. to put back a driver's
// static data or to install this boot's HOB lists and platform protocols.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "sim/devices/bus.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/post_code_port.h"
#include "sim/devices/reset_control.h"
#include "sim/firmware/config_tables.h"
#include "sim/firmware/events.h"
#include "sim/firmware/faults.h"
#include "sim/firmware/hob_builder.h"
#include "sim/firmware/memory.h"
#include "sim/firmware/protocols.h"
#include "sim/firmware/variables.h"
#include "uefi/loaded_image.h"

namespace sim {

struct PlatformConfig {
  MemoryConfig Memory;
  VariableLimits Variables;
  UINT32 SystemTableRevision = EFI_2_70_SYSTEM_TABLE_REVISION;
};

// One call of ResetSystem.
struct ResetRecord {
  uint64_t Boot;  // BootNumber() of the boot that made the call
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  std::vector<uint8_t> Data;
  bool Returned;  // the reset service was not operational and returned to its caller
};

enum class BootEnd { Returned, Reset, HardReset };

struct BootOutcome {
  BootEnd End;
  EFI_STATUS Status;               // Returned: the result of the image or body; Reset: ResetStatus
  EFI_RESET_TYPE ResetType;        // Reset only
  std::vector<uint8_t> ResetData;  // Reset only
  uint8_t ResetControl;            // HardReset only: the byte written to port 0xCF9
  EFI_HANDLE Image;                // StartImage only: the image handle
};

// Where an image lies, for its EFI_LOADED_IMAGE_PROTOCOL; host-built drivers have no image.
struct ImageInfo {
  VOID* Base = nullptr;
  UINT64 Size = 0;
};

class Platform {
 public:
  explicit Platform(const PlatformConfig& Config = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  static Platform& Current();

  // The machine: it lives as long as the platform.
  sim::Bus& Bus() { return bus_; }
  sim::PmTimer& PmTimer() { return pm_timer_; }
  PostCodePort& PostCodes() { return post_codes_; }
  sim::ResetControl& ResetControl() { return reset_control_; }
  sim::Memory& Memory() { return memory_; }
  VariableStore& Variables() { return variables_; }
  // Hands a part of the machine (a device model, a TPM engine) to the platform, which keeps it
  // through reboots and destroys it, before the bus, in reverse order of handing over.
  template <typename T>
  T& Own(std::unique_ptr<T> Part) {
    T& part = *Part;
    parts_.push_back(std::shared_ptr<void>(std::move(Part)));
    return part;
  }
  // Runs at every Reboot, in the order added, once the new boot's firmware is in place.
  void AddRebootHook(std::function<void()> Hook) { reboot_hooks_.push_back(std::move(Hook)); }

  // The firmware of the current boot.
  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  sim::Events& Events();
  ProtocolDb& Protocols();
  ConfigTables& ConfigurationTables();
  sim::Faults& Faults();
  // Header revision of the system table and both service tables, for this boot and the next.
  void SetSystemTableRevision(UINT32 Revision);
  // Copies the list into boot-services memory and adds it to the configuration table as
  // EFI_HOB_LIST_GUID, after any list already there. Returns the list's first HOB.
  VOID* InstallHobList(const HobBuilder& Hobs);
  // Signals an event group as the platform does (ready-to-boot, ...). Inside Run when a
  // notification can reset the machine.
  void SignalEventGroup(const EFI_GUID& Group);

  // Boots. StartImage makes an image handle carrying EFI_LOADED_IMAGE_PROTOCOL and calls the
  // entry point with it and the system table, at TPL_APPLICATION. Run runs any other code of
  // the boot (calls of installed protocols, ...) under the same rules. Neither nests.
  BootOutcome StartImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageInfo& Image = {});
  BootOutcome Run(const std::function<EFI_STATUS()>& Body);
  void Reboot();
  // The machine as built, in place, as if it were new: boot 1 starts with memory free and filled
  // as at building (the typed ranges added stay), an empty variable store, no reset, post code
  // or reset-control write recorded, the system-table revision of the configuration; the parts
  // handed over stay, and the reboot hooks run as at a reboot, to put back what each part hands
  // to a boot. Parts with state of their own (the TPM, the register models' records) are renewed
  // by their owners.
  void Renew();
  uint64_t BootNumber() const { return boot_number_; }
  // A reset ended this boot; only Reboot goes on from here.
  bool BootEnded() const { return boot_ended_; }

  // Resets. While the reset service is not operational, ResetSystem records the call and
  // returns at once, as firmware does before its reset driver is there. Operational again at
  // every reboot.
  void SetResetOperational(bool Operational);
  const std::vector<ResetRecord>& Resets() const { return resets_; }
  // The runtime service: signals EFI_EVENT_GROUP_RESET_SYSTEM (its notifications run at once,
  // whatever the TPL), records the call and ends the boot.
  void ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, const VOID* Data);
  // Ends the boot as a hard reset; the reset-control register at port 0xCF9 calls it.
  [[noreturn]] void RequestHardReset(uint8_t ResetControlValue);

  // GetNextMonotonicCount and GetNextHighMonotonicCount: the high 32 bits count boots.
  EFI_STATUS NextMonotonicCount(UINT64* Count);
  EFI_STATUS NextHighMonotonicCount(UINT32* HighCount);

 private:
  struct Boot;
  struct BootFrame {
    sigjmp_buf Env;
  };
  using BootBody = EFI_STATUS (*)(void* Context);

  void CheckCanRun() const;
  BootOutcome Enter(BootBody Body, void* Context);
  [[noreturn]] void Unwind();
  EFI_HANDLE NewImageHandle(const ImageInfo& Image);

  static Platform* current_;
  Platform* previous_;
  HostBus* previous_bus_;

  PlatformConfig config_;
  const UINT32 built_revision_;
  sim::Bus bus_;
  sim::PmTimer pm_timer_{bus_.Clock()};
  PostCodePort post_codes_;
  sim::ResetControl reset_control_;
  sim::Memory memory_;
  VariableStore variables_;
  std::vector<std::shared_ptr<void>> parts_;
  std::vector<std::function<void()>> reboot_hooks_;
  std::unique_ptr<Boot> boot_;

  uint64_t boot_number_ = 1;
  bool boot_ended_ = false;
  uint64_t monotonic_ = 0;
  std::vector<ResetRecord> resets_;
  BootFrame* frame_ = nullptr;
  BootOutcome ending_{};  // how the boot ends, set just before unwinding
};

}  // namespace sim
