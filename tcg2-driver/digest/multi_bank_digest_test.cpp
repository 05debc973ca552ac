#include "tcg2-driver/digest/multi_bank_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "sim/tpm/platform_power.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tpm_client.h"
#include "sim/tpm/tpm_model.h"
#include "tests/support/engine_tcg2.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCcSequenceComplete = 0x13E;
constexpr uint32_t kCcSequenceUpdate = 0x15C;
constexpr uint32_t kCcHashSequenceStart = 0x186;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + 5);
  return b;
}

Bytes EntryDigest(const TPMT_HA& Entry, size_t Size) { return Bytes(Entry.digest, Entry.digest + Size); }

// SM3-256 through the TPM model behind the installed EFI_TCG2_PROTOCOL.
class HashAllBanksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim::PowerOnPlatformTpm(tpm), 0u); }

  sim::TpmModel tpm;
  tpm_test::EngineTcg2 tcg2{tpm};
  tpm_test::InstalledTcg2 installed{tcg2};
};

// One entry per requested bank, in bank order, each OpenSSL's digest of the data in its first
// digest-size bytes; the rest of every entry area, and the entries past the count, stay as they
// were.
TEST_F(HashAllBanksTest, ListsEveryRequestedBankInOrder) {
  struct Case {
    UINT32 Bits;
    std::vector<uint16_t> Algs;
    UINT64 Total;
  };
  const Case cases[] = {
      {0, {}, 0},
      {0x1F, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512, TPM_ALG_SM3_256}, 196},
      {0x0A, {TPM_ALG_SHA256, TPM_ALG_SHA512}, 96},
      {0x21, {TPM_ALG_SHA1}, 20},
      {0xFFFFFFF4, {TPM_ALG_SHA384, TPM_ALG_SM3_256}, 80},
  };
  for (const Case& c : cases) {
    for (size_t length : {0, 1, 1024, 2500}) {
      const Bytes data = Pattern(length);
      TPML_DIGEST_VALUES list;
      std::memset(&list, 0xA5, sizeof(list));
      UINT64 total = 12345;
      ASSERT_EQ(HashAllBanks(c.Bits, &list, data.data(), data.size(), &total), EFI_SUCCESS);
      EXPECT_EQ(total, c.Total) << c.Bits;
      ASSERT_EQ(list.count, c.Algs.size()) << c.Bits;
      for (size_t i = 0; i < c.Algs.size(); ++i) {
        const size_t size = sim::TpmDigestSize(c.Algs[i]);
        EXPECT_EQ(list.digests[i].hashAlg, c.Algs[i]) << c.Bits << ", entry " << i;
        EXPECT_EQ(EntryDigest(list.digests[i], size), sim::SoftwareDigest(c.Algs[i], data))
            << c.Bits << ", entry " << i << ", " << length << " bytes";
        EXPECT_EQ(Bytes(list.digests[i].digest + size, list.digests[i].digest + 64), Bytes(64 - size, 0xA5));
      }
      const auto* rest = reinterpret_cast<const UINT8*>(&list.digests[c.Algs.size()]);
      EXPECT_EQ(Bytes(rest, reinterpret_cast<const UINT8*>(&list + 1)),
                Bytes(sizeof(TPMT_HA) * (5 - c.Algs.size()), 0xA5));
    }
  }
}

// An SM3 digest the TPM does not deliver is still listed and counted, as zeros: not the SHA-512
// digest computed just before it in the same buffer, nor anything else left on the stack; and the
// result says it is missing.
TEST_F(HashAllBanksTest, UndeliveredSm3DigestIsZero) {
  struct Case {
    const char* Name;
    std::optional<std::pair<uint32_t, Bytes>> Answer;  // scripted answer to one command
    bool LocateFails;
  };
  const Case cases[] = {
      {"no EFI_TCG2_PROTOCOL", {}, true},
      {"start refused", std::pair{kCcHashSequenceStart, sim::BuildResponse(0x2C3)}, false},
      {"update refused", std::pair{kCcSequenceUpdate, sim::BuildResponse(0x910)}, false},
      {"completion refused", std::pair{kCcSequenceComplete, sim::BuildResponse(0x9A2)}, false},
      {"completion without digest", std::pair{kCcSequenceComplete, sim::BuildResponse(0, {0, 0, 0, 2, 0, 0})}, false},
  };
  const Bytes data = Pattern(100);
  for (const Case& c : cases) {
    if (c.Answer) tpm.ScriptResponse(c.Answer->first, c.Answer->second);
    if (c.LocateFails) installed.Platform().Faults().FailCall("LocateProtocol", 1, EFI_NOT_FOUND);
    TPML_DIGEST_VALUES list;
    std::memset(&list, 0xA5, sizeof(list));
    UINT64 total = 0;
    ASSERT_EQ(HashAllBanks(0x1F, &list, data.data(), data.size(), &total), EFI_DEVICE_ERROR) << c.Name;
    EXPECT_EQ(list.count, 5u) << c.Name;
    EXPECT_EQ(total, 196u) << c.Name;
    EXPECT_EQ(EntryDigest(list.digests[3], 64), sim::SoftwareDigest(TPM_ALG_SHA512, data)) << c.Name;
    EXPECT_EQ(list.digests[4].hashAlg, TPM_ALG_SM3_256) << c.Name;
    EXPECT_EQ(EntryDigest(list.digests[4], 32), Bytes(32, 0)) << c.Name;
    sim::PowerOnPlatformTpm(tpm);  // closes the sequence a failure left open
  }
}

}  // namespace
