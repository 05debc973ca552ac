/*
 * Drives the CRB model through hwio MMIO accesses, which reach it through an AttachedBus it is
 * mapped on at TpmCrb::kBase. A ScriptedTpmEngine records each command and answers with queued
 * responses. The fixture's Prepare and Start helpers take the TPM through locality, ready state
 * and buffer programming. The tests cover the profile's states, response and command cutting,
 * preprogrammed and placed buffers, refused buffers, cancel, and each fault knob. Timing is
 * checked on the bus's virtual clock, which moves only when a test advances it.
 */
#include "sim/devices/tpm_crb.h"

#include <gtest/gtest.h>

#include <functional>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"
#include "sim/tpm/scripted_engine.h"

namespace sim {
namespace {

constexpr uint64_t kBase = TpmCrb::kBase;
constexpr uint64_t kLocState = kBase + 0x00;
constexpr uint64_t kLocCtrl = kBase + 0x08;
constexpr uint64_t kLocSts = kBase + 0x0C;
constexpr uint64_t kInterfaceId = kBase + 0x30;
constexpr uint64_t kReq = kBase + 0x40;
constexpr uint64_t kSts = kBase + 0x44;
constexpr uint64_t kCancel = kBase + 0x48;
constexpr uint64_t kStart = kBase + 0x4C;
constexpr uint64_t kCmdSize = kBase + 0x58;
constexpr uint64_t kCmdAddr = kBase + 0x5C;
constexpr uint64_t kRspSize = kBase + 0x64;
constexpr uint64_t kCmdHaddr = kBase + 0x60;
constexpr uint64_t kRspAddr = kBase + 0x68;
constexpr uint64_t kBuffer = kBase + 0x80;

// Header bytes 2 to 5 state 0x0C, its own length of 12, so the model passes the whole vector to
// the engine.
const std::vector<uint8_t> kCommand = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x45, 0x00, 0x00};

class TpmCrbTest : public ::testing::Test {
 public:
  // The model is mapped for the whole fixture. It is also built with &bus, so buffers placed
  // outside the window can be served on the same bus.
  TpmCrbTest() { bus.MapMmio(kBase, TpmCrb::kSize, &crb); }

  // Locality, cmdReady, both buffers at 0x80 (0x500 bytes each).
  void Prepare() {
    // The locality comes first, because the control area ignores writes until it is granted. Only
    // the low address halves are written, since the high halves start at 0.
    MmioWrite32(kLocCtrl, 1);
    MmioWrite32(kReq, 1);
    MmioWrite32(kCmdAddr, 0xFED40080);
    MmioWrite32(kCmdSize, 0x500);
    MmioWrite32(kRspAddr, 0xFED40080);
    MmioWrite32(kRspSize, 0x500);
  }
  void Start(const std::vector<uint8_t>& command) {
    // Bytes go one at a time into the data buffer at 0x80, the address both buffer registers hold
    // after Prepare.
    for (size_t i = 0; i < command.size(); ++i) MmioWrite8(kBuffer + i, command[i]);
    MmioWrite32(kStart, 1);
  }
  std::vector<uint8_t> Buffer(size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(MmioRead8(kBuffer + i));
    return out;
  }

  // bus and engine are declared before crb, so they are constructed first and outlive the
  // references crb keeps.
  AttachedBus bus;
  ScriptedTpmEngine engine;
  TpmCrb crb{bus.Clock(), engine, &bus};
};

TEST_F(TpmCrbTest, OneCommandThroughTheProfileStates) {
  const std::vector<uint8_t> response = BuildResponse(0, {0xAB, 0xCD});
  engine.QueueResponse(response);

  // The low and high halves of TpmCrb::kDefaultInterfaceId.
  EXPECT_EQ(MmioRead32(kInterfaceId), 0x00005811u);
  EXPECT_EQ(MmioRead16(kInterfaceId) & 0x4000, 0x4000) << "CapCRB";
  EXPECT_EQ(MmioRead32(kInterfaceId + 4), 0x00015AFEu);
  EXPECT_EQ(MmioRead32(kLocState), 0x80u);
  EXPECT_EQ(MmioRead32(kSts), 0x02u) << "idle after power-on";
  EXPECT_EQ(MmioRead32(kCmdAddr), 0u) << "buffers not programmed";

  // The locality is not yet granted, so this cmdReady is dropped.
  MmioWrite32(kReq, 1);
  EXPECT_EQ(MmioRead32(kSts), 0x02u) << "the control area ignores a locality it has not granted";
  MmioWrite32(kLocCtrl, 1);
  EXPECT_EQ(MmioRead32(kLocState), 0x82u) << "valid, assigned, active locality 0";
  EXPECT_EQ(MmioRead32(kLocSts), 1u);
  Prepare();
  EXPECT_EQ(MmioRead32(kSts), 0u) << "ready";
  EXPECT_EQ(MmioRead32(kReq), 0u);
  EXPECT_EQ(MmioRead32(kCmdSize), 0x500u);

  Start(kCommand);
  EXPECT_EQ(engine.Commands(), (std::vector<std::vector<uint8_t>>{kCommand}));
  EXPECT_EQ(MmioRead32(kStart), 0u);
  // Command and response share offset 0x80, so the response has overwritten the command there.
  EXPECT_EQ(Buffer(response.size()), response);

  // goIdle, after which START must not run a second command.
  MmioWrite32(kReq, 2);
  EXPECT_EQ(MmioRead32(kSts), 0x02u);
  MmioWrite32(kStart, 1);
  EXPECT_EQ(crb.CommandsExecuted(), 1u) << "START is ignored while idle";

  MmioWrite32(kLocCtrl, 2);
  EXPECT_EQ(MmioRead32(kLocState), 0x80u);
}

TEST_F(TpmCrbTest, ResponseIsCutToTheResponseBufferAndTheCommandToItsHeader) {
  // big is 0x501 bytes, one more than RSP_SIZE, as the comparison below bears out.
  std::vector<uint8_t> big = BuildResponse(0, std::vector<uint8_t>(0x500 - 10 + 1, 0x77));
  engine.QueueResponse(big);
  Prepare();
  std::vector<uint8_t> command = kCommand;
  command.resize(40, 0xEE);  // bytes past the stated 12 are not part of the command
  Start(command);
  EXPECT_EQ(engine.Commands().back(), kCommand);
  EXPECT_EQ(Buffer(0x500 + 1), [&] {
    std::vector<uint8_t> cut(big.begin(), big.end() - 1);
    // kBase + 0x580 keeps the 0 that the zero-filled data buffer started with.
    cut.push_back(0);  // the byte after the buffer is not written
    return cut;
  }());
}

TEST_F(TpmCrbTest, ProgrammedBuffersAreUsedAndResetClearsThem) {
  // The command buffer is at 0x100 (0x40 bytes) and the response buffer at 0x800 (0x20 bytes), set
  // as if by an earlier phase, without MMIO writes.
  crb.SetBufferRegisters(0xFED40100, 0x40, 0xFED40800, 0x20);
  MmioWrite32(kLocCtrl, 1);
  MmioWrite32(kReq, 1);
  for (size_t i = 0; i < kCommand.size(); ++i) MmioWrite8(kBase + 0x100 + i, kCommand[i]);
  MmioWrite32(kStart, 1);
  EXPECT_EQ(engine.Commands().back(), kCommand);
  EXPECT_EQ(MmioRead8(kBase + 0x805), 0x0A) << "responseSize low byte of the response at 0x800";

  crb.Reset();
  EXPECT_EQ(MmioRead32(kCmdAddr), 0u);
  EXPECT_EQ(MmioRead32(kLocState), 0x80u);
  EXPECT_EQ(MmioRead32(kSts), 0x02u);
}

TEST_F(TpmCrbTest, BuffersOutsideTheWindowPutTheTpmInFatalError) {
  // 0x1000 is neither in the window's data buffer nor placed, so BufferBytes returns nullptr for
  // it.
  crb.SetBufferRegisters(0x1000, 0x500, 0xFED40080, 0x500);
  MmioWrite32(kLocCtrl, 1);
  MmioWrite32(kReq, 1);
  MmioWrite32(kStart, 1);
  EXPECT_EQ(MmioRead32(kSts) & 1, 1u);
  // Start returned before setting started_, so START never reads 1.
  EXPECT_EQ(MmioRead32(kStart), 0u);
  EXPECT_EQ(crb.CommandsExecuted(), 0u);
}

// A buffer the TPM keeps in memory outside its window: the registers name it (all 64 bits), the
// drivers' accesses reach that memory through the bus, and commands run from it; a reset keeps it
// named, and unplacing it stops serving it.
TEST_F(TpmCrbTest, PlacedBufferOutsideTheWindowIsHostMemoryServedOnTheBus) {
  std::vector<uint8_t> memory(0x1000, 0xA5);
  // The vector's host address serves as the physical address, since the simulator's physical
  // addresses are host addresses.
  const uint64_t at = reinterpret_cast<uint64_t>(memory.data());
  TpmCrbFaults faults;
  faults.BufferAddress = at;
  faults.BufferSize = 0x1000;
  crb.SetFaults(faults);
  // The registers are checked both as SetFaults left them and after a reset. The second reset at
  // the end of the loop runs before the locality request below.
  for (int reset = 0; reset < 2; ++reset) {
    SCOPED_TRACE(testing::Message() << "resets: " << reset);
    EXPECT_EQ(MmioRead32(kCmdAddr), static_cast<uint32_t>(at));
    EXPECT_EQ(MmioRead32(kCmdHaddr), static_cast<uint32_t>(at >> 32));
    EXPECT_EQ(MmioRead64(kRspAddr), at);
    EXPECT_EQ(MmioRead32(kCmdSize), 0x1000u);
    EXPECT_EQ(MmioRead32(kRspSize), 0x1000u);
    crb.Reset();
  }
  MmioWrite32(kLocCtrl, 1);
  MmioWrite32(kReq, 1);
  // These byte writes go through the bus to the PlacedBuffer and land in memory.
  for (size_t i = 0; i < kCommand.size(); ++i) MmioWrite8(at + i, kCommand[i]);
  EXPECT_EQ(std::vector<uint8_t>(memory.begin(), memory.begin() + 12), kCommand);
  MmioWrite32(kStart, 1);
  EXPECT_EQ(engine.Commands().back(), kCommand);
  EXPECT_EQ(std::vector<uint8_t>(memory.begin(), memory.begin() + 10), BuildResponse(0));
  EXPECT_EQ(MmioRead8(at + 5), 0x0A);
  // There are 12 byte writes plus the one read above. Start reaches memory through BufferBytes
  // directly, not through the bus, so its accesses do not count.
  EXPECT_EQ(crb.PlacedBufferAccesses(), kCommand.size() + 1);
  EXPECT_EQ(Buffer(2), (std::vector<uint8_t>{0, 0})) << "the window's data buffer is not used";

  // The address becomes 0, so PlaceBuffer unmaps the buffer but returns before touching the
  // registers.
  crb.SetFaults({});
  MmioWrite8(at, 0x11);
  // The unserved write is lost, and memory keeps the first byte the response put there.
  EXPECT_EQ(memory[0], 0x80) << "no longer served";
  EXPECT_EQ(MmioRead64(kRspAddr), at) << "the registers keep what they held";
  crb.Reset();
  // Reset with no placed buffer clears the registers.
  EXPECT_EQ(MmioRead64(kRspAddr), 0u);
}

// A placed buffer in the window's data buffer is the window's own bytes; one that runs past the
// window's end is named only, and a command started from it is refused.
TEST_F(TpmCrbTest, PlacedBufferInTheWindowIsItsDataBufferAndOneAcrossItsEndIsRefused) {
  TpmCrbFaults faults;
  // kBase + 0x100 with size 0x200 lies in the data buffer, so BufferBytes resolves it to the
  // window's own bytes and the bus is never used.
  faults.BufferAddress = kBase + 0x100;
  faults.BufferSize = 0x200;
  crb.SetFaults(faults);
  MmioWrite32(kLocCtrl, 1);
  MmioWrite32(kReq, 1);
  for (size_t i = 0; i < kCommand.size(); ++i) MmioWrite8(kBase + 0x100 + i, kCommand[i]);
  MmioWrite32(kStart, 1);
  EXPECT_EQ(crb.CommandsExecuted(), 1u);
  EXPECT_EQ(MmioRead8(kBase + 0x105), 0x0A);
  EXPECT_EQ(crb.PlacedBufferAccesses(), 0u);

  // 0xF00 + 0x200 runs 0x100 past the window's end. This range is neither inside the window nor
  // outside it, so it is named but not resolvable.
  faults.BufferAddress = kBase + 0xF00;
  crb.SetFaults(faults);
  EXPECT_EQ(MmioRead32(kCmdAddr), 0xFED40F00u);
  EXPECT_EQ(MmioRead32(kRspSize), 0x200u);
  // The locality is still held and the TPM is not idle after the first command, so START reaches
  // Start and the misplaced buffer sets fatal.
  MmioWrite32(kStart, 1);
  EXPECT_EQ(MmioRead32(kSts) & 1, 1u);
  EXPECT_EQ(crb.CommandsExecuted(), 1u);
}

TEST_F(TpmCrbTest, CancelEndsASlowCommandWithTpmRcCanceled) {
  TpmCrbFaults faults;
  // One second of virtual time, which is never advanced here, keeps the command in flight.
  faults.Response.DelayMicroseconds = 1000000;
  crb.SetFaults(faults);
  Prepare();
  Start(kCommand);
  EXPECT_EQ(MmioRead32(kStart), 1u);
  MmioWrite32(kCancel, 1);
  // The cancel settled the command immediately, with no clock advance.
  EXPECT_EQ(MmioRead32(kStart), 0u);
  EXPECT_EQ(Buffer(10), BuildResponse(0x909));
}

struct KnobCase {
  const char* what;
  TpmCrbFaults faults;
  std::function<void(TpmCrbTest&)> check;
};

TEST_F(TpmCrbTest, EachFaultKnobShowsItself) {
  // Builds a default fault set with just the knob that set changes.
  auto faults = [](auto set) {
    TpmCrbFaults f;
    set(f);
    return f;
  };
  const KnobCase cases[] = {
      {"locality never granted", faults([](TpmCrbFaults& f) { f.LocalityNeverGranted = true; }),
       [](TpmCrbTest&) {
         // With the knob set, requestAccess leaves LOC_STATE without its assigned bit and LOC_STS
         // at 0.
         MmioWrite32(kLocCtrl, 1);
         EXPECT_EQ(MmioRead32(kLocState), 0x80u);
         EXPECT_EQ(MmioRead32(kLocSts), 0u);
       }},
      {"cmdReady ignored", faults([](TpmCrbFaults& f) { f.CommandReadyIgnored = true; }),
       [](TpmCrbTest& t) {
         t.Prepare();
         EXPECT_EQ(MmioRead32(kSts), 0x02u);
       }},
      {"goIdle ignored", faults([](TpmCrbFaults& f) { f.GoIdleIgnored = true; }),
       [](TpmCrbTest& t) {
         t.Prepare();
         MmioWrite32(kReq, 2);
         EXPECT_EQ(MmioRead32(kSts), 0u);
       }},
      {"fatal error, commands still run", faults([](TpmCrbFaults& f) { f.FatalError = true; }),
       [](TpmCrbTest& t) {
         // Fatal and idle (0x03) read before any command, from the knob alone.
         EXPECT_EQ(MmioRead32(kSts), 0x03u);
         t.Prepare();
         // cmdReady cleared idle, leaving only the fatal bit.
         EXPECT_EQ(MmioRead32(kSts), 0x01u);
         t.Start(kCommand);
         EXPECT_EQ(t.crb.CommandsExecuted(), 1u);
       }},
      {"buffer registers locked", faults([](TpmCrbFaults& f) { f.BufferRegistersLocked = true; }),
       [](TpmCrbTest& t) {
         t.Prepare();
         EXPECT_EQ(MmioRead32(kCmdAddr), 0u);
         EXPECT_EQ(MmioRead32(kRspSize), 0u);
       }},
      {"slow response", faults([](TpmCrbFaults& f) { f.Response.DelayMicroseconds = 2000000; }),
       [](TpmCrbTest& t) {
         t.Prepare();
         t.Start(kCommand);
         // One microsecond short of the 2,000,000 delay, so the response is not yet due.
         t.bus.Clock().AdvanceMicroseconds(1999999);
         EXPECT_EQ(MmioRead32(kStart), 1u);
         EXPECT_EQ(t.Buffer(2), (std::vector<uint8_t>{0x80, 0x01})) << "the command is still in the buffer";
         t.bus.Clock().AdvanceMicroseconds(1);
         EXPECT_EQ(MmioRead32(kStart), 0u);
         EXPECT_EQ(t.Buffer(10), BuildResponse(0));
       }},
      {"response tag and size field", faults([](TpmCrbFaults& f) {
         f.Response.Tag = 0x00C4;
         f.Response.SizeField = 9;
       }),
       [](TpmCrbTest& t) {
         t.Prepare();
         t.Start(kCommand);
         // The tag and size field in the header come from the Response knobs.
         EXPECT_EQ(t.Buffer(10), (std::vector<uint8_t>{0x00, 0xC4, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00}));
       }},
  };
  for (const KnobCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset runs before SetFaults, because Reset keeps faults. Each case therefore starts idle
    // with the locality free and only its own knob set.
    crb.Reset();
    crb.SetFaults(c.faults);
    c.check(*this);
  }
}

}  // namespace
}  // namespace sim
