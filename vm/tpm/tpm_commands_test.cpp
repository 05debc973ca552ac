/*
 * Checks the command builders and response parsers without any transport. Responses are assembled
 * byte by byte in big-endian order, wrapped in a header by the simulator's BuildResponse and
 * handed straight to the parsers. The builders are called with inputs on both sides of their
 * limits. Each PCR read case changes one field of an otherwise good response, so its expected
 * status points at one check.
 */
#include "vm/tpm/tpm_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/tpm/scripted_engine.h"

namespace {

using Bytes = std::vector<UINT8>;

// Appends v most significant byte first, the TPM's wire order; Put32 is two Put16 calls, high half
// first.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<UINT8>(v >> 8));
  b.push_back(static_cast<UINT8>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// A TPM2_PCR_Read response body: update counter, one selection of Select (3 bytes unless
// given), then Digests values of DigestSize bytes each.
Bytes PcrReadBody(uint16_t alg, Bytes select, uint32_t digests, uint16_t digestSize) {
  Bytes b;
  // The update counter is an arbitrary 7; the 1 is the count of selections, so each body carries
  // exactly one bank.
  Put32(b, 7);
  Put32(b, 1);
  Put16(b, alg);
  // The selection's size byte comes from the vector, so a case can give a selection shorter or
  // longer than three bytes.
  b.push_back(static_cast<UINT8>(select.size()));
  b.insert(b.end(), select.begin(), select.end());
  Put32(b, digests);
  for (uint32_t i = 0; i < digests; ++i) {
    Put16(b, digestSize);
    // Each value is filled with 0xA0 plus its index, so the checks at the end can tell the first
    // value (0xA0) from the second (0xA1).
    b.insert(b.end(), digestSize, static_cast<UINT8>(0xA0 + i));
  }
  return b;
}

TEST(TpmCommandsTest, PcrReadParserChecksTheResponseAgainstItsSelection) {
  struct Case {
    const char* what;
    Bytes response;
    EFI_STATUS status;
  };
  // The three malformed headers start from the good two-PCR response: cut to 8 bytes, below the
  // 10-byte header; one byte short of its responseSize; and with a changed tag.
  Bytes shortHeader = sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0x03, 0, 0}, 2, 32));
  shortHeader.resize(8);
  Bytes sizeBeyondBytes = sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0x03, 0, 0}, 2, 32));
  sizeBeyondBytes.pop_back();
  Bytes badTag = sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0x03, 0, 0}, 2, 32));
  // Only the tag's second byte changes, leaving size and code intact, so the tag check alone must
  // reject it.
  badTag[1] = 0xC4;
  // Selection {0x03,0,0} names PCRs 0 and 1, so two 32-byte SHA-256 values match it; {0x07,0,0}
  // names three with only two values; {0,0,0,0x01} is a four-byte selection whose bit is PCR 24;
  // {0xFF,0x01,0} names PCRs 0 to 8, nine values, one more than TPM_PCR_READ_MAX_DIGESTS. An
  // all-zero selection with no values is an unallocated bank and succeeds.
  const Case cases[] = {
      {"two PCRs", sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0x03, 0, 0}, 2, 32)), EFI_SUCCESS},
      {"bank not allocated", sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0, 0, 0}, 0, 32)), EFI_SUCCESS},
      {"error code", sim::BuildResponse(0x18B), EFI_DEVICE_ERROR},
      {"header cut short", shortHeader, EFI_PROTOCOL_ERROR},
      {"responseSize beyond the bytes", sizeBeyondBytes, EFI_PROTOCOL_ERROR},
      {"TPM 1.2 tag", badTag, EFI_PROTOCOL_ERROR},
      {"other bank", sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA1, {0x03, 0, 0}, 2, 20)), EFI_PROTOCOL_ERROR},
      {"fewer values than selected", sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0x07, 0, 0}, 2, 32)),
       EFI_PROTOCOL_ERROR},
      {"value of the wrong size", sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0x03, 0, 0}, 2, 20)),
       EFI_PROTOCOL_ERROR},
      {"PCR above 23", sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0, 0, 0, 0x01}, 1, 32)), EFI_PROTOCOL_ERROR},
      {"nine values", sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0xFF, 0x01, 0}, 9, 32)), EFI_PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vm::TPM_PCR_VALUES values{};
    // Every case asks for SHA-256, so the SHA-1 response fails on its bank rather than on its
    // sizes.
    EXPECT_EQ(vm::ParsePcrRead(c.response.data(), static_cast<UINT32>(c.response.size()), TPM_ALG_SHA256, &values),
              c.status);
  }

  // Selection byte 1 holds PCRs 8 to 15; 0x81 sets its bits 0 and 7, so Selection becomes 1<<8 |
  // 1<<15 = 0x8100.
  const Bytes two = sim::BuildResponse(0, PcrReadBody(TPM_ALG_SHA256, {0x00, 0x81, 0}, 2, 32));
  vm::TPM_PCR_VALUES values{};
  ASSERT_EQ(vm::ParsePcrRead(two.data(), static_cast<UINT32>(two.size()), TPM_ALG_SHA256, &values), EFI_SUCCESS);
  EXPECT_EQ(values.Selection, 0x8100u);  // PCRs 8 and 15
  EXPECT_EQ(values.Count, 2u);
  EXPECT_EQ(values.DigestSize, 32);
  // The first value is all 0xA0, the second all 0xA1, checked at its last byte, 31.
  EXPECT_EQ(values.Digests[0][0], 0xA0);
  EXPECT_EQ(values.Digests[1][31], 0xA1);
}

TEST(TpmCommandsTest, CapabilityParserReportsBanksWithAnyPcrSelected) {
  // A TPM_CAP_PCRS answer: the moreData byte, the capability, then a count of six
  // TPMS_PCR_SELECTION entries.
  Bytes body = {0};  // moreData
  Put32(body, 5);    // TPM_CAP_PCRS
  Put32(body, 6);
  const struct {
    uint16_t alg;
    Bytes select;
  } banks[] = {{TPM_ALG_SHA1, {0, 0, 0}}, {TPM_ALG_SHA256, {0, 0, 0x80}}, {0x0027, {0xFF, 0xFF, 0xFF}},
               {TPM_ALG_SHA384, {0x01}},  {TPM_ALG_SHA512, {}},           {TPM_ALG_SM3_256, {0, 0, 0, 1}}};
  // SHA-1 has no PCR and SHA-256 only PCR 23. 0x0027 selects every PCR yet is missing from the
  // expected bits, so it counts as an algorithm without a bank. SHA-384 has a one-byte selection
  // with PCR 0 and SHA-512 an empty one. SM3_256 has a four-byte one whose only bit lies past PCR
  // 23 and still counts.
  for (const auto& b : banks) {
    Put16(body, b.alg);
    body.push_back(static_cast<UINT8>(b.select.size()));
    body.insert(body.end(), b.select.begin(), b.select.end());
  }
  Bytes response = sim::BuildResponse(0, body);
  UINT32 active = 0;
  ASSERT_EQ(vm::ParseCapabilityPcrs(response.data(), static_cast<UINT32>(response.size()), &active), EFI_SUCCESS);
  EXPECT_EQ(active, EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SHA384 | EFI_TCG2_BOOT_HASH_ALG_SM3_256);

  // A list cut off inside an entry, and another capability, are no answer.
  const Bytes cut = sim::BuildResponse(0, Bytes(body.begin(), body.end() - 2));
  // Dropping two bytes ends the body inside SM3_256's four-byte selection.
  EXPECT_EQ(vm::ParseCapabilityPcrs(cut.data(), static_cast<UINT32>(cut.size()), &active), EFI_PROTOCOL_ERROR);
  Bytes other = body;
  // Byte 4 is the low byte of the big-endian capability that follows the moreData byte at 0, so 5
  // becomes 6.
  other[4] = 6;  // TPM_CAP_TPM_PROPERTIES
  const Bytes wrongCap = sim::BuildResponse(0, other);
  EXPECT_EQ(vm::ParseCapabilityPcrs(wrongCap.data(), static_cast<UINT32>(wrongCap.size()), &active),
            EFI_PROTOCOL_ERROR);
}

TEST(TpmCommandsTest, BuildersRefuseWhatTheTpmCouldNotTake) {
  vm::TPM_COMMAND command{};
  vm::TPM_BANK_DIGEST digests[6] = {};
  const uint16_t algs[] = {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512, TPM_ALG_SM3_256, TPM_ALG_SHA1};
  for (int i = 0; i < 6; ++i) digests[i].Algorithm = algs[i];
  EXPECT_EQ(vm::BuildPcrExtend(&command, 0, digests, 5), EFI_SUCCESS);
  // Worked size: 10 header, 4 PCR handle, 4 authorization size, 9 password session (handle 4,
  // nonce size 2, attributes 1, hmac size 2), 4 digest count. Then come each algorithm's 2-byte
  // identifier and its 20, 32, 48, 64 and 32 digest bytes, 237 in all.
  EXPECT_EQ(command.Size, 10u + 4 + 4 + 9 + 4 + (2 + 20) + (2 + 32) + (2 + 48) + (2 + 64) + (2 + 32));
  EXPECT_EQ(vm::BuildPcrExtend(&command, 0, digests, 6), EFI_INVALID_PARAMETER);   // SHA-1 twice
  EXPECT_EQ(vm::BuildPcrExtend(&command, 24, digests, 1), EFI_INVALID_PARAMETER);  // no PCR 24
  // TPM_ALG_NULL is in none of the bank entries, so even a single digest of it is refused.
  digests[0].Algorithm = TPM_ALG_NULL;
  EXPECT_EQ(vm::BuildPcrExtend(&command, 0, digests, 1), EFI_INVALID_PARAMETER);
  // Bit 24 is one past the 24 PCRs of a bank.
  EXPECT_EQ(vm::BuildPcrRead(&command, TPM_ALG_SHA256, 1u << 24), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vm::BuildPcrRead(&command, TPM_ALG_NULL, 1), EFI_INVALID_PARAMETER);
}

}  // namespace
