// Driver binding and component name of tcg2-driver, taken from the installed protocols.
#include <gtest/gtest.h>

#include <string>

#include "tcg2-driver/core/driver_state.h"
#include "sim/machine/tcg2_machine.h"
#include "uefi/component_name.h"
#include "uefi/driver_binding.h"

namespace tests {
namespace {

// Each case uses a fresh machine, so the first Supported call of one case does not affect the
// other.
TEST(DriverBinding, OnlyTheFirstSupportedCallSucceedsAndOnlyWithATpm) {
  struct Case {
    bool tpm;
    EFI_STATUS first;
  } cases[] = {{true, EFI_SUCCESS}, {false, EFI_UNSUPPORTED}};
  for (const Case& c : cases) {
    sim::Tcg2Machine m;
    ASSERT_EQ(m.Start().Status, EFI_SUCCESS);
    auto* binding = m.Find<EFI_DRIVER_BINDING_PROTOCOL>(EFI_DRIVER_BINDING_PROTOCOL_GUID);
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->Version, 0x0Au);
    EXPECT_EQ(binding->ImageHandle, DriverState.ImageHandle);
    EXPECT_EQ(binding->DriverBindingHandle, DriverState.ImageHandle);
    // Done before the first Supported call, so that call already sees no TPM.
    if (!c.tpm) *DriverState.TpmHobData = 0;  // the TPM information HOB now reports no TPM
    EXPECT_EQ(binding->Supported(binding, nullptr, nullptr), c.first);
    // A second call is unsupported even with a TPM present: only the first call can succeed.
    EXPECT_EQ(binding->Supported(binding, nullptr, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(binding->Start(binding, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(binding->Stop(binding, nullptr, 0, nullptr), EFI_UNSUPPORTED);
  }
}

TEST(ComponentName, EnglishInAnyCaseOnly) {
  sim::Tcg2Machine m;
  ASSERT_EQ(m.Start().Status, EFI_SUCCESS);
  auto* name1 = m.Find<EFI_COMPONENT_NAME_PROTOCOL>(EFI_COMPONENT_NAME_PROTOCOL_GUID);
  auto* name2 = m.Find<EFI_COMPONENT_NAME2_PROTOCOL>(EFI_COMPONENT_NAME2_PROTOCOL_GUID);
  ASSERT_NE(name1, nullptr);
  ASSERT_NE(name2, nullptr);
  EXPECT_STREQ(name1->SupportedLanguages, "en-US");
  EXPECT_STREQ(name2->SupportedLanguages, "en-US");

  struct Case {
    const char* language;
    EFI_STATUS status;
  } cases[] = {{"en-US", EFI_SUCCESS}, {"EN-us", EFI_SUCCESS}, {"en", EFI_UNSUPPORTED},
               {"en-US-x", EFI_UNSUPPORTED}, {"eng", EFI_UNSUPPORTED}, {"en_US", EFI_UNSUPPORTED}, {"", EFI_UNSUPPORTED}};
  for (const Case& c : cases) {
    // Copied into a std::string because GetDriverName takes a non-const CHAR8 pointer.
    std::string language = c.language;
    CHAR16* n1 = nullptr;
    CHAR16* n2 = nullptr;
    EXPECT_EQ(name1->GetDriverName(name1, language.data(), &n1), c.status) << c.language;
    EXPECT_EQ(name2->GetDriverName(name2, language.data(), &n2), c.status) << c.language;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(n1), u"TPM Driver");
      // Both protocols hand back the same name buffer.
      EXPECT_EQ(n1, n2);
    }
  }
  std::string language = "en-US";
  CHAR16* name = nullptr;
  // A null language and a null result pointer are each rejected with EFI_INVALID_PARAMETER.
  EXPECT_EQ(name2->GetDriverName(name2, nullptr, &name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(name2->GetDriverName(name2, language.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(name2->GetControllerName(name2, nullptr, nullptr, language.data(), &name), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace tests
