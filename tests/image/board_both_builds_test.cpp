// The shipped board-config-driver image and the host build, boot scenario by boot scenario on the
// same simulated board: each build meets the scenario's own checks, and at every boot both leave
// the platform in the same state. The scenarios are the board driver's own table; every row runs
// here in both builds, the image once with its access routines redirected to the bus and once
// with every access trapped.
#include <gtest/gtest.h>

#include "tests/image/platform_text.h"
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/board/board_scenarios.h"
#include "sim/loader/image_loader.h"

namespace {

using board_test::BOARD_SCENARIO;
using tests::Hex;
using tests::Variables;

std::string End(const sim::BootOutcome& Outcome) {
  switch (Outcome.End) {
    case sim::BootEnd::Returned: return "returned " + Hex(Outcome.Status);
    case sim::BootEnd::Reset: return "ResetSystem type " + std::to_string(Outcome.ResetType);
    case sim::BootEnd::HardReset: return "hard reset, 0xCF9 <- " + Hex(Outcome.ResetControl);
  }
  return "?";
}


// What one boot left on the platform.
struct BOOT_SEEN {
  std::string End;
  std::vector<uint8_t> PostCodes;
  std::vector<std::string> Variables;
  uint64_t VariableWrites;
  size_t PoolLeft;
  bool BridgeHidden;
  std::vector<std::string> BusAccesses;  // configuration window, sideband window and ports, in order
};

// Runs the scenario on a machine of its own: the host build, or the shipped image reaching the
// hardware as Image says.
std::vector<BOOT_SEEN> RunScenario(const BOARD_SCENARIO& Scenario, std::optional<sim::HardwareAccess> Image) {
  SCOPED_TRACE(!Image ? "host build"
               : *Image == sim::HardwareAccess::Trap ? "image " BOARD_CONFIG_DRIVER_IMAGE ", trapped"
                                                      : "image " BOARD_CONFIG_DRIVER_IMAGE ", redirected");
  sim::BoardMachine machine(Scenario.Description, Image ? BOARD_CONFIG_DRIVER_IMAGE : "",
                            Image.value_or(sim::HardwareAccess::Redirect));
  std::vector<BOOT_SEEN> boots;
  size_t post_codes_seen = 0;
  machine.AfterStart = [&](const sim::BootOutcome& Outcome) {
    sim::Platform& p = machine.Platform();
    BOOT_SEEN& seen = boots.emplace_back();
    seen.End = End(Outcome);
    const std::vector<uint8_t>& codes = p.PostCodes().Codes();
    seen.PostCodes.assign(codes.begin() + static_cast<std::ptrdiff_t>(post_codes_seen), codes.end());
    post_codes_seen = codes.size();
    seen.Variables = Variables(p.Variables());
    seen.VariableWrites = machine.VariableWrites();
    seen.PoolLeft = machine.PoolLeft();
    seen.BridgeHidden = machine.Board().Bridge().Hidden();
    for (const sim::BusAccess& a : p.Bus().Trace()) {
      seen.BusAccesses.push_back(std::string(a.Space == HWIO_SPACE::Io ? "port " : "memory ") +
                                 (a.IsWrite ? "write " : "read ") + Hex(a.Address) + "/" + std::to_string(a.Width) +
                                 " " + Hex(a.Value));
    }
  };
  machine.Platform().Bus().SetTracing(true);
  Scenario.Body(machine);
  return boots;
}

std::vector<BOARD_SCENARIO> AllScenarios() {
  std::vector<BOARD_SCENARIO> all;
  for (auto group : {board_test::BootScenarios, board_test::FailureScenarios, board_test::SioScenarios,
                     board_test::PadScenarios, board_test::BridgeScenarios}) {
    for (BOARD_SCENARIO& s : group()) all.push_back(std::move(s));
  }
  return all;
}

void ExpectSameBoots(const std::vector<BOOT_SEEN>& Host, const std::vector<BOOT_SEEN>& Image) {
  ASSERT_EQ(Host.size(), Image.size()) << "boots";
  for (size_t i = 0; i < Host.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "boot " << i + 1);
    EXPECT_EQ(Host[i].End, Image[i].End);
    EXPECT_EQ(Host[i].PostCodes, Image[i].PostCodes);
    EXPECT_EQ(Host[i].Variables, Image[i].Variables);
    EXPECT_EQ(Host[i].VariableWrites, Image[i].VariableWrites);
    EXPECT_EQ(Host[i].PoolLeft, Image[i].PoolLeft);
    EXPECT_EQ(Host[i].BridgeHidden, Image[i].BridgeHidden);
    EXPECT_EQ(Host[i].BusAccesses, Image[i].BusAccesses);
  }
}

class BothBuilds : public testing::TestWithParam<BOARD_SCENARIO> {};

TEST_P(BothBuilds, MeetTheScenarioAndShowThePlatformTheSameBoots) {
  const std::vector<BOOT_SEEN> host = RunScenario(GetParam(), std::nullopt);
  for (sim::HardwareAccess access : {sim::HardwareAccess::Redirect, sim::HardwareAccess::Trap}) {
    ExpectSameBoots(host, RunScenario(GetParam(), access));
  }
}

INSTANTIATE_TEST_SUITE_P(Board, BothBuilds, testing::ValuesIn(AllScenarios()),
                         [](const testing::TestParamInfo<BOARD_SCENARIO>& Info) { return Info.param.Name; });

// With its preferred base taken the image runs elsewhere on its base relocations (the hook list
// holds an absolute address), and still behaves as the host build does.
TEST(RebasedImage, BehavesAsTheHostBuild) {
  const std::vector<BOARD_SCENARIO> boots = board_test::BootScenarios();
  const auto scenario = std::find_if(boots.begin(), boots.end(),
                                     [](const BOARD_SCENARIO& S) { return S.Name == "Boot_2_to_3_devices_follow"; });
  ASSERT_NE(scenario, boots.end());
  const uint64_t preferred = sim::LoadImageFile(BOARD_CONFIG_DRIVER_IMAGE).Image->PreferredBase();
  void* page = mmap(reinterpret_cast<void*>(preferred), 4096, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(page, reinterpret_cast<void*>(preferred));
  EXPECT_TRUE(sim::LoadImageFile(BOARD_CONFIG_DRIVER_IMAGE).Image->Rebased());
  const std::vector<BOOT_SEEN> host = RunScenario(*scenario, std::nullopt);
  const std::vector<BOOT_SEEN> image = RunScenario(*scenario, sim::HardwareAccess::Redirect);
  munmap(page, 4096);
  ExpectSameBoots(host, image);
}

}  // namespace
