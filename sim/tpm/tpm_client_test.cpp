#include "sim/tpm/tpm_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/tpm_model.h"

namespace sim {
namespace {

// Counts the commands that reach the engine behind it.
class CountingEngine : public TpmEngine {
 public:
  explicit CountingEngine(TpmEngine& Inner) : inner_(Inner) {}
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override {
    ++commands_;
    return inner_.Execute(Command);
  }
  void PowerCycle() override { inner_.PowerCycle(); }
  unsigned Commands() const { return commands_; }

 private:
  TpmEngine& inner_;
  unsigned commands_ = 0;
};

struct Engine {
  const char* Name;
  std::function<std::unique_ptr<TpmEngine>()> Make;
};

// Every PCR of every bank in one batched read: the values the single reads give (each PCR its
// own, after distinct extends), in as few commands as eight digests an answer allow.
TEST(TpmClient, BatchedPcrReadGivesWhatSingleReadsGive) {
  const Engine engines[] = {
      {"libtpms", [] { return std::make_unique<LibtpmsEngine>(); }},
      {"model", [] {
         TpmModelConfig c;
         c.Banks = {kTpmAlgSha1, kTpmAlgSha256, kTpmAlgSha384, kTpmAlgSha512};
         c.AllocatedBanks = c.Banks;
         return std::make_unique<TpmModel>(c);
       }},
  };
  for (const Engine& e : engines) {
    SCOPED_TRACE(e.Name);
    std::unique_ptr<TpmEngine> engine = e.Make();
    ASSERT_EQ(ResponseCode(engine->Execute(BuildStartupCommand(0))), 0u);
    TpmClient tpm(*engine);
    const std::vector<uint16_t> banks = tpm.ActiveBanks();
    ASSERT_EQ(banks.size(), 4u);
    for (uint32_t pcr = 0; pcr < 16; ++pcr) {
      std::vector<BankDigest> digests;
      for (uint16_t bank : banks) digests.push_back({bank, std::vector<uint8_t>(TpmDigestSize(bank), static_cast<uint8_t>(pcr + 1))});
      ASSERT_EQ(tpm.PcrExtend(pcr, digests), 0u);
    }

    std::map<uint16_t, uint32_t> every;
    for (uint16_t bank : banks) every[bank] = 0xFFFFFF;
    CountingEngine counting(*engine);
    const PcrValues values = TpmClient(counting).PcrRead(every);
    EXPECT_LE(counting.Commands(), 4u * 24 / 8 + 1);
    for (uint16_t bank : banks) {
      for (uint32_t pcr = 0; pcr < 24; ++pcr) {
        ASSERT_TRUE(values.count(bank) != 0 && values.at(bank).count(pcr) != 0) << bank << " PCR " << pcr;
        EXPECT_EQ(values.at(bank).at(pcr), tpm.PcrRead(bank, pcr)) << bank << " PCR " << pcr;
      }
    }
    // A bank the TPM does not have is left out, and a selection of nothing sends nothing.
    EXPECT_EQ(TpmClient(counting).PcrRead({{kTpmAlgSm3, 1}}).count(kTpmAlgSm3), 0u);
    const unsigned before = counting.Commands();
    EXPECT_TRUE(TpmClient(counting).PcrRead({{kTpmAlgSha256, 0}}).empty());
    EXPECT_EQ(counting.Commands(), before);
  }
}

}  // namespace
}  // namespace sim
