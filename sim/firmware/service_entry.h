// Shared entry of the two service tables: every service counts its call first and fails at once
// with an injected status; the slots the platform leaves unimplemented return EFI_UNSUPPORTED.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

#include "sim/firmware/platform.h"

namespace sim {

// Counts a call of the named service; returns the status it is to fail with, if any.
inline std::optional<EFI_STATUS> EnterService(const char* Service) {
  return Platform::Current().Faults().Enter(Service);
}

// A service name as a template argument.
template <size_t N>
struct ServiceLabel {
  constexpr ServiceLabel(const char (&Name)[N]) { std::copy_n(Name, N, Text); }
  char Text[N];
};

template <ServiceLabel Name, typename... Args>
EFI_STATUS EFIAPI Unsupported(Args...) {
  if (auto injected = EnterService(Name.Text)) return *injected;
  return EFI_UNSUPPORTED;
}

}  // namespace sim
