#include "board-config-driver/hardware_id.h"

#include "hwio/hwio.h"

namespace {

// The GPIO groups: the sideband port of each and its highest pad, indexed by group number.
struct GPIO_GROUP {
  UINT8 Port;
  UINT8 HighestPad;
};
constexpr GPIO_GROUP kGpioGroups[] = {{0xC5, 77}, {0xC4, 76}, {0xC0, 42}, {0xC7, 46}};

constexpr UINT32 kPadBufferShift = 8;
constexpr UINT32 kPadOutputDisabled = 1;  // bits 9..8: the pad is an input
constexpr UINT32 kPadInputDisabled = 2;   // bits 9..8: the pad is an output

// The level a pad's configuration shows: the input level of an input, the output level of an
// output, 0 for anything else.
UINT8 PadLevel(UINT32 Config) {
  if (Config == PAD_NOT_PRESENT) return 0;
  switch ((Config >> kPadBufferShift) & 3) {
    case kPadOutputDisabled:
      return (Config >> 1) & 1;
    case kPadInputDisabled:
      return Config & 1;
    default:
      return 0;
  }
}

UINT64 BridgeRegister(UINT16 Offset) { return SIDEBAND_BRIDGE_CONFIG + Offset; }

}  // namespace

BOOLEAN EFIAPI ReadHardwareId(UINT8* VarkaSetup, UINT8* VarkaHwId, BOOLEAN* SetupChanged, BOOLEAN* HardwareIdChanged) {
  const UINT8 low = PadLevel(ReadPadConfig(HARDWARE_ID_GROUP, HARDWARE_ID_LOW_PAD));
  const UINT8 high = PadLevel(ReadPadConfig(HARDWARE_ID_GROUP, HARDWARE_ID_HIGH_PAD));
  const UINT8 id = static_cast<UINT8>(low + 2 * high);
  BOOLEAN reset = FALSE;
  if (VarkaHwId[0] != id) {
    VarkaHwId[0] = id;
    *HardwareIdChanged = TRUE;
    reset = TRUE;
  }
  if (VarkaSetup[1] != VarkaHwId[0]) {
    VarkaSetup[1] = VarkaHwId[0];
    *SetupChanged = TRUE;
  }
  return reset;
}

UINT32 ReadPadConfig(UINT32 Group, UINT8 Pad) {
  if (Group >= sizeof(kGpioGroups) / sizeof(kGpioGroups[0]) || Pad > kGpioGroups[Group].HighestPad) {
    return PAD_NOT_PRESENT;
  }
  return ReadSidebandRegister(kGpioGroups[Group].Port, static_cast<UINT16>(PAD_CONFIG_BASE + PAD_CONFIG_STRIDE * Pad));
}

UINT32 ReadSidebandRegister(UINT8 Port, UINT16 Offset) {
  const bool hidden = MmioRead16(BridgeRegister(SIDEBAND_VENDOR_ID)) == 0xFFFF;
  if (hidden) MmioWrite8(BridgeRegister(SIDEBAND_HIDE_CONTROL), 0);

  UINT32 value;
  const UINT32 window = MmioRead32(BridgeRegister(SIDEBAND_WINDOW_BASE)) & SIDEBAND_WINDOW_BASE_MASK;
  if (window != 0 && window != SIDEBAND_WINDOW_BASE_MASK &&
      (MmioRead16(BridgeRegister(SIDEBAND_COMMAND)) & SIDEBAND_COMMAND_MEMORY_ENABLE) != 0 && Offset % 4 == 0) {
    value = MmioRead32(window | UINT32{Port} << 16 | Offset);
  } else {
    // The data register is read right after the start, without polling the control register.
    MmioWrite32(BridgeRegister(SIDEBAND_MESSAGE_EXTENDED_ADDRESS), 0);
    MmioWrite32(BridgeRegister(SIDEBAND_MESSAGE_DATA), 0);
    MmioWrite32(BridgeRegister(SIDEBAND_MESSAGE_ADDRESS), UINT32{Port} << 24 | Offset);
    MmioWrite16(BridgeRegister(SIDEBAND_MESSAGE_ROUTING), SIDEBAND_MESSAGE_ROUTING_VALUE);
    MmioWrite16(BridgeRegister(SIDEBAND_MESSAGE_CONTROL), SIDEBAND_MESSAGE_REGISTER_READ);
    value = MmioRead32(BridgeRegister(SIDEBAND_MESSAGE_DATA));
  }

  if (hidden) MmioWrite8(BridgeRegister(SIDEBAND_HIDE_CONTROL), 1);
  return value;
}
