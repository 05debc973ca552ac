/*
 * Runtime-services table of the simulated firmware. Each implemented service first calls
 * EnterService, which counts the call and may return an injected status. Otherwise it forwards its
 * arguments to the current platform, mostly to its variable store. Slots without an implementation
 * get an Unsupported instance that counts the call under its own name and then returns
 * EFI_UNSUPPORTED.
 */
#include "sim/firmware/runtime_services.h"

#include "sim/firmware/platform.h"
#include "sim/firmware/service_entry.h"

namespace sim {

namespace {

// The table holds plain function pointers with no context, so each call resolves the current
// platform afresh.
Platform& P() { return Platform::Current(); }

EFI_STATUS EFIAPI GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, VOID* Data) {
  if (auto injected = EnterService("GetVariable")) return *injected;
  return P().Variables().Get(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  if (auto injected = EnterService("GetNextVariableName")) return *injected;
  return P().Variables().GetNextName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, const VOID* Data) {
  if (auto injected = EnterService("SetVariable")) return *injected;
  return P().Variables().Set(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  if (auto injected = EnterService("QueryVariableInfo")) return *injected;
  return P().Variables().QueryInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                   MaximumVariableSize);
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* HighCount) {
  if (auto injected = EnterService("GetNextHighMonotonicCount")) return *injected;
  return P().NextHighMonotonicCount(HighCount);
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData) {
  // ResetSystem returns nothing, so an injected status is dropped. The call is still counted.
  EnterService("ResetSystem");
  P().ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
}

}  // namespace

// Table entries are assigned one by one. Only the function slots are set here.
void FillRuntimeServices(EFI_RUNTIME_SERVICES& Table) {
  // The template arguments repeat the slot's parameter types so each Unsupported instance has
  // exactly the pointer type of its slot; the name is what the call is counted under.
  Table.GetTime = Unsupported<"GetTime", EFI_TIME*, EFI_TIME_CAPABILITIES*>;
  Table.SetTime = Unsupported<"SetTime", EFI_TIME*>;
  Table.GetWakeupTime = Unsupported<"GetWakeupTime", BOOLEAN*, BOOLEAN*, EFI_TIME*>;
  Table.SetWakeupTime = Unsupported<"SetWakeupTime", BOOLEAN, EFI_TIME*>;
  Table.SetVirtualAddressMap = Unsupported<"SetVirtualAddressMap", UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*>;
  Table.ConvertPointer = Unsupported<"ConvertPointer", UINTN, VOID**>;
  Table.GetVariable = GetVariable;
  Table.GetNextVariableName = GetNextVariableName;
  Table.SetVariable = SetVariable;
  Table.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  Table.ResetSystem = ResetSystem;
  Table.UpdateCapsule = Unsupported<"UpdateCapsule", EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS>;
  Table.QueryCapsuleCapabilities =
      Unsupported<"QueryCapsuleCapabilities", EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*>;
  Table.QueryVariableInfo = QueryVariableInfo;
}

}  // namespace sim
