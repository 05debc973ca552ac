/*
 * Checks the bank table and digest-list helpers: walk order and the dropping of high bits, digest
 * sizes and lookup, compact serialisation in both byte orders, and rejection of bad lists with
 * nothing written.
 */
#include "tcg2-driver/core/tpm_types.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Keeps the identifiers in visiting order, so the comparison checks order as well as which banks
// were visited.
std::vector<UINT16> WalkedAlgorithms(UINT32 banks) {
  std::vector<UINT16> ids;
  ForEachBank(banks, [&ids](const HASH_BANK& bank) { ids.push_back(bank.AlgorithmId); });
  return ids;
}

TEST(BankWalk, GoesInAscendingBitOrderAndIgnoresHighBits) {
  struct Case {
    UINT32 banks;
    std::vector<UINT16> ids;
  } cases[] = {
      {0x1F, {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512, TPM_ALG_SM3_256}},
      {0x12, {TPM_ALG_SHA256, TPM_ALG_SM3_256}},
      {0xFFFFFFE0, {}},
      {0x32, {TPM_ALG_SHA256, TPM_ALG_SM3_256}},
      {0x0C, {TPM_ALG_SHA384, TPM_ALG_SHA512}},
  };
  // 0xFFFFFFE0 sets only bits above 0x10 and visits nothing; 0x32 is 0x12 plus bit 0x20, which is
  // ignored.
  for (const Case& c : cases) {
    EXPECT_EQ(WalkedAlgorithms(c.banks), c.ids) << std::hex << c.banks;
    EXPECT_EQ(CountBanks(c.banks), c.ids.size());
    TPML_DIGEST_VALUES list;
    InitDigestList(&list, c.banks);
    // This is an ASSERT because the next loop indexes c.ids by list.count.
    ASSERT_EQ(list.count, c.ids.size());
    for (UINT32 i = 0; i < list.count; ++i) EXPECT_EQ(list.digests[i].hashAlg, c.ids[i]);
  }
}

TEST(BankTable, DigestSizesAndLookup) {
  EXPECT_EQ(FindBankByAlgorithm(TPM_ALG_SHA1)->DigestSize, 20);
  EXPECT_EQ(FindBankByAlgorithm(TPM_ALG_SHA384)->DigestSize, 48);
  EXPECT_EQ(FindBankByAlgorithm(TPM_ALG_SHA512)->BankBit, 0x08u);
  EXPECT_EQ(FindBankByAlgorithm(TPM_ALG_SM3_256)->DigestSize, 32);
  EXPECT_EQ(FindBankByAlgorithm(TPM_ALG_NULL), nullptr);
}

TEST(DigestList, Sha1AndSha256SerialiseTo60Bytes) {
  TPML_DIGEST_VALUES list;
  InitDigestList(&list, 0x03);
  for (int i = 0; i < 20; ++i) list.digests[0].digest[i] = static_cast<UINT8>(i);
  for (int i = 0; i < 32; ++i) list.digests[1].digest[i] = static_cast<UINT8>(0x80 + i);
  // 4 + (2+20) + (2+32) = 60.
  ASSERT_EQ(DigestListSerializedSize(&list), 60u);

  UINT8 little[MAX_SERIALIZED_DIGEST_LIST];
  UINT8 big[MAX_SERIALIZED_DIGEST_LIST];
  ASSERT_EQ(SerializeDigestList(&list, little, ENDIANNESS::Little), 60u);
  ASSERT_EQ(SerializeDigestList(&list, big, ENDIANNESS::Big), 60u);

  // Bytes 0 to 3 hold the count of 2, and bytes 4 to 5 hold the SHA-1 identifier 0x0004, in each
  // byte order.
  const UINT8 littleHead[] = {2, 0, 0, 0, 0x04, 0x00};
  const UINT8 bigHead[] = {0, 0, 0, 2, 0x00, 0x04};
  EXPECT_EQ(0, memcmp(little, littleHead, 6));
  EXPECT_EQ(0, memcmp(big, bigHead, 6));
  for (UINT8* out : {little, big}) {
    // The SHA-1 digest fills bytes 6 to 25 with 0 to 19; the SHA-256 digest fills bytes 28 to 59
    // with 0x80 to 0x9F.
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[25], 19);
    EXPECT_EQ(out[26] | out[27], 0x0B);  // SHA-256 identifier in either order
    EXPECT_EQ(out[28], 0x80);
    EXPECT_EQ(out[59], 0x80 + 31);
  }
}

TEST(DigestList, RejectsUnknownAlgorithmsAndOverlongCounts) {
  TPML_DIGEST_VALUES list;
  InitDigestList(&list, 0x03);
  list.digests[1].hashAlg = 0x0099;
  // Only byte 0 is 0xEE, which is enough here because the count is the first thing written.
  UINT8 out[MAX_SERIALIZED_DIGEST_LIST] = {0xEE};
  EXPECT_EQ(SerializeDigestList(&list, out, ENDIANNESS::Big), 0u);
  EXPECT_EQ(out[0], 0xEE) << "nothing may be written";

  InitDigestList(&list, 0x1F);
  // 4 + 5×2 + 196 digest bytes = 210.
  EXPECT_EQ(DigestListSerializedSize(&list), 4u + 5 * 2 + 20 + 32 + 48 + 64 + 32);
  // A count of six exceeds the five slots and is rejected before any entry is read.
  list.count = 6;
  EXPECT_EQ(DigestListSerializedSize(&list), 0u);
}

}  // namespace
