/*
 * Tests ExtendPcrBanks against simulated TPMs, and tests Tpm2WriteAuthArea on its own. EngineTcg2
 * exposes an engine through Protocol() and records every command submitted, so tests can check
 * wire bytes and command counts. TpmClient reads PCRs back from the same engine. Digest lists come
 * from List, and expected PCR values are computed in software as H(old || digest) for each listed
 * entry.
 */
#include "tcg2-driver/tpm/pcr_extend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/platform_power.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tpm_client.h"
#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/tpm/auth_area.h"
#include "tests/support/engine_tcg2.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tpm_test::EngineTcg2;

constexpr uint16_t kAlgs[] = {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512, TPM_ALG_SM3_256};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Bytes wrap modulo 256: seed 1 gives 1, 14, 27, 40 and so on.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// A digest list of the given entries; the unused bytes of every digest area hold 0xEE, which must
// never reach the TPM.
TPML_DIGEST_VALUES List(const std::vector<sim::BankDigest>& Entries) {
  TPML_DIGEST_VALUES list;
  std::memset(&list, 0xEE, sizeof(list));
  list.count = static_cast<UINT32>(Entries.size());
  for (size_t i = 0; i < Entries.size(); ++i) {
    list.digests[i].hashAlg = Entries[i].Algorithm;
    std::memcpy(list.digests[i].digest, Entries[i].Digest.data(), Entries[i].Digest.size());
  }
  return list;
}

// The digest is exactly TpmDigestSize(Alg) bytes long, for example 32 for SHA-256.
sim::BankDigest DigestFor(uint16_t Alg, uint8_t Seed) { return {Alg, Pattern(sim::TpmDigestSize(Alg), Seed)}; }

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Against libtpms: every listed bank of the PCR becomes H(old || digest), the others keep their
// value, whatever the order of the list.
TEST(ExtendPcrBanks, ExtendsExactlyTheListedBanks) {
  sim::LibtpmsEngine tpm;
  ASSERT_EQ(sim::PowerOnPlatformTpm(tpm), 0u);
  EngineTcg2 tcg2(tpm);
  // client reads PCRs from the same engine that tcg2 submits to, so later cases see the banks that
  // earlier cases extended; PCR 7 is extended twice.
  sim::TpmClient client(tpm);

  struct Case {
    const char* Name;
    UINT32 Pcr;
    std::vector<uint16_t> Algs;
  };
  const Case cases[] = {
      {"SHA-256", 0, {TPM_ALG_SHA256}},
      {"SHA-1 and SHA-512", 7, {TPM_ALG_SHA1, TPM_ALG_SHA512}},
      {"SHA-384", 7, {TPM_ALG_SHA384}},
      {"four banks, reversed", 16, {TPM_ALG_SHA512, TPM_ALG_SHA384, TPM_ALG_SHA256, TPM_ALG_SHA1}},
      {"four banks", 23, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512}},
  };
  // The seed is incremented per entry across all cases, so no two entries share a digest.
  uint8_t seed = 1;
  for (const Case& c : cases) {
    // Every bank is read before the extend, unlisted ones included, because their values must not
    // change.
    std::vector<Bytes> before;
    for (uint16_t alg : {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512}) {
      before.push_back(client.PcrRead(alg, c.Pcr));
    }
    std::vector<sim::BankDigest> entries;
    // The digests are preceded by 10 header bytes, a 4-byte handle, a 4-byte authorizationSize, a
    // 9-byte authorization and a 4-byte count. SHA-256 alone gives 31 + 2 + 32 = 65.
    UINT32 expectedSize = 31;
    for (uint16_t alg : c.Algs) {
      entries.push_back(DigestFor(alg, seed++));
      expectedSize += static_cast<UINT32>(2 + sim::TpmDigestSize(alg));
    }
    const TPML_DIGEST_VALUES list = List(entries);
    tcg2.ClearCommands();

    ASSERT_EQ(ExtendPcrBanks(tcg2.Protocol(), c.Pcr, &list), EFI_SUCCESS) << c.Name;
    ASSERT_EQ(tcg2.Commands().size(), 1u) << c.Name;
    EXPECT_EQ(tcg2.Commands()[0].size(), expectedSize) << c.Name;

    size_t bank = 0;
    for (uint16_t alg : {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512}) {
      Bytes expected = before[bank++];
      // Entries are applied in list order, each matching one hashing the running value with its
      // digest, and a bank with no entry keeps its old value.
      for (const sim::BankDigest& e : entries) {
        if (e.Algorithm == alg) expected = sim::SoftwareDigest(alg, Concat(expected, e.Digest));
      }
      EXPECT_EQ(client.PcrRead(alg, c.Pcr), expected) << c.Name << ", bank " << alg;
    }
  }
}

// The five-bank command, byte for byte (237 bytes, each digest in exactly its size), and its
// effect on the five banks of the TPM model, SM3-256 among them.
TEST(ExtendPcrBanks, FiveBanksInOneCommand) {
  sim::TpmModelConfig config;
  // Every bank the model has is allocated, so all five, SM3-256 included, can be extended.
  config.AllocatedBanks = config.Banks;
  sim::TpmModel tpm(config);
  ASSERT_EQ(sim::PowerOnPlatformTpm(tpm), 0u);
  EngineTcg2 tcg2(tpm);
  sim::TpmClient client(tpm);

  std::vector<sim::BankDigest> entries;
  // Each digest is seeded with the low byte of its algorithm identifier.
  for (uint16_t alg : kAlgs) entries.push_back(DigestFor(alg, static_cast<uint8_t>(alg)));
  const TPML_DIGEST_VALUES list = List(entries);
  ASSERT_EQ(ExtendPcrBanks(tcg2.Protocol(), 4, &list), EFI_SUCCESS);

  // 0xED is 237: 31 bytes of head, plus 5 × 2 algorithm bytes, plus digests of 20, 32, 48, 64 and
  // 32 bytes.
  Bytes expected = {0x80, 0x02, 0x00, 0x00, 0x00, 0xED, 0x00, 0x00, 0x01, 0x82,  // 237 bytes, TPM_CC_PCR_Extend
                    0x00, 0x00, 0x00, 0x04,                                      // PCR 4
                    0x00, 0x00, 0x00, 0x09,                                      // authorizationSize
                    0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,        // empty password
                    0x00, 0x00, 0x00, 0x05};                                     // five digests
  for (const sim::BankDigest& e : entries) {
    expected.push_back(static_cast<uint8_t>(e.Algorithm >> 8));
    expected.push_back(static_cast<uint8_t>(e.Algorithm));
    expected.insert(expected.end(), e.Digest.begin(), e.Digest.end());
  }
  ASSERT_EQ(tcg2.Commands().size(), 1u);
  EXPECT_EQ(tcg2.Commands()[0], expected);

  for (const sim::BankDigest& e : entries) {
    // PCR 4 is expected to start as all zeros in each bank after power-on, so one extend yields
    // H(zeros || digest).
    const Bytes zeros(e.Digest.size(), 0);
    EXPECT_EQ(client.PcrRead(e.Algorithm, 4), sim::SoftwareDigest(e.Algorithm, Concat(zeros, e.Digest)))
        << "bank " << e.Algorithm;
  }
}

// An empty list would be accepted by the TPM and change nothing: it is refused, and nothing is sent.
TEST(ExtendPcrBanks, EmptyListIsRefused) {
  sim::ScriptedTpmEngine tpm;
  EngineTcg2 tcg2(tpm);
  const TPML_DIGEST_VALUES list = List({});
  EXPECT_EQ(ExtendPcrBanks(tcg2.Protocol(), 9, &list), EFI_DEVICE_ERROR);
  EXPECT_TRUE(tcg2.Commands().empty());
}

// A list the wire form cannot carry is refused before anything is sent.
TEST(ExtendPcrBanks, RefusesListsOutsideTheBankTable) {
  sim::ScriptedTpmEngine tpm;
  EngineTcg2 tcg2(tpm);
  TPML_DIGEST_VALUES unknown = List({DigestFor(TPM_ALG_SHA256, 1), DigestFor(TPM_ALG_SHA1, 2)});
  unknown.digests[1].hashAlg = 0x0099;
  TPML_DIGEST_VALUES nullAlg = List({DigestFor(TPM_ALG_SHA1, 2)});
  nullAlg.digests[0].hashAlg = TPM_ALG_NULL;
  TPML_DIGEST_VALUES six = List({DigestFor(TPM_ALG_SHA1, 1)});
  // Six is more than the five entries a list may hold, and the entries past the first still hold
  // 0xEE bytes.
  six.count = 6;

  for (const TPML_DIGEST_VALUES* list : {&unknown, &nullAlg, &six}) {
    EXPECT_EQ(ExtendPcrBanks(tcg2.Protocol(), 0, list), EFI_INVALID_PARAMETER);
  }
  // All three lists are refused before submission, so nothing was recorded.
  EXPECT_TRUE(tcg2.Commands().empty());
}

// A failing submission gives its own status; an extend the TPM refuses (PCR 17 cannot be
// extended from locality 0) is EFI_DEVICE_ERROR, not success.
TEST(ExtendPcrBanks, ReportsFailures) {
  sim::TpmModel tpm;
  ASSERT_EQ(sim::PowerOnPlatformTpm(tpm), 0u);
  EngineTcg2 tcg2(tpm);
  const TPML_DIGEST_VALUES list = List({DigestFor(TPM_ALG_SHA256, 1)});

  // This submission succeeds, but the TPM's response code is not success.
  EXPECT_EQ(ExtendPcrBanks(tcg2.Protocol(), 17, &list), EFI_DEVICE_ERROR);
  // From here on, the protocol's SubmitCommand returns EFI_TIMEOUT, and ExtendPcrBanks passes that
  // status back unchanged.
  tcg2.SubmitStatus = EFI_TIMEOUT;
  EXPECT_EQ(ExtendPcrBanks(tcg2.Protocol(), 0, &list), EFI_TIMEOUT);
  EXPECT_EQ(tcg2.Commands().size(), 2u);
}

TEST(Tpm2WriteAuthArea, WritesTheWireForm) {
  TPMS_AUTH_COMMAND explicitAuth = {};
  explicitAuth.sessionHandle = 0x02000001;
  explicitAuth.nonce.size = 3;
  std::memcpy(explicitAuth.nonce.buffer, "\x11\x22\x33", 3);
  explicitAuth.sessionAttributes = 0x21;
  explicitAuth.hmac.size = 5;
  // This authorization's wire form takes 4 + 2 + 3 + 1 + 2 + 5 = 17 bytes.
  std::memcpy(explicitAuth.hmac.buffer, "\xA1\xA2\xA3\xA4\xA5", 5);
  TPMS_AUTH_COMMAND longNonce = explicitAuth;
  // 65 is larger than the buffer, so nothing is written and 0 is returned.
  longNonce.nonce.size = 65;
  TPMS_AUTH_COMMAND longHmac = explicitAuth;
  longHmac.hmac.size = 65;

  struct Case {
    const char* Name;
    const TPMS_AUTH_COMMAND* Auth;
    Bytes Expected;  // empty: nothing written, 0 returned
  };
  const Case cases[] = {
      {"empty password", nullptr, {0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"explicit",
       &explicitAuth,
       {0x02, 0x00, 0x00, 0x01, 0x00, 0x03, 0x11, 0x22, 0x33, 0x21, 0x00, 0x05, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
      {"nonce larger than its buffer", &longNonce, {}},
      {"hmac larger than its buffer", &longHmac, {}},
  };
  for (const Case& c : cases) {
    // Eight spare 0xCC bytes past the largest authorization area reveal any write beyond the
    // returned size.
    Bytes out(MAX_AUTH_AREA_SIZE + 8, 0xCC);
    const UINT32 written = Tpm2WriteAuthArea(c.Auth, out.data());
    EXPECT_EQ(written, c.Expected.size()) << c.Name;
    Bytes expected = c.Expected;
    expected.resize(out.size(), 0xCC);
    EXPECT_EQ(out, expected) << c.Name;
  }
}

}  // namespace
