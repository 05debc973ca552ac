#include "sim/devices/tpm_window.h"

#include <gtest/gtest.h>

#include "hwio/hwio.h"
#include "sim/devices/attached_bus.h"
#include "sim/tpm/scripted_engine.h"

namespace sim {
namespace {

constexpr uint64_t kInterfaceId = TpmWindow::kBase + 0x30;
constexpr uint64_t kDidVid = TpmWindow::kBase + TpmWindow::kDidVid;

class TpmWindowTest : public ::testing::Test {
 public:
  AttachedBus bus;
  ScriptedTpmEngine engine;
};

// The interface identifier tells which model answers; no interface leaves the window reading
// all ones.
TEST_F(TpmWindowTest, SelectedInterfaceAnswersAndNoneReadsAllOnes) {
  TpmWindow window(bus, engine, TpmInterface::Fifo);
  EXPECT_EQ(MmioRead32(kInterfaceId), 0x3800u);
  window.Select(TpmInterface::Crb);
  EXPECT_EQ(MmioRead32(kInterfaceId), 0x5811u);
  window.Select(TpmInterface::None);
  EXPECT_EQ(MmioRead32(kInterfaceId), 0xFFFFFFFFu);
  window.Select(TpmInterface::Fifo);
  EXPECT_EQ(MmioRead32(kInterfaceId), 0x3800u);
}

TEST_F(TpmWindowTest, DidVidNamesTheChosenDeviceInEitherInterfaceAndByteByByte) {
  TpmWindow window(bus, engine, TpmInterface::Fifo);
  EXPECT_EQ(MmioRead32(kDidVid), 0u) << "the model's own answer";
  window.SetDidVid(0x02011B4E);
  for (TpmInterface interface : {TpmInterface::Fifo, TpmInterface::Crb}) {
    window.Select(interface);
    EXPECT_EQ(MmioRead32(kDidVid), 0x02011B4Eu);
    EXPECT_EQ(MmioRead16(kDidVid + 2), 0x0201u);
    EXPECT_EQ(MmioRead8(kDidVid + 1), 0x1Bu);
  }
}

// A platform reset reaches both models, whichever is selected.
TEST_F(TpmWindowTest, ResetReachesBothModels) {
  TpmWindow window(bus, engine, TpmInterface::Fifo);
  MmioWrite8(TpmWindow::kBase, 0x02);  // FIFO: requestUse of locality 0
  EXPECT_EQ(MmioRead8(TpmWindow::kBase) & 0x20, 0x20) << "activeLocality";
  window.Select(TpmInterface::Crb);
  MmioWrite32(TpmWindow::kBase + 0x08, 0x01);  // CRB: TPM_LOC_CTRL requestAccess
  EXPECT_EQ(MmioRead32(TpmWindow::kBase) & 0x02, 0x02u) << "locAssigned";
  window.Reset();
  EXPECT_EQ(MmioRead32(TpmWindow::kBase) & 0x02, 0u);
  window.Select(TpmInterface::Fifo);
  EXPECT_EQ(MmioRead8(TpmWindow::kBase) & 0x20, 0);
}

}  // namespace
}  // namespace sim
