/*
 * Drives the FIFO and CRB transports against simulated TPM devices on a simulated bus, with a PM
 * timer whose virtual clock measures how long each exchange took. The fixture mounts one device at
 * a time over a chosen engine: libtpms for real command behaviour, or a scripted engine for fixed
 * answers. Tests run builders and parsers end to end on libtpms and check the platform hierarchy
 * lock. They also inject device faults and expect each exchange to end with its status within its
 * wait bound, with locality 0 released. With no device mounted, the window reads as no TPM.
 */
#include "vm/tpm/tpm_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/tpm_crb.h"
#include "sim/devices/tpm_fifo.h"
#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tpm_client.h"
#include "vm/tpm/tpm_commands.h"
#include "vm/tpm/tpm_registers.h"

namespace {

using Bytes = std::vector<UINT8>;

// The CRB buffers as QEMU's tpm-crb programs them: both in the window's data buffer.
constexpr uint64_t kCrbBuffer = vm::TPM_LOCALITY0_BASE + 0x80;
// 0x80 plus 0xF80 reaches offset 0x1000, so the buffer runs from 0x80 to the end of a 4 KiB
// window.
constexpr uint32_t kCrbBufferSize = 0xF80;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &timer);
    timer.SetWidth(24);  // as on q35
    timer.SetTicksPerRead(256);
  }

  void MountFifo(sim::TpmEngine& engine, const sim::TpmFifoFaults& faults = {}) {
    // Unmounting first keeps at most one device decoding the window. Faults are set before
    // mapping, so the first access already sees them.
    Unmount();
    fifo.emplace(bus.Clock(), engine);
    fifo->SetFaults(faults);
    bus.MapMmio(sim::TpmFifo::kBase, sim::TpmFifo::kSize, &*fifo);
  }
  void MountCrb(sim::TpmEngine& engine, const sim::TpmCrbFaults& faults = {}, uint32_t commandSize = kCrbBufferSize) {
    Unmount();
    crb.emplace(bus.Clock(), engine);
    crb->SetFaults(faults);
    // Command and response buffers share one address; only commandSize can be lowered, to make a
    // command too long for the TPM.
    crb->SetBufferRegisters(kCrbBuffer, commandSize, kCrbBuffer, kCrbBufferSize);
    bus.MapMmio(sim::TpmCrb::kBase, sim::TpmCrb::kSize, &*crb);
  }
  void Unmount() {
    // Unmapping comes before reset, while the bus still refers to the device object inside the
    // optional.
    if (fifo) bus.Unmap(&*fifo);
    if (crb) bus.Unmap(&*crb);
    fifo.reset();
    crb.reset();
  }

  // Sends Command; Response is resized to what came back.
  EFI_STATUS Send(vm::TPM_SUBMIT submit, const Bytes& command, Bytes& response) {
    // size carries the capacity in and the response size out; on failure response is not resized
    // and keeps its full capacity.
    UINT32 size = static_cast<UINT32>(response.size());
    const EFI_STATUS status = submit(command.data(), static_cast<UINT32>(command.size()), response.data(), &size);
    if (!EFI_ERROR(status)) response.resize(size);
    return status;
  }
  EFI_STATUS Send(vm::TPM_SUBMIT submit, const vm::TPM_COMMAND& command, Bytes& response) {
    // 4096 bytes of capacity, and only the Size bytes the builder wrote are sent.
    response.assign(4096, 0);
    return Send(submit, Bytes(command.Bytes, command.Bytes + command.Size), response);
  }

  // Locality 0 is free again after an exchange.
  bool LocalityReleased() {
    // FIFO: activeLocality bit clear; CRB: locAssigned clear. With no device mounted it reads the
    // CRB state.
    if (fifo) return (MmioRead8(vm::TPM_LOCALITY0_BASE + vm::TIS_ACCESS) & vm::TIS_ACCESS_ACTIVE_LOCALITY) == 0;
    return (MmioRead32(vm::TPM_LOCALITY0_BASE + vm::CRB_LOC_STATE) & vm::CRB_LOC_STATE_ASSIGNED) == 0;
  }
  double Seconds(uint64_t since) {
    // Elapsed virtual clock ticks as seconds; the fault cases compare this with their bounds.
    return static_cast<double>(bus.Clock().Ticks() - since) / sim::VirtualClock::kTicksPerSecond;
  }

  sim::AttachedBus bus;
  sim::PmTimer timer{bus.Clock()};
  std::optional<sim::TpmFifo> fifo;
  std::optional<sim::TpmCrb> crb;
};

// The platform's lock on libtpms: a bank allocation with the platform's empty authorization is
// taken before the platform hierarchy goes off and refused after it, until the next start-up.
TEST_F(TransportTest, PlatformHierarchyOffRefusesAllocationsUntilTheNextStartup) {
  sim::LibtpmsEngine engine;
  MountFifo(engine);
  const vm::TPM_SUBMIT submit = vm::TpmSubmitFor(false);
  vm::TPM_COMMAND command;
  Bytes response;
  auto code = [&response] {
    // rc starts at all ones so that a code never written shows up. Error responses still yield
    // their code, so only a malformed response trips the check.
    UINT32 rc = 0xFFFFFFFF;
    EXPECT_NE(vm::ParseResponseCode(response.data(), static_cast<UINT32>(response.size()), &rc), EFI_PROTOCOL_ERROR);
    return rc;
  };
  // Two start-ups with a power cycle between them show the lock lasting only until the next
  // TPM2_Startup(CLEAR).
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot == 0 ? "first start-up" : "after a power cycle");
    vm::BuildStartup(&command, vm::TPM_STARTUP_CLEAR);
    ASSERT_EQ(Send(submit, command, response), EFI_SUCCESS);
    ASSERT_EQ(code(), vm::TPM_RC_SUCCESS);
    // 0x0F holds the SHA-1, SHA-256, SHA-384 and SHA-512 bank bits; this allocation comes while
    // the platform hierarchy is on.
    ASSERT_EQ(vm::BuildPcrAllocate(&command, 0x0F), EFI_SUCCESS);
    ASSERT_EQ(Send(submit, command, response), EFI_SUCCESS);
    EXPECT_EQ(code(), vm::TPM_RC_SUCCESS) << "the platform's allocation before the lock";
    vm::BuildPlatformHierarchyOff(&command);
    ASSERT_EQ(Send(submit, command, response), EFI_SUCCESS);
    EXPECT_EQ(code(), vm::TPM_RC_SUCCESS);
    ASSERT_EQ(vm::BuildPcrAllocate(&command, 0x0F), EFI_SUCCESS);
    ASSERT_EQ(Send(submit, command, response), EFI_SUCCESS);
    // Masking with 0xBF keeps the format-one error number and drops the bits naming the failing
    // handle or parameter, so 0x85 matches wherever the TPM places the fault.
    EXPECT_EQ(code() & 0xBF, 0x85u) << "TPM_RC_HIERARCHY for the allocation after it";
    engine.PowerCycle();
  }
  // 0x20 lies above the SM3_256 bit, the highest bank, so it names no bank.
  EXPECT_EQ(vm::BuildPcrAllocate(&command, 0x20), EFI_INVALID_PARAMETER);
}

// The commands the pre-DXE phase and the boot manager send, on libtpms through either
// interface: startup (twice, the second answered TPM_RC_INITIALIZE), the PCR allocation, an
// extend of every bank, and reads of all 24 PCRs of every bank in rounds of at most eight.
TEST_F(TransportTest, StartupExtendAndReadOnLibtpmsThroughBothInterfaces) {
  for (const bool useCrb : {false, true}) {
    SCOPED_TRACE(useCrb ? "CRB" : "FIFO");
    // A fresh engine for each interface, so both start from a TPM that has not been started.
    sim::LibtpmsEngine engine;
    if (useCrb) {
      MountCrb(engine);
    } else {
      MountFifo(engine);
    }
    const vm::TPM_SUBMIT submit = vm::TpmSubmitFor(useCrb);
    vm::TPM_COMMAND command;
    Bytes response;

    vm::BuildStartup(&command, vm::TPM_STARTUP_CLEAR);
    ASSERT_EQ(Send(submit, command, response), EFI_SUCCESS);
    EXPECT_EQ(vm::ParseStartup(response.data(), static_cast<UINT32>(response.size())), EFI_SUCCESS);
    // For the same command sent again, the transport succeeds and the TPM answers
    // TPM_RC_INITIALIZE, which ParseStartup still takes as success.
    ASSERT_EQ(Send(submit, command, response), EFI_SUCCESS);
    UINT32 code = 0;
    ASSERT_EQ(vm::ParseResponseCode(response.data(), static_cast<UINT32>(response.size()), &code), EFI_SUCCESS);
    EXPECT_EQ(code, vm::TPM_RC_INITIALIZE);
    EXPECT_EQ(vm::ParseStartup(response.data(), static_cast<UINT32>(response.size())), EFI_SUCCESS);

    vm::BuildGetCapabilityPcrs(&command);
    ASSERT_EQ(Send(submit, command, response), EFI_SUCCESS);
    UINT32 banks = 0;
    ASSERT_EQ(vm::ParseCapabilityPcrs(response.data(), static_cast<UINT32>(response.size()), &banks), EFI_SUCCESS);
    // libtpms comes up here with the four banks of 0x0F allocated and no SM3_256.
    EXPECT_EQ(banks, 0x0Fu);

    const Bytes measured = {'p', 'c', 'r', '7'};
    const uint16_t algorithms[] = {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512};
    vm::TPM_BANK_DIGEST digests[4];
    for (int i = 0; i < 4; ++i) {
      digests[i].Algorithm = algorithms[i];
      // Each bank gets the digest of the same four bytes in its own algorithm, so the extend
      // covers every allocated bank.
      const Bytes d = sim::SoftwareDigest(algorithms[i], measured);
      std::copy(d.begin(), d.end(), digests[i].Bytes);
    }
    ASSERT_EQ(vm::BuildPcrExtend(&command, 7, digests, 4), EFI_SUCCESS);
    ASSERT_EQ(Send(submit, command, response), EFI_SUCCESS);
    EXPECT_EQ(vm::ParsePcrExtend(response.data(), static_cast<UINT32>(response.size())), EFI_SUCCESS);

    sim::TpmClient direct(engine);
    for (const uint16_t alg : algorithms) {
      SCOPED_TRACE(alg);
      std::map<uint32_t, Bytes> values;
      // Bits 0 to 23 mark every PCR still to read. The limit of ten only ends a loop that would
      // not finish; the checks below demand progress on each read.
      UINT32 remaining = 0xFFFFFF;
      int reads = 0;
      while (remaining != 0 && reads < 10) {
        ++reads;
        ASSERT_EQ(vm::BuildPcrRead(&command, alg, remaining), EFI_SUCCESS);
        ASSERT_EQ(Send(submit, command, response), EFI_SUCCESS);
        vm::TPM_PCR_VALUES read{};
        ASSERT_EQ(vm::ParsePcrRead(response.data(), static_cast<UINT32>(response.size()), alg, &read), EFI_SUCCESS);
        ASSERT_NE(read.Selection, 0u);
        // The TPM may return fewer PCRs than asked, but none outside the request.
        ASSERT_EQ(read.Selection & ~remaining, 0u);
        UINT32 at = 0;
        // Values arrive in PCR order, so the at-th digest belongs to the at-th set bit of
        // Selection.
        for (uint32_t pcr = 0; pcr < 24; ++pcr) {
          if (((read.Selection >> pcr) & 1) == 0) continue;
          values[pcr] = Bytes(read.Digests[at], read.Digests[at] + read.DigestSize);
          ++at;
        }
        remaining &= ~read.Selection;
      }
      // 24 PCRs at eight values per read take three reads.
      EXPECT_EQ(reads, 3);  // eight values per read
      ASSERT_EQ(values.size(), 24u);
      for (uint32_t pcr = 0; pcr < 24; ++pcr) EXPECT_EQ(values[pcr], direct.PcrRead(alg, pcr)) << "PCR " << pcr;
      // PCR 7 starts as zeros of the digest size, and an extend stores H(old || digest). After one
      // extend it must equal the hash of those zeros followed by the measured digest.
      Bytes chain(sim::TpmDigestSize(alg), 0);
      const Bytes d = sim::SoftwareDigest(alg, measured);
      chain.insert(chain.end(), d.begin(), d.end());
      EXPECT_EQ(values[7], sim::SoftwareDigest(alg, chain));
    }
    // Every exchange above gave locality 0 up again.
    EXPECT_TRUE(LocalityReleased());
    Unmount();
  }
}

// A fixed 12-byte command sent as raw bytes, so the fault cases do not rest on the builders; the
// scripted engine answers with its default response, the case's.
const Bytes kStartup = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};

// Each test calls only its own interface's fault setter; the other member stays empty.
struct FaultCase {
  const char* what;
  std::function<void(sim::TpmFifoFaults&)> fifo;  // FIFO cases
  std::function<void(sim::TpmCrbFaults&)> crb;    // CRB cases
  Bytes response;                                 // what the engine answers
  size_t capacity;                                // of the response buffer
  EFI_STATUS status;
  // A bound is the wait the fault hits plus 0.01 s: 2.01 for the 2000 ms state wait, 90.01 for the
  // 90000 ms command wait, 0.01 where no wait runs out.
  double maxSeconds;  // the exchange ends within this much timer time
};

// Faults of the TPM end the exchange with their status, within the bound of the wait they hit,
// and leave the locality free.
TEST_F(TransportTest, FifoFaultsEndWithTheirStatusWithinTheirBound) {
  const Bytes ok = sim::BuildResponse(0);
  // An 89 s delay fits the 90 s command wait; 91 s does not. Size 9 is below the header, and 65 is
  // one past the 64-byte buffer. A 60-byte body behind the header does not fit 64 bytes. A 9-byte
  // buffer cannot hold the header, so reading stops before the first byte.
  const FaultCase cases[] = {
      {"no fault", [](auto&) {}, {}, ok, 64, EFI_SUCCESS, 0.01},
      {"locality never granted", [](auto& f) { f.LocalityNeverGranted = true; }, {}, ok, 64, EFI_NOT_READY, 2.01},
      {"commandReady never set", [](auto& f) { f.CommandReadyNeverSet = true; }, {}, ok, 64, EFI_NOT_READY, 2.01},
      {"Expect dropped early", [](auto& f) { f.ExpectDroppedEarly = true; }, {}, ok, 64, EFI_DEVICE_ERROR, 0.01},
      {"burst count stuck while sending",
       [](auto& f) { f.BurstCountStuckAtZero = sim::TpmBurstStall::Command; }, {}, ok, 64, EFI_TIMEOUT, 2.01},
      {"burst count stuck while receiving",
       [](auto& f) { f.BurstCountStuckAtZero = sim::TpmBurstStall::Response; }, {}, ok, 64, EFI_TIMEOUT, 2.01},
      {"response after 89 s", [](auto& f) { f.Response.DelayMicroseconds = 89'000'000; }, {}, ok, 64, EFI_SUCCESS,
       89.01},
      {"response after 91 s", [](auto& f) { f.Response.DelayMicroseconds = 91'000'000; }, {}, ok, 64, EFI_TIMEOUT,
       90.01},
      {"responseSize below the header", [](auto& f) { f.Response.SizeField = 9; }, {}, ok, 64, EFI_DEVICE_ERROR, 0.01},
      {"responseSize beyond the buffer", [](auto& f) { f.Response.SizeField = 65; }, {}, ok, 64,
       EFI_BUFFER_TOO_SMALL, 0.01},
      {"response longer than the buffer", [](auto&) {}, {}, sim::BuildResponse(0, Bytes(60, 1)), 64,
       EFI_BUFFER_TOO_SMALL, 0.01},
      {"buffer shorter than a header", [](auto&) {}, {}, ok, 9, EFI_BUFFER_TOO_SMALL, 0.01},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::ScriptedTpmEngine engine;
    // A new engine and device per case, so no fault or state carries over.
    engine.SetDefaultResponse(c.response);
    sim::TpmFifoFaults faults;
    c.fifo(faults);
    MountFifo(engine, faults);
    Bytes response(c.capacity);
    const uint64_t start = bus.Clock().Ticks();
    EXPECT_EQ(Send(vm::FifoSubmit, kStartup, response), c.status);
    EXPECT_LE(Seconds(start), c.maxSeconds);
    // Only a successful exchange has a response to compare.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(response, c.response);
    }
    EXPECT_TRUE(LocalityReleased());
  }
  Unmount();
  Bytes response(64);
  // With nothing mapped, the reserved access bit reads set, which the transport takes as no TPM.
  EXPECT_EQ(Send(vm::FifoSubmit, kStartup, response), EFI_NOT_FOUND);
}

TEST_F(TransportTest, CrbFaultsEndWithTheirStatusWithinTheirBound) {
  const Bytes ok = sim::BuildResponse(0);
  // cmdReady ignored ends within 0.01 s, not at the 2 s wait: the request bit clears but the TPM
  // stays idle. A responseSize one past the response buffer, with an 8192-byte Rsp, fails on the
  // buffer register, not on Rsp's capacity.
  const FaultCase cases[] = {
      {"no fault", {}, [](auto&) {}, ok, 64, EFI_SUCCESS, 0.01},
      {"locality never granted", {}, [](auto& f) { f.LocalityNeverGranted = true; }, ok, 64, EFI_NOT_READY, 2.01},
      {"cmdReady ignored", {}, [](auto& f) { f.CommandReadyIgnored = true; }, ok, 64, EFI_NOT_READY, 0.01},
      {"fatal error", {}, [](auto& f) { f.FatalError = true; }, ok, 64, EFI_DEVICE_ERROR, 0.01},
      {"response after 89 s", {}, [](auto& f) { f.Response.DelayMicroseconds = 89'000'000; }, ok, 64, EFI_SUCCESS,
       89.01},
      {"response after 91 s", {}, [](auto& f) { f.Response.DelayMicroseconds = 91'000'000; }, ok, 64, EFI_TIMEOUT,
       90.01},
      {"responseSize below the header", {}, [](auto& f) { f.Response.SizeField = 9; }, ok, 64, EFI_DEVICE_ERROR, 0.01},
      {"responseSize beyond the response buffer", {}, [](auto& f) { f.Response.SizeField = kCrbBufferSize + 1; }, ok,
       8192, EFI_DEVICE_ERROR, 0.01},
      {"response longer than the buffer", {}, [](auto&) {}, sim::BuildResponse(0, Bytes(60, 1)), 64,
       EFI_BUFFER_TOO_SMALL, 0.01},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::ScriptedTpmEngine engine;
    engine.SetDefaultResponse(c.response);
    sim::TpmCrbFaults faults;
    c.crb(faults);
    MountCrb(engine, faults);
    Bytes response(c.capacity);
    const uint64_t start = bus.Clock().Ticks();
    EXPECT_EQ(Send(vm::CrbSubmit, kStartup, response), c.status);
    EXPECT_LE(Seconds(start), c.maxSeconds);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(response, c.response);
    }
    EXPECT_TRUE(LocalityReleased());
  }

  // A command longer than the TPM's command buffer is not sent at all.
  sim::ScriptedTpmEngine engine;
  // The TPM's command buffer is one byte shorter than kStartup, 11 bytes against 12.
  MountCrb(engine, {}, static_cast<uint32_t>(kStartup.size() - 1));
  Bytes response(64);
  EXPECT_EQ(Send(vm::CrbSubmit, kStartup, response), EFI_INVALID_PARAMETER);
  // No command reached the engine, yet goIdle and the relinquish still ran.
  EXPECT_TRUE(engine.Commands().empty());
  EXPECT_TRUE(LocalityReleased());

  Unmount();
  EXPECT_EQ(Send(vm::CrbSubmit, kStartup, response), EFI_NOT_FOUND);
}

}  // namespace
