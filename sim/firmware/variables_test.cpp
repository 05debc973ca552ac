/*
 * Checks the simulated UEFI variable store through Get, Set, QueryInfo and GetNextName, which
 * return UEFI status codes, and through the test hooks Seed, FailGet, FailSet and Reboot. Each
 * test gets a fresh VariableStore from the fixture. Most checks run from a table of cases and
 * print the input size or attributes when one fails. In the Set test every step acts on the store
 * that the steps before it left, so the order of the steps is part of what is checked.
 */
#include "sim/firmware/variables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {
namespace {

// Two distinct vendor GUIDs. A variable is found only by its name together with its GUID, so the
// same name under kOther counts as a different variable.
constexpr EFI_GUID kVendor = {0x9ADE22C1, 0x477F, 0x41CC, {0x91, 0x83, 0x72, 0xD6, 0x6F, 0xA3, 0xEE, 0xCC}};
constexpr EFI_GUID kOther = {0x560BF58A, 0x1E0D, 0x4D7E, {0x95, 0x3F, 0x29, 0x80, 0xA2, 0x61, 0xE0, 0x31}};
// NV_BS is the usual attribute set of a non-volatile variable. NV_BS_RT differs from it only by
// runtime access, which is enough for Set to treat the two as different attributes.
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

class VariablesTest : public ::testing::Test {
 protected:
  // Returns a copy of the variable's bytes, or an empty vector when the variable is absent. This
  // lets one expectation check both content and deletion.
  std::vector<uint8_t> Data(const char16_t* name, const EFI_GUID& guid = kVendor) {
    const Variable* v = store.Find(name, guid);
    return v == nullptr ? std::vector<uint8_t>{} : v->Data;
  }

  // Built with default limits, which the 64 KiB write in the Set test must exceed.
  VariableStore store{VariableLimits{}};
};

// A 5-byte variable is read with each case's buffer size, with or without a data pointer, and the
// test checks the status, the returned size, the attributes and the bytes written.
TEST_F(VariablesTest, GetVariableNegotiatesTheSizeExactly) {
  const uint8_t five[] = {1, 2, 3, 4, 5};
  store.Seed(u"Five", kVendor, NV_BS_RT, five);
  // A null data pointer with size 0 is the size query and answers EFI_BUFFER_TOO_SMALL with size
  // 5. The same null pointer with size 5 is refused as EFI_INVALID_PARAMETER and leaves the
  // attributes unwritten. A buffer of 8 succeeds and shrinks the size to 5.
  struct {
    UINTN size;
    bool with_data;
    EFI_STATUS status;
    UINTN size_after;
    bool attributes_written;
  } const cases[] = {
      {0, false, EFI_BUFFER_TOO_SMALL, 5, true},
      {4, true, EFI_BUFFER_TOO_SMALL, 5, true},
      {5, false, EFI_INVALID_PARAMETER, 5, false},
      {5, true, EFI_SUCCESS, 5, true},
      {8, true, EFI_SUCCESS, 5, true},
  };
  for (const auto& c : cases) {
    // The 0xEE canary shows which bytes Get wrote: bytes 0 and 4 hold the data only on success,
    // and byte 5 must stay 0xEE even with an 8-byte buffer.
    uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    UINTN size = c.size;
    UINT32 attributes = 0;
    EXPECT_EQ(store.Get(u"Five", &kVendor, &attributes, &size, c.with_data ? buffer : nullptr), c.status) << c.size;
    EXPECT_EQ(size, c.size_after) << c.size;
    EXPECT_EQ(attributes, c.attributes_written ? NV_BS_RT : 0u) << c.size;
    bool copied = c.status == EFI_SUCCESS;
    EXPECT_EQ(buffer[0], copied ? 1 : 0xEE) << c.size;
    EXPECT_EQ(buffer[4], copied ? 5 : 0xEE) << c.size;
    EXPECT_EQ(buffer[5], 0xEE) << c.size;
  }

  // Failed lookups: the right name under the other GUID, and "Fiv", which is a prefix of "Five".
  // Names must match whole, and on EFI_NOT_FOUND the size stays 1.
  uint8_t byte = 0;
  UINTN size = 1;
  EXPECT_EQ(store.Get(u"Five", &kOther, nullptr, &size, &byte), EFI_NOT_FOUND);
  EXPECT_EQ(store.Get(u"Fiv", &kVendor, nullptr, &size, &byte), EFI_NOT_FOUND);
  EXPECT_EQ(size, 1u);
  // A null name, GUID or size pointer is refused, while a null attributes pointer is accepted in
  // every call above.
  EXPECT_EQ(store.Get(nullptr, &kVendor, nullptr, &size, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.Get(u"Five", nullptr, nullptr, &size, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.Get(u"Five", &kVendor, nullptr, nullptr, &byte), EFI_INVALID_PARAMETER);
}

// Each step acts on the store left by the steps before it.
TEST_F(VariablesTest, SetVariableFollowsTheAttributeAndDeletionRules) {
  // The step table traces these rules. A rewrite with other attributes is refused and a
  // same-attribute rewrite replaces the data. An append of AB after C gives C A B, and an append
  // of zero bytes succeeds unchanged. Size 1 with null data is refused. Size 0 deletes only with
  // matching attributes, and a second delete is EFI_NOT_FOUND. Attributes 0 delete whatever the
  // size. Runtime access without boot-service access is refused, and so is non-volatile alone.
  // Time-based authentication is unsupported, the unknown bit 0x100 is refused, and oversized,
  // empty or null names are refused.
  const uint8_t ab[] = {0xA, 0xB};
  const uint8_t c[] = {0xC};
  std::vector<uint8_t> big(64 * 1024, 0);
  struct Step {
    const char16_t* name;
    UINT32 attributes;
    UINTN size;
    const void* data;
    EFI_STATUS status;
    std::vector<uint8_t> after;  // content of "V" afterwards; empty when absent
  } const steps[] = {
      {u"V", NV_BS, 2, ab, EFI_SUCCESS, {0xA, 0xB}},
      {u"V", NV_BS_RT, 1, c, EFI_INVALID_PARAMETER, {0xA, 0xB}},  // other attributes: unchanged
      {u"V", NV_BS, 1, c, EFI_SUCCESS, {0xC}},
      {u"V", NV_BS | EFI_VARIABLE_APPEND_WRITE, 2, ab, EFI_SUCCESS, {0xC, 0xA, 0xB}},
      {u"V", NV_BS | EFI_VARIABLE_APPEND_WRITE, 0, nullptr, EFI_SUCCESS, {0xC, 0xA, 0xB}},
      {u"V", NV_BS, 1, nullptr, EFI_INVALID_PARAMETER, {0xC, 0xA, 0xB}},
      {u"V", NV_BS_RT, 0, nullptr, EFI_INVALID_PARAMETER, {0xC, 0xA, 0xB}},  // deleting needs the same attributes
      {u"V", NV_BS, 0, nullptr, EFI_SUCCESS, {}},
      {u"V", NV_BS, 0, nullptr, EFI_NOT_FOUND, {}},
      {u"V", NV_BS, 1, c, EFI_SUCCESS, {0xC}},
      {u"V", 0, 1, c, EFI_SUCCESS, {}},  // no attributes: deleted whatever the size
      {u"V", EFI_VARIABLE_RUNTIME_ACCESS, 1, c, EFI_INVALID_PARAMETER, {}},
      {u"V", EFI_VARIABLE_NON_VOLATILE, 1, c, EFI_INVALID_PARAMETER, {}},
      {u"V", NV_BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 1, c, EFI_UNSUPPORTED, {}},
      {u"V", NV_BS | 0x100, 1, c, EFI_INVALID_PARAMETER, {}},
      {u"V", NV_BS, big.size(), big.data(), EFI_INVALID_PARAMETER, {}},  // name and data exceed the maximum
      {u"", NV_BS, 1, c, EFI_INVALID_PARAMETER, {}},
      {nullptr, NV_BS, 1, c, EFI_INVALID_PARAMETER, {}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(store.Set(s.name, &kVendor, s.attributes, s.size, s.data), s.status)
        << std::hex << s.attributes << " size " << s.size;
    // "V" is read after every step, including those naming "" or null, so those steps are also
    // checked not to touch it.
    EXPECT_EQ(Data(u"V"), s.after) << std::hex << s.attributes << " size " << s.size;
  }
  EXPECT_EQ(store.Set(u"V", nullptr, NV_BS, 1, c), EFI_INVALID_PARAMETER);
  // The store is empty at the end, so no refused step left a variable behind.
  EXPECT_EQ(store.Count(), 0u);
}

TEST_F(VariablesTest, StorageIsCountedPerVolatilityAndCanRunOut) {
  // The QueryInfo results below show the field order of these limits: 64 bytes for non-volatile
  // storage, 32 for volatile storage and 48 for the largest variable.
  VariableStore small(VariableLimits{64, 32, 48});
  UINT64 maximum = 0, remaining = 0, largest = 0;
  ASSERT_EQ(small.QueryInfo(NV_BS, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(maximum, 64u);
  EXPECT_EQ(remaining, 64u);
  EXPECT_EQ(largest, 48u);
  std::vector<uint8_t> data(44, 1);
  // The name "A" costs 4 bytes as UTF-16 with its terminator, so 64 - 44 leaves 20.
  ASSERT_EQ(small.Set(u"A", &kVendor, NV_BS, 40, data.data()), EFI_SUCCESS);  // 4 + 40 bytes
  ASSERT_EQ(small.QueryInfo(NV_BS, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(remaining, 20u);
  // B needs 4 + 20 = 24 bytes against the 20 left in non-volatile storage.
  EXPECT_EQ(small.Set(u"B", &kVendor, NV_BS, 20, data.data()), EFI_OUT_OF_RESOURCES);
  // The same 24 bytes fit when volatile, because volatile storage is counted apart: 32 - 24 leaves
  // 8.
  EXPECT_EQ(small.Set(u"B", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 20, data.data()), EFI_SUCCESS);
  // The new size of A is 4 + 44 = 48, which fits only because its old 44 bytes are released first,
  // leaving 64.
  EXPECT_EQ(small.Set(u"A", &kVendor, NV_BS, 44, data.data()), EFI_SUCCESS);  // rewriting reuses its own space
  ASSERT_EQ(small.QueryInfo(EFI_VARIABLE_BOOTSERVICE_ACCESS, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(maximum, 32u);
  EXPECT_EQ(remaining, 8u);
  // Attributes of 0 and a null output pointer are refused, and the hardware-error-record attribute
  // is unsupported.
  EXPECT_EQ(small.QueryInfo(0, &maximum, &remaining, &largest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(small.QueryInfo(NV_BS, nullptr, &remaining, &largest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(small.QueryInfo(NV_BS | EFI_VARIABLE_HARDWARE_ERROR_RECORD, &maximum, &remaining, &largest),
            EFI_UNSUPPORTED);
}

// Three variables are seeded, two of them named "Setup" under different GUIDs, so the test keys
// each visit on the name plus the GUID's bytes.
TEST_F(VariablesTest, GetNextVariableNameVisitsEveryVariableOnce) {
  const uint8_t one[] = {1};
  store.Seed(u"Setup", kVendor, NV_BS_RT, one);
  store.Seed(u"Setup", kOther, NV_BS_RT, one);
  store.Seed(u"NV_SIO1_LD2", kOther, NV_BS, one);
  std::set<std::pair<std::u16string, std::vector<uint8_t>>> seen;
  // A one-character buffer holding the empty string asks for the first variable.
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (;;) {
    // The size is given in bytes of the whole buffer. On EFI_BUFFER_TOO_SMALL it comes back as the
    // bytes needed, for example 24 for "NV_SIO1_LD2" with its terminator.
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = store.GetNextName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // The caller grows the buffer, keeping the name it holds.
      EXPECT_GT(size, name.size() * sizeof(CHAR16));
      // resize keeps the current name, which the store needs in order to find the next one.
      name.resize(size / sizeof(CHAR16), 0);
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    // On success the size is the name's bytes with the terminator: 12 for "Setup".
    EXPECT_EQ(size, (std::u16string(name.data()).size() + 1) * sizeof(CHAR16));
    const auto* g = reinterpret_cast<const uint8_t*>(&guid);
    // A false result from insert means the same variable was visited twice.
    EXPECT_TRUE(seen.insert({name.data(), std::vector<uint8_t>(g, g + sizeof(guid))}).second);
  }
  EXPECT_EQ(seen.size(), 3u);

  // A starting name that is not in the store is refused rather than reported as EFI_NOT_FOUND. So
  // is a name with no terminator within the given size, and so is a null size.
  UINTN size = sizeof(u"Missing");
  char16_t missing[] = u"Missing";
  EXPECT_EQ(store.GetNextName(&size, missing, &guid), EFI_INVALID_PARAMETER);
  char16_t unterminated[] = {u'S', u'e', u't', u'u', u'p'};
  size = sizeof(unterminated);
  EXPECT_EQ(store.GetNextName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetNextName(nullptr, missing, &guid), EFI_INVALID_PARAMETER);
}

// FailGet and FailSet each make only one operation on one variable fail. Set on the variable with
// a get fault still succeeds, and Get on the variable with a set fault still succeeds. Reboot
// clears both faults.
TEST_F(VariablesTest, InjectedFaultsHitOnlyTheirVariableAndEndWithTheBoot) {
  const uint8_t one[] = {1};
  store.Seed(u"VarkaHwId", kVendor, NV_BS, one);
  store.Seed(u"VarkaSetup", kVendor, NV_BS, one);
  store.FailGet(u"VarkaHwId", kVendor, EFI_DEVICE_ERROR);
  store.FailSet(u"VarkaSetup", kVendor, EFI_WRITE_PROTECTED);
  uint8_t byte = 0xEE;
  UINTN size = 1;
  EXPECT_EQ(store.Get(u"VarkaHwId", &kVendor, nullptr, &size, &byte), EFI_DEVICE_ERROR);
  // The failed Get must not have written the buffer.
  EXPECT_EQ(byte, 0xEE);
  EXPECT_EQ(store.Get(u"VarkaSetup", &kVendor, nullptr, &size, &byte), EFI_SUCCESS);
  const uint8_t two[] = {2};
  EXPECT_EQ(store.Set(u"VarkaSetup", &kVendor, NV_BS, 1, two), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Data(u"VarkaSetup"), std::vector<uint8_t>{1});
  EXPECT_EQ(store.Set(u"VarkaHwId", &kVendor, NV_BS, 1, two), EFI_SUCCESS);

  store.Reboot();
  // After Reboot the fault is gone, and the value 2 written before it survives because the
  // variable is non-volatile.
  EXPECT_EQ(store.Get(u"VarkaHwId", &kVendor, nullptr, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 2);
}

TEST_F(VariablesTest, RebootKeepsOnlyNonVolatileVariables) {
  const uint8_t one[] = {1};
  ASSERT_EQ(store.Set(u"Kept", &kVendor, NV_BS, 1, one), EFI_SUCCESS);
  // Boot-service and runtime access without the non-volatile bit make a volatile variable, which
  // Reboot drops.
  ASSERT_EQ(store.Set(u"Lost", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, one),
            EFI_SUCCESS);
  store.Reboot();
  EXPECT_NE(store.Find(u"Kept", kVendor), nullptr);
  EXPECT_EQ(store.Find(u"Lost", kVendor), nullptr);
}

}  // namespace
}  // namespace sim
