/*
 * Models a locality-0 TPM CRB window. Read and Write split each access into bytes: offsets below
 * kDataBuffer go to ReadRegister or WriteRegister as 32-bit slices, and the rest go to data_.
 * Writing START calls Start, which resolves both buffer registers through BufferBytes, runs the
 * engine, and records where and when the response goes. Settle copies the response there once the
 * virtual clock reaches response_due_. Read and Write call Settle first, so elapsed time shows at
 * the next access. SetFaults drives PlaceBuffer, which can map a PlacedBuffer on the bus so that a
 * buffer outside the window is host memory.
 */
#include "sim/devices/tpm_crb.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint64_t kLocState = 0x00;
constexpr uint64_t kLocCtrl = 0x08;
constexpr uint64_t kLocSts = 0x0C;
constexpr uint64_t kInterfaceIdLow = 0x30;
constexpr uint64_t kInterfaceIdHigh = 0x34;
constexpr uint64_t kCtrlReq = 0x40;
constexpr uint64_t kCtrlSts = 0x44;
constexpr uint64_t kCtrlCancel = 0x48;
constexpr uint64_t kCtrlStart = 0x4C;
constexpr uint64_t kCmdSize = 0x58;
constexpr uint64_t kCmdLaddr = 0x5C;
constexpr uint64_t kCmdHaddr = 0x60;
constexpr uint64_t kRspSize = 0x64;
constexpr uint64_t kRspLaddr = 0x68;
constexpr uint64_t kRspHaddr = 0x6C;

constexpr uint32_t kLocStateValid = 0x80;
constexpr uint32_t kLocStateAssigned = 0x02;
constexpr uint32_t kLocCtrlRequestAccess = 0x01;
constexpr uint32_t kLocCtrlRelinquish = 0x02;
constexpr uint32_t kLocStsGranted = 0x01;
constexpr uint32_t kReqCmdReady = 0x01;
constexpr uint32_t kReqGoIdle = 0x02;
constexpr uint32_t kStsFatal = 0x01;
constexpr uint32_t kStsIdle = 0x02;

constexpr size_t kHeaderSize = 10;

// The answer to a cancelled command: TPM_RC_CANCELED.
const std::vector<uint8_t> kCanceledResponse = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x09, 0x09};

// Keeps the bytes of old outside mask and takes the rest from value. For example, old 0x11223344,
// value 0xAB, mask 0xFF gives 0x112233AB.
uint32_t Merge(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }
// Merges a write into the low 32 bits of a 64-bit address and leaves the high half untouched. For
// example, old 0x1'23456789 with value 0xAB and mask 0xFF becomes 0x1'234567AB.
uint64_t MergeLow(uint64_t old, uint32_t value, uint32_t mask) {
  return (old & ~uint64_t{0xFFFFFFFF}) | Merge(static_cast<uint32_t>(old), value, mask);
}
uint64_t MergeHigh(uint64_t old, uint32_t value, uint32_t mask) {
  // The high half is merged and the low half is put back unchanged, so writing CMD_HADDR never
  // disturbs CMD_LADDR.
  return (uint64_t{Merge(static_cast<uint32_t>(old >> 32), value, mask)} << 32) | static_cast<uint32_t>(old);
}

}  // namespace

TpmCrb::~TpmCrb() {
  // Undoes the mapping PlaceBuffer made, because placed_ is a member and is destroyed with this
  // object.
  if (placed_.Served) bus_->Unmap(&placed_);
}

void TpmCrb::SetFaults(const TpmCrbFaults& Faults) {
  // The buffer is re-placed only when its address or size changes. Changing other knobs keeps an
  // existing mapping, its access count and the buffer registers.
  const bool moved = Faults.BufferAddress != faults_.BufferAddress || Faults.BufferSize != faults_.BufferSize;
  faults_ = Faults;
  if (moved) PlaceBuffer();
}

void TpmCrb::PlaceBuffer() {
  // Any earlier placement is unmapped first, so at most one PlacedBuffer is ever mapped on the
  // bus.
  if (placed_.Served) bus_->Unmap(&placed_);
  placed_.Served = false;
  placed_.Accesses = 0;
  const uint64_t address = faults_.BufferAddress;
  const uint64_t size = faults_.BufferSize;
  // With address 0 it returns before SetBufferRegisters, so unplacing leaves the registers holding
  // the old buffer until Reset.
  if (address == 0) return;
  SetBufferRegisters(address, faults_.BufferSize, address, faults_.BufferSize);
  // Served only where no part of it is the window's, and where nothing else answers.
  const bool outside_window = address >= kBase + kSize || (address < kBase && size <= kBase - address);
  if (bus_ != nullptr && outside_window && bus_->MmioRangeFree(address, size)) {
    placed_.Base = address;
    placed_.Size = size;
    placed_.Served = true;
    bus_->MapMmio(address, size, &placed_);
  }
}

uint64_t TpmCrb::PlacedBuffer::Read(uint64_t Offset, uint8_t Width) {
  ++Accesses;
  uint64_t value = 0;
  // Base + Offset is used directly as a host pointer. Width bytes go into the low bytes of the
  // returned value.
  std::memcpy(&value, reinterpret_cast<const void*>(Base + Offset), Width);
  return value;
}

void TpmCrb::PlacedBuffer::Write(uint64_t Offset, uint8_t Width, uint64_t Value) {
  ++Accesses;
  std::memcpy(reinterpret_cast<void*>(Base + Offset), &Value, Width);
}

void TpmCrb::SetBufferRegisters(uint64_t CommandAddress, uint32_t CommandSize, uint64_t ResponseAddress,
                                uint32_t ResponseSize) {
  cmd_addr_ = CommandAddress;
  cmd_size_ = CommandSize;
  rsp_addr_ = ResponseAddress;
  rsp_size_ = ResponseSize;
}

void TpmCrb::Reset() {
  assigned_ = false;
  idle_ = true;
  fatal_ = false;
  cancel_ = 0;
  started_ = false;
  response_.clear();
  const uint64_t placed = faults_.BufferAddress;
  // Placed buffers reappear programmed after every reset. With BufferAddress 0, all four buffer
  // registers return to 0.
  SetBufferRegisters(placed, placed != 0 ? faults_.BufferSize : 0, placed, placed != 0 ? faults_.BufferSize : 0);
  data_.fill(0);
}

uint64_t TpmCrb::Read(uint64_t Offset, uint8_t Width) {
  // Settles first, so that a response which became due since the last access is visible in this
  // read.
  Settle();
  uint64_t value = 0;
  for (uint8_t i = 0; i < Width; ++i) {
    const uint64_t at = Offset + i;
    // Register bytes are taken from the aligned dword. For example, a 16-bit read at 0x31 returns
    // bytes 1 and 2 of ReadRegister(0x30).
    const uint8_t byte = at >= kDataBuffer ? data_[at - kDataBuffer]
                                           : static_cast<uint8_t>(ReadRegister(at & ~uint64_t{3}) >> (8 * (at & 3)));
    value |= uint64_t{byte} << (8 * i);
  }
  return value;
}

void TpmCrb::Write(uint64_t Offset, uint8_t Width, uint64_t Value) {
  Settle();
  const uint64_t end = Offset + Width;
  // Walks each aligned dword the access touches. A 32-bit write at 0x4E therefore gives two
  // WriteRegister calls, at 0x4C and 0x50.
  for (uint64_t dword = Offset & ~uint64_t{3}; dword < end; dword += 4) {
    uint32_t value = 0;
    uint32_t mask = 0;
    for (uint64_t at = std::max(dword, Offset); at < std::min(dword + 4, end); ++at) {
      const uint8_t byte = static_cast<uint8_t>(Value >> (8 * (at - Offset)));
      if (at >= kDataBuffer) data_[at - kDataBuffer] = byte;
      value |= uint32_t{byte} << (8 * (at - dword));
      // The mask names only the bytes written. For example, a 16-bit write of 1 at 0x4A yields
      // value 0x00010000 and mask 0xFFFF0000 for the register at 0x48.
      mask |= 0xFFu << (8 * (at - dword));
    }
    // Data-buffer bytes were already stored byte by byte above and have no register side effect.
    if (dword < kDataBuffer) WriteRegister(dword, value, mask);
  }
}

uint32_t TpmCrb::ReadRegister(uint64_t Offset) const {
  switch (Offset) {
    case kLocState:
      return kLocStateValid | (assigned_ ? kLocStateAssigned : 0);  // activeLocality 0
    case kLocSts:
      return assigned_ ? kLocStsGranted : 0;
    case kInterfaceIdLow:
      return static_cast<uint32_t>(interface_id_);
    case kInterfaceIdHigh:
      return static_cast<uint32_t>(interface_id_ >> 32);
    case kCtrlSts:
      // Fatal reads set while either the fault knob or the fatal_ latch from a refused Start is
      // set.
      return (faults_.FatalError || fatal_ ? kStsFatal : 0) | (idle_ ? kStsIdle : 0);
    case kCtrlCancel:
      return cancel_;
    case kCtrlStart:
      return started_ ? 1 : 0;
    case kCmdSize:
      return cmd_size_;
    case kCmdLaddr:
      return static_cast<uint32_t>(cmd_addr_);
    case kCmdHaddr:
      return static_cast<uint32_t>(cmd_addr_ >> 32);
    case kRspSize:
      return rsp_size_;
    case kRspLaddr:
      return static_cast<uint32_t>(rsp_addr_);
    case kRspHaddr:
      return static_cast<uint32_t>(rsp_addr_ >> 32);
    default:
      return 0;  // TPM_LOC_CTRL and TPM_CRB_CTRL_REQ read 0: requests complete at once
  }
}

void TpmCrb::WriteRegister(uint64_t Offset, uint32_t Value, uint32_t Mask) {
  // TPM_LOC_CTRL is handled before the locality check, since it is how the locality is obtained.
  // When requestAccess and relinquish are written together, relinquish wins.
  if (Offset == kLocCtrl) {
    if ((Value & kLocCtrlRequestAccess) != 0 && !faults_.LocalityNeverGranted) assigned_ = true;
    if ((Value & kLocCtrlRelinquish) != 0) assigned_ = false;
    return;
  }
  // The control area answers only the locality that holds the TPM.
  if (Offset < kCtrlReq || !assigned_) return;
  const bool buffers_writable = !faults_.BufferRegistersLocked;
  switch (Offset) {
    case kCtrlReq:
      if ((Value & kReqCmdReady) != 0 && !faults_.CommandReadyIgnored) idle_ = false;
      // goIdle is refused while a command is in flight. When cmdReady and goIdle are written
      // together, the TPM ends idle.
      if ((Value & kReqGoIdle) != 0 && !faults_.GoIdleIgnored && !started_) idle_ = true;
      break;
    case kCtrlCancel:
      // Only bit 0 of the cancel register is kept.
      cancel_ = Merge(cancel_, Value, Mask) & 1;
      if (cancel_ != 0 && started_) {
        response_ = kCanceledResponse;
        // The cancel response is made due now and settled at once, so START reads 0 right after
        // the cancel write. It is written to the response buffer Start resolved earlier.
        response_due_ = clock_.Ticks();
        Settle();
      }
      break;
    case kCtrlStart:
      // START needs the ready state and no command in flight. Only the fatal_ latch blocks it: the
      // FatalError knob does not.
      if ((Value & 1) != 0 && !idle_ && !started_ && !fatal_) Start();
      break;
    case kCmdSize:
      if (buffers_writable) cmd_size_ = Merge(cmd_size_, Value, Mask);
      break;
    case kCmdLaddr:
      if (buffers_writable) cmd_addr_ = MergeLow(cmd_addr_, Value, Mask);
      break;
    case kCmdHaddr:
      if (buffers_writable) cmd_addr_ = MergeHigh(cmd_addr_, Value, Mask);
      break;
    case kRspSize:
      if (buffers_writable) rsp_size_ = Merge(rsp_size_, Value, Mask);
      break;
    case kRspLaddr:
      if (buffers_writable) rsp_addr_ = MergeLow(rsp_addr_, Value, Mask);
      break;
    case kRspHaddr:
      if (buffers_writable) rsp_addr_ = MergeHigh(rsp_addr_, Value, Mask);
      break;
    default:
      break;
  }
}

uint8_t* TpmCrb::BufferBytes(uint64_t Address, uint64_t Size) {
  const uint64_t first = kBase + kDataBuffer;
  const uint64_t last = kBase + kSize;
  // The window's data buffer spans kBase + 0x80 to kBase + 0x1000. For example, kBase + 0xF00 with
  // size 0x200 fails, because only 0x100 bytes remain.
  if (Address >= first && Address <= last && Size <= last - Address) return data_.data() + (Address - first);
  // The placed range is honoured only while served on the bus. An unserved placed address resolves
  // to nullptr here unless it lies in the data buffer.
  if (placed_.Served && Address >= placed_.Base && Address - placed_.Base <= placed_.Size &&
      Size <= placed_.Size - (Address - placed_.Base)) {
    return reinterpret_cast<uint8_t*>(Address);
  }
  return nullptr;
}

void TpmCrb::Start() {
  const uint8_t* header = BufferBytes(cmd_addr_, cmd_size_);
  uint8_t* response = BufferBytes(rsp_addr_, rsp_size_);
  // A response buffer smaller than the 10-byte header is refused as well. fatal_ stays set until
  // Reset, and started_ stays false.
  if (header == nullptr || response == nullptr || cmd_size_ < kHeaderSize || rsp_size_ < kHeaderSize) {
    fatal_ = true;
    return;
  }
  // The destination and its limit are captured now, so register writes during a delayed command do
  // not move where the response lands.
  response_at_ = response;
  response_limit_ = rsp_size_;
  // commandSize is read big-endian from header bytes 2 to 5. A stated 12 with CMD_SIZE 0x500 sends
  // 12 bytes, and a stated size above CMD_SIZE is cut to CMD_SIZE.
  const uint32_t stated =
      (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) | (uint32_t{header[4]} << 8) | header[5];
  // The command is copied into a vector before the engine runs, so the response may share the same
  // bytes as the command.
  response_ = engine_.Execute(std::vector<uint8_t>(header, header + std::min(stated, cmd_size_)));
  ++executed_;
  ShapeResponse(faults_.Response, response_);
  started_ = true;
  response_due_ = clock_.Ticks() + DelayTicks(faults_.Response.DelayMicroseconds);
  Settle();
}

void TpmCrb::Settle() {
  if (!started_ || clock_.Ticks() < response_due_) return;
  // Copies at most RSP_SIZE bytes. A 0x501-byte response into a 0x500-byte buffer loses its last
  // byte.
  std::copy_n(response_.begin(), std::min(response_.size(), response_limit_), response_at_);
  started_ = false;
}

}  // namespace sim
