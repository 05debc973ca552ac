#include "sim/tpm/platform_power.h"

#include <gtest/gtest.h>

#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/scripted_engine.h"

namespace sim {
namespace {

// TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES, TPM_PT_MANUFACTURER, 1).
const std::vector<uint8_t> kGetManufacturer = {0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7A, 0x00,
                                               0x00, 0x00, 0x06, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01};

TEST(PowerOnPlatformTpm, ResetsTheTpmThenSendsStartupClear) {
  ScriptedTpmEngine tpm;
  tpm.QueueResponse(BuildResponse(0x100));
  EXPECT_EQ(PowerOnPlatformTpm(tpm), 0x100u);
  EXPECT_EQ(tpm.PowerCycles(), 1u);
  EXPECT_EQ(tpm.Commands(), (std::vector<std::vector<uint8_t>>{BuildStartupCommand(0)}));
}

// libtpms answers nothing but TPM_RC_INITIALIZE before its startup; after the platform's power-on
// it serves commands, at the first boot and at every later one.
TEST(PowerOnPlatformTpm, LeavesLibtpmsReadyForTheDriversAtEveryBoot) {
  LibtpmsEngine tpm;
  EXPECT_EQ(ResponseCode(tpm.Execute(kGetManufacturer)), 0x100u);
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    ASSERT_EQ(PowerOnPlatformTpm(tpm), 0u);
    EXPECT_EQ(ResponseCode(tpm.Execute(kGetManufacturer)), 0u);
  }
}

}  // namespace
}  // namespace sim
