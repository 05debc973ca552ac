#include "tcg2-driver/digest/sha_bank_set.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tcg2-driver/digest/sha_bank_engine.h"
#include "tests/support/sha_reference.h"
#include "uefi/tcg.h"

namespace {

constexpr UINT32 SHA1 = EFI_TCG2_BOOT_HASH_ALG_SHA1;
constexpr UINT32 SHA256 = EFI_TCG2_BOOT_HASH_ALG_SHA256;
constexpr UINT32 SHA384 = EFI_TCG2_BOOT_HASH_ALG_SHA384;
constexpr UINT32 SHA512 = EFI_TCG2_BOOT_HASH_ALG_SHA512;
constexpr UINT32 ALL_SHA = SHA1 | SHA256 | SHA384 | SHA512;

size_t DigestSize(UINT32 Bank) { return Bank == SHA1 ? 20 : Bank == SHA256 ? 32 : Bank == SHA384 ? 48 : 64; }

// The digest of Bank from a set of Banks that took the message in the given pieces.
Bytes SetDigest(UINT32 Banks, UINT32 Bank, const UINT8* Data, const std::vector<size_t>& Pieces) {
  SHA_BANK_SET set;
  ShaBankSetBegin(&set, Banks);
  for (size_t piece : Pieces) {
    ShaBankSetAppend(&set, Data, piece);
    Data += piece;
  }
  Bytes digest(DigestSize(Bank));
  ShaBankSetEnd(&set, Bank, digest.data());
  return digest;
}

// The same message through the bank's own engine.
Bytes EngineDigest(UINT32 Bank, const UINT8* Data, size_t Length) {
  SHA_CONTEXT context;
  ShaBegin(Bank, &context);
  ShaAppend(Bank, &context, Data, Length);
  Bytes digest(DigestSize(Bank));
  EXPECT_TRUE(ShaEnd(Bank, &context, digest.data()));
  return digest;
}

// One bank of the full set, seen as an engine by the OpenSSL sweep.
template <UINT32 BANK>
Bytes AllBanksDigest(const UINT8* Data, const std::vector<size_t>& Pieces) {
  return SetDigest(ALL_SHA, BANK, Data, Pieces);
}

// Block geometry of the SHA-1 and SHA-256 engines: the sweep's piece sizes then also fall on
// their padding and block boundaries.
const EngineUnderTest SET_SHA1 = {"SHA-1 of four banks", 64, 8, EVP_sha1, AllBanksDigest<SHA1>};
const EngineUnderTest SET_SHA256 = {"SHA-256 of four banks", 64, 8, EVP_sha256, AllBanksDigest<SHA256>};
const EngineUnderTest SET_SHA384 = {"SHA-384 of four banks", 128, 16, EVP_sha384, AllBanksDigest<SHA384>};
const EngineUnderTest SET_SHA512 = {"SHA-512 of four banks", 128, 16, EVP_sha512, AllBanksDigest<SHA512>};

// Every way the banks can share the processor: each engine alone on its portable code; SHA-512
// on rorx with SHA-1 and SHA-256 on their portable code; SHA-1 and SHA-256 on the SHA extensions
// with SHA-512 portable; the two side by side; and all that the processor has (with the AVX
// register state as the system left it) or all but what needs the AVX state.
class ShaBankSetOnEachPath : public EnginePathTest {};
INSTANTIATE_TEST_SUITE_P(, ShaBankSetOnEachPath,
                         ::testing::Values(EnginePath{"Portable", 0}, EnginePath{"Bmi2", CPU_BMI2},
                                           EnginePath{"ShaExtensions", CPU_SHA_EXTENSIONS},
                                           EnginePath{"ShaExtensionsBesideBmi2", CPU_SHA_EXTENSIONS | CPU_BMI2}),
                         EnginePathName);

TEST_P(ShaBankSetOnEachPath, EveryBankOfFourMatchesOpenSsl) {
  for (const EngineUnderTest* engine : {&SET_SHA1, &SET_SHA256, &SET_SHA384, &SET_SHA512}) {
    ExpectMatchesReference(*engine);
  }
}

// Any subset of the banks gives each bank the digest of its own engine, whichever banks run
// beside it: the pairing changes with the subset.
TEST_P(ShaBankSetOnEachPath, EverySubsetMatchesTheSingleEngines) {
  const Bytes data = Message(5000, 7);
  for (UINT32 banks = 1; banks <= ALL_SHA; ++banks) {
    for (size_t length : {0, 1, 63, 64, 127, 128, 129, 255, 256, 1000, 4999}) {
      const std::vector<size_t> ways[] = {{length}, Chunks(length, 77)};
      for (const std::vector<size_t>& pieces : ways) {
        for (UINT32 bank : {SHA1, SHA256, SHA384, SHA512}) {
          if ((banks & bank) == 0) continue;
          EXPECT_EQ(ToHex(SetDigest(banks, bank, data.data(), pieces)), ToHex(EngineDigest(bank, data.data(), length)))
              << "banks 0x" << std::hex << banks << ", bank 0x" << bank << std::dec << ", " << length << " bytes in "
              << pieces.size() << " pieces";
        }
      }
    }
  }
}

// Bits outside the SHA banks are not kept, and ending a bank leaves the set as it was.
TEST(ShaBankSet, BeginKeepsOnlyShaBanksAndEndChangesNothing) {
  SHA_BANK_SET set;
  ShaBankSetBegin(&set, 0xFFFFFFF6u);
  EXPECT_EQ(set.Banks, SHA256 | SHA384);
  const Bytes data = Message(300, 3);
  ShaBankSetAppend(&set, data.data(), data.size());
  const SHA_BANK_SET before = set;
  Bytes digest(48);
  ShaBankSetEnd(&set, SHA384, digest.data());
  EXPECT_EQ(std::memcmp(&before, &set, sizeof(set)), 0);
  EXPECT_EQ(ToHex(digest), ToHex(ReferenceDigest(EVP_sha384(), data.data(), data.size())));
}

}  // namespace
