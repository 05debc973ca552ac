// The SoC's sideband bridge, PCI function 0:13.0: the way from the processor to the registers of
// the SoC's sideband ports (GPIO pad groups and others), each port a register space of its own.
// Two ways lead there: a 16 MiB memory window, in which port P register R lies at
// base + P * 64 KiB + R, and the message registers, which carry one register read at a time.
//
// Configuration registers (all others read 0 and ignore writes):
//   0x00 16  vendor identifier, 0x02 16 device identifier (read-only)
//   0x04 16  command: bit 1 enables the memory window (bits 1 and 2 writable)
//   0x10 32  window base: bits 31..24 writable, bits 23..0 read 0 (a 32-bit 16 MiB window)
//   0xD0 32  message address: port in bits 31..24, register in bits 15..0
//   0xD4 32  message data: the result of a register read
//   0xD8 16  message control: opcode in bits 15..8, bit 0 starts the message and clears itself
//            once the message is done; opcode 0x06 reads a register, others do nothing
//   0xDA 16  message routing (kept, not interpreted)
//   0xDC 32  message extended address: bits 31..16 of the register offset
//   0xE1  8  hide control: bit 0 set hides the bridge
// A message completes within the write that starts it. While the bridge is hidden its whole
// configuration space reads all ones and takes writes to the hide control only; the window keeps
// decoding, hidden or not, whenever the command enables it and the base is not 0. A port with no
// endpoint reads all ones.
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/bus.h"

namespace sim {

class SidebandBridge : public BusDevice {
 public:
  static constexpr uint8_t kBus = 0;
  static constexpr uint8_t kDevice = 13;
  static constexpr uint8_t kFunction = 0;
  static constexpr uint16_t kVendorId = 0x5B1D;
  static constexpr uint16_t kDeviceId = 0x0D00;

  static constexpr uint16_t kVendorIdRegister = 0x00;
  static constexpr uint16_t kCommand = 0x04;
  static constexpr uint16_t kWindowBase = 0x10;
  static constexpr uint16_t kMessageAddress = 0xD0;
  static constexpr uint16_t kMessageData = 0xD4;
  static constexpr uint16_t kMessageControl = 0xD8;
  static constexpr uint16_t kMessageRouting = 0xDA;
  static constexpr uint16_t kMessageExtendedAddress = 0xDC;
  static constexpr uint16_t kHideControl = 0xE1;

  static constexpr uint16_t kCommandMemoryEnable = 0x0002;
  static constexpr uint32_t kWindowBaseMask = 0xFF000000;
  static constexpr uint64_t kWindowSize = uint64_t{1} << 24;
  static constexpr uint16_t kControlStart = 0x0001;
  static constexpr uint8_t kOpcodeRegisterRead = 0x06;

  // The window is mapped on Machine while it decodes.
  explicit SidebandBridge(Bus& Machine);
  ~SidebandBridge() override;
  SidebandBridge(const SidebandBridge&) = delete;
  SidebandBridge& operator=(const SidebandBridge&) = delete;

  // The register space behind a port; it sees register offsets and access widths. nullptr
  // leaves the port unanswered.
  void AttachEndpoint(uint8_t Port, BusDevice* Endpoint);

  // Platform set-up, as earlier firmware leaves the bridge: the window's base and decode, and
  // the hide control.
  void SetWindow(uint32_t Base, bool Enabled);
  void SetHidden(bool Hidden);
  bool Hidden() const { return (config_[kHideControl] & 1) != 0; }

  // Configuration space, as the PCI Express window hands it over.
  uint64_t Read(uint64_t Offset, uint8_t Width) override;
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override;

 private:
  class Window : public BusDevice {
   public:
    explicit Window(SidebandBridge& Bridge) : bridge_(Bridge) {}
    uint64_t Read(uint64_t Offset, uint8_t Width) override;
    void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override;

   private:
    SidebandBridge& bridge_;
  };

  uint32_t Register32(uint16_t Offset) const;
  void SetRegister32(uint16_t Offset, uint32_t Value);
  uint64_t EndpointRead(uint8_t Port, uint64_t Register, uint8_t Width);
  void RunMessage();
  void Remap();

  Bus& bus_;
  Window window_{*this};
  std::array<uint8_t, 256> config_{};
  std::array<uint8_t, 256> writable_{};  // per-byte masks of the bits a write may change
  std::array<BusDevice*, 256> endpoints_{};
};

}  // namespace sim
