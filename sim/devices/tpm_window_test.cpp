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

// Over CRB the data buffer is memory: a command written there byte by byte runs from it at
// START and the response comes back in it; the registers and
// TPM_DID_VID still answer from the model and the window.
TEST_F(TpmWindowTest, CrbDataBufferIsServedAsMemoryAroundTheRegisters) {
  TpmWindow window(bus, engine, TpmInterface::Crb);
  window.SetDidVid(0x02011B4E);
  const std::vector<uint8_t> command = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x45, 0x00, 0x00};
  const std::vector<uint8_t> response = BuildResponse(0, {0xAB});
  engine.QueueResponse(response);
  constexpr uint64_t kBuffer = TpmWindow::kBase + 0x80;
  MmioWrite32(TpmWindow::kBase + 0x08, 1);  // TPM_LOC_CTRL requestAccess
  MmioWrite32(TpmWindow::kBase + 0x40, 1);  // cmdReady
  MmioWrite32(TpmWindow::kBase + 0x58, 0xE80);
  MmioWrite32(TpmWindow::kBase + 0x5C, static_cast<uint32_t>(kBuffer));
  MmioWrite32(TpmWindow::kBase + 0x64, 0xE80);
  MmioWrite32(TpmWindow::kBase + 0x68, static_cast<uint32_t>(kBuffer));
  for (size_t i = 0; i < command.size(); ++i) MmioWrite8(kBuffer + i, command[i]);
  EXPECT_NE(bus.MemoryAt(kBuffer, 8), nullptr);
  MmioWrite32(TpmWindow::kBase + 0x4C, 1);  // START
  EXPECT_EQ(engine.Commands(), (std::vector<std::vector<uint8_t>>{command}));
  EXPECT_EQ(MmioRead32(TpmWindow::kBase + 0x4C), 0u);
  for (size_t i = 0; i < response.size(); ++i) EXPECT_EQ(MmioRead8(kBuffer + i), response[i]) << i;

  EXPECT_EQ(MmioRead32(kDidVid), 0x02011B4Eu);
  MmioWrite8(kDidVid - 1, 0x5A);
  MmioWrite8(kDidVid + 4, 0xA5);
  EXPECT_EQ(MmioRead8(kDidVid - 1), 0x5Au);
  EXPECT_EQ(MmioRead8(kDidVid + 4), 0xA5u);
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
