/*
 * Checks that the scripted engine answers queued responses first in, first out, then falls back to
 * its default, records every command and counts power cycles, and that BuildResponse frames a
 * body.
 */
#include "sim/tpm/scripted_engine.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(ScriptedTpmEngine, AnswersQueuedResponsesInOrderThenTheDefaultAndKeepsEveryCommand) {
  ScriptedTpmEngine tpm;
  const std::vector<uint8_t> first = BuildResponse(0x101);
  const std::vector<uint8_t> second = BuildResponse(0, {0xAA, 0xBB});
  tpm.QueueResponse(first);
  tpm.QueueResponse(second);

  EXPECT_EQ(tpm.Execute({1}), first);
  EXPECT_EQ(tpm.Execute({2, 2}), second);
  // The queue is empty here, so the initial default answers.
  EXPECT_EQ(tpm.Execute({3}), BuildResponse(0));
  tpm.SetDefaultResponse({0x80});
  EXPECT_EQ(tpm.Execute({4}), (std::vector<uint8_t>{0x80}));
  EXPECT_EQ(tpm.Commands(), (std::vector<std::vector<uint8_t>>{{1}, {2, 2}, {3}, {4}}));

  tpm.PowerCycle();
  EXPECT_EQ(tpm.PowerCycles(), 1u);
}

TEST(ScriptedTpmEngine, BuildResponseFramesTheBody) {
  // 0x0D is the 13-byte total: 10 header bytes and 3 body bytes.
  EXPECT_EQ(BuildResponse(0x0000090A, {0x11, 0x22, 0x33}),
            (std::vector<uint8_t>{0x80, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x09, 0x0A, 0x11, 0x22, 0x33}));
}

}  // namespace
}  // namespace sim
