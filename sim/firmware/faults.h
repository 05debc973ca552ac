// Fault injection and call counting for the firmware services. Every boot and runtime service
// counts its calls under its slot name ("AllocatePages", "GetVariable", ...); "Allocation" counts
// AllocatePages and AllocatePool together. A service made to fail returns the chosen status at
// once and does nothing else. Rules and counters belong to one boot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "uefi/uefi_types.h"

namespace sim {

class Faults {
 public:
  static constexpr std::string_view kAllocation = "Allocation";
  // Every slot of the two service tables, and the allocation group.
  static constexpr size_t kServiceCount = 58;

  // The Nth call from now on (1 = the next call) fails; the calls around it do not.
  void FailCall(std::string_view Service, uint64_t Nth, EFI_STATUS Status);
  // Every call fails until the rule is cleared.
  void FailEveryCall(std::string_view Service, EFI_STATUS Status);
  void Clear(std::string_view Service);
  // Drops every rule and counter.
  void Reset() { services_ = {}; }

  uint64_t Calls(std::string_view Service) const;

  // Called by the service itself on entry: counts the call and returns the status to fail with.
  std::optional<EFI_STATUS> Enter(std::string_view Service);

 private:
  struct State {
    uint64_t Calls = 0;
    bool Every = false;
    uint64_t FailAt = 0;  // call number that fails, 0 for none
    EFI_STATUS Status = EFI_SUCCESS;
  };
  State& Lookup(std::string_view Service, bool MustFail);
  std::optional<EFI_STATUS> Count(State& S);

  std::array<State, kServiceCount> services_{};
};

}  // namespace sim
