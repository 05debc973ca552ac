/*
 * Supplies the driver's EFI driver binding and its two component-name protocol tables. The
 * binding's Supported check succeeds at most once per load: the first call records the probe in
 * DriverState and reports whether the TPM information HOB shows a TPM, and every later call
 * returns EFI_UNSUPPORTED. Start does nothing and Stop refuses. Both component-name tables share
 * templated handlers that give "TPM Driver" only for en-US and report no controller names.
 */
#include "tcg2-driver/core/driver_binding.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"

constinit const CHAR16 Tcg2DriverName[] = u"TPM Driver";

namespace {

constinit CHAR8 SupportedLanguage[] = "en-US";

// Only the very first call can succeed, whatever controller it is asked about.
EFI_STATUS EFIAPI BindingSupported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  // BindingProbed stays set until a new load or RestoreDriverLoadState on host builds, so later
  // calls never reach the HOB lookup.
  if (DriverState.BindingProbed) return EFI_UNSUPPORTED;
  DriverState.BindingProbed = TRUE;
  return DetectTpmFromHob() ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BindingStart(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BindingStop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) {
  return EFI_UNSUPPORTED;
}

constexpr CHAR8 AsciiLower(CHAR8 c) { return (c >= 'A' && c <= 'Z') ? static_cast<CHAR8>(c - 'A' + 'a') : c; }

// Whole-string match with ASCII letters compared without regard to case.
bool LanguageMatches(const CHAR8* Language) {
  const CHAR8* expected = SupportedLanguage;
  // The letters are compared before the terminator is tested, so a longer or shorter language
  // fails at the first differing byte; e.g. "EN-us" matches, while "en" and "en-USA" do not.
  for (;; ++Language, ++expected) {
    if (AsciiLower(*Language) != AsciiLower(*expected)) return false;
    if (*expected == 0) return true;
  }
}

// The same two operations serve both component-name protocols.
template <typename PROTOCOL>
EFI_STATUS EFIAPI GetDriverName(PROTOCOL*, CHAR8* Language, CHAR16** DriverName) {
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  if (!LanguageMatches(Language)) return EFI_UNSUPPORTED;
  *DriverName = const_cast<CHAR16*>(Tcg2DriverName);
  return EFI_SUCCESS;
}

template <typename PROTOCOL>
EFI_STATUS EFIAPI GetControllerName(PROTOCOL*, EFI_HANDLE, EFI_HANDLE, CHAR8*, CHAR16**) {
  return EFI_UNSUPPORTED;
}

}  // namespace

constinit EFI_DRIVER_BINDING_PROTOCOL DriverBindingInstance = {
    BindingSupported, BindingStart, BindingStop, 0x0A, nullptr, nullptr,
};

constinit EFI_COMPONENT_NAME_PROTOCOL ComponentNameInstance = {
    GetDriverName<EFI_COMPONENT_NAME_PROTOCOL>,
    GetControllerName<EFI_COMPONENT_NAME_PROTOCOL>,
    SupportedLanguage,
};

constinit EFI_COMPONENT_NAME2_PROTOCOL ComponentName2Instance = {
    GetDriverName<EFI_COMPONENT_NAME2_PROTOCOL>,
    GetControllerName<EFI_COMPONENT_NAME2_PROTOCOL>,
    SupportedLanguage,
};
