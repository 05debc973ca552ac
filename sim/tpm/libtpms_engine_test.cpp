#include "sim/tpm/libtpms_engine.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// TPM2_PCR_Read of PCR 0 in the SHA-256 bank.
std::vector<uint8_t> PcrReadSha256Pcr0() {
  return {0x80, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x01, 0x7E,
          0x00, 0x00, 0x00, 0x01, 0x00, 0x0B, 0x03, 0x01, 0x00, 0x00};
}

// TPM2_PCR_Extend of PCR 0, SHA-256 bank, digest of all 0x11, empty password session.
std::vector<uint8_t> ExtendSha256Pcr0() {
  std::vector<uint8_t> c = {0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x82,  // header
                            0x00, 0x00, 0x00, 0x00,                                      // PCR 0
                            0x00, 0x00, 0x00, 0x09,                                      // auth size
                            0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,        // TPM_RS_PW
                            0x00, 0x00, 0x00, 0x01, 0x00, 0x0B};                         // one digest
  c.insert(c.end(), 32, 0x11);
  c[5] = static_cast<uint8_t>(c.size());
  return c;
}

TEST(LibtpmsEngine, NeedsStartupAndLosesPcrsOnPowerCycle) {
  LibtpmsEngine tpm;
  EXPECT_EQ(ResponseCode(tpm.Execute(PcrReadSha256Pcr0())), 0x100u) << "TPM_RC_INITIALIZE before startup";
  ASSERT_EQ(ResponseCode(tpm.Execute(BuildStartupCommand(0))), 0u);

  const std::vector<uint8_t> before = tpm.Execute(PcrReadSha256Pcr0());
  ASSERT_EQ(ResponseCode(before), 0u);
  ASSERT_EQ(ResponseCode(tpm.Execute(ExtendSha256Pcr0())), 0u);
  const std::vector<uint8_t> after = tpm.Execute(PcrReadSha256Pcr0());
  EXPECT_NE(before, after);

  tpm.PowerCycle();
  ASSERT_EQ(ResponseCode(tpm.Execute(BuildStartupCommand(0))), 0u);
  // The update counter differs, but the PCR value is back to zero.
  const std::vector<uint8_t> reset = tpm.Execute(PcrReadSha256Pcr0());
  ASSERT_EQ(reset.size(), before.size());
  EXPECT_TRUE(std::equal(reset.end() - 32, reset.end(), before.end() - 32));
}

TEST(LibtpmsEngine, OnlyOneAtATime) {
  LibtpmsEngine tpm;
  EXPECT_THROW(LibtpmsEngine second, std::logic_error);
}

}  // namespace
}  // namespace sim
