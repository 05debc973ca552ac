/*
 * Models a locality-0 TPM FIFO window one byte at a time: Read and Write split each access into
 * bytes for ReadByte and WriteByte. The command moves through Idle, Ready, Reception, Execution
 * and Completion. cmdReady starts over, FIFO writes fill command_, and tpmGo hands it to the
 * engine once ExpectsMore says it is whole. FIFO reads then drain response_. Settle runs on each
 * status or FIFO access and moves Execution to Completion once the virtual clock reaches
 * response_due_.
 */
#include "sim/devices/tpm_fifo.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint64_t kAccess = 0x00;
constexpr uint64_t kStatus = 0x18;
constexpr uint64_t kDataFifo = 0x24;
constexpr uint64_t kInterfaceId = 0x30;

constexpr uint8_t kAccessRequestUse = 0x02;
constexpr uint8_t kAccessActiveLocality = 0x20;
constexpr uint8_t kAccessValid = 0x80;

constexpr uint32_t kStsResponseRetry = 0x02;
constexpr uint32_t kStsExpect = 0x08;
constexpr uint32_t kStsDataAvail = 0x10;
constexpr uint32_t kStsGo = 0x20;
constexpr uint32_t kStsCommandReady = 0x40;
constexpr uint32_t kStsValid = 0x80;
constexpr uint32_t kStsFamilyTpm20 = 1u << 26;

bool In(uint64_t offset, uint64_t reg, uint64_t size) { return offset >= reg && offset < reg + size; }

}  // namespace

void TpmFifo::Reset() {
  active_ = false;
  state_ = State::Idle;
  command_.clear();
  response_.clear();
  read_pos_ = 0;
}

uint64_t TpmFifo::Read(uint64_t Offset, uint8_t Width) {
  uint64_t value = 0;
  for (uint8_t i = 0; i < Width; ++i) value |= uint64_t{ReadByte(Offset + i)} << (8 * i);
  return value;
}

void TpmFifo::Write(uint64_t Offset, uint8_t Width, uint64_t Value) {
  for (uint8_t i = 0; i < Width; ++i) WriteByte(Offset + i, static_cast<uint8_t>(Value >> (8 * i)));
}

uint8_t TpmFifo::ReadByte(uint64_t Offset) {
  if (Offset == kAccess) return Access();
  // The interface ID answers even without the locality, so a driver can identify the interface
  // before requesting it.
  if (In(Offset, kInterfaceId, 8)) return static_cast<uint8_t>(interface_id_ >> (8 * (Offset - kInterfaceId)));
  const bool status = In(Offset, kStatus, 4);
  const bool fifo = In(Offset, kDataFifo, 4);
  if (!status && !fifo) return 0;
  if (!active_) return 0xFF;
  if (status) return static_cast<uint8_t>(Status() >> (8 * (Offset - kStatus)));
  Settle();
  // Reads before the response is ready, or past its end, return 0xFF without moving read_pos_.
  if (state_ != State::Completion || read_pos_ >= response_.size()) return 0xFF;
  return response_[read_pos_++];
}

void TpmFifo::WriteByte(uint64_t Offset, uint8_t Value) {
  if (Offset == kAccess) {
    WriteAccess(Value);
    return;
  }
  if (!active_) return;
  // Only byte 0 of TPM_STS takes writes. The burstCount and family bytes ignore them.
  if (Offset == kStatus) {
    WriteStatus(Value);
  } else if (In(Offset, kDataFifo, 4)) {
    Settle();
    // The first FIFO byte written in the ready state begins reception. Writes in other states are
    // dropped.
    if (state_ != State::Ready && state_ != State::Reception) return;
    state_ = State::Reception;
    // Bytes past the end of the command, as its header sizes it, are dropped.
    if (ExpectsMore(false)) command_.push_back(Value);
  }
}

uint8_t TpmFifo::Access() const { return kAccessValid | (active_ ? kAccessActiveLocality : 0); }

void TpmFifo::WriteAccess(uint8_t Value) {
  if ((Value & kAccessRequestUse) != 0 && !faults_.LocalityNeverGranted) active_ = true;
  // When requestUse and activeLocality are written together, the release wins and the locality
  // ends inactive.
  if ((Value & kAccessActiveLocality) != 0 && !faults_.LocalityNeverReleased) active_ = false;
}

void TpmFifo::WriteStatus(uint8_t Value) {
  Settle();
  // commandReady takes precedence over tpmGo and responseRetry in the same write, and discards
  // command and response alike.
  if ((Value & kStsCommandReady) != 0) {
    if (faults_.CommandReadyNeverSet) return;
    state_ = State::Ready;
    command_.clear();
    response_.clear();
    read_pos_ = 0;
    if (faults_.LocalityLostOnCommandReady) active_ = false;
    return;
  }
  // tpmGo is honoured only after the whole command has arrived. For example, 11 of a stated 12
  // bytes leaves it ignored, even when the ExpectDroppedEarly knob has already cleared Expect.
  if ((Value & kStsGo) != 0 && state_ == State::Reception && !ExpectsMore(false)) {
    response_ = engine_.Execute(command_);
    ++executed_;
    ShapeResponse(faults_.Response, response_);
    read_pos_ = 0;
    response_due_ = clock_.Ticks() + DelayTicks(faults_.Response.DelayMicroseconds);
    state_ = State::Execution;
  }
  // responseRetry rewinds the read position so that the whole response can be read again.
  if ((Value & kStsResponseRetry) != 0 && state_ == State::Completion) read_pos_ = 0;
}

// Until the header's commandSize has arrived the TPM cannot know the length and expects more.
// Reported is what the Expect bit shows, which the fault can make clear one byte early.
bool TpmFifo::ExpectsMore(bool Reported) const {
  // The length stays unknown until header byte 5 has arrived.
  if (command_.size() < 6) return true;
  size_t expected =
      (size_t{command_[2]} << 24) | (size_t{command_[3]} << 16) | (size_t{command_[4]} << 8) | command_[5];
  // A stated size above kCommandBufferSize is treated as 4096, so at most 4096 bytes are kept.
  expected = std::min(expected, kCommandBufferSize);
  const size_t missing = expected > command_.size() ? expected - command_.size() : 0;
  // For example, with one byte missing, Expect reads clear under the fault but ExpectsMore(false)
  // still reports more.
  return Reported && faults_.ExpectDroppedEarly ? missing > 1 : missing > 0;
}

uint32_t TpmFifo::Status() {
  Settle();
  // Under the fault, only the family bits remain while executing, and stsValid reads 0.
  uint32_t status = faults_.StsInvalidWhileExecuting && state_ == State::Execution ? kStsFamilyTpm20
                                                                                   : kStsValid | kStsFamilyTpm20;
  uint32_t burst = 0;
  switch (state_) {
    case State::Idle:
    case State::Execution:
      break;
    case State::Ready:
    case State::Reception:
      if (state_ == State::Ready) status |= kStsCommandReady;
      if (state_ == State::Reception && ExpectsMore(true)) status |= kStsExpect;
      if (faults_.BurstCountStuckAtZero != TpmBurstStall::Command) burst = burst_size_;
      break;
    case State::Completion:
      if (read_pos_ < response_.size()) {
        status |= kStsDataAvail;
        if (faults_.BurstCountStuckAtZero != TpmBurstStall::Response) {
          // Burst count is the smaller of the bytes left and burst_size_. For example, 10 left
          // with a burst size of 32 gives 10, so status reads 0x90 | 0x0A00 | family.
          burst = static_cast<uint32_t>(std::min<size_t>(response_.size() - read_pos_, burst_size_));
        }
      }
      break;
  }
  // burstCount occupies bits 8 to 23, that is, bytes 1 and 2 of TPM_STS.
  return status | (burst << 8);
}

void TpmFifo::Settle() {
  if (state_ == State::Execution && clock_.Ticks() >= response_due_) state_ = State::Completion;
}

}  // namespace sim
