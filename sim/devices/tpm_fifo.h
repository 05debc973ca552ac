// TPM behind the FIFO interface of the TCG PC Client Platform TPM Profile (section 6, FIFO
// interface), locality 0 only, over a TPM engine. Registers modelled: TPM_ACCESS (0x00), TPM_STS
// (0x18-0x1B: status, burstCount, tpmFamily), TPM_DATA_FIFO (0x24-0x27) and TPM_INTERFACE_ID
// (0x30-0x37); other offsets read 0 and ignore writes. While locality 0 is not active, TPM_STS and
// the FIFO read all ones and ignore writes, as the profile has it.
//
// The command is handed to the engine when tpmGo is written after the whole command (as its
// header sizes it) has arrived; dataAvail rises when the response is ready, at once or after the
// configured delay of virtual time. Writing commandReady in any state aborts what is in flight
// and makes the TPM ready at once.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/bus.h"
#include "sim/devices/tpm_response_faults.h"
#include "sim/tpm/tpm_engine.h"

namespace sim {

// Which transfer direction sees a burst count of 0 for ever.
enum class TpmBurstStall : uint8_t { None, Command, Response };

// Faults of the FIFO model; all off by default. The absent TPM is no model at all: leave the
// window unmapped and it reads all ones.
struct TpmFifoFaults {
  bool LocalityNeverGranted = false;        // requestUse is ignored
  bool LocalityNeverReleased = false;       // writing activeLocality does not give the locality up
  bool LocalityLostOnCommandReady = false;  // another locality takes the TPM as commandReady is written
  bool CommandReadyNeverSet = false;        // commandReady writes are ignored: the bit never reads 1
  bool ExpectDroppedEarly = false;          // Expect clears while the last command byte is still missing
  TpmBurstStall BurstCountStuckAtZero = TpmBurstStall::None;
  bool StsInvalidWhileExecuting = false;    // stsValid reads 0 while a command executes
  TpmResponseFaults Response;
};

class TpmFifo : public BusDevice {
 public:
  static constexpr uint64_t kBase = 0xFED40000;
  static constexpr uint64_t kSize = 0x1000;  // locality 0
  // InterfaceType 0 (FIFO), InterfaceVersion 0, CapFIFO, 64-byte transfers; CapCRB clear.
  static constexpr uint64_t kDefaultInterfaceId = 0x00000000'00003800;
  static constexpr uint16_t kDefaultBurstSize = 32;
  static constexpr size_t kCommandBufferSize = 4096;

  TpmFifo(VirtualClock& Clock, TpmEngine& Engine) : clock_(Clock), engine_(Engine) {}

  void SetFaults(const TpmFifoFaults& Faults) { faults_ = Faults; }
  void SetInterfaceId(uint64_t Id) { interface_id_ = Id; }
  // Bytes the FIFO takes or gives per burst.
  void SetBurstSize(uint16_t Bytes) { burst_size_ = Bytes; }
  // Platform reset: locality released, TPM idle, nothing in flight. Faults and settings are kept.
  void Reset();
  // Commands handed to the engine so far.
  uint64_t CommandsExecuted() const { return executed_; }

  uint64_t Read(uint64_t Offset, uint8_t Width) override;
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override;

 private:
  enum class State : uint8_t { Idle, Ready, Reception, Execution, Completion };

  uint8_t ReadByte(uint64_t Offset);
  void WriteByte(uint64_t Offset, uint8_t Value);
  uint32_t Status();
  uint8_t Access() const;
  void WriteAccess(uint8_t Value);
  void WriteStatus(uint8_t Value);
  bool ExpectsMore(bool Reported) const;
  // Moves an executing command to completion once its response is due.
  void Settle();

  VirtualClock& clock_;
  TpmEngine& engine_;
  TpmFifoFaults faults_;
  uint64_t interface_id_ = kDefaultInterfaceId;
  uint16_t burst_size_ = kDefaultBurstSize;
  bool active_ = false;
  State state_ = State::Idle;
  std::vector<uint8_t> command_;
  std::vector<uint8_t> response_;
  size_t read_pos_ = 0;
  uint64_t response_due_ = 0;  // clock ticks
  uint64_t executed_ = 0;
};

}  // namespace sim
