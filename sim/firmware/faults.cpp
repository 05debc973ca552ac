/*
 * Keeps one State per service slot in a fixed array, indexed by the service's position in
 * kServices and found through a hash map built on first use. Enter, called by each service, counts
 * the call and returns the armed status when the rule set by FailCall or FailEveryCall matches.
 * AllocatePages and AllocatePool also count in the shared allocation slot. An unknown name stops
 * the simulator, and so does arming a service that returns no status.
 */
#include "sim/firmware/faults.h"

#include <iterator>
#include <unordered_map>

#include "sim/firmware/fatal.h"

namespace sim {

namespace {

struct ServiceName {
  std::string_view Name;
  bool ReturnsStatus;
};

// Every slot of the boot-services and runtime-services tables. Services without a status
// result are counted but cannot be made to fail.
constexpr ServiceName kServices[] = {
    {"RaiseTPL", false}, {"RestoreTPL", false}, {"AllocatePages", true}, {"FreePages", true},
    {"GetMemoryMap", true}, {"AllocatePool", true}, {"FreePool", true}, {"CreateEvent", true},
    {"SetTimer", true}, {"WaitForEvent", true}, {"SignalEvent", true}, {"CloseEvent", true},
    {"CheckEvent", true}, {"InstallProtocolInterface", true}, {"ReinstallProtocolInterface", true},
    {"UninstallProtocolInterface", true}, {"HandleProtocol", true}, {"RegisterProtocolNotify", true},
    {"LocateHandle", true}, {"LocateDevicePath", true}, {"InstallConfigurationTable", true},
    {"LoadImage", true}, {"StartImage", true}, {"Exit", true}, {"UnloadImage", true},
    {"ExitBootServices", true}, {"GetNextMonotonicCount", true}, {"Stall", true},
    {"SetWatchdogTimer", true}, {"ConnectController", true}, {"DisconnectController", true},
    {"OpenProtocol", true}, {"CloseProtocol", true}, {"OpenProtocolInformation", true},
    {"ProtocolsPerHandle", true}, {"LocateHandleBuffer", true}, {"LocateProtocol", true},
    {"InstallMultipleProtocolInterfaces", true}, {"UninstallMultipleProtocolInterfaces", true},
    {"CalculateCrc32", true}, {"CopyMem", false}, {"SetMem", false}, {"CreateEventEx", true},
    {"GetTime", true}, {"SetTime", true}, {"GetWakeupTime", true}, {"SetWakeupTime", true},
    {"SetVirtualAddressMap", true}, {"ConvertPointer", true}, {"GetVariable", true},
    {"GetNextVariableName", true}, {"SetVariable", true}, {"GetNextHighMonotonicCount", true},
    {"ResetSystem", false}, {"UpdateCapsule", true}, {"QueryCapsuleCapabilities", true},
    {"QueryVariableInfo", true}, {Faults::kAllocation, true},
};

// Adding a service to the table without raising kServiceCount fails to compile.
static_assert(std::size(kServices) == Faults::kServiceCount);

// Every service call looks its name up: by hash, not by comparing it with each name in turn.
const ServiceName* Known(std::string_view name) {
  // Built once; its keys view the string literals of kServices, which last for the whole program.
  static const std::unordered_map<std::string_view, const ServiceName*> byName = [] {
    std::unordered_map<std::string_view, const ServiceName*> names;
    for (const ServiceName& s : kServices) names.emplace(s.Name, &s);
    return names;
  }();
  const auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

}  // namespace

Faults::State& Faults::Lookup(std::string_view Service, bool MustFail) {
  const ServiceName* known = Known(Service);
  if (known == nullptr) Fatal("no firmware service is named \"%.*s\"", static_cast<int>(Service.size()), Service.data());
  if (MustFail && !known->ReturnsStatus) {
    Fatal("%.*s returns no status and cannot fail", static_cast<int>(Service.size()), Service.data());
  }
  // The index is the entry's offset in the table: "FreePages", the fourth entry, maps to slot 3.
  return services_[static_cast<size_t>(known - std::begin(kServices))];
}

void Faults::FailCall(std::string_view Service, uint64_t Nth, EFI_STATUS Status) {
  // With Nth 0, FailAt would equal the current count, which Count passes before it compares, so
  // the rule would never fire.
  if (Nth == 0) Fatal("calls are counted from 1");
  State& s = Lookup(Service, true);
  s.Every = false;
  // After one call, Calls is 1; with Nth 2, FailAt is 3, so the second call from now fails.
  s.FailAt = s.Calls + Nth;
  s.Status = Status;
}

void Faults::FailEveryCall(std::string_view Service, EFI_STATUS Status) {
  State& s = Lookup(Service, true);
  s.Every = true;
  s.FailAt = 0;
  s.Status = Status;
}

void Faults::Clear(std::string_view Service) {
  // Clearing accepts statusless services; the counter and the last Status stay.
  State& s = Lookup(Service, false);
  s.Every = false;
  s.FailAt = 0;
}

uint64_t Faults::Calls(std::string_view Service) const {
  const ServiceName* known = Known(Service);
  if (known == nullptr) Fatal("no firmware service is named \"%.*s\"", static_cast<int>(Service.size()), Service.data());
  return services_[static_cast<size_t>(known - std::begin(kServices))].Calls;
}

std::optional<EFI_STATUS> Faults::Count(State& S) {
  // Counting first makes FailAt a 1-based call number.
  ++S.Calls;
  if (S.Every || S.Calls == S.FailAt) return S.Status;
  return std::nullopt;
}

std::optional<EFI_STATUS> Faults::Enter(std::string_view Service) {
  std::optional<EFI_STATUS> own = Count(Lookup(Service, false));
  if (Service == "AllocatePages" || Service == "AllocatePool") {
    // The group slot is counted on every allocation, also when the service's own rule already
    // fails it; that rule wins, and the group's status is used only when the own slot returns
    // none.
    std::optional<EFI_STATUS> group = Count(Lookup(kAllocation, false));
    if (!own) own = group;
  }
  return own;
}

}  // namespace sim
