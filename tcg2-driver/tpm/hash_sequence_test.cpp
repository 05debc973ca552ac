#include "tcg2-driver/tpm/hash_sequence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "sim/tpm/platform_power.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tpm_client.h"
#include "sim/tpm/tpm_model.h"
#include "tests/support/engine_tcg2.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tpm_test::Big16;
using tpm_test::Big32;
using tpm_test::EngineTcg2;

constexpr uint32_t kCcSequenceComplete = 0x13E;
constexpr uint32_t kCcSequenceUpdate = 0x15C;
constexpr uint32_t kCcHashSequenceStart = 0x186;
constexpr uint32_t kFirstSequence = 0x80000000;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

TPM2B_MAX_BUFFER Buffer(const Bytes& Data) {
  TPM2B_MAX_BUFFER b;
  b.size = static_cast<UINT16>(Data.size());
  std::memcpy(b.buffer, Data.data(), Data.size());
  return b;
}

// A completion's answer stating a digest of DigestSize bytes, of which Present follow.
Bytes CompletionStating(uint16_t DigestSize, size_t Present) {
  Bytes body = {0, 0, 0, 0, static_cast<uint8_t>(DigestSize >> 8), static_cast<uint8_t>(DigestSize)};
  const Bytes digest = Pattern(Present);
  body.insert(body.end(), digest.begin(), digest.end());
  return sim::BuildResponse(0, body);
}

// The TPM model behind an engine-backed EFI_TCG2_PROTOCOL, installed and started.
class HashSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim::PowerOnPlatformTpm(tpm), 0u); }

  sim::TpmModel tpm;
  EngineTcg2 tcg2{tpm};
  tpm_test::InstalledTcg2 installed{tcg2};
};

// The TPM's SM3-256 over data sent in updates of at most 1,024 bytes and an empty completion
// equals OpenSSL's.
TEST_F(HashSequenceTest, Sm3DigestByTpmMatchesOpenSsl) {
  struct Case {
    size_t Length;
    std::vector<uint16_t> Updates;
  };
  const Case cases[] = {{0, {}}, {1, {1}}, {1024, {1024}}, {2500, {1024, 1024, 452}}};
  for (const Case& c : cases) {
    const Bytes data = Pattern(c.Length);
    tcg2.ClearCommands();
    UINT8 digest[32] = {};
    ASSERT_EQ(Sm3DigestByTpm(data.data(), data.size(), digest), EFI_SUCCESS) << c.Length;
    EXPECT_EQ(Bytes(digest, digest + 32), sim::SoftwareDigest(sim::kTpmAlgSm3, data)) << c.Length;

    const auto& commands = tcg2.Commands();
    ASSERT_EQ(commands.size(), c.Updates.size() + 2) << c.Length;
    EXPECT_EQ(tpm_test::CommandCode(commands.front()), kCcHashSequenceStart);
    for (size_t i = 0; i < c.Updates.size(); ++i) {
      EXPECT_EQ(tpm_test::CommandCode(commands[1 + i]), kCcSequenceUpdate);
      EXPECT_EQ(Big16(commands[1 + i], 27), c.Updates[i]) << c.Length << ", update " << i;
    }
    EXPECT_EQ(tpm_test::CommandCode(commands.back()), kCcSequenceComplete);
    EXPECT_EQ(Big16(commands.back(), 27), 0u) << "empty completion";
  }
}

// The three commands byte for byte, for one byte of data.
TEST_F(HashSequenceTest, CommandBytes) {
  UINT8 digest[32];
  const UINT8 data = 0x5A;
  ASSERT_EQ(Sm3DigestByTpm(&data, 1, digest), EFI_SUCCESS);
  const Bytes auth = {0x00, 0x00, 0x00, 0x09, 0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
  Bytes update = {0x80, 0x02, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x01, 0x5C, 0x80, 0x00, 0x00, 0x00};
  update.insert(update.end(), auth.begin(), auth.end());
  update.insert(update.end(), {0x00, 0x01, 0x5A});
  Bytes complete = {0x80, 0x02, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x01, 0x3E, 0x80, 0x00, 0x00, 0x00};
  complete.insert(complete.end(), auth.begin(), auth.end());
  complete.insert(complete.end(), {0x00, 0x00, 0x40, 0x00, 0x00, 0x07});
  EXPECT_EQ(tcg2.Commands(),
            (std::vector<Bytes>{{0x80, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x01, 0x86, 0x00, 0x00, 0x00, 0x12},
                                update,
                                complete}));
}

// The builders drive a sequence of any algorithm; the completion carries data of its own.
TEST_F(HashSequenceTest, BuildersCarryDataInUpdatesAndCompletion) {
  const Bytes data = Pattern(1500);
  UINT32 handle = 0;
  ASSERT_EQ(Tpm2StartHashSequence(tcg2.Protocol(), TPM_ALG_SHA384, &handle), EFI_SUCCESS);
  EXPECT_EQ(handle, kFirstSequence);
  ASSERT_EQ(Tpm2UpdateHashSequence(tcg2.Protocol(), handle, data.data(), 1000), EFI_SUCCESS);
  const TPM2B_MAX_BUFFER rest = Buffer(Bytes(data.begin() + 1000, data.end()));
  TPM2B_DIGEST result;
  ASSERT_EQ(Tpm2CompleteHashSequence(tcg2.Protocol(), handle, &rest, &result), EFI_SUCCESS);
  EXPECT_EQ(Bytes(result.buffer, result.buffer + result.size), sim::SoftwareDigest(TPM_ALG_SHA384, data));
  EXPECT_EQ(tcg2.Commands().back().size(), 33u + 500u);
  EXPECT_EQ(Big32(tcg2.Commands().back(), 33 + 500 - 4), 0x40000007u) << "TPM_RH_NULL last";
}

// A stream sends every 1,024 bytes in one update, however the ranges cut them, and the rest with
// the completion; the digest is that of the ranges joined.
TEST_F(HashSequenceTest, StreamSendsWholeUpdatesAndTheRestWithTheCompletion) {
  struct Case {
    const char* Name;
    std::vector<size_t> Ranges;
    size_t Updates;
    uint16_t Completion;  // bytes the completion carries
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"one whole update", {1024}, 1, 0},
      {"two ranges filling one update", {1000, 100}, 1, 76},
      {"whole updates from inside a range", {3000}, 2, 952},
      {"a range straddling the waiting bytes", {500, 2048, 10}, 2, 510},
      {"3,000 one-byte ranges", std::vector<size_t>(3000, 1), 2, 952},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    tcg2.ClearCommands();
    // Random bytes, without the period of Pattern: an update sent out of order changes the digest.
    Bytes data(std::accumulate(c.Ranges.begin(), c.Ranges.end(), size_t{0}));
    std::mt19937 random(static_cast<uint32_t>(data.size()));
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    TPM_HASH_STREAM stream;
    ASSERT_EQ(Tpm2StartHashStream(&stream, tcg2.Protocol(), TPM_ALG_SM3_256), EFI_SUCCESS);
    size_t offset = 0;
    for (size_t length : c.Ranges) {
      Tpm2AppendHashStream(&stream, data.data() + offset, length);
      offset += length;
    }
    TPM2B_DIGEST result;
    ASSERT_EQ(Tpm2CompleteHashStream(&stream, &result), EFI_SUCCESS);
    EXPECT_EQ(Bytes(result.buffer, result.buffer + result.size), sim::SoftwareDigest(sim::kTpmAlgSm3, data));

    const auto& commands = tcg2.Commands();
    ASSERT_EQ(commands.size(), c.Updates + 2);
    for (size_t i = 1; i <= c.Updates; ++i) {
      EXPECT_EQ(tpm_test::CommandCode(commands[i]), kCcSequenceUpdate);
      EXPECT_EQ(Big16(commands[i], 27), 1024u) << "update " << i;
    }
    EXPECT_EQ(tpm_test::CommandCode(commands.back()), kCcSequenceComplete);
    EXPECT_EQ(Big16(commands.back(), 27), c.Completion);
  }
}

// An update the TPM refused leaves the sequence without its bytes: the completion still ends the
// sequence (the TPM frees it), but the stream gives no digest.
TEST_F(HashSequenceTest, StreamWithALostUpdateEndsTheSequenceAndFails) {
  const Bytes data = Pattern(3000);
  TPM_HASH_STREAM stream;
  ASSERT_EQ(Tpm2StartHashStream(&stream, tcg2.Protocol(), TPM_ALG_SM3_256), EFI_SUCCESS);
  tpm.ScriptResponse(kCcSequenceUpdate, sim::BuildResponse(0x910));
  tcg2.ClearCommands();
  Tpm2AppendHashStream(&stream, data.data(), data.size());
  TPM2B_DIGEST result;
  EXPECT_EQ(Tpm2CompleteHashStream(&stream, &result), EFI_DEVICE_ERROR);
  EXPECT_EQ(tcg2.CommandCodes(), (std::vector<uint32_t>{kCcSequenceUpdate, kCcSequenceUpdate, kCcSequenceComplete}));
  // The sequence is gone: a new one takes its slot.
  UINT32 next = 0;
  EXPECT_EQ(Tpm2StartHashSequence(tcg2.Protocol(), TPM_ALG_SM3_256, &next), EFI_SUCCESS);
  EXPECT_EQ(next, kFirstSequence);
}

// Each builder's answer to a failing submission, a refusing TPM, an answer larger than its
// response buffer and an answer that does not hold what it states. Outputs stay untouched.
TEST_F(HashSequenceTest, BuilderFailures) {
  enum class Builder { Start, Update, Complete };
  struct Case {
    const char* Name;
    Builder Op;
    std::optional<Bytes> Answer;  // scripted answer to the command
    EFI_STATUS Submit;            // the submission's status
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {"start: submission fails", Builder::Start, {}, EFI_TIMEOUT, EFI_TIMEOUT},
      {"start: refused", Builder::Start, sim::BuildResponse(0x2C3), EFI_SUCCESS, EFI_DEVICE_ERROR},
      {"start: responseSize 15", Builder::Start, sim::BuildResponse(0, {0, 0, 0, 0, 0}), EFI_SUCCESS, EFI_BUFFER_TOO_SMALL},
      {"start: success without a handle", Builder::Start, sim::BuildResponse(0), EFI_SUCCESS, EFI_DEVICE_ERROR},
      {"update: submission fails", Builder::Update, {}, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"update: refused", Builder::Update, sim::BuildResponse(0x910), EFI_SUCCESS, EFI_DEVICE_ERROR},
      {"update: responseSize 148", Builder::Update, sim::BuildResponse(0, Bytes(138)), EFI_SUCCESS, EFI_BUFFER_TOO_SMALL},
      {"complete: submission fails", Builder::Complete, {}, EFI_TIMEOUT, EFI_TIMEOUT},
      {"complete: refused", Builder::Complete, sim::BuildResponse(0x9A2), EFI_SUCCESS, EFI_DEVICE_ERROR},
      {"complete: responseSize 214", Builder::Complete, sim::BuildResponse(0, Bytes(204)), EFI_SUCCESS, EFI_BUFFER_TOO_SMALL},
      {"complete: 65-byte digest", Builder::Complete, CompletionStating(65, 65), EFI_SUCCESS, EFI_DEVICE_ERROR},
      {"complete: digest cut short", Builder::Complete, CompletionStating(32, 10), EFI_SUCCESS, EFI_DEVICE_ERROR},
      {"complete: no digest size", Builder::Complete, sim::BuildResponse(0, {0, 0, 0, 0}), EFI_SUCCESS, EFI_DEVICE_ERROR},
  };
  const uint32_t codes[] = {kCcHashSequenceStart, kCcSequenceUpdate, kCcSequenceComplete};
  for (const Case& c : cases) {
    const uint32_t code = codes[static_cast<int>(c.Op)];
    if (c.Answer) tpm.ScriptResponse(code, *c.Answer);
    tcg2.SubmitStatus = c.Submit;
    tcg2.ClearCommands();

    const TPM2B_MAX_BUFFER data = Buffer(Pattern(16));
    UINT32 handle = 0xCCCCCCCC;
    TPM2B_DIGEST result;
    std::memset(&result, 0xCC, sizeof(result));
    EFI_STATUS status = EFI_SUCCESS;
    switch (c.Op) {
      case Builder::Start: status = Tpm2StartHashSequence(tcg2.Protocol(), TPM_ALG_SM3_256, &handle); break;
      case Builder::Update:
        status = Tpm2UpdateHashSequence(tcg2.Protocol(), kFirstSequence, data.buffer, data.size);
        break;
      case Builder::Complete: status = Tpm2CompleteHashSequence(tcg2.Protocol(), kFirstSequence, &data, &result); break;
    }
    EXPECT_EQ(status, c.Expected) << c.Name;
    EXPECT_EQ(tcg2.CommandCodes(), std::vector<uint32_t>{code}) << c.Name;
    EXPECT_EQ(handle, 0xCCCCCCCCu) << c.Name;
    EXPECT_EQ(result.size, 0xCCCCu) << c.Name;
  }
}

// Nothing is sent without an instance to send through, or for more data than a sequence buffer
// holds (the command would not fit its buffer).
TEST_F(HashSequenceTest, RefusedBeforeSending) {
  TPM2B_MAX_BUFFER oversized = Buffer(Pattern(1024));
  oversized.size = 1025;
  const TPM2B_MAX_BUFFER data = Buffer(Pattern(4));
  UINT32 handle = 0;
  TPM2B_DIGEST result;
  const std::function<EFI_STATUS()> calls[] = {
      [&] { return Tpm2StartHashSequence(nullptr, TPM_ALG_SM3_256, &handle); },
      [&] { return Tpm2UpdateHashSequence(nullptr, kFirstSequence, data.buffer, data.size); },
      [&] { return Tpm2CompleteHashSequence(nullptr, kFirstSequence, &data, &result); },
      [&] { return Tpm2UpdateHashSequence(tcg2.Protocol(), kFirstSequence, oversized.buffer, oversized.size); },
      [&] { return Tpm2CompleteHashSequence(tcg2.Protocol(), kFirstSequence, &oversized, &result); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(tcg2.Commands().empty());
}

// Any failing step of the one-shot digest is EFI_DEVICE_ERROR, stops the commands there and
// leaves the digest unwritten.
TEST_F(HashSequenceTest, Sm3DigestByTpmFailures) {
  struct Case {
    const char* Name;
    uint32_t Code;
    Bytes Answer;
    std::vector<uint32_t> Sent;
  };
  const std::vector<uint32_t> full = {kCcHashSequenceStart, kCcSequenceUpdate, kCcSequenceUpdate, kCcSequenceUpdate,
                                      kCcSequenceComplete};
  const Case cases[] = {
      {"start refused", kCcHashSequenceStart, sim::BuildResponse(0x2C3), {kCcHashSequenceStart}},
      {"start with responseSize 15", kCcHashSequenceStart, sim::BuildResponse(0, {0, 0, 0, 0, 0}), {kCcHashSequenceStart}},
      {"update refused", kCcSequenceUpdate, sim::BuildResponse(0x910), {kCcHashSequenceStart, kCcSequenceUpdate}},
      {"completion refused", kCcSequenceComplete, sim::BuildResponse(0x9A2), full},
      {"completion stating 65 bytes", kCcSequenceComplete, CompletionStating(65, 65), full},
  };
  const Bytes data = Pattern(2500);
  for (const Case& c : cases) {
    tpm.ScriptResponse(c.Code, c.Answer);
    tcg2.ClearCommands();
    UINT8 digest[32];
    std::memset(digest, 0xCC, sizeof(digest));
    EXPECT_EQ(Sm3DigestByTpm(data.data(), data.size(), digest), EFI_DEVICE_ERROR) << c.Name;
    EXPECT_EQ(tcg2.CommandCodes(), c.Sent) << c.Name;
    EXPECT_EQ(Bytes(digest, digest + 32), Bytes(32, 0xCC)) << c.Name;
    sim::PowerOnPlatformTpm(tpm);  // closes the sequence the failure left open
  }
}

// At most 32 bytes reach the caller's digest, as many as the TPM stated.
// Only a completion with a whole SM3-256 digest delivers one: its 32 bytes are copied, and any
// other size writes nothing and fails.
TEST_F(HashSequenceTest, Sm3DigestByTpmTakesOnlyAWholeDigest) {
  for (uint16_t stated : {32, 64, 20, 0}) {
    tpm.ScriptResponse(kCcSequenceComplete, CompletionStating(stated, stated));
    UINT8 digest[40];
    std::memset(digest, 0xCC, sizeof(digest));
    ASSERT_EQ(Sm3DigestByTpm(nullptr, 0, digest), stated == 32 ? EFI_SUCCESS : EFI_DEVICE_ERROR) << stated;
    Bytes expected = Pattern(stated == 32 ? 32 : 0);
    expected.resize(sizeof(digest), 0xCC);
    EXPECT_EQ(Bytes(digest, digest + sizeof(digest)), expected) << stated;
    sim::PowerOnPlatformTpm(tpm);  // closes the sequence the scripted completion left open
  }
}

TEST(Sm3DigestByTpm, NeedsAnInstalledProtocol) {
  sim::TpmModel tpm;
  EngineTcg2 tcg2(tpm);
  tpm_test::InstalledTcg2 installed(tcg2, /*Install=*/false);
  UINT8 digest[32];
  EXPECT_EQ(Sm3DigestByTpm(nullptr, 0, digest), EFI_NOT_FOUND);
  EXPECT_TRUE(tcg2.Commands().empty());
}

}  // namespace
