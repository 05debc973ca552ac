#include "tcg2-driver/tpm/crb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "hwio/hwio.h"
#include "tcg2-driver/tpm/interface_id.h"
#include "tcg2-driver/tpm/tpm_registers.h"
#include "tests/support/tpm_window_test.h"

namespace {

using tpm_test::CrbFaults;
using tpm_test::TpmWindowTest;

constexpr UINT64 kBase = TPM_BASE_ADDRESS;

const std::vector<UINT8> kCommand = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x45, 0x00, 0x00};

// A response of exactly Size bytes that says so.
std::vector<UINT8> ResponseOfSize(size_t size) { return sim::BuildResponse(0, std::vector<UINT8>(size - 10, 0x3C)); }

// A command of exactly Size bytes that says so.
std::vector<UINT8> CommandOfSize(size_t size) {
  std::vector<UINT8> command(size, 0x11);
  std::copy(kCommand.begin(), kCommand.begin() + 10, command.begin());
  for (int i = 0; i < 4; ++i) command[2 + i] = static_cast<UINT8>(size >> (24 - 8 * i));
  return command;
}

class CrbTest : public TpmWindowTest {
 public:
  EFI_STATUS Submit(const std::vector<UINT8>& command, std::vector<UINT8>& response, UINT32* stated = nullptr) {
    UINT32 size = static_cast<UINT32>(response.size());
    const EFI_STATUS status = CrbSubmit(command.data(), static_cast<UINT32>(command.size()), response.data(), &size);
    if (stated != nullptr) *stated = size;
    return status;
  }
  size_t CountWrites(UINT64 offset, UINT32 value) const {
    return std::count_if(bus.Trace().begin(), bus.Trace().end(), [&](const sim::BusAccess& a) {
      return a.IsWrite && a.Address == kBase + offset && a.Value == value;
    });
  }
  bool DataBufferWritten() const {
    return std::any_of(bus.Trace().begin(), bus.Trace().end(), [](const sim::BusAccess& a) {
      return a.IsWrite && a.Address >= kBase + TPM_CRB_DATA_BUFFER && a.Address < kBase + 0x1000;
    });
  }
};

TEST_F(CrbTest, InterfaceIdentifierPredicates) {
  struct Case {
    const char* what;
    std::optional<UINT64> id;  // nothing: no device decodes the window
    BOOLEAN valid;
    UINT8 type;
    UINT8 crb_capable;
    BOOLEAN crb_active;
  };
  const Case cases[] = {
      {"no device", std::nullopt, FALSE, 0, 0, FALSE},
      {"identifier all ones", 0xFFFFFFFF, FALSE, 0, 0, FALSE},
      {"no identifier register", 0, FALSE, 0, 0, FALSE},
      {"CRB active", sim::TpmCrb::kDefaultInterfaceId, TRUE, 1, 2, TRUE},
      {"FIFO active, CRB supported", 0x7800, TRUE, 0, 2, FALSE},
      {"FIFO only", 0x3800, TRUE, 0, 0, FALSE},
      {"CRB type without CapCRB", 0x0011, TRUE, 1, 0, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.reset();
    if (c.id) MapCrb(scripted).SetInterfaceId(*c.id);
    EXPECT_EQ(TpmInterfaceIdValid(), c.valid);
    EXPECT_EQ(TpmInterfaceType(), c.type);
    EXPECT_EQ(TpmCrbCapable(), c.crb_capable);
    EXPECT_EQ(TpmCrbActive(), c.crb_active);
  }
}

// Without a usable identifier the transport reads the identifier and nothing else.
TEST_F(CrbTest, UnusableIdentifierMakesEveryOperationUnsupportedBeforeTouchingAnythingElse) {
  const std::optional<UINT64> ids[] = {std::nullopt, 0xFFFFFFFF, 0, 0x3811};
  std::vector<UINT8> response(64);
  UINT32 size = 64;
  const std::function<EFI_STATUS()> operations[] = {
      [&] { return Submit(kCommand, response); },
      [&] { return CrbSend(kCommand.data(), static_cast<UINT32>(kCommand.size())); },
      [&] { return CrbReceive(response.data(), &size); },
  };
  for (const std::optional<UINT64>& id : ids) {
    window.reset();
    if (id) MapCrb(scripted).SetInterfaceId(*id);
    for (size_t op = 0; op < std::size(operations); ++op) {
      SCOPED_TRACE(testing::Message() << "identifier " << (id ? *id : ~0ULL) << ", operation " << op);
      bus.ClearTrace();
      bus.SetTracing(true);
      EXPECT_EQ(operations[op](), EFI_UNSUPPORTED);
      bus.SetTracing(false);
      ASSERT_FALSE(bus.Trace().empty());
      for (const sim::BusAccess& a : bus.Trace()) {
        EXPECT_FALSE(a.IsWrite);
        EXPECT_EQ(a.Address, kBase + TPM_INTERFACE_ID);
      }
    }
  }
}

TEST_F(CrbTest, BuffersAreProgrammedOnceWhenFoundUnset) {
  MapCrb(scripted);
  bus.SetTracing(true);
  std::vector<UINT8> response(64);
  UINT32 stated = 0;
  EXPECT_EQ(Submit(kCommand, response, &stated), EFI_SUCCESS);
  EXPECT_EQ(stated, 10u);
  EXPECT_EQ(scripted.Commands().back(), kCommand);
  EXPECT_EQ(std::vector<UINT8>(response.begin(), response.begin() + 10), sim::BuildResponse(0));
  EXPECT_EQ(MmioRead32(kBase + TPM_CRB_CTRL_CMD_LADDR), 0xFED40080u);
  EXPECT_EQ(MmioRead32(kBase + TPM_CRB_CTRL_CMD_SIZE), 0x500u);
  EXPECT_EQ(MmioRead32(kBase + TPM_CRB_CTRL_RSP_ADDR), 0xFED40080u);
  EXPECT_EQ(MmioRead32(kBase + TPM_CRB_CTRL_RSP_SIZE), 0x500u);
  EXPECT_EQ(CrbControlStatus(kBase), CRB_STATUS_IDLE) << "sent to idle after the response";

  bus.ClearTrace();
  EXPECT_EQ(Submit(kCommand, response), EFI_SUCCESS);
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_CMD_LADDR, 0xFED40080), 0u);
  EXPECT_EQ(scripted.Commands().size(), 2u);
}

TEST_F(CrbTest, ProgrammedBuffersAreUsedAsFound) {
  MapCrb(scripted).SetBufferRegisters(0xFED40200, 0x100, 0xFED40600, 0x40);
  scripted.QueueResponse(ResponseOfSize(0x40));
  bus.SetTracing(true);
  std::vector<UINT8> response(0x100);
  UINT32 stated = 0;
  EXPECT_EQ(Submit(kCommand, response, &stated), EFI_SUCCESS);
  EXPECT_EQ(stated, 0x40u);
  EXPECT_EQ(scripted.Commands().back(), kCommand);
  EXPECT_EQ(std::vector<UINT8>(response.begin(), response.begin() + 0x40), ResponseOfSize(0x40));
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_CMD_LADDR, 0xFED40080), 0u);
  EXPECT_EQ(MmioRead32(kBase + TPM_CRB_CTRL_RSP_SIZE), 0x40u);
}

TEST_F(CrbTest, CommandLongerThanTheCommandBufferIsRefusedWithNothingCopied) {
  MapCrb(scripted);
  std::vector<UINT8> response(64);
  EXPECT_EQ(Submit(CommandOfSize(0x500), response), EFI_SUCCESS);
  EXPECT_EQ(scripted.Commands().back(), CommandOfSize(0x500));

  bus.SetTracing(true);
  EXPECT_EQ(Submit(CommandOfSize(0x501), response), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(DataBufferWritten());
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_START, 1), 0u);
  EXPECT_EQ(scripted.Commands().size(), 1u);
}

// The size the response states against the response buffer (0x500) and the caller's capacity.
TEST_F(CrbTest, StatedResponseSizeIsCheckedBeforeAnythingIsCopied) {
  struct Case {
    const char* what;
    std::vector<UINT8> response;
    UINT32 capacity;
    EFI_STATUS status;
    UINT32 stated;
  };
  const Case cases[] = {
      {"a bare header", ResponseOfSize(10), 0x600, EFI_SUCCESS, 10},
      {"shorter than a header", {0x80, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00}, 0x600, EFI_DEVICE_ERROR, 9},
      {"as long as the response buffer", ResponseOfSize(0x500), 0x600, EFI_SUCCESS, 0x500},
      {"one byte more than the response buffer", ResponseOfSize(0x501), 0x600, EFI_BUFFER_TOO_SMALL, 0x501},
      {"as long as the caller's buffer", ResponseOfSize(0x20), 0x20, EFI_SUCCESS, 0x20},
      {"one byte more than the caller's buffer", ResponseOfSize(0x21), 0x20, EFI_BUFFER_TOO_SMALL, 0x21},
  };
  MapCrb(scripted);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted.QueueResponse(c.response);
    std::vector<UINT8> response(c.capacity, 0xEE);
    UINT32 stated = 0;
    EXPECT_EQ(Submit(kCommand, response, &stated), c.status);
    EXPECT_EQ(stated, c.stated);
    if (c.status == EFI_SUCCESS) {
      EXPECT_TRUE(std::equal(c.response.begin(), c.response.end(), response.begin()));
    } else {
      EXPECT_EQ(response, std::vector<UINT8>(c.capacity, 0xEE)) << "nothing copied";
    }
  }
}

// Every way a command fails through a misbehaving TPM, with the virtual time it takes.
TEST_F(CrbTest, FailingCommandsEndWithTheirStatusWithinTheirBound) {
  struct Case {
    const char* what;
    sim::TpmCrbFaults faults;
    EFI_STATUS status;
    double seconds;  // 0: at once
    bool response_copied;
  };
  const Case cases[] = {
      {"locality never granted", CrbFaults([](auto& f) { f.LocalityNeverGranted = true; }), EFI_DEVICE_ERROR, 0.75,
       false},
      {"TPM stays idle", CrbFaults([](auto& f) { f.CommandReadyIgnored = true; }), EFI_DEVICE_ERROR, 0.75, false},
      {"START not clear within 2 s", CrbFaults([](auto& f) { f.Response.DelayMicroseconds = 3000000; }),
       EFI_DEVICE_ERROR, 2.0, false},
      {"command address reads 0", CrbFaults([](auto& f) { f.BufferRegistersLocked = true; }), EFI_ABORTED, 0, false},
      {"response tag 0x00C4", CrbFaults([](auto& f) { f.Response.Tag = 0x00C4; }), EFI_DEVICE_ERROR, 0, false},
      {"TPM never idle after the response", CrbFaults([](auto& f) { f.GoIdleIgnored = true; }), EFI_DEVICE_ERROR, 0.75,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.reset();
    MapCrb(scripted).SetFaults(c.faults);
    std::vector<UINT8> response(64, 0xEE);
    Mark();
    EXPECT_EQ(Submit(kCommand, response), c.status);
    if (c.seconds == 0) {
      EXPECT_LT(Seconds(), 0.01);
    } else {
      ExpectWaited(c.seconds);
    }
    EXPECT_EQ(response[0] == 0x80, c.response_copied);
  }
}

TEST_F(CrbTest, ResponseAddressReadingZeroAborts) {
  MapCrb(scripted).SetBufferRegisters(0xFED40080, 0x500, 0, 0x500);
  std::vector<UINT8> response(64);
  EXPECT_EQ(Submit(kCommand, response), EFI_ABORTED);
}

// A command still running when the next one comes keeps START set: the next send gives up after
// its own 2 s wait, before it starts anything.
TEST_F(CrbTest, StartStillSetBeforeStartingFailsTheSend) {
  MapCrb(scripted).SetFaults(CrbFaults([](auto& f) { f.Response.DelayMicroseconds = 5000000; }));
  std::vector<UINT8> response(64);
  ASSERT_EQ(Submit(kCommand, response), EFI_DEVICE_ERROR);
  Mark();
  EXPECT_EQ(CrbSend(kCommand.data(), static_cast<UINT32>(kCommand.size())), EFI_DEVICE_ERROR);
  ExpectWaited(2.0);
  EXPECT_EQ(Crb().CommandsExecuted(), 1u);
}

// The fatal-error bit ends both the ready and the idle wait after a single request.
TEST_F(CrbTest, FatalErrorEndsTheReadyAndIdleWaitsAfterOneRequest) {
  MapCrb(scripted).SetFaults(CrbFaults([](auto& f) { f.FatalError = true; }));
  bus.SetTracing(true);
  std::vector<UINT8> response(64);
  EXPECT_EQ(Submit(kCommand, response), EFI_SUCCESS);
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_REQ, TPM_CRB_CTRL_REQ_CMD_READY), 1u);
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_REQ, TPM_CRB_CTRL_REQ_GO_IDLE), 1u);
  EXPECT_EQ(CrbControlStatus(kBase), CRB_STATUS_FATAL);
}

TEST_F(CrbTest, GoIdleOnAnIdleTpmWritesNothing) {
  MapCrb(scripted);
  bus.SetTracing(true);
  EXPECT_EQ(CrbGoIdle(kBase), EFI_SUCCESS);
  EXPECT_TRUE(std::none_of(bus.Trace().begin(), bus.Trace().end(), [](const sim::BusAccess& a) { return a.IsWrite; }));
}

TEST_F(CrbTest, MissingCommandOrResponseOrAnEmptyCommandIsInvalid) {
  MapCrb(scripted);
  UINT8 buffer[16] = {};
  UINT32 size = sizeof(buffer);
  EXPECT_EQ(CrbSubmit(nullptr, 12, buffer, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CrbSubmit(buffer, 12, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CrbSubmit(buffer, 0, buffer, &size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(scripted.Commands().empty());
}

}  // namespace
