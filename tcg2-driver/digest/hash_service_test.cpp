#include "tcg2-driver/digest/hash_service.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/tpm/platform_power.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tpm_client.h"
#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/digest/multi_bank_digest.h"
#include "tcg2-driver/digest/sha1.h"
#include "tcg2-driver/digest/sha256.h"
#include "tcg2-driver/digest/sha512.h"
#include "tests/support/engine_tcg2.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tpm_test::Big16;

constexpr uint32_t kCcSequenceComplete = 0x13E;
constexpr uint32_t kCcSequenceUpdate = 0x15C;
constexpr uint32_t kCcHashSequenceStart = 0x186;

// Every bank: its bit, identifier, digest size and the context the service needs.
struct Bank {
  UINT32 Bit;
  uint16_t Alg;
  UINTN DigestSize;
  UINTN ContextSize;
};
constexpr Bank kBanks[] = {
    {0x01, TPM_ALG_SHA1, 20, 92},    {0x02, TPM_ALG_SHA256, 32, 112}, {0x04, TPM_ALG_SHA384, 48, 208},
    {0x08, TPM_ALG_SHA512, 64, 208}, {0x10, TPM_ALG_SM3_256, 32, 4},
};

std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (UINT8 v : b) s += {kDigits[v >> 4], kDigits[v & 15]};
  return s;
}

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 17 + 11);
  return b;
}

// The service as other drivers reach it, with SM3-256 through the TPM model behind an installed
// EFI_TCG2_PROTOCOL.
class HashServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim::PowerOnPlatformTpm(tpm), 0u); }

  EFI_STATUS Begin(UINT32 Bits, VOID* Context, UINTN* Size) {
    return HashProtocolInstance.DigestBegin(tcg2.Protocol(), Bits, Context, Size);
  }
  EFI_STATUS Append(UINT32 Bits, VOID* Context, const UINT8* Data, size_t Length) {
    return HashProtocolInstance.DigestAppend(tcg2.Protocol(), const_cast<UINT8*>(Data), Length, Bits, Context);
  }
  EFI_STATUS Append(UINT32 Bits, VOID* Context, const Bytes& Data) { return Append(Bits, Context, Data.data(), Data.size()); }
  EFI_STATUS End(UINT32 Bits, VOID* Context, UINT8* Digest, UINTN* Size) {
    return HashProtocolInstance.DigestEnd(tcg2.Protocol(), Context, Bits, Digest, Size);
  }
  // The digest of Data appended in the given pieces, through a context of exactly the size the
  // service asks for.
  Bytes Incremental(UINT32 Bits, const Bytes& Data, const std::vector<size_t>& Pieces) {
    UINT8 probe = 0;
    UINTN size = 1;
    EXPECT_EQ(Begin(Bits, &probe, &size), EFI_BUFFER_TOO_SMALL);
    Bytes context(size);
    EXPECT_EQ(Begin(Bits, context.data(), &size), EFI_SUCCESS);
    // Data is never NULL, also for empty pieces.
    Bytes storage = Data;
    storage.push_back(0);
    size_t done = 0;
    for (size_t piece : Pieces) {
      EXPECT_EQ(Append(Bits, context.data(), storage.data() + done, piece), EFI_SUCCESS);
      done += piece;
    }
    UINT8 digest[64];
    UINTN digestSize = sizeof(digest);
    EXPECT_EQ(End(Bits, context.data(), digest, &digestSize), EFI_SUCCESS);
    return Bytes(digest, digest + digestSize);
  }
  // The entry HashAllBanks makes for one bank.
  Bytes AllBanksEntry(const Bank& B, const Bytes& Data) {
    TPML_DIGEST_VALUES list;
    UINT64 total = 0;
    HashAllBanks(B.Bit, &list, Data.data(), Data.size(), &total);
    return Bytes(list.digests[0].digest, list.digests[0].digest + B.DigestSize);
  }

  sim::TpmModel tpm;
  tpm_test::EngineTcg2 tcg2{tpm};
  tpm_test::InstalledTcg2 installed{tcg2};
};

std::vector<size_t> Pieces(size_t Length) {
  static constexpr size_t kSizes[] = {1, 63, 0, 64, 65, 1000, 127};
  std::vector<size_t> pieces;
  for (size_t done = 0, i = 0; done < Length; ++i) {
    pieces.push_back(std::min(kSizes[i % 7], Length - done));
    done += pieces.back();
  }
  return pieces;
}

// Begin, append in pieces and end give each bank's HashAllBanks entry, which is OpenSSL's digest.
TEST_F(HashServiceTest, IncrementalDigestEqualsHashAllBanks) {
  for (const Bank& b : kBanks) {
    for (size_t length : {0, 1, 1024, 2500}) {
      const Bytes data = Pattern(length);
      const Bytes expected = AllBanksEntry(b, data);
      EXPECT_EQ(expected, sim::SoftwareDigest(b.Alg, data)) << b.Bit << ", " << length << " bytes";
      EXPECT_EQ(Incremental(b.Bit, data, Pieces(length)), expected) << b.Bit << ", " << length << " bytes";
    }
  }
}

// SM3-256 data goes to the TPM in updates of at most 1,024 bytes; the end is an empty completion.
TEST_F(HashServiceTest, Sm3AppendSendsChunks) {
  for (size_t length : {0, 1, 1024, 2500}) {
    const Bytes data = Pattern(length);
    tcg2.ClearCommands();
    EXPECT_EQ(Incremental(0x10, data, {length}), sim::SoftwareDigest(TPM_ALG_SM3_256, data)) << length;

    std::vector<uint32_t> codes = {kCcHashSequenceStart};
    std::vector<uint16_t> sizes;
    for (size_t done = 0; done < length; done += 1024) {
      codes.push_back(kCcSequenceUpdate);
      sizes.push_back(static_cast<uint16_t>(std::min<size_t>(1024, length - done)));
    }
    codes.push_back(kCcSequenceComplete);
    ASSERT_EQ(tcg2.CommandCodes(), codes) << length;
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(Big16(tcg2.Commands()[1 + i], 27), sizes[i]) << length;
    EXPECT_EQ(Big16(tcg2.Commands().back(), 27), 0u) << length;
  }
}

// A context below the algorithm's need is refused with the need written back and the buffer
// untouched; nothing goes to the TPM. A size of 0 is an invalid parameter.
TEST_F(HashServiceTest, ContextSizeIsNegotiated) {
  struct Case {
    UINT32 Bits;
    UINTN Required;
  };
  const Case cases[] = {{0x01, 92}, {0x02, 112}, {0x04, 208}, {0x08, 208}, {0x10, 4}, {0x06, 112}};
  for (const Case& c : cases) {
    Bytes context(256, 0xCC);
    UINTN size = 1;
    EXPECT_EQ(Begin(c.Bits, context.data(), &size), EFI_BUFFER_TOO_SMALL) << c.Bits;
    EXPECT_EQ(size, c.Required) << c.Bits;
    size = c.Required - 1;
    EXPECT_EQ(Begin(c.Bits, context.data(), &size), EFI_BUFFER_TOO_SMALL) << c.Bits;
    EXPECT_EQ(size, c.Required) << c.Bits;
    size = 0;
    EXPECT_EQ(Begin(c.Bits, context.data(), &size), EFI_INVALID_PARAMETER) << c.Bits;
    EXPECT_EQ(size, 0u) << c.Bits;
    EXPECT_EQ(context, Bytes(256, 0xCC)) << c.Bits;
  }
  EXPECT_TRUE(tcg2.Commands().empty());
}

// The lowest bank bit present chooses the algorithm; with none of the five, every operation
// succeeds and touches nothing.
TEST_F(HashServiceTest, LowestBankBitChoosesTheAlgorithm) {
  const Bytes data = Pattern(300);
  EXPECT_EQ(Incremental(0x06, data, {300}), sim::SoftwareDigest(TPM_ALG_SHA256, data));
  EXPECT_EQ(Incremental(0x18, data, {300}), sim::SoftwareDigest(TPM_ALG_SHA512, data));
  EXPECT_EQ(Incremental(0xFFFFFFF0, data, {300}), sim::SoftwareDigest(TPM_ALG_SM3_256, data));

  tcg2.ClearCommands();
  Bytes context(256, 0xCC);
  UINTN contextSize = 1;
  UINT8 digest[64];
  std::memset(digest, 0xCC, sizeof(digest));
  UINTN digestSize = 1;
  EXPECT_EQ(Begin(0x20, context.data(), &contextSize), EFI_SUCCESS);
  EXPECT_EQ(Append(0x20, context.data(), data), EFI_SUCCESS);
  EXPECT_EQ(End(0x20, context.data(), digest, &digestSize), EFI_SUCCESS);
  EXPECT_EQ(contextSize, 1u);
  EXPECT_EQ(digestSize, 1u);
  EXPECT_EQ(context, Bytes(256, 0xCC));
  EXPECT_EQ(Bytes(digest, digest + 64), Bytes(64, 0xCC));
  EXPECT_TRUE(tcg2.Commands().empty());
}

// A digest buffer below the digest size is refused with the size written back; the context
// stays usable (for SM3-256 the TPM sequence stays open) and a second end delivers the digest.
TEST_F(HashServiceTest, DigestEndNegotiatesTheDigestSize) {
  const Bytes data = Pattern(200);
  for (const Bank& b : kBanks) {
    Bytes context(b.ContextSize);
    UINTN contextSize = context.size();
    ASSERT_EQ(Begin(b.Bit, context.data(), &contextSize), EFI_SUCCESS);
    ASSERT_EQ(Append(b.Bit, context.data(), data), EFI_SUCCESS);
    tcg2.ClearCommands();

    UINT8 digest[64];
    std::memset(digest, 0xCC, sizeof(digest));
    UINTN digestSize = b.DigestSize - 1;
    EXPECT_EQ(End(b.Bit, context.data(), digest, &digestSize), EFI_BUFFER_TOO_SMALL) << b.Bit;
    EXPECT_EQ(digestSize, b.DigestSize) << b.Bit;
    EXPECT_EQ(Bytes(digest, digest + 64), Bytes(64, 0xCC)) << b.Bit;
    EXPECT_TRUE(tcg2.Commands().empty()) << b.Bit;

    digestSize = sizeof(digest);
    ASSERT_EQ(End(b.Bit, context.data(), digest, &digestSize), EFI_SUCCESS) << b.Bit;
    EXPECT_EQ(digestSize, b.DigestSize) << b.Bit;
    EXPECT_EQ(Bytes(digest, digest + b.DigestSize), sim::SoftwareDigest(b.Alg, data)) << b.Bit;
  }

  // SHA-1's end also clears the context.
  SHA1_STATE sha1;
  UINTN size = sizeof(sha1);
  ASSERT_EQ(Begin(0x01, &sha1, &size), EFI_SUCCESS);
  ASSERT_EQ(Append(0x01, &sha1, data), EFI_SUCCESS);
  UINT8 digest[20];
  size = sizeof(digest);
  ASSERT_EQ(End(0x01, &sha1, digest, &size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8*>(&sha1), reinterpret_cast<UINT8*>(&sha1 + 1)), Bytes(sizeof(sha1), 0));
}

TEST_F(HashServiceTest, NullArgumentsAreInvalid) {
  Bytes context(256, 0xCC);
  UINTN contextSize = 256;
  UINT8 digest[64];
  UINTN digestSize = 64;
  UINTN zero = 0;
  UINT8 byte = 0;
  EFI_TCG2_PROTOCOL* tcg = tcg2.Protocol();
  const TCG2_HASH_PROTOCOL& h = HashProtocolInstance;
  const std::function<EFI_STATUS()> calls[] = {
      [&] { return h.DigestBegin(nullptr, 0x02, context.data(), &contextSize); },
      [&] { return h.DigestBegin(tcg, 0x02, nullptr, &contextSize); },
      [&] { return h.DigestBegin(tcg, 0x02, context.data(), nullptr); },
      [&] { return h.DigestAppend(nullptr, &byte, 1, 0x02, context.data()); },
      [&] { return h.DigestAppend(tcg, nullptr, 1, 0x02, context.data()); },
      [&] { return h.DigestAppend(tcg, &byte, 1, 0x02, nullptr); },
      [&] { return h.DigestEnd(nullptr, context.data(), 0x02, digest, &digestSize); },
      [&] { return h.DigestEnd(tcg, nullptr, 0x02, digest, &digestSize); },
      [&] { return h.DigestEnd(tcg, context.data(), 0x02, nullptr, &digestSize); },
      [&] { return h.DigestEnd(tcg, context.data(), 0x02, digest, nullptr); },
      [&] { return h.DigestEnd(tcg, context.data(), 0x02, digest, &zero); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), EFI_INVALID_PARAMETER) << "call " << i;
  EXPECT_EQ(context, Bytes(256, 0xCC));
  EXPECT_EQ(contextSize, 256u);
  EXPECT_EQ(digestSize, 64u);
}

// A context the engine cannot finish (never begun, or overwritten) gives no digest, so the end
// reports it instead of succeeding with the caller's buffer unwritten.
TEST_F(HashServiceTest, UnfinishableContextIsRefused) {
  SHA256_STATE sha256 = {};
  sha256.Fill = 64;
  SHA512_STATE sha512 = {};
  sha512.Fill = 128;
  Bytes garbage(208, 0xFF);
  struct Case {
    UINT32 Bits;
    VOID* Context;
  };
  const Case cases[] = {{0x02, &sha256}, {0x04, &sha512}, {0x08, &sha512}, {0x02, garbage.data()},
                        {0x08, garbage.data()}};
  for (const Case& c : cases) {
    UINT8 digest[64];
    std::memset(digest, 0xCC, sizeof(digest));
    UINTN digestSize = sizeof(digest);
    EXPECT_EQ(End(c.Bits, c.Context, digest, &digestSize), EFI_INVALID_PARAMETER) << c.Bits;
    EXPECT_EQ(digestSize, sizeof(digest)) << c.Bits;
    EXPECT_EQ(Bytes(digest, digest + 64), Bytes(64, 0xCC)) << c.Bits;
  }
}

// SM3-256 failures of the TPM: the start's own status from DigestBegin, EFI_DEVICE_ERROR from
// DigestAppend and DigestEnd, with the caller's buffers untouched.
TEST_F(HashServiceTest, Sm3TpmFailures) {
  UINT8 context[4] = {0xCC, 0xCC, 0xCC, 0xCC};
  UINTN contextSize = sizeof(context);
  tpm.ScriptResponse(kCcHashSequenceStart, sim::BuildResponse(0x2C3));
  EXPECT_EQ(Begin(0x10, context, &contextSize), EFI_DEVICE_ERROR);
  tpm.ScriptResponse(kCcHashSequenceStart, sim::BuildResponse(0, {0, 0, 0, 0, 0}));
  EXPECT_EQ(Begin(0x10, context, &contextSize), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Bytes(context, context + 4), Bytes(4, 0xCC));

  ASSERT_EQ(Begin(0x10, context, &contextSize), EFI_SUCCESS);
  tpm.ScriptResponse(kCcSequenceUpdate, sim::BuildResponse(0x910));
  tcg2.ClearCommands();
  EXPECT_EQ(Append(0x10, context, Pattern(2500)), EFI_DEVICE_ERROR);
  EXPECT_EQ(tcg2.CommandCodes(), std::vector<uint32_t>{kCcSequenceUpdate}) << "stops at the failing update";

  tpm.ScriptResponse(kCcSequenceComplete, sim::BuildResponse(0x9A2));
  UINT8 digest[64];
  std::memset(digest, 0xCC, sizeof(digest));
  UINTN digestSize = sizeof(digest);
  EXPECT_EQ(End(0x10, context, digest, &digestSize), EFI_DEVICE_ERROR);
  EXPECT_EQ(digestSize, sizeof(digest));
  EXPECT_EQ(Bytes(digest, digest + 64), Bytes(64, 0xCC));
}

// A completion stating more than an SM3-256 digest reaches the caller as the 32 bytes its buffer
// was checked for.
TEST_F(HashServiceTest, Sm3EndCopiesAtMost32Bytes) {
  UINT8 context[4];
  UINTN contextSize = sizeof(context);
  ASSERT_EQ(Begin(0x10, context, &contextSize), EFI_SUCCESS);
  Bytes body = {0, 0, 0, 66, 0, 64};
  const Bytes stated = Pattern(64);
  body.insert(body.end(), stated.begin(), stated.end());
  tpm.ScriptResponse(kCcSequenceComplete, sim::BuildResponse(0, body));

  UINT8 digest[40];
  std::memset(digest, 0xCC, sizeof(digest));
  UINTN digestSize = 32;
  ASSERT_EQ(End(0x10, context, digest, &digestSize), EFI_SUCCESS);
  EXPECT_EQ(digestSize, 32u);
  Bytes expected(stated.begin(), stated.begin() + 32);
  expected.resize(40, 0xCC);
  EXPECT_EQ(Bytes(digest, digest + 40), expected);
}

// The engines count in 32 bits; 4 GiB and one byte are still digested whole, not as one byte.
// The data are zero pages mapped read-only; the expected SHA-1 was computed with OpenSSL. Two
// passes over 4 GiB take seconds in an optimised build and minutes in an unoptimised one.
TEST_F(HashServiceTest, DataBeyond4GiBIsDigestedWhole) {
#ifndef __OPTIMIZE__
  GTEST_SKIP() << "runs in optimised builds only";
#endif
  const size_t length = (size_t{1} << 32) + 1;
  void* mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* data = static_cast<UINT8*>(mapping);
  const std::string expected = "e7d747b75f76e0e41e83b75bce4642816136304f";

  UINT32 bits = 0x01;
  TPML_DIGEST_VALUES list;
  ASSERT_EQ(HashProtocolInstance.DigestAll(nullptr, data, length, &list, &bits), EFI_SUCCESS);
  EXPECT_EQ(Hex(Bytes(list.digests[0].digest, list.digests[0].digest + 20)), expected);

  SHA1_STATE context;
  UINTN contextSize = sizeof(context);
  ASSERT_EQ(Begin(0x01, &context, &contextSize), EFI_SUCCESS);
  ASSERT_EQ(Append(0x01, &context, data, length), EFI_SUCCESS);
  UINT8 digest[20];
  UINTN digestSize = sizeof(digest);
  ASSERT_EQ(End(0x01, &context, digest, &digestSize), EFI_SUCCESS);
  EXPECT_EQ(Hex(Bytes(digest, digest + 20)), expected);
  munmap(mapping, length);
}

TEST_F(HashServiceTest, DigestAllIsHashAllBanks) {
  const Bytes data = Pattern(777);
  UINT32 bits = 0x1F;
  TPML_DIGEST_VALUES viaService;
  TPML_DIGEST_VALUES direct;
  std::memset(&viaService, 0, sizeof(viaService));
  std::memset(&direct, 0, sizeof(direct));
  UINT64 total = 0;
  ASSERT_EQ(HashProtocolInstance.DigestAll(nullptr, const_cast<UINT8*>(data.data()), data.size(), &viaService, &bits),
            EFI_SUCCESS);
  HashAllBanks(bits, &direct, data.data(), data.size(), &total);
  EXPECT_EQ(std::memcmp(&viaService, &direct, sizeof(direct)), 0);
  EXPECT_EQ(viaService.count, 5u);
}

}  // namespace
