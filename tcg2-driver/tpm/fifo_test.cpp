/*
 * Checks the FIFO transport against a simulated TPM on a simulated bus with a virtual clock, so
 * each timeout bound is checked as virtual time rather than waited out. The TpmWindowTest fixture
 * supplies the bus, the PM timer, Mark and ExpectWaited for time since a mark, and MapFifo, which
 * places the scripted TPM model behind the window and returns it for burst sizes and faults.
 * FifoTest adds a one-block transaction and a bus-trace check. Tests that run a transaction
 * request the locality first, because FifoTransaction expects one active.
 */
#include "tcg2-driver/tpm/fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hwio/hwio.h"
#include "tcg2-driver/tpm/delay.h"
#include "tcg2-driver/tpm/tpm_registers.h"
#include "tests/support/tpm_window_test.h"

namespace {

using tpm_test::FifoFaults;
using tpm_test::TpmWindowTest;

constexpr UINT64 kBase = TPM_BASE_ADDRESS;

// TPM2_Shutdown(TPM_SU_CLEAR): 12 bytes, sized by its header.
const std::vector<UINT8> kCommand = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x45, 0x00, 0x00};

class FifoTest : public TpmWindowTest {
 public:
  // One transaction with one input and one output block; Output gets what arrived.
  EFI_STATUS Transact(std::vector<UINT8> command, std::vector<UINT8>& output) {
    // command is taken by value, so the block can point into its own copy.
    TPM_TRANSFER_BLOCK in = {command.data(), command.size()};
    TPM_TRANSFER_BLOCK out = {output.data(), output.size()};
    const EFI_STATUS status = FifoTransaction(kBase, 1, &in, 1, &out);
    // Shrinks output to the bytes that actually arrived, so comparisons see only received data.
    output.resize(out.Size);
    return status;
  }
  // Reads TPM_ACCESS through the bus like the driver does, with no wait for the valid bit.
  bool LocalityActive() { return (MmioRead8(kBase + TPM_ACCESS) & TPM_ACCESS_ACTIVE_LOCALITY) != 0; }
  // Sees only accesses made while bus tracing was on.
  bool StsWritten(UINT8 value) {
    return std::any_of(bus.Trace().begin(), bus.Trace().end(), [&](const sim::BusAccess& a) {
      return a.IsWrite && a.Address == kBase + TPM_STS && a.Value == value;
    });
  }
};

// A register that answers from a list, then with its last value, and counts the reads.
class ScriptedRegister : public sim::BusDevice {
 public:
  explicit ScriptedRegister(std::vector<UINT8> values) : values_(std::move(values)) {}
  uint64_t Read(uint64_t, uint8_t) override {
    // Once the list is used up, every further read repeats its last value; reads counts all of
    // them.
    const UINT8 value = values_[std::min(reads, values_.size() - 1)];
    ++reads;
    return value;
  }
  // Writes are ignored, so the register can only be changed by the script.
  void Write(uint64_t, uint8_t, uint64_t) override {}
  size_t reads = 0;

 private:
  std::vector<UINT8> values_;
};

// The wait every FIFO status check is built on: a poll step before each read, no read on the
// 30,000th step, and a fresh reading once the valid bit shows.
TEST_F(FifoTest, StatusWaitCountsItsStepsAndReadsAgainOnceValid) {
  // The cost of one poll step in clock ticks is measured from a single 30 us delay times 5, so the
  // checks below do not depend on the clock's tick unit.
  Mark();
  DelayMicroseconds(FIFO_POLL_DELAY_MICROSECONDS);
  const uint64_t step = FIFO_POLL_DELAYS_PER_STEP * (bus.Clock().Ticks() - mark);

  // 0x7F lacks bit 7: the wait runs all 30,000 steps but reads only 29,999 times.
  ScriptedRegister never_valid({0x7F});
  bus.MapMmio(kBase + TPM_STS, 1, &never_valid);
  Mark();
  EXPECT_EQ(FifoWaitStatus(kBase + TPM_STS, 0xFF), 0);
  EXPECT_EQ(never_valid.reads, FIFO_STATUS_POLL_STEPS - 1);
  EXPECT_EQ(bus.Clock().Ticks() - mark, FIFO_STATUS_POLL_STEPS * step);
  bus.Unmap(&never_valid);

  // Valid on the third read (0x80), yet the result comes from the fourth read: 0x9F masked gives
  // 0x18, where 0x80 masked would have given 0.
  ScriptedRegister valid_on_third({0x00, 0x10, 0x80, 0x9F});
  bus.MapMmio(kBase + TPM_STS, 1, &valid_on_third);
  Mark();
  EXPECT_EQ(FifoWaitStatus(kBase + TPM_STS, TPM_STS_DATA_AVAIL | TPM_STS_EXPECT), 0x18);
  EXPECT_EQ(valid_on_third.reads, 4u);
  EXPECT_EQ(bus.Clock().Ticks() - mark, 3 * step);
}

// Responses shorter than, as long as and one byte longer than the buffer, in bursts of 7 bytes
// both ways, so that commands and responses cross burst boundaries.
TEST_F(FifoTest, ResponseFillsTheBufferUpToItsCapacity) {
  struct Case {
    const char* what;
    size_t response;
    EFI_STATUS status;
    size_t received;
  };
  constexpr size_t kCapacity = 40;
  const Case cases[] = {
      {"shorter", kCapacity - 5, EFI_SUCCESS, kCapacity - 5},
      {"exact", kCapacity, EFI_SUCCESS, kCapacity},
      {"one byte longer", kCapacity + 1, EFI_BUFFER_TOO_SMALL, kCapacity},
  };
  // Bursts of 7 make the 12-byte command go as 7 and 4 bytes plus the final byte, and split a
  // 40-byte response into pieces of 7.
  sim::TpmFifo& model = MapFifo(scripted);
  model.SetBurstSize(7);
  ASSERT_EQ(FifoRequestLocality(kBase), EFI_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // BuildResponse adds a 10-byte header, so the response is c.response bytes long; the body
    // bytes are set to their own index, so a byte read out of place shows.
    std::vector<UINT8> response = sim::BuildResponse(0, std::vector<UINT8>(c.response - 10));
    for (size_t i = 10; i < response.size(); ++i) response[i] = static_cast<UINT8>(i);
    scripted.QueueResponse(response);

    // Filled with 0xEE so that bytes the driver never wrote would show in the comparison.
    std::vector<UINT8> output(kCapacity, 0xEE);
    EXPECT_EQ(Transact(kCommand, output), c.status);
    EXPECT_EQ(scripted.Commands().back(), kCommand);
    EXPECT_EQ(output, std::vector<UINT8>(response.begin(), response.begin() + c.received));
    // The final commandReady leaves no response byte behind.
    EXPECT_EQ(MmioRead8(kBase + TPM_STS) & TPM_STS_DATA_AVAIL, 0);
  }
}

TEST_F(FifoTest, BlocksAreWrittenAndFilledInOrder) {
  // With bursts of 5, the 22-byte response fills the first block with 15 and the second with 7.
  MapFifo(scripted).SetBurstSize(5);
  std::vector<UINT8> response = sim::BuildResponse(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  scripted.QueueResponse(response);
  ASSERT_EQ(FifoRequestLocality(kBase), EFI_SUCCESS);

  // Blocks of 3, 8 and 1 bytes: the last block is a single byte, so the burst loop writes nothing
  // for it and only the Expect checks and tpmGo run.
  std::vector<UINT8> a(kCommand.begin(), kCommand.begin() + 3), b(kCommand.begin() + 3, kCommand.begin() + 11),
      c(kCommand.begin() + 11, kCommand.end());
  TPM_TRANSFER_BLOCK in[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  std::vector<UINT8> first(15), second(15), third(15);
  TPM_TRANSFER_BLOCK out[] = {{first.data(), 15}, {second.data(), 15}, {third.data(), 15}};
  EXPECT_EQ(FifoTransaction(kBase, 3, in, 3, out), EFI_SUCCESS);
  EXPECT_EQ(scripted.Commands().back(), kCommand);
  EXPECT_EQ(out[0].Size, 15u);
  EXPECT_EQ(out[1].Size, 7u);
  // The second block returned EFI_SUCCESS, so the transaction stopped reading before the third.
  EXPECT_EQ(out[2].Size, 15u) << "a block after the end of the response is not touched";
  first.insert(first.end(), second.begin(), second.begin() + 7);
  EXPECT_EQ(first, response);
}

TEST_F(FifoTest, LocalityIsRequestedOnlyWhenNotActive) {
  MapFifo(scripted);
  ASSERT_EQ(FifoRequestLocality(kBase), EFI_SUCCESS);
  bus.SetTracing(true);
  EXPECT_EQ(FifoRequestLocality(kBase), EFI_SUCCESS);
  // A locality already active costs one read and no write request.
  ASSERT_EQ(bus.Trace().size(), 1u);
  EXPECT_FALSE(bus.Trace()[0].IsWrite);
}

TEST_F(FifoTest, LocalityNeverGrantedGivesNotReadyAfter4Point5Seconds) {
  MapFifo(scripted).SetFaults(FifoFaults([](auto& f) { f.LocalityNeverGranted = true; }));
  Mark();
  // 30,000 steps of 150 us make the 4.5 s.
  EXPECT_EQ(FifoRequestLocality(kBase), EFI_NOT_READY);
  ExpectWaited(4.5);
}

TEST_F(FifoTest, ReleaseFailsWhenTheLocalityIsGoneOrNotGivenUp) {
  MapFifo(scripted);
  // No locality was requested, so the first status wait returns 0.
  EXPECT_EQ(FifoReleaseLocality(kBase), EFI_DEVICE_ERROR) << "never requested";

  Fifo().SetFaults(FifoFaults([](auto& f) { f.LocalityNeverReleased = true; }));
  ASSERT_EQ(FifoRequestLocality(kBase), EFI_SUCCESS);
  Mark();
  EXPECT_EQ(FifoReleaseLocality(kBase), EFI_DEVICE_ERROR);
  // Each of the 7,500 rounds is one poll step plus one status wait that returns after a single
  // step.
  ExpectWaited(2.25);  // 7,500 rounds of a poll step and a status wait

  Fifo().SetFaults({});
  EXPECT_EQ(FifoReleaseLocality(kBase), EFI_SUCCESS);
  // With the fault cleared, the same locality is given up at once.
  EXPECT_FALSE(LocalityActive());
}

// Every way a transaction fails through a misbehaving TPM, with the virtual time it takes.
TEST_F(FifoTest, FailingTransactionsEndWithTheirStatusWithinTheirBound) {
  struct Case {
    const char* what;
    sim::TpmFifoFaults faults;
    EFI_STATUS status;
    double seconds;  // 0: at once
    bool executed;
    // The 24-bit cases exercise the tick sum across counter wraps within the 90 s bound.
    unsigned timer_bits = 32;  // a 24-bit PM timer wraps every 4.7 s of the response wait
  };
  // The expected times follow from the step counts: 2 × 4.5 s for commandReady, 7,500 × 150 us =
  // 1.125 s for a stuck burst count, and 90 s from the response bound.
  const Case cases[] = {
      {"locality not active", FifoFaults([](auto& f) { f.LocalityNeverGranted = true; }), EFI_DEVICE_ERROR, 0, false},
      {"commandReady never set, two attempts", FifoFaults([](auto& f) { f.CommandReadyNeverSet = true; }),
       EFI_DEVICE_ERROR, 9.0, false},
      {"locality lost before writing", FifoFaults([](auto& f) { f.LocalityLostOnCommandReady = true; }), EFI_ABORTED, 0,
       false},
      {"burst count stuck while writing",
       FifoFaults([](auto& f) { f.BurstCountStuckAtZero = sim::TpmBurstStall::Command; }), EFI_TIMEOUT, 1.125, false},
      {"burst count stuck while reading",
       FifoFaults([](auto& f) { f.BurstCountStuckAtZero = sim::TpmBurstStall::Response; }), EFI_TIMEOUT, 1.125, true},
      {"Expect dropped before the last byte", FifoFaults([](auto& f) { f.ExpectDroppedEarly = true; }), EFI_ABORTED, 0,
       false},
      {"no response within 90 s", FifoFaults([](auto& f) { f.Response.DelayMicroseconds = 100000000; }), EFI_TIMEOUT,
       90.0, true},
      {"a response after 10 s is waited for", FifoFaults([](auto& f) { f.Response.DelayMicroseconds = 10000000; }),
       EFI_SUCCESS, 10.0, true},
      {"no response within 90 s, 24-bit timer", FifoFaults([](auto& f) { f.Response.DelayMicroseconds = 100000000; }),
       EFI_TIMEOUT, 90.0, true, 24},
      {"a response after 10 s, 24-bit timer", FifoFaults([](auto& f) { f.Response.DelayMicroseconds = 10000000; }),
       EFI_SUCCESS, 10.0, true, 24},
      {"stsValid never set while the command runs",
       FifoFaults([](auto& f) {
         // A delay far beyond 90 s: the response wait still adds up timer ticks every step while
         // stsValid stays clear, so it ends at 90 s.
         f.StsInvalidWhileExecuting = true;
         f.Response.DelayMicroseconds = 10000000000;
       }),
       EFI_TIMEOUT, 90.0, true},
      {"stsValid never set while the command runs, 24-bit timer",
       FifoFaults([](auto& f) {
         f.StsInvalidWhileExecuting = true;
         f.Response.DelayMicroseconds = 10000000000;
       }),
       EFI_TIMEOUT, 90.0, true, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    timer.SetWidth(c.timer_bits);
    // Each case starts from a fresh window and model, so no fault or locality carries over.
    window.reset();
    MapFifo(scripted).SetFaults(c.faults);
    if (!c.faults.LocalityNeverGranted) {
      ASSERT_EQ(FifoRequestLocality(kBase), EFI_SUCCESS);
    }
    bus.ClearTrace();
    // Tracing is on only for the cases that end at once, which are the ones that check the trace
    // for tpmGo.
    bus.SetTracing(c.seconds == 0);
    Mark();
    std::vector<UINT8> output(64);
    EXPECT_EQ(Transact(kCommand, output), c.status);
    if (c.seconds == 0) {
      EXPECT_LT(Seconds(), 0.01);
      EXPECT_FALSE(StsWritten(TPM_STS_GO)) << "tpmGo is written only after a complete command";
    } else {
      ExpectWaited(c.seconds);
    }
    // executed marks the cases that got as far as tpmGo; every other failure stops before the TPM
    // runs anything.
    EXPECT_EQ(Fifo().CommandsExecuted(), c.executed ? 1u : 0u);
  }
}

TEST_F(FifoTest, EmptyFinalBlockIsInvalidAfterTheTpmWasMadeReady) {
  MapFifo(scripted);
  ASSERT_EQ(FifoRequestLocality(kBase), EFI_SUCCESS);
  std::vector<UINT8> output(16);
  // FifoReadyForCommand runs before the empty final block is rejected, so commandReady is left set
  // in the TPM.
  EXPECT_EQ(Transact({}, output), EFI_INVALID_PARAMETER);
  EXPECT_NE(MmioRead8(kBase + TPM_STS) & TPM_STS_COMMAND_READY, 0);

  TPM_TRANSFER_BLOCK block = {output.data(), output.size()};
  // Each of these four calls fails the parameter check before the TPM is touched.
  EXPECT_EQ(FifoTransaction(kBase, 0, &block, 1, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FifoTransaction(kBase, 1, &block, 0, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FifoTransaction(kBase, 1, nullptr, 1, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FifoTransaction(kBase, 1, &block, 1, nullptr), EFI_INVALID_PARAMETER);
}

// Nothing decodes the window: every register reads all ones, so locality and commandReady seem
// granted at once, and the TPM still "expects" data after the last byte.
TEST_F(FifoTest, NoDeviceEndsAtTheExpectCheckAndReleaseFails) {
  bus.SetTracing(true);
  // An all-ones TPM_ACCESS reads as active and valid, so the request succeeds without any wait.
  EXPECT_EQ(FifoRequestLocality(kBase), EFI_SUCCESS);
  std::vector<UINT8> output(16);
  // Burst counts read non-zero, so all bytes but the last are written; Expect still reads set
  // after the final byte, which gives EFI_ABORTED.
  EXPECT_EQ(Transact(kCommand, output), EFI_ABORTED);
  EXPECT_FALSE(StsWritten(TPM_STS_GO));
  // This commandReady is the one FifoReadyForCommand writes, since the transaction returns before
  // its closing write.
  EXPECT_TRUE(StsWritten(TPM_STS_COMMAND_READY));
  bus.SetTracing(false);

  Mark();
  EXPECT_EQ(FifoReleaseLocality(kBase), EFI_DEVICE_ERROR);
  // activeLocality never reads clear, so the release runs all 7,500 rounds as in the test above.
  ExpectWaited(2.25);
}

}  // namespace
