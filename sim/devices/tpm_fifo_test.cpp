/*
 * Drives the FIFO register model through the bus with MMIO accesses, as a driver would: request
 * the locality, set commandReady, write the command into the FIFO, set tpmGo, then read the
 * response while dataAvail is set. Each test gets its own bus, a scripted engine that records the
 * commands it receives and returns queued or default responses, and a FIFO that stays mapped for
 * the fixture's lifetime. The fault-knob test reuses one fixture and resets the model before
 * installing each case's faults.
 */
#include "sim/devices/tpm_fifo.h"

#include <gtest/gtest.h>

#include <functional>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"
#include "sim/tpm/scripted_engine.h"

namespace sim {
namespace {

// kBurst sits one byte above TPM_STS, so a 16-bit read there yields the whole burst count.
constexpr uint64_t kAccess = TpmFifo::kBase + 0x00;
constexpr uint64_t kSts = TpmFifo::kBase + 0x18;
constexpr uint64_t kBurst = TpmFifo::kBase + 0x19;
constexpr uint64_t kFifo = TpmFifo::kBase + 0x24;
constexpr uint64_t kInterfaceId = TpmFifo::kBase + 0x30;

// Bits of the low TPM_STS byte: written, kCommandReady and kGo request an action; read, they
// report the model's state.
constexpr uint8_t kExpect = 0x08;
constexpr uint8_t kDataAvail = 0x10;
constexpr uint8_t kGo = 0x20;
constexpr uint8_t kCommandReady = 0x40;
constexpr uint8_t kValid = 0x80;

// A 12-byte command whose header sizes it right.
const std::vector<uint8_t> kCommand = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x45, 0x00, 0x00};

class TpmFifoTest : public ::testing::Test {
 public:
  // The whole window is mapped before any test body runs, so every MMIO helper call reaches this
  // fifo.
  TpmFifoTest() { bus.MapMmio(TpmFifo::kBase, TpmFifo::kSize, &fifo); }

  // Only asks for the locality; with the LocalityNeverGranted knob it stays ungranted.
  void Request() { MmioWrite8(kAccess, 0x02); }
  void Write(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) MmioWrite8(kFifo, b);
  }
  // Locality, commandReady, the whole command, tpmGo.
  void Send(const std::vector<uint8_t>& command) {
    // Checks no status bits along the way, so it suits tests where the handshake itself is not
    // under test.
    Request();
    MmioWrite8(kSts, kCommandReady);
    Write(command);
    MmioWrite8(kSts, kGo);
  }
  // Polls dataAvail before each FIFO read, so it returns exactly the bytes still offered, or an
  // empty vector when none are.
  std::vector<uint8_t> ReadWhileAvailable() {
    std::vector<uint8_t> out;
    while ((MmioRead8(kSts) & kDataAvail) != 0) out.push_back(MmioRead8(kFifo));
    return out;
  }

  // Declaration order matters: fifo is built from bus's clock and from engine, so both must be
  // constructed first.
  AttachedBus bus;
  ScriptedTpmEngine engine;
  TpmFifo fifo{bus.Clock(), engine};
};

TEST_F(TpmFifoTest, OneCommandThroughTheProfileStates) {
  // The 70-byte payload makes the response longer than one burst, so the first burst count is
  // capped at kDefaultBurstSize.
  const std::vector<uint8_t> response = BuildResponse(0, std::vector<uint8_t>(70, 0x5A));
  engine.QueueResponse(response);

  EXPECT_EQ(MmioRead32(kInterfaceId), 0x3800u);  // FIFO, CapFIFO, CapCRB clear
  EXPECT_EQ(MmioRead8(kAccess), kValid);
  // With no active locality the status register reads all ones, like an address nothing decodes.
  EXPECT_EQ(MmioRead8(kSts), 0xFF) << "no locality: TPM_STS floats";
  Request();
  EXPECT_EQ(MmioRead8(kAccess), kValid | 0x20);
  EXPECT_EQ(MmioRead8(kSts + 3) & 0x0C, 0x04) << "tpmFamily: TPM 2.0";
  EXPECT_EQ(MmioRead8(kSts) & (kCommandReady | kValid), kValid) << "idle";

  MmioWrite8(kSts, kCommandReady);
  EXPECT_EQ(MmioRead8(kSts), kValid | kCommandReady);
  EXPECT_EQ(MmioRead16(kBurst), TpmFifo::kDefaultBurstSize);

  // Expect stays set until the byte that completes the command as its header sizes it.
  for (size_t i = 0; i < kCommand.size(); ++i) {
    MmioWrite8(kFifo, kCommand[i]);
    // For byte index i, Expect must read set while i + 1 < 12, so it clears right after index 11,
    // the byte that completes the header's size.
    EXPECT_EQ((MmioRead8(kSts) & kExpect) != 0, i + 1 < kCommand.size()) << i;
  }
  // A 13th byte beyond the declared size must not join the command: the engine later receives just
  // the 12 bytes.
  MmioWrite8(kFifo, 0xEE);  // past the end: dropped
  // A complete command still reaches the engine only at tpmGo.
  EXPECT_EQ(engine.Commands().size(), 0u);
  MmioWrite8(kSts, kGo);
  EXPECT_EQ(engine.Commands(), (std::vector<std::vector<uint8_t>>{kCommand}));
  EXPECT_EQ(fifo.CommandsExecuted(), 1u);

  // The burst count is what is left, at most the burst size.
  EXPECT_EQ(MmioRead16(kBurst), TpmFifo::kDefaultBurstSize);
  std::vector<uint8_t> got;
  for (int i = 0; i < 64; ++i) got.push_back(MmioRead8(kFifo));
  // After 64 single-byte reads the count equals what is left, response.size() - 64, because that
  // is already below the cap.
  EXPECT_EQ(MmioRead16(kBurst), response.size() - 64);
  std::vector<uint8_t> rest = ReadWhileAvailable();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, response);
  // Draining the response leaves only stsValid; commandReady does not come back on its own.
  EXPECT_EQ(MmioRead8(kSts), kValid) << "dataAvail drops after the last byte";

  // Writing 0x20 to TPM_ACCESS gives up the active locality.
  MmioWrite8(kAccess, 0x20);
  EXPECT_EQ(MmioRead8(kAccess), kValid);
}

TEST_F(TpmFifoTest, CommandReadyDiscardsTheResponseAndResponseRetryRestartsIt) {
  const std::vector<uint8_t> response = BuildResponse(0, {1, 2, 3});
  // A default response answers every command, so both Sends below get one.
  engine.SetDefaultResponse(response);
  Send(kCommand);
  // Two bytes are consumed, yet the retry still yields the whole response from its first byte.
  MmioRead8(kFifo);
  MmioRead8(kFifo);
  MmioWrite8(kSts, 0x02);  // responseRetry
  EXPECT_EQ(ReadWhileAvailable(), response);

  Send(kCommand);
  MmioRead8(kFifo);
  MmioWrite8(kSts, kCommandReady);
  EXPECT_EQ(MmioRead8(kSts), kValid | kCommandReady);
  // Once commandReady has discarded the response, a FIFO read floats to all ones.
  EXPECT_EQ(MmioRead8(kFifo), 0xFF);
}

// After Reset and a fresh grant, neither commandReady nor dataAvail is set, so the command sent
// before the reset left nothing behind.
TEST_F(TpmFifoTest, ResetReleasesTheLocalityAndDropsTheCommandInFlight) {
  Send(kCommand);
  fifo.Reset();
  EXPECT_EQ(MmioRead8(kAccess), kValid);
  Request();
  EXPECT_EQ(MmioRead8(kSts) & (kCommandReady | kDataAvail), 0);
}

// One fault setup and the check that exposes it; what labels failures through SCOPED_TRACE.
struct KnobCase {
  const char* what;
  TpmFifoFaults faults;
  std::function<void(TpmFifoTest&)> check;
};

TEST_F(TpmFifoTest, EachFaultKnobShowsItself) {
  // Starts from default faults and changes one knob, so each case exercises a single fault.
  auto faults = [](auto set) {
    TpmFifoFaults f;
    set(f);
    return f;
  };
  const KnobCase cases[] = {
      {"locality never granted", faults([](TpmFifoFaults& f) { f.LocalityNeverGranted = true; }),
       [](TpmFifoTest& t) {
         t.Request();
         EXPECT_EQ(MmioRead8(kAccess), kValid);
       }},
      {"locality never released", faults([](TpmFifoFaults& f) { f.LocalityNeverReleased = true; }),
       [](TpmFifoTest& t) {
         t.Request();
         MmioWrite8(kAccess, 0x20);
         EXPECT_EQ(MmioRead8(kAccess), kValid | 0x20);
       }},
      {"locality lost on commandReady", faults([](TpmFifoFaults& f) { f.LocalityLostOnCommandReady = true; }),
       [](TpmFifoTest& t) {
         t.Request();
         MmioWrite8(kSts, kCommandReady);
         EXPECT_EQ(MmioRead8(kAccess), kValid);
       }},
      {"commandReady never set", faults([](TpmFifoFaults& f) { f.CommandReadyNeverSet = true; }),
       [](TpmFifoTest& t) {
         t.Request();
         MmioWrite8(kSts, kCommandReady);
         EXPECT_EQ(MmioRead8(kSts), kValid);
       }},
      {"Expect dropped early", faults([](TpmFifoFaults& f) { f.ExpectDroppedEarly = true; }),
       [](TpmFifoTest& t) {
         t.Request();
         MmioWrite8(kSts, kCommandReady);
         t.Write(std::vector<uint8_t>(kCommand.begin(), kCommand.end() - 1));
         EXPECT_EQ(MmioRead8(kSts) & kExpect, 0);
         MmioWrite8(kSts, kGo);  // the command is still incomplete: nothing runs
         EXPECT_EQ(t.fifo.CommandsExecuted(), 0u);
       }},
      {"burst count stuck for the command",
       faults([](TpmFifoFaults& f) { f.BurstCountStuckAtZero = TpmBurstStall::Command; }),
       [](TpmFifoTest& t) {
         t.Request();
         MmioWrite8(kSts, kCommandReady);
         // With the stall on the command phase the count reads zero while the command is written,
         // yet the bytes still go in; the nonzero count after tpmGo shows that the stall ends with
         // that phase.
         EXPECT_EQ(MmioRead16(kBurst), 0);
         t.Write(kCommand);
         MmioWrite8(kSts, kGo);
         EXPECT_NE(MmioRead16(kBurst), 0);
       }},
      {"burst count stuck for the response",
       faults([](TpmFifoFaults& f) { f.BurstCountStuckAtZero = TpmBurstStall::Response; }),
       [](TpmFifoTest& t) {
         t.Request();
         MmioWrite8(kSts, kCommandReady);
         EXPECT_NE(MmioRead16(kBurst), 0);
         t.Write(kCommand);
         MmioWrite8(kSts, kGo);
         // Data is available but the burst count stays zero.
         EXPECT_EQ(MmioRead8(kSts), kValid | kDataAvail);
         EXPECT_EQ(MmioRead16(kBurst), 0);
       }},
      {"slow response", faults([](TpmFifoFaults& f) { f.Response.DelayMicroseconds = 1000; }),
       [](TpmFifoTest& t) {
         t.Send(kCommand);
         // 999 of the 1000 microseconds pass without dataAvail; the final microsecond makes the
         // response ready.
         t.bus.Clock().AdvanceMicroseconds(999);
         EXPECT_EQ(MmioRead8(kSts), kValid);
         t.bus.Clock().AdvanceMicroseconds(1);
         EXPECT_EQ(MmioRead8(kSts), kValid | kDataAvail);
       }},
      {"response tag and size field", faults([](TpmFifoFaults& f) {
         // Only the header fields are overwritten: the size field claims 0x1234 while just the 10
         // bytes of the default response arrive.
         f.Response.Tag = 0x00C4;
         f.Response.SizeField = 0x1234;
       }),
       [](TpmFifoTest& t) {
         t.Send(kCommand);
         EXPECT_EQ(t.ReadWhileAvailable(),
                   (std::vector<uint8_t>{0x00, 0xC4, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00}));
       }},
  };
  // Every case starts from Reset and then gets its own faults, so locality or command state from
  // the previous case cannot leak into the next.
  for (const KnobCase& c : cases) {
    SCOPED_TRACE(c.what);
    fifo.Reset();
    fifo.SetFaults(c.faults);
    c.check(*this);
  }
}

}  // namespace
}  // namespace sim
