/*
 * Models the bridge's configuration space as 256 bytes with a per-byte writable mask. A write that
 * sets the message start bit runs RunMessage at once. A write touching the command or the window
 * base calls Remap, which maps the Window device on the bus. Window takes the port from offset
 * bits 23..16. The destructor unmaps the window.
 */
#include "sim/devices/sideband_bridge.h"

namespace sim {

namespace {

// Width 2 gives 0xFFFF; widths of 8 or more take all ones, since shifting a 64-bit value by 64 is
// undefined.
uint64_t AllOnes(uint8_t Width) { return Width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * Width)) - 1; }

// A 4-byte write at 0xD8 covers both 0xD8 and 0xDA.
bool Covers(uint64_t Offset, uint8_t Width, uint16_t Register) {
  return Register >= Offset && Register < Offset + Width;
}

}  // namespace

SidebandBridge::SidebandBridge(Bus& Machine) : bus_(Machine) {
  SetRegister32(kVendorIdRegister, uint32_t{kDeviceId} << 16 | kVendorId);
  writable_[kCommand] = 0x06;
  writable_[kWindowBase + 3] = 0xFF;
  // Bytes 0xD0 through 0xDF (message address, data, control, routing, extended address) are fully
  // writable.
  for (uint16_t r = kMessageAddress; r < kMessageExtendedAddress + 4; ++r) writable_[r] = 0xFF;
  writable_[kHideControl] = 0x01;
}

SidebandBridge::~SidebandBridge() { bus_.Unmap(&window_); }

void SidebandBridge::AttachEndpoint(uint8_t Port, BusDevice* Endpoint) { endpoints_[Port] = Endpoint; }

void SidebandBridge::SetWindow(uint32_t Base, bool Enabled) {
  SetRegister32(kWindowBase, Base & kWindowBaseMask);
  config_[kCommand] = Enabled ? kCommandMemoryEnable : 0;
  Remap();
}

void SidebandBridge::SetHidden(bool Hidden) { config_[kHideControl] = Hidden ? 1 : 0; }

uint32_t SidebandBridge::Register32(uint16_t Offset) const {
  return uint32_t{config_[Offset]} | uint32_t{config_[Offset + 1]} << 8 | uint32_t{config_[Offset + 2]} << 16 |
         uint32_t{config_[Offset + 3]} << 24;
}

void SidebandBridge::SetRegister32(uint16_t Offset, uint32_t Value) {
  for (int i = 0; i < 4; ++i) config_[Offset + i] = static_cast<uint8_t>(Value >> (8 * i));
}

uint64_t SidebandBridge::Read(uint64_t Offset, uint8_t Width) {
  if (Hidden()) return AllOnes(Width);
  uint64_t value = 0;
  for (uint8_t i = 0; i < Width; ++i) {
    const uint64_t at = Offset + i;
    if (at < config_.size()) value |= uint64_t{config_[at]} << (8 * i);
  }
  return value;
}

void SidebandBridge::Write(uint64_t Offset, uint8_t Width, uint64_t Value) {
  const bool hidden = Hidden();
  for (uint8_t i = 0; i < Width; ++i) {
    const uint64_t at = Offset + i;
    // While hidden, only the hide control byte changes, so writing 0 there unhides the bridge.
    if (at >= config_.size() || (hidden && at != kHideControl)) continue;
    const uint8_t byte = static_cast<uint8_t>(Value >> (8 * i));
    config_[at] = static_cast<uint8_t>((config_[at] & ~writable_[at]) | (byte & writable_[at]));
  }
  if (hidden) return;
  if (Covers(Offset, Width, kMessageControl) && (config_[kMessageControl] & kControlStart) != 0) RunMessage();
  // Only the command and the base's top byte can move the window; the lower base bytes never
  // change.
  if (Covers(Offset, Width, kCommand) || Covers(Offset, Width, kWindowBase + 3)) Remap();
}

uint64_t SidebandBridge::EndpointRead(uint8_t Port, uint64_t Register, uint8_t Width) {
  BusDevice* endpoint = endpoints_[Port];
  return endpoint != nullptr ? endpoint->Read(Register, Width) & AllOnes(Width) : AllOnes(Width);
}

void SidebandBridge::RunMessage() {
  const uint32_t address = Register32(kMessageAddress);
  // Extended address 1 with message address 0xC5000010 gives register 0x10010.
  const uint64_t reg = uint64_t{Register32(kMessageExtendedAddress)} << 16 | (address & 0xFFFF);
  if (config_[kMessageControl + 1] == kOpcodeRegisterRead) {
    SetRegister32(kMessageData, static_cast<uint32_t>(EndpointRead(static_cast<uint8_t>(address >> 24), reg, 4)));
  }
  // Start clears after the read, so a later read of the control shows the message done.
  config_[kMessageControl] &= static_cast<uint8_t>(~kControlStart);
}

void SidebandBridge::Remap() {
  bus_.Unmap(&window_);
  const uint32_t base = Register32(kWindowBase) & kWindowBaseMask;
  // Unmapping first keeps at most one mapping; a zero base leaves the window off even when the
  // command enables it.
  if ((config_[kCommand] & kCommandMemoryEnable) != 0 && base != 0) bus_.MapMmio(base, kWindowSize, &window_);
}

uint64_t SidebandBridge::Window::Read(uint64_t Offset, uint8_t Width) {
  return bridge_.EndpointRead(static_cast<uint8_t>(Offset >> 16), Offset & 0xFFFF, Width);
}

void SidebandBridge::Window::Write(uint64_t Offset, uint8_t Width, uint64_t Value) {
  if (BusDevice* endpoint = bridge_.endpoints_[static_cast<uint8_t>(Offset >> 16)]) {
    endpoint->Write(Offset & 0xFFFF, Width, Value);
  }
}

}  // namespace sim
