// What the platform hands to the board configuration driver: the SoC's PCI Express configuration
// window with the sideband bridge at 0:13.0 and the four GPIO pad groups behind it, the Super I/O
// description protocol, and the board's variables. The hardware is built once and kept through
// reboots, as a real board keeps it; the protocol is installed at the current boot and again at
// every reboot, as the platform's Super I/O support would.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/gpio_pads.h"
#include "sim/devices/pcie_ecam.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/firmware/platform.h"

namespace sim {

// The board's variables: VarkaSetup and VarkaHwId under the board's GUID, the platform's Setup,
// and the Super I/O logical-device variables NV_SIO<chip>_LD<entry>.
inline constexpr EFI_GUID kBoardVariableGuid = {
    0x9ADE22C1, 0x477F, 0x41CC, {0x91, 0x83, 0x72, 0xD6, 0x6F, 0xA3, 0xEE, 0xCC}};
inline constexpr EFI_GUID kSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID kSioVariableGuid = {
    0x560BF58A, 0x1E0D, 0x4D7E, {0x95, 0x3F, 0x29, 0x80, 0xA2, 0x61, 0xE0, 0x31}};
inline constexpr EFI_GUID kSuperIoInfoProtocolGuid = {
    0x4FC0733F, 0x6FD2, 0x491B, {0xA8, 0x90, 0x53, 0x74, 0x52, 0x1B, 0xF4, 0x8F}};
inline constexpr size_t kSetupSize = 1771;
inline constexpr size_t kSetupSioFollowsHwId = 1727;  // 1: Super I/O devices follow the identifier
inline constexpr UINT32 kNvBootAccess = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kNvBootRuntimeAccess = kNvBootAccess | EFI_VARIABLE_RUNTIME_ACCESS;

// The logical-device kind whose variables the board driver switches.
inline constexpr uint32_t kSioKindSwitchable = 6;

// One logical-device entry of the Super I/O description table.
struct SuperIoEntry {
  uint32_t Kind;
  uint8_t LogicalDevice;
};

// The table the protocol's interface points to at offset 24: the chip count at offset 24, the
// entry count at 164, the 32-byte entries from 168 (kind at entry offset 0, logical-device
// number at 5). Every other byte holds a filler pattern, so that a read of the wrong field shows.
struct SuperIoDescription {
  bool Protocol = true;  // installed at every boot
  bool Table = true;     // false: the interface carries a NULL table pointer
  uint32_t ChipCount = 1;
  std::vector<SuperIoEntry> Entries;
};

struct BoardDescription {
  // The sideband bridge as earlier firmware leaves it.
  uint32_t WindowBase = 0xFD000000;
  bool WindowEnabled = true;
  bool BridgeHidden = true;
  uint8_t HardwareId = 0;
  SuperIoDescription SuperIo;
};

class BoardPlatformInputs {
 public:
  // The sideband ports and pad counts of GPIO groups 0 to 3.
  static constexpr std::array<uint8_t, 4> kGpioPorts = {0xC5, 0xC4, 0xC0, 0xC7};
  static constexpr std::array<uint8_t, 4> kGpioPadCounts = {78, 77, 43, 47};
  static constexpr uint8_t kHardwareIdLowPad = 3;   // group 0
  static constexpr uint8_t kHardwareIdHighPad = 4;  // group 0

  // Builds the board's hardware on Machine (one set per platform) and installs the protocol.
  BoardPlatformInputs(Platform& Machine, const BoardDescription& Description = {});
  ~BoardPlatformInputs();
  BoardPlatformInputs(const BoardPlatformInputs&) = delete;
  BoardPlatformInputs& operator=(const BoardPlatformInputs&) = delete;

  PcieEcam& Ecam() { return *ecam_; }
  SidebandBridge& Bridge() { return *bridge_; }
  GpioPadGroup& Gpio(uint32_t Group) { return *gpio_.at(Group); }
  // Pads 3 and 4 of group 0 as inputs driven at the identifier's bits 0 and 1.
  void SetHardwareId(uint8_t Id);
  // Changes take effect at the next reboot.
  SuperIoDescription& SuperIo() { return description_.SuperIo; }

  // Variables as the store holds them before a boot. Setup is kSetupSize bytes of 0x01 with
  // SioFollowsHwId at its byte 1727, or Size bytes when given.
  void SeedSetup(uint8_t SioFollowsHwId, size_t Size = kSetupSize);
  void SeedVarkaSetup(const std::vector<uint8_t>& Data, UINT32 Attributes = kNvBootAccess);
  void SeedVarkaHwId(const std::vector<uint8_t>& Data, UINT32 Attributes = kNvBootAccess);
  void SeedSioDevice(uint32_t Chip, uint32_t Entry, const std::vector<uint8_t>& Data,
                     UINT32 Attributes = kNvBootAccess);
  static std::u16string SioDeviceName(uint32_t Chip, uint32_t Entry);
  const Variable* VarkaSetup() const;
  const Variable* VarkaHwId() const;
  const Variable* SioDevice(uint32_t Chip, uint32_t Entry) const;

 private:
  // The layout of SUPER_IO_INFO_PROTOCOL that the board relies on: the table pointer at 24.
  struct SuperIoInterface {
    uint8_t Unused[24];
    const uint8_t* Table;
  };
  static_assert(offsetof(SuperIoInterface, Table) == 24);

  void InstallSuperIo();

  Platform& machine_;
  BoardDescription description_;
  PcieEcam* ecam_;
  SidebandBridge* bridge_;
  std::array<GpioPadGroup*, 4> gpio_{};
  std::vector<uint8_t> table_;
  SuperIoInterface interface_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
