/*
 * Tests the TPM command path: SubmitCommand and SendTpmCommand deliver a command and return its
 * response, and SendTpmShutdown sends a shutdown command. The parameterised tests run once with
 * the FIFO window and once with the CRB window. The SubmitFifoTest cases cover FIFO faults and the
 * HOB's interface choice. Each test maps a simulated engine into the register window: either
 * Libtpms, which answers commands itself, or scripted, which records each command and returns
 * queued answers. It then checks the returned status, the response bytes and the failure reports
 * gathered by Reports().
 */
#include "tcg2-driver/tpm/submit.h"

#include <gtest/gtest.h>

#include <vector>

#include "hwio/hwio.h"
#include "tcg2-driver/tpm/tpm_registers.h"
#include "tests/support/tpm_window_test.h"

namespace {

using tpm_test::FifoFaults;
using tpm_test::Reports;
using tpm_test::TpmWindowTest;

// The command every scripted test sends; ShutdownGoesThroughTheLocatedProtocolOnlyWhenThereIsOne
// expects exactly these bytes from SendTpmShutdown.
const std::vector<UINT8> kShutdownClear = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x45, 0x00, 0x00};
// TPM2_GetCapability for capability 0x99, which no TPM has: TPM_RC_VALUE on parameter 1.
const std::vector<UINT8> kBadGetCapability = {0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7A, 0x00,
                                              0x00, 0x00, 0x99, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

enum class WINDOW { Fifo, Crb };
// Lets gtest print the parameter by name in failure messages.
void PrintTo(WINDOW W, std::ostream* Out) { *Out << (W == WINDOW::Fifo ? "Fifo" : "Crb"); }

class SubmitTest : public TpmWindowTest, public ::testing::WithParamInterface<WINDOW> {
 public:
  // Maps the engine with the FIFO or CRB register layout, as the current parameter selects.
  void Map(sim::TpmEngine& engine) {
    if (GetParam() == WINDOW::Fifo) {
      MapFifo(engine);
    } else {
      MapCrb(engine);
    }
  }
  // The caller's response vector sets the output capacity, so a test chooses the buffer size by
  // sizing the vector.
  EFI_STATUS Send(std::vector<UINT8> command, std::vector<UINT8>& response) {
    return SendTpmCommand(static_cast<UINT32>(command.size()), command.data(), static_cast<UINT32>(response.size()),
                          response.data());
  }
};

// Gives each instantiated test a Fifo or Crb suffix in place of an index.
INSTANTIATE_TEST_SUITE_P(BothInterfaces, SubmitTest, ::testing::Values(WINDOW::Fifo, WINDOW::Crb),
                         [](const auto& info) { return info.param == WINDOW::Fifo ? "Fifo" : "Crb"; });

// The TPM's answer is the caller's business: a rejected command is a delivered command.
TEST_P(SubmitTest, RejectedCommandIsASuccessfulSubmissionWithTheCodeInTheResponse) {
  Map(Libtpms());
  // Prefilled with 0xEE, so the response code checked below can only come from bytes the driver
  // wrote.
  std::vector<UINT8> response(64, 0xEE);
  EXPECT_EQ(Send(kBadGetCapability, response), EFI_SUCCESS);
  EXPECT_EQ(sim::ResponseCode(response), 0x000001C4u) << "TPM_RC_VALUE on parameter 1";
  // A TPM-level error produces no failure report.
  EXPECT_TRUE(Reports().empty());
}

TEST_P(SubmitTest, ResponseOneByteLongerThanTheOutputIsTooSmallAndReported) {
  Map(scripted);
  const std::vector<UINT8> answer = sim::BuildResponse(0, std::vector<UINT8>(21, 0x42));
  scripted.QueueResponse(answer);
  // Exactly one byte shorter than the queued answer.
  std::vector<UINT8> response(answer.size() - 1);
  EXPECT_EQ(Send(kShutdownClear, response), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Reports(), CommandFailedReports(1));
  // Despite the error, the command did reach the TPM.
  EXPECT_EQ(scripted.Commands().back(), kShutdownClear);

  // The TPM is usable again for the next command.
  std::vector<UINT8> next(10);
  // A 10-byte buffer is enough for the bare success response that follows.
  EXPECT_EQ(Send(kShutdownClear, next), EFI_SUCCESS);
  EXPECT_EQ(next, sim::BuildResponse(0));
}

TEST_P(SubmitTest, TransportParameterErrorsAreReportedToo) {
  Map(scripted);
  UINT8 command[12] = {};
  UINT8 response[16] = {};
  // A zero-length command is rejected and reported, unlike the null pointers in the next test, and
  // nothing reaches the engine.
  EXPECT_EQ(SendTpmCommand(0, command, sizeof(response), response), EFI_INVALID_PARAMETER) << "empty command";
  EXPECT_EQ(Reports(), CommandFailedReports(1));
  EXPECT_TRUE(scripted.Commands().empty());
}

TEST_P(SubmitTest, MissingArgumentsAreRejectedBeforeAnyRegisterAccess) {
  Map(scripted);
  EFI_TCG2_PROTOCOL self = {};
  UINT8 buffer[16] = {};
  // Tracing is on before the calls, so an empty trace proves no register was touched.
  bus.SetTracing(true);
  // Each of these calls passes exactly one null argument, so each check is exercised on its own.
  EXPECT_EQ(SubmitCommand(nullptr, 12, buffer, 16, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SubmitCommand(&self, 12, nullptr, 16, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SubmitCommand(&self, 12, buffer, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SendTpmCommand(12, nullptr, 16, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SendTpmCommand(12, buffer, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(bus.Trace().empty());
  EXPECT_TRUE(Reports().empty());
}

TEST_P(SubmitTest, ShutdownGoesThroughTheLocatedProtocolOnlyWhenThereIsOne) {
  Map(scripted);
  // With no located protocol, the shutdown is not sent at all.
  SendTpmShutdown();
  EXPECT_TRUE(scripted.Commands().empty());

  EFI_TCG2_PROTOCOL located = {};
  // LocatedTcg2() is assignable; a zeroed protocol is enough for the shutdown to be sent once
  // through it.
  tpm_test::LocatedTcg2() = &located;
  SendTpmShutdown();
  EXPECT_EQ(scripted.Commands(), (std::vector<std::vector<UINT8>>{kShutdownClear}));
}

class SubmitFifoTest : public TpmWindowTest {};

TEST_F(SubmitFifoTest, FailedTransactionIsReportedAndTheLocalityStillGivenUp) {
  // A burst count that stays at zero while the command is written makes the send time out.
  MapFifo(scripted).SetFaults(FifoFaults([](auto& f) { f.BurstCountStuckAtZero = sim::TpmBurstStall::Command; }));
  std::vector<UINT8> command = kShutdownClear, response(16);
  EXPECT_EQ(SendTpmCommand(12, command.data(), 16, response.data()), EFI_TIMEOUT);
  EXPECT_EQ(Reports(), CommandFailedReports(1));
  // Only the valid bit reads back, with the active-locality bit clear: the locality was released
  // after the failure.
  EXPECT_EQ(MmioRead8(TPM_BASE_ADDRESS + TPM_ACCESS), TPM_ACCESS_VALID);
}

// The FIFO delivers fewer bytes than the response header, or than the size the header states: the
// answer was cut off, and the zeros after it must not read as TPM_RC_SUCCESS.
TEST_F(SubmitFifoTest, ResponseCutOffBeforeItsEndIsADeviceError) {
  MapFifo(scripted);
  const std::vector<std::vector<UINT8>> answers = {
      {0x80, 0x01, 0x00, 0x00},
      {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A},
      {0x80, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
  };
  for (const std::vector<UINT8>& answer : answers) {
    // Tags any failure with the length of the answer being tried.
    SCOPED_TRACE(answer.size());
    scripted.QueueResponse(answer);
    std::vector<UINT8> command = kShutdownClear, response(32, 0);
    EXPECT_EQ(SendTpmCommand(12, command.data(), 32, response.data()), EFI_DEVICE_ERROR);
  }
  // One report for each cut-off answer.
  EXPECT_EQ(Reports(), CommandFailedReports(answers.size()));
  // A complete answer afterwards succeeds, so the failures left the interface usable.
  scripted.QueueResponse(sim::BuildResponse(0));
  std::vector<UINT8> command = kShutdownClear, response(32, 0);
  EXPECT_EQ(SendTpmCommand(12, command.data(), 32, response.data()), EFI_SUCCESS) << "a whole answer still is one";
}

TEST_F(SubmitFifoTest, NoDeviceIsAbortedAndReported) {
  // Nothing is mapped into the window, while the HOB names FIFO.
  hob.InterfaceType = TPM_INTERFACE_FIFO;
  std::vector<UINT8> command = kShutdownClear, response(16);
  EXPECT_EQ(SendTpmCommand(12, command.data(), 16, response.data()), EFI_ABORTED);
  EXPECT_EQ(Reports(), CommandFailedReports(1));
}

// The HOB's interface byte is read on every call; any value but 1 means CRB, whatever the
// identifier names as active, as long as it says CRB is supported.
TEST_F(SubmitFifoTest, InterfaceIsChosenFromTheHobOnEveryCall) {
  MapCrb(scripted).SetInterfaceId(0x4800);  // FIFO active, CRB supported
  std::vector<UINT8> command = kShutdownClear, response(16);
  // The values 0, 2 and 0xFF all select CRB, so the CRB engine runs all three commands.
  for (UINT8 type : {0, 2, 0xFF}) {
    SCOPED_TRACE(type);
    hob.InterfaceType = type;
    EXPECT_EQ(SendTpmCommand(12, command.data(), 16, response.data()), EFI_SUCCESS);
  }
  EXPECT_EQ(Crb().CommandsExecuted(), 3u);

  // Told FIFO, the driver looks for FIFO registers and finds no locality it can get.
  hob.InterfaceType = TPM_INTERFACE_FIFO;
  EXPECT_EQ(SendTpmCommand(12, command.data(), 16, response.data()), EFI_DEVICE_ERROR);
  // The count is unchanged: the FIFO attempt never reached the CRB engine.
  EXPECT_EQ(Crb().CommandsExecuted(), 3u);
  EXPECT_EQ(Reports(), CommandFailedReports(1));
}

}  // namespace
