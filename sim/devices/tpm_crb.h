// TPM behind the Command Response Buffer interface of the TCG PC Client Platform TPM Profile
// (section 6, CRB interface), locality 0 only, over a TPM engine. Registers modelled:
// TPM_LOC_STATE (0x00), TPM_LOC_CTRL (0x08), TPM_LOC_STS (0x0C), TPM_CRB_INTF_ID (0x30-0x37),
// TPM_CRB_CTRL_REQ/STS/CANCEL/START (0x40-0x4F), CMD_SIZE, CMD_LADDR/HADDR, RSP_SIZE,
// RSP_ADDR (0x58-0x6F) and the data buffer (0x80-0xFFF). Other offsets read 0 and ignore
// writes; any access width works.
//
// The TPM starts idle with locality 0 free. Requests complete at once (TPM_CRB_CTRL_REQ always
// reads 0); START is honoured in the ready state only. At START the command is taken from the
// command buffer (its header sizes it, bounded by CMD_SIZE) and run; the response lands in the
// response buffer (cut to RSP_SIZE) and START clears when it is due, at once or after the
// configured delay. The buffer registers start at 0, as nobody has programmed them, and take
// writes; both buffers must lie in the data buffer of the window (or in the buffer placed outside
// it, see TpmCrbFaults::BufferAddress), or the TPM enters its fatal error state and runs nothing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/devices/bus.h"
#include "sim/devices/tpm_response_faults.h"
#include "sim/tpm/tpm_engine.h"

namespace sim {

// Faults of the CRB model; all off by default. The absent TPM is no model at all: leave the
// window unmapped and it reads all ones.
struct TpmCrbFaults {
  bool LocalityNeverGranted = false;  // requestAccess is ignored
  bool CommandReadyIgnored = false;   // cmdReady requests leave the TPM idle
  bool GoIdleIgnored = false;         // goIdle requests leave the TPM ready
  // tpmSts (fatal error) reads set. Commands still run, so that what the driver does around the
  // bit can be seen end to end.
  bool FatalError = false;
  bool BufferRegistersLocked = false;  // writes to the size and address registers are ignored
  TpmResponseFaults Response;
  // Buffers placed by the TPM itself, as firmware TPMs keep them in reserved DRAM: when set, both
  // address registers name BufferAddress and both size registers BufferSize, from SetFaults on and
  // after every reset (the driver then finds them programmed); command and response share the
  // bytes. A range in the window's data buffer is the window's own bytes. A range wholly outside
  // the window is host memory at that address (the simulator's physical addresses are host
  // addresses: it must be memory the test holds, such as a range of the memory map or pages it
  // allocated): a model made with a bus serves it to the drivers' accesses, when no other device
  // claims any of it, and runs commands from it. Any other range is named by the registers only,
  // and a command started from it is refused as any misplaced buffer is. 0: not placed.
  uint64_t BufferAddress = 0;
  uint32_t BufferSize = 0;
};

class TpmCrb : public BusDevice {
 public:
  static constexpr uint64_t kBase = 0xFED40000;
  static constexpr uint64_t kSize = 0x1000;  // locality 0
  static constexpr uint64_t kDataBuffer = 0x80;
  // InterfaceType 1 (CRB), InterfaceVersion 1, 64-byte transfers, CapCRB; a made-up vendor and
  // device in the high half.
  static constexpr uint64_t kDefaultInterfaceId = 0x0001'5AFE'00005811;

  // Bus: where a buffer placed outside the window is served (none: such a buffer is not served).
  TpmCrb(VirtualClock& Clock, TpmEngine& Engine, Bus* Bus = nullptr) : clock_(Clock), engine_(Engine), bus_(Bus) {}
  ~TpmCrb() override;
  TpmCrb(const TpmCrb&) = delete;
  TpmCrb& operator=(const TpmCrb&) = delete;

  void SetFaults(const TpmCrbFaults& Faults);
  void SetInterfaceId(uint64_t Id) { interface_id_ = Id; }
  // The buffer registers as an earlier phase left them programmed.
  void SetBufferRegisters(uint64_t CommandAddress, uint32_t CommandSize, uint64_t ResponseAddress,
                          uint32_t ResponseSize);
  // Platform reset: locality free, TPM idle, nothing in flight, buffer registers back to 0.
  // Faults and the identifier are kept.
  void Reset();
  uint64_t CommandsExecuted() const { return executed_; }
  // The data buffer's bytes (offset kDataBuffer to kSize): accesses to it have no side effect, so
  // a window may serve them as memory.
  uint8_t* DataBuffer() { return data_.data(); }
  // Accesses that reached a buffer placed outside the window through the bus, since it was placed.
  uint64_t PlacedBufferAccesses() const { return placed_.Accesses; }

  uint64_t Read(uint64_t Offset, uint8_t Width) override;
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override;

 private:
  uint32_t ReadRegister(uint64_t Offset) const;
  // Mask names the bytes of the 32-bit register that the access wrote.
  void WriteRegister(uint64_t Offset, uint32_t Value, uint32_t Mask);
  void Start();
  // Finishes the command in flight once its response is due.
  void Settle();
  // The bytes of [Address, Address + Size): inside the data buffer, or inside the served placed
  // buffer; nullptr when the range lies elsewhere.
  uint8_t* BufferBytes(uint64_t Address, uint64_t Size);
  // Serves the placed buffer on the bus when it can, and names it in the buffer registers.
  void PlaceBuffer();

  // A buffer outside the window: host memory at Base, seen through the bus.
  struct PlacedBuffer : BusDevice {
    uint64_t Base = 0;
    uint64_t Size = 0;
    bool Served = false;
    uint64_t Accesses = 0;
    uint64_t Read(uint64_t Offset, uint8_t Width) override;
    void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override;
  };

  VirtualClock& clock_;
  TpmEngine& engine_;
  Bus* bus_;
  TpmCrbFaults faults_;
  PlacedBuffer placed_;
  uint64_t interface_id_ = kDefaultInterfaceId;
  bool assigned_ = false;
  bool idle_ = true;
  bool fatal_ = false;
  uint32_t cancel_ = 0;
  bool started_ = false;
  uint64_t response_due_ = 0;  // clock ticks
  std::vector<uint8_t> response_;
  uint8_t* response_at_ = nullptr;  // where the response goes, and how much of it fits
  size_t response_limit_ = 0;
  uint32_t cmd_size_ = 0;
  uint64_t cmd_addr_ = 0;
  uint32_t rsp_size_ = 0;
  uint64_t rsp_addr_ = 0;
  std::array<uint8_t, kSize - kDataBuffer> data_{};
  uint64_t executed_ = 0;
};

}  // namespace sim
