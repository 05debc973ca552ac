/*
 * Exercises the variable services through the fixture's calls and DxeSeedVariable. The tests check
 * statuses, buffer-size handling, store order, behaviour when the store is full, what survives
 * Restart, and formatting of a damaged area. VariablesTest adds three helpers: Set passes a
 * std::string as the data, Get returns the value or a "status N" text, and Names walks
 * GetNextVariableName from the empty name to EFI_NOT_FOUND. Tests that need a damaged or reset
 * store write through Store() and call Restart() between steps.
 */
#include <cstring>
#include <string>

#include "vm/dxe/dxe_test_fixture.h"
#include "vm/dxe/variables.h"

namespace vm::dxe {
namespace {

// Two vendors let the tests store the same name twice and check that lookups match the GUID as
// well as the name.
constexpr EFI_GUID kVendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOtherVendor = {0x87654321, 0, 0, {0}};
// NV_BS and NV_BS_RT survive a restart; BS alone is volatile and is dropped.
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;

class VariablesTest : public DxeCoreTest {
 protected:
  // Data.size() is the byte count, so an empty string asks SetVariable for a delete, or for an
  // append of nothing.
  EFI_STATUS Set(const char16_t* Name, UINT32 Attributes, const std::string& Data, const EFI_GUID& Guid = kVendor) {
    return rt_->SetVariable(Name, &Guid, Attributes, Data.size(), Data.data());
  }
  // The value, or the status text when the read fails.
  std::string Get(const char16_t* Name, const EFI_GUID& Guid = kVendor, UINT32* Attributes = nullptr) {
    // kStoreSize bytes exceed any value the store can hold, so a read here never fails on the
    // buffer size.
    std::vector<char> buffer(kStoreSize);
    UINTN size = buffer.size();
    const EFI_STATUS status = rt_->GetVariable(Name, &Guid, Attributes, &size, buffer.data());
    // Clearing the error bit leaves the status code, so EFI_NOT_FOUND becomes "status 14", which
    // is kNotFound.
    if (status != EFI_SUCCESS) return "status " + std::to_string(status & ~EFI_ERROR_BIT);
    return std::string(buffer.data(), size);
  }
  std::vector<std::u16string> Names() {
    std::vector<std::u16string> names;
    // The empty name asks for the first variable; each later call continues from the name and GUID
    // left by the previous one.
    char16_t name[128] = u"";
    EFI_GUID guid{};
    for (;;) {
      // Reset each round because the call overwrites it with the size of the returned name.
      UINTN size = sizeof(name);
      const EFI_STATUS status = rt_->GetNextVariableName(&size, name, &guid);
      if (status == EFI_NOT_FOUND) return names;
      EXPECT_EQ(status, EFI_SUCCESS);
      if (status != EFI_SUCCESS) return names;
      // The returned size must be exactly the name's bytes plus its terminator, not the buffer
      // size.
      EXPECT_EQ(size, (std::char_traits<char16_t>::length(name) + 1) * 2);
      names.push_back(name);
    }
  }
  const std::string kNotFound = "status 14";
};

TEST_F(VariablesTest, GetVariableHasExactSizeSemantics) {
  ASSERT_EQ(Set(u"Boot", NV_BS_RT, "hello"), EFI_SUCCESS);

  // A 4-byte request for the 5-byte value must report the needed size and the attributes, but copy
  // nothing.
  char buffer[8] = {};
  UINTN size = 4;
  UINT32 attributes = 0;
  EXPECT_EQ(rt_->GetVariable(u"Boot", &kVendor, &attributes, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, NV_BS_RT);
  EXPECT_EQ(buffer[0], 0) << "nothing copied";
  // Size is now 5, which is enough, so a null buffer is rejected rather than treated as a size
  // query.
  EXPECT_EQ(rt_->GetVariable(u"Boot", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  size = sizeof(buffer);
  EXPECT_EQ(rt_->GetVariable(u"Boot", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  // A different GUID, a prefix of the name and a longer name all miss.
  EXPECT_EQ(Get(u"Boot", kOtherVendor), kNotFound);
  EXPECT_EQ(Get(u"Boo"), kNotFound);
  EXPECT_EQ(Get(u"Boot2"), kNotFound);
  EXPECT_EQ(rt_->GetVariable(nullptr, &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(u"Boot", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(u"Boot", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, SetVariableRefusesWhatItCannotStore) {
  struct CASE {
    const char16_t* Name;
    UINT32 Attributes;
    UINTN Size;
    bool WithData;
    EFI_STATUS Status;
  };
  // Each case fails a different SetVariable check. RUNTIME without BOOTSERVICE fails, and
  // NON_VOLATILE alone fails the write-only BOOTSERVICE test. Authenticated and error-record bits
  // are unsupported, 0x100 is outside the known bits, size 1 comes without data, and the names are
  // empty or null. The last two are deletes of a variable that does not exist.
  const CASE cases[] = {
      {u"X", EFI_VARIABLE_RUNTIME_ACCESS, 1, true, EFI_INVALID_PARAMETER},
      {u"X", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, 1, true, EFI_INVALID_PARAMETER},
      {u"X", EFI_VARIABLE_NON_VOLATILE, 1, true, EFI_INVALID_PARAMETER},
      {u"X", NV_BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, 1, true, EFI_UNSUPPORTED},
      {u"X", NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 1, true, EFI_UNSUPPORTED},
      {u"X", NV_BS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS, 1, true, EFI_UNSUPPORTED},
      {u"X", NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, 1, true, EFI_UNSUPPORTED},
      {u"X", NV_BS | 0x100, 1, true, EFI_INVALID_PARAMETER},
      {u"X", NV_BS, 1, false, EFI_INVALID_PARAMETER},
      {u"", NV_BS, 1, true, EFI_INVALID_PARAMETER},
      {nullptr, NV_BS, 1, true, EFI_INVALID_PARAMETER},
      {u"X", NV_BS, 0, true, EFI_NOT_FOUND},
      {u"X", 0, 1, true, EFI_NOT_FOUND},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Attributes << " size " << c.Size);
    EXPECT_EQ(rt_->SetVariable(c.Name, &kVendor, c.Attributes, c.Size, c.WithData ? "d" : nullptr), c.Status);
  }
  EXPECT_EQ(rt_->SetVariable(u"X", nullptr, NV_BS, 1, "d"), EFI_INVALID_PARAMETER);
  // None of the refused calls may leave a variable behind.
  EXPECT_TRUE(Names().empty());
}

TEST_F(VariablesTest, ReplaceAppendAndDelete) {
  ASSERT_EQ(Set(u"A", NV_BS, "first"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"B", BS, "b"), EFI_SUCCESS);
  // Growing A from a 48-byte to a 64-byte record moves B up by 16; shrinking it to "3" (40 bytes)
  // moves B back down by 24.
  ASSERT_EQ(Set(u"A", NV_BS, "a much longer second value"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), "a much longer second value");
  ASSERT_EQ(Set(u"A", NV_BS, "3"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), "3");
  EXPECT_EQ(Get(u"B"), "b") << "the neighbour survives the moves";

  EXPECT_EQ(Set(u"A", NV_BS_RT, "x"), EFI_INVALID_PARAMETER) << "attributes of an existing variable are fixed";
  // BS differs from the stored NV_BS, so this is refused before it can act as a delete.
  EXPECT_EQ(Set(u"A", BS, ""), EFI_INVALID_PARAMETER) << "a delete with other attributes";
  EXPECT_EQ(Get(u"A"), "3");

  ASSERT_EQ(Set(u"A", NV_BS | EFI_VARIABLE_APPEND_WRITE, "45"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), "345");
  // An append of zero bytes returns success without touching the record.
  ASSERT_EQ(Set(u"A", NV_BS | EFI_VARIABLE_APPEND_WRITE, ""), EFI_SUCCESS) << "appending nothing keeps it";
  EXPECT_EQ(Get(u"A"), "345");
  // Appending to a missing variable creates it with the given data.
  ASSERT_EQ(Set(u"C", BS | EFI_VARIABLE_APPEND_WRITE, "new"), EFI_SUCCESS) << "appending creates";
  EXPECT_EQ(Get(u"C"), "new");
  UINT32 attributes = 0;
  Get(u"C", kVendor, &attributes);
  EXPECT_EQ(attributes, BS) << "APPEND_WRITE is not kept";

  ASSERT_EQ(Set(u"A", NV_BS, ""), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), kNotFound);
  // Attributes of 0 delete even when data is given.
  ASSERT_EQ(rt_->SetVariable(u"B", &kVendor, 0, 1, "z"), EFI_SUCCESS) << "attributes 0 delete";
  EXPECT_EQ(Get(u"B"), kNotFound);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"C"}));
}

TEST_F(VariablesTest, GetNextVariableNameWalksEveryVariable) {
  ASSERT_EQ(Set(u"One", NV_BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Two", BS, "2"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"One", NV_BS, "1", kOtherVendor), EFI_SUCCESS);
  // Records are listed in creation order; the second "One" differs only in its GUID.
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"One", u"Two", u"One"}));

  char16_t name[8] = u"";
  EFI_GUID guid{};
  // 4 bytes is too small for "One" plus its terminator (8 bytes). The call reports 8, and the
  // retry with that size succeeds.
  UINTN size = 4;
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"One");
  EXPECT_TRUE(GuidEquals(guid, kVendor));

  // "Nope" does not exist, so there is no position to continue from.
  char16_t unknown[8] = u"Nope";
  size = sizeof(unknown);
  EXPECT_EQ(rt_->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  // The 6 bytes given hold no terminator, so the name is refused.
  char16_t unterminated[3] = {u'O', u'n', u'e'};
  size = sizeof(unterminated);
  EXPECT_EQ(rt_->GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, AFullStoreRefusesAndQueryVariableInfoTellsTheRoom) {
  UINT64 maximum = 0, remaining = 0, largest = 0;
  // On an empty store remaining equals maximum, which is below kStoreSize because the header and
  // the rounding take part of the area.
  ASSERT_EQ(rt_->QueryVariableInfo(NV_BS, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(remaining, maximum);
  EXPECT_LT(maximum, kStoreSize);
  EXPECT_LT(largest, maximum);

  // Record size = 32 + 4 + (largest - 4) = largest + 32 = maximum, so this one variable fills
  // every byte of the store.
  const std::string big(largest - 4, 'v');  // the name "V" takes 4 bytes
  ASSERT_EQ(Set(u"V", NV_BS, big), EFI_SUCCESS);
  ASSERT_EQ(rt_->QueryVariableInfo(NV_BS, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(remaining, 0u);
  // With no room left, both a new record (32 + 4 + 1 rounded to 40 bytes) and a growing append
  // fail, and neither may alter big.
  EXPECT_EQ(Set(u"W", NV_BS, "w"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"V", NV_BS | EFI_VARIABLE_APPEND_WRITE, "more"), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Get(u"V") == big) << "a refused write changes nothing";
  ASSERT_EQ(Set(u"V", NV_BS, "small"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"W", NV_BS, "w"), EFI_SUCCESS);
  // Data of maximum bytes passes the size guard, but the whole record, with header and name added,
  // exceeds the capacity.
  EXPECT_EQ(Set(u"X", NV_BS, std::string(maximum, 'x')), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(rt_->QueryVariableInfo(NV_BS, nullptr, &remaining, &largest), EFI_INVALID_PARAMETER);
  // RUNTIME without BOOTSERVICE is refused before the unsupported-bit check.
  EXPECT_EQ(rt_->QueryVariableInfo(EFI_VARIABLE_RUNTIME_ACCESS, &maximum, &remaining, &largest),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(NV_BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, &maximum, &remaining,
                                   &largest),
            EFI_UNSUPPORTED);
}

TEST_F(VariablesTest, AResetKeepsNonVolatileVariablesOnly) {
  ASSERT_EQ(Set(u"Kept", NV_BS_RT, "nv"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", BS, "volatile"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"AlsoKept", NV_BS, "nv2"), EFI_SUCCESS);
  // After the restart only the non-volatile variables remain, in their old order, with the gap
  // left by Gone closed.
  Restart();
  EXPECT_EQ(Get(u"Kept"), "nv");
  EXPECT_EQ(Get(u"AlsoKept"), "nv2");
  EXPECT_EQ(Get(u"Gone"), kNotFound);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Kept", u"AlsoKept"}));
  // A write after the drop must land where the records now end and survive the next restart.
  ASSERT_EQ(Set(u"Later", NV_BS, "3"), EFI_SUCCESS) << "the store still works after the drop";
  Restart();
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Kept", u"AlsoKept", u"Later"}));
}

TEST_F(VariablesTest, ADamagedOrForeignAreaIsFormatted) {
  struct CASE {
    const char* Name;
    void (*Damage)(UINT8* Store);
  };
  // Offsets follow the layout: the 32-byte header holds Magic at 0, Size at 8 and Used at 16.
  // Records start at 32 and the first name begins 32 bytes later, so 32 + 40 falls inside the name
  // "Before", while the middle of the store lies inside the 'b' data. The CRC catches the name and
  // data flips; the header checks catch the rest.
  const CASE cases[] = {
      {"a flipped data byte", [](UINT8* s) { s[kStoreSize / 2] ^= 1; }},
      {"a flipped record byte", [](UINT8* s) { s[32 + 40] ^= 0x40; }},
      {"a bad magic", [](UINT8* s) { s[0] ^= 1; }},
      {"another area size", [](UINT8* s) { s[8] ^= 0x10; }},
      {"a used size past the end", [](UINT8* s) { std::memset(s + 16, 0x7F, 8); }},
      {"all ones", [](UINT8* s) { std::memset(s, 0xFF, kStoreSize); }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    Restart();
    // A value half the size of the store puts the damaged bytes inside a live record.
    ASSERT_EQ(Set(u"Before", NV_BS, std::string(kStoreSize / 2, 'b')), EFI_SUCCESS);
    c.Damage(Store());
    Restart();
    EXPECT_TRUE(Names().empty());
    UINT64 maximum = 0, remaining = 0, largest = 0;
    ASSERT_EQ(rt_->QueryVariableInfo(NV_BS, &maximum, &remaining, &largest), EFI_SUCCESS);
    // A formatted store is empty: the old variable is gone and all capacity is free.
    EXPECT_EQ(remaining, maximum);
    ASSERT_EQ(Set(u"After", NV_BS, "a"), EFI_SUCCESS);
    // The old name is reported missing, so nothing of that variable was kept.
    ASSERT_EQ(Set(u"Before", NV_BS, ""), EFI_NOT_FOUND);
  }
}

TEST_F(VariablesTest, SeededVariablesTakeAnyAttributesAndAuthenticatedOnesStayPut) {
  // Time-based authenticated attributes can be seeded, although SetVariable refuses them.
  const UINT32 authenticated = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  ASSERT_EQ(DxeSeedVariable(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, authenticated, "certs", 5), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, &attributes), "certs");
  EXPECT_EQ(attributes, authenticated);

  // Replacing, deleting and appending through SetVariable are all refused once the stored
  // attributes carry an authenticated bit.
  EXPECT_EQ(Set(u"db", NV_BS_RT, "evil", EFI_IMAGE_SECURITY_DATABASE_GUID), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"db", 0, "", EFI_IMAGE_SECURITY_DATABASE_GUID), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"db", NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, "x", EFI_IMAGE_SECURITY_DATABASE_GUID),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), "certs");

  ASSERT_EQ(DxeSeedVariable(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, NV_BS, "other", 5), EFI_SUCCESS)
      << "the platform may replace it with other attributes";
  EXPECT_EQ(Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, &attributes), "other");
  EXPECT_EQ(attributes, NV_BS);
  // Size 0 deletes through the seeding path as well.
  ASSERT_EQ(DxeSeedVariable(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, NV_BS, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), kNotFound);
  EXPECT_EQ(DxeSeedVariable(nullptr, &kVendor, NV_BS, "x", 1), EFI_INVALID_PARAMETER);
}

TEST(VariablesStartTest, RefusesAnUnusableArea) {
  std::unique_ptr<void, void (*)(void*)> region(std::aligned_alloc(EFI_PAGE_SIZE, 1u << 20), std::free);
  const UINT64 start = reinterpret_cast<UINT64>(region.get());
  alignas(8) static UINT8 store[64];
  // Each refused area fails one of VariablesAttach's checks: a null pointer, 16 bytes (below the
  // 32-byte header) and a start 4 bytes off an 8-byte boundary.
  EXPECT_EQ(DxeCoreStart(start, start + (1u << 20), nullptr, 4096), nullptr);
  EXPECT_EQ(DxeCoreStart(start, start + (1u << 20), store, 16), nullptr) << "smaller than the header";
  EXPECT_EQ(DxeCoreStart(start, start + (1u << 20), store + 4, 32), nullptr) << "misaligned";
  // 64 bytes is accepted, although its 32 bytes of record room cannot hold even the smallest
  // record (40 bytes).
  EXPECT_NE(DxeCoreStart(start, start + (1u << 20), store, sizeof(store)), nullptr);
}

}  // namespace
}  // namespace vm::dxe
