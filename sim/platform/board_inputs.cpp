/*
 * Builds the board's simulated hardware once: a PCIe configuration window mapped on the bus, the
 * sideband bridge attached at its fixed bus, device and function, and four GPIO pad groups reached
 * through the bridge's ports. It then drives the hardware-ID pads and installs the Super I/O
 * information protocol. InstallSuperIo rebuilds the description table from the current SuperIo
 * settings each time it runs, and a reboot hook repeats it for as long as a flag shared with the
 * destructor stays true. The Seed and lookup methods write and read the platform's variable store
 * under the board, Setup and Super I/O GUIDs.
 */
#include "sim/platform/board_inputs.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Byte offsets into the Super I/O table. Entry j starts at 168 + 32*j, so entry 2 starts at 232
// and its logical-device byte is at 237.
constexpr size_t kChipCountOffset = 24;
constexpr size_t kEntryCountOffset = 164;
constexpr size_t kEntriesOffset = 168;
constexpr size_t kEntrySize = 32;
constexpr size_t kEntryLogicalDeviceOffset = 5;
constexpr uint8_t kFiller = 0xA5;

// Stores Value in host byte order; Offset + 4 must lie inside Bytes.
void Put32(std::vector<uint8_t>& Bytes, size_t Offset, uint32_t Value) { std::memcpy(&Bytes[Offset], &Value, 4); }

}  // namespace

BoardPlatformInputs::BoardPlatformInputs(Platform& Machine, const BoardDescription& Description)
    : machine_(Machine), description_(Description) {
  // The platform keeps the device and hands back a reference, and the raw pointers kept here rely
  // on that across reboots.
  ecam_ = &machine_.Own(std::make_unique<PcieEcam>());
  machine_.Bus().MapMmio(PcieEcam::kBase, PcieEcam::kSize, ecam_);
  bridge_ = &machine_.Own(std::make_unique<SidebandBridge>(machine_.Bus()));
  ecam_->Attach(SidebandBridge::kBus, SidebandBridge::kDevice, SidebandBridge::kFunction, bridge_);
  // Group g gets kGpioPadCounts[g] pads and is reached through sideband port kGpioPorts[g].
  for (size_t group = 0; group < gpio_.size(); ++group) {
    gpio_[group] = &machine_.Own(std::make_unique<GpioPadGroup>(kGpioPadCounts[group]));
    bridge_->AttachEndpoint(kGpioPorts[group], gpio_[group]);
  }
  bridge_->SetWindow(description_.WindowBase, description_.WindowEnabled);
  bridge_->SetHidden(description_.BridgeHidden);
  SetHardwareId(description_.HardwareId);

  InstallSuperIo();
  // The hook holds its own copy of the shared flag, so after the destructor clears it the hook
  // skips the reinstall instead of using a dead this.
  machine_.AddRebootHook([this, alive = alive_] {
    if (*alive) InstallSuperIo();
  });
}

BoardPlatformInputs::~BoardPlatformInputs() { *alive_ = false; }

void BoardPlatformInputs::SetHardwareId(uint8_t Id) {
  for (uint8_t pad : {kHardwareIdLowPad, kHardwareIdHighPad}) {
    gpio_[0]->SetConfig(pad, GpioPadGroup::kTxDisable);
    // Each pad is set TX-disabled so it acts as an input. Pad 3 takes bit 0 and pad 4 takes bit 1,
    // so Id 2 drives pad 3 low and pad 4 high. Higher bits are ignored.
    gpio_[0]->SetInputLevel(pad, ((Id >> (pad - kHardwareIdLowPad)) & 1) != 0);
  }
}

void BoardPlatformInputs::InstallSuperIo() {
  const SuperIoDescription& d = description_.SuperIo;
  // The buffer is resized for every entry and filled with kFiller first, so only the two counts
  // and each entry's kind and logical-device byte differ from filler. With two entries it is 232
  // bytes.
  table_.assign(kEntriesOffset + kEntrySize * d.Entries.size(), kFiller);
  Put32(table_, kChipCountOffset, d.ChipCount);
  Put32(table_, kEntryCountOffset, static_cast<uint32_t>(d.Entries.size()));
  for (size_t j = 0; j < d.Entries.size(); ++j) {
    Put32(table_, kEntriesOffset + kEntrySize * j, d.Entries[j].Kind);
    table_[kEntriesOffset + kEntrySize * j + kEntryLogicalDeviceOffset] = d.Entries[j].LogicalDevice;
  }
  // Reset on each install so the 24 leading bytes are zero again.
  interface_ = {};
  // With Table false the buffer is still built, but the interface hands out a null pointer.
  interface_.Table = d.Table ? table_.data() : nullptr;
  if (d.Protocol) {
    EFI_HANDLE handle = nullptr;
    machine_.Protocols().Install(&handle, &kSuperIoInfoProtocolGuid, EFI_NATIVE_INTERFACE, &interface_);
  }
}

void BoardPlatformInputs::SeedSetup(uint8_t SioFollowsHwId, size_t Size) {
  std::vector<uint8_t> setup(Size, 0x01);
  // A Size of 1727 or less leaves out the switch byte, so a short Setup has no SioFollowsHwId
  // value at all.
  if (kSetupSioFollowsHwId < Size) setup[kSetupSioFollowsHwId] = SioFollowsHwId;
  machine_.Variables().Seed(u"Setup", kSetupVariableGuid, kNvBootRuntimeAccess, setup);
}

void BoardPlatformInputs::SeedVarkaSetup(const std::vector<uint8_t>& Data, UINT32 Attributes) {
  machine_.Variables().Seed(u"VarkaSetup", kBoardVariableGuid, Attributes, Data);
}

void BoardPlatformInputs::SeedVarkaHwId(const std::vector<uint8_t>& Data, UINT32 Attributes) {
  machine_.Variables().Seed(u"VarkaHwId", kBoardVariableGuid, Attributes, Data);
}

void BoardPlatformInputs::SeedSioDevice(uint32_t Chip, uint32_t Entry, const std::vector<uint8_t>& Data,
                                        UINT32 Attributes) {
  machine_.Variables().Seed(SioDeviceName(Chip, Entry), kSioVariableGuid, Attributes, Data);
}

std::u16string BoardPlatformInputs::SioDeviceName(uint32_t Chip, uint32_t Entry) {
  char name[32];
  // Chip and entry are written in uppercase hex without padding, so chip 1, entry 10 gives
  // NV_SIO1_LDA. Each ASCII char then widens to one char16_t.
  std::snprintf(name, sizeof(name), "NV_SIO%X_LD%X", Chip, Entry);
  return std::u16string(name, name + std::strlen(name));
}

const Variable* BoardPlatformInputs::VarkaSetup() const {
  return machine_.Variables().Find(u"VarkaSetup", kBoardVariableGuid);
}

const Variable* BoardPlatformInputs::VarkaHwId() const {
  return machine_.Variables().Find(u"VarkaHwId", kBoardVariableGuid);
}

const Variable* BoardPlatformInputs::SioDevice(uint32_t Chip, uint32_t Entry) const {
  return machine_.Variables().Find(SioDeviceName(Chip, Entry), kSioVariableGuid);
}

}  // namespace sim
