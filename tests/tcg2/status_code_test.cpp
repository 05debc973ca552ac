// Status-code reporting of tcg2-driver into the platform's status-code receiver.
#include "tcg2-driver/core/status_code.h"

#include <gtest/gtest.h>

#include "tcg2-driver/core/driver_state.h"
#include "sim/machine/tcg2_machine.h"

namespace tests {
namespace {

// Arbitrary type GUID for the extended reports; the tests only compare it back from the received
// data header.
constexpr EFI_GUID kDataType = {0x58053681, 0x13F3, 0x47F6, {0xB1, 0x37, 0xCD, 0xB3, 0xE8, 0x88, 0xD9, 0xA4}};
constexpr EFI_GUID kOtherCaller = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};

class StatusCodes : public testing::Test {
 protected:
  // Points the driver's global state at this machine's services, so that the report functions
  // reach its receiver.
  StatusCodes() : m_(Options()) {
    DriverState.BootServices = m_.BootServices();
    DriverState.SystemTable = m_.Platform().SystemTable();
  }
  // Turns status codes on and gives the machine no TPM engine and no register interface, so only
  // reporting runs.
  static sim::Tcg2MachineOptions Options() {
    sim::Tcg2MachineOptions o;
    o.StatusCodes = true;
    o.Engine.Kind = sim::TpmKind::None;
    o.Registers = sim::TpmInterface::None;
    return o;
  }
  // Returned by reference, so each test reads the live list and sees reports made after the call.
  const std::vector<sim::StatusReport>& Reports() { return m_.StatusCodes().Reports(); }
  sim::Tcg2Machine m_;
};

// Without StatusCodes in the options, every report returns EFI_UNSUPPORTED and the receiver's list
// stays empty.
TEST(StatusCodesOff, NothingReachesTheReceiver) {
  // A start-up that makes two reports when the switch is on.
  sim::Tcg2MachineOptions o;
  // With no info HOB, Start fails with EFI_UNSUPPORTED; that failure is the start-up that would
  // report.
  o.Tpm.InfoHob = false;
  sim::Tcg2Machine m(o);
  EXPECT_EQ(m.Start().Status, EFI_UNSUPPORTED);
  EXPECT_TRUE(m.StatusCodes().Reports().empty());

  const UINT8 data[4] = {1, 2, 3, 4};
  EXPECT_EQ(ReportDriverStatus(STATUS_TYPE_ERROR_MINOR, STATUS_TPM_NOT_PRESENT), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportDriverStatusWithData(STATUS_TYPE_PROGRESS, STATUS_IMAGE_MEASURED, 7, nullptr, &kDataType, data, 4),
            EFI_UNSUPPORTED);
  EXPECT_TRUE(m.StatusCodes().Reports().empty());
}

TEST_F(StatusCodes, PlainAndExtendedReportsCarryTheirFields) {
  const UINT8 data[3] = {0xDE, 0xAD, 0x01};
  EXPECT_EQ(ReportDriverStatus(STATUS_TYPE_ERROR_MAJOR, STATUS_TPM_COMMAND_FAILED), EFI_SUCCESS);
  EXPECT_EQ(ReportDriverStatusWithData(STATUS_TYPE_PROGRESS, STATUS_IMAGE_MEASURED, 7, nullptr, &kDataType, data, 3),
            EFI_SUCCESS);
  EXPECT_EQ(ReportDriverStatusWithData(STATUS_TYPE_PROGRESS, STATUS_IMAGE_MEASURED, 9, &kOtherCaller, &kDataType, data, 3),
            EFI_SUCCESS);
  // No data: a plain report, instance and caller dropped.
  EXPECT_EQ(ReportDriverStatusWithData(STATUS_TYPE_PROGRESS, STATUS_IMAGE_MEASURED, 9, &kOtherCaller, &kDataType, data, 0),
            EFI_SUCCESS);

  // Four calls give four reports, including the zero-length one, which arrives as a plain report.
  ASSERT_EQ(Reports().size(), 4u);
  const sim::StatusReport& plain = Reports()[0];
  EXPECT_EQ(plain.Type, 0x80000002u);
  EXPECT_EQ(plain.Value, 0x03058A19u);
  EXPECT_EQ(plain.Instance, 0u);
  EXPECT_TRUE(GuidEquals(plain.CallerId, TCG2_DRIVER_CALLER_ID));
  EXPECT_FALSE(plain.HasData);

  const sim::StatusReport& withData = Reports()[1];
  EXPECT_EQ(withData.Instance, 7u);
  EXPECT_TRUE(GuidEquals(withData.CallerId, TCG2_DRIVER_CALLER_ID));
  ASSERT_TRUE(withData.HasData);
  // 20 is the data header's own size: two UINT16 size fields plus the 16-byte type GUID, counted
  // apart from the 3 data bytes.
  EXPECT_EQ(withData.DataHeader.HeaderSize, 20);
  EXPECT_EQ(withData.DataHeader.Size, 3);
  EXPECT_TRUE(GuidEquals(withData.DataHeader.Type, kDataType));
  EXPECT_EQ(withData.Data, (std::vector<uint8_t>{0xDE, 0xAD, 0x01}));

  EXPECT_TRUE(GuidEquals(Reports()[2].CallerId, kOtherCaller));
  EXPECT_EQ(Reports()[2].Instance, 9u);

  const sim::StatusReport& dropped = Reports()[3];
  EXPECT_FALSE(dropped.HasData);
  EXPECT_EQ(dropped.Instance, 0u);
  EXPECT_TRUE(GuidEquals(dropped.CallerId, TCG2_DRIVER_CALLER_ID));
  // Each pool buffer used to build an extended report must be freed again.
  EXPECT_EQ(m_.Platform().Memory().PoolOutstanding(), 0u);
}

TEST_F(StatusCodes, StackBufferServesWhenPoolCannot) {
  // 492 data bytes plus the 20-byte header make 512, which fits the fallback buffer; the 493rd
  // byte makes it fail.
  std::vector<UINT8> data(493, 0x42);
  sim::Platform& p = m_.Platform();
  struct Case {
    const char* name;
    bool raised;     // above TPL_NOTIFY: the pool is not even asked
    bool poolFails;  // at a normal level, but the allocation fails
  } cases[] = {{"raised TPL", true, false}, {"pool exhausted", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_.StatusCodes().Clear();
    // Counted first, so that the raised-TPL case can show that no allocation was tried.
    const uint64_t poolCalls = p.Faults().Calls("AllocatePool");
    if (c.poolFails) p.Faults().FailEveryCall("AllocatePool", EFI_OUT_OF_RESOURCES);
    const EFI_TPL old = c.raised ? p.BootServices()->RaiseTPL(TPL_HIGH_LEVEL) : TPL_APPLICATION;
    const EFI_STATUS fits =
        ReportDriverStatusWithData(STATUS_TYPE_PROGRESS, STATUS_IMAGE_MEASURED, 1, nullptr, &kDataType, data.data(), 492);
    const EFI_STATUS tooLong =
        ReportDriverStatusWithData(STATUS_TYPE_PROGRESS, STATUS_IMAGE_MEASURED, 1, nullptr, &kDataType, data.data(), 493);
    // The TPL and the fault are restored before any ASSERT can leave the loop, so a failure cannot
    // carry over into the next case.
    if (c.raised) p.BootServices()->RestoreTPL(old);
    p.Faults().Clear("AllocatePool");
    EXPECT_EQ(fits, EFI_SUCCESS);
    EXPECT_EQ(tooLong, EFI_OUT_OF_RESOURCES);
    // Only the 492-byte report arrives; the too-long one is refused with nothing sent.
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].Data.size(), 492u);
    if (c.raised) {
      EXPECT_EQ(p.Faults().Calls("AllocatePool"), poolCalls);
    }
  }
  EXPECT_EQ(p.Memory().PoolOutstanding(), 0u);
}

TEST_F(StatusCodes, UnknownKindAndMissingServiceAreUnsupported) {
  // Types outside the recognised ones are refused before the receiver is called; 0x00000003 is let
  // through.
  EXPECT_EQ(ReportDriverStatus(0x00000004, STATUS_TPM_NOT_PRESENT), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportDriverStatus(0x40000000, STATUS_TPM_NOT_PRESENT), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportDriverStatus(0x00000003, STATUS_TPM_NOT_PRESENT), EFI_SUCCESS) << "debug codes pass";
  EXPECT_EQ(Reports().size(), 1u);

  // Without the receiver the lookup fails and is tried again at the next report.
  DriverState.StatusCodeProtocol = nullptr;
  // Only the next lookup fails, so the following report finds the receiver again.
  m_.Platform().Faults().FailCall("LocateProtocol", 1, EFI_NOT_FOUND);
  EXPECT_EQ(ReportDriverStatus(STATUS_TYPE_PROGRESS, STATUS_MEMORY_CLEARED), EFI_UNSUPPORTED);
  // The failed lookup leaves the pointer null rather than caching the failure, which is why the
  // second report succeeds.
  EXPECT_EQ(DriverState.StatusCodeProtocol, nullptr);
  EXPECT_EQ(ReportDriverStatus(STATUS_TYPE_PROGRESS, STATUS_MEMORY_CLEARED), EFI_SUCCESS);
  EXPECT_EQ(Reports().size(), 2u);
}

}  // namespace
}  // namespace tests
