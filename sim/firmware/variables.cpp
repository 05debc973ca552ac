/*
 * In-memory UEFI variable store, kept in a map ordered by vendor GUID and then by name. Get,
 * GetNextName, Set and QueryInfo check their arguments in a fixed order. A per-variable injected
 * fault is checked before the store is looked at. Space accounting charges each variable its name,
 * with terminator, plus its data, separately for volatile and non-volatile storage. Used
 * recomputes these totals on each call. Seed, Find and the fault maps give tests direct access.
 * Reboot and Renew reset the store between boots.
 */
#include "sim/firmware/variables.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

// Attributes the store does not implement: hardware error records need their own name space,
// and authenticated writes need signature checks that the store does not make, so accepting
// them would report success for a write that was never verified.
constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
// kDefined lists every bit Set and QueryInfo accept; any other bit is EFI_INVALID_PARAMETER. A
// known bit from kUnsupported is EFI_UNSUPPORTED instead.
constexpr UINT32 EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x00000080;
constexpr UINT32 kUnsupported = EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
constexpr UINT32 kDefined = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                            EFI_VARIABLE_APPEND_WRITE | kUnsupported;

// Counts the terminator: a 4-character name such as Boot takes (4 + 1) * 2 = 10 bytes.
uint64_t NameBytes(size_t chars) { return (chars + 1) * sizeof(CHAR16); }

// Example: a 4-character name with 6 data bytes has a footprint of 10 + 6 = 16.
uint64_t Footprint(const std::u16string& name, size_t data) { return NameBytes(name.size()) + data; }

}  // namespace

// Orders by the raw GUID bytes first, then by name code units, so GetNextName walks all names of
// one GUID together.
bool VariableStore::Key::operator<(const Key& Other) const {
  int order = std::memcmp(&Guid, &Other.Guid, sizeof(EFI_GUID));
  return order != 0 ? order < 0 : Name < Other.Name;
}

// Sums the footprints of only the variables in the requested class, so volatile and non-volatile
// space are charged separately.
uint64_t VariableStore::Used(bool NonVolatile) const {
  uint64_t used = 0;
  for (const auto& [key, variable] : variables_) {
    if (((variable.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == NonVolatile) {
      used += Footprint(key.Name, variable.Data.size());
    }
  }
  return used;
}

EFI_STATUS VariableStore::Get(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, VOID* Data) const {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  Key key = MakeKey(VariableName, *VendorGuid);
  // The injected fault comes before the lookup, so it applies even to a variable that does not
  // exist.
  if (auto fault = get_faults_.find(key); fault != get_faults_.end()) return fault->second;
  auto it = variables_.find(key);
  if (it == variables_.end()) return EFI_NOT_FOUND;
  const Variable& variable = it->second;
  // Too small: the needed size and the attributes are reported and nothing is copied. A size probe
  // with DataSize 0 and a null Data therefore works.
  if (*DataSize < variable.Data.size()) {
    *DataSize = variable.Data.size();
    if (Attributes != nullptr) *Attributes = variable.Attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Data is checked only once the caller claims a buffer large enough.
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Data, variable.Data.data(), variable.Data.size());
  *DataSize = variable.Data.size();
  if (Attributes != nullptr) *Attributes = variable.Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) const {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // The name passed in must end within the buffer the caller declares.
  size_t chars = *VariableNameSize / sizeof(CHAR16);
  size_t length = 0;
  while (length < chars && VariableName[length] != 0) ++length;
  // Example: a size of 8 allows 4 characters; four non-zero characters with no terminator inside
  // them are rejected.
  if (length == chars) return EFI_INVALID_PARAMETER;
  auto next = variables_.begin();
  // An empty name starts the walk at the first variable. Any other name must be an existing
  // variable under that GUID, or the walk cannot continue.
  if (length != 0) {
    auto current = variables_.find(MakeKey(std::u16string_view(VariableName, length), *VendorGuid));
    if (current == variables_.end()) return EFI_INVALID_PARAMETER;
    next = std::next(current);
  }
  if (next == variables_.end()) return EFI_NOT_FOUND;
  // The copy includes the terminator, and the size is reported in bytes.
  UINTN needed = NameBytes(next->first.Name.size());
  if (*VariableNameSize < needed) {
    *VariableNameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(VariableName, next->first.Name.c_str(), needed);
  *VendorGuid = next->first.Guid;
  *VariableNameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Set(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, const VOID* Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || VariableName[0] == 0) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  Key key = MakeKey(VariableName, *VendorGuid);
  // A set fault takes effect only for arguments that get past the pointer checks above.
  if (auto fault = set_faults_.find(key); fault != set_faults_.end()) return fault->second;
  if ((Attributes & ~kDefined) != 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & kUnsupported) != 0) return EFI_UNSUPPORTED;
  // A variable nobody could read during boot is no variable; runtime access implies boot access.
  if (Attributes != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;

  auto it = variables_.find(key);
  bool append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINT32 stored = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Rewriting with other attributes changes nothing; only the append flag may differ.
  if (it != variables_.end() && Attributes != 0 && stored != it->second.Attributes) return EFI_INVALID_PARAMETER;
  // Deletion: zero attributes, or zero data without append. Deleting a missing variable is
  // EFI_NOT_FOUND.
  if (Attributes == 0 || (DataSize == 0 && !append)) {
    if (it == variables_.end()) return EFI_NOT_FOUND;
    variables_.erase(it);
    return EFI_SUCCESS;
  }
  // Reached only on append, even for a missing variable, which is then not created.
  if (DataSize == 0) return EFI_SUCCESS;  // appending nothing

  const auto* bytes = static_cast<const uint8_t*>(Data);
  std::vector<uint8_t> data;
  // Append keeps the old bytes in front; appending to a missing variable creates it from the new
  // bytes alone.
  if (append && it != variables_.end()) data = it->second.Data;
  data.insert(data.end(), bytes, bytes + DataSize);
  uint64_t footprint = Footprint(key.Name, data.size());
  // The limit applies to the whole result, name included: with the default 64 KiB limit, a
  // 4-character name leaves 65536 - 10 = 65526 data bytes.
  if (footprint > limits_.MaximumVariableSize) return EFI_INVALID_PARAMETER;
  bool non_volatile = (stored & EFI_VARIABLE_NON_VOLATILE) != 0;
  uint64_t used = Used(non_volatile);
  // The old copy is subtracted so a rewrite is not charged twice. The old copy is in the same
  // class, since its attributes must match.
  if (it != variables_.end()) used -= Footprint(key.Name, it->second.Data.size());
  if (used + footprint > (non_volatile ? limits_.NonVolatileStorage : limits_.VolatileStorage)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Stored without the append flag, so later rewrites compare against plain attributes.
  variables_[key] = Variable{stored, std::move(data)};
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) const {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr || (Attributes & ~kDefined) != 0 ||
      (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Of the unsupported bits, only the hardware-error bit is refused here.
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) return EFI_UNSUPPORTED;
  bool non_volatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  uint64_t storage = non_volatile ? limits_.NonVolatileStorage : limits_.VolatileStorage;
  *MaximumVariableStorageSize = storage;
  *RemainingVariableStorageSize = storage - std::min(storage, Used(non_volatile));
  *MaximumVariableSize = limits_.MaximumVariableSize;
  return EFI_SUCCESS;
}

void VariableStore::Seed(std::u16string_view Name, const EFI_GUID& Guid, UINT32 Attributes,
                         std::span<const uint8_t> Data) {
  // Overwrites any existing variable, with no attribute, size or space checks.
  variables_[MakeKey(Name, Guid)] = Variable{Attributes, std::vector<uint8_t>(Data.begin(), Data.end())};
}

const Variable* VariableStore::Find(std::u16string_view Name, const EFI_GUID& Guid) const {
  auto it = variables_.find(MakeKey(Name, Guid));
  return it == variables_.end() ? nullptr : &it->second;
}

void VariableStore::FailGet(std::u16string_view Name, const EFI_GUID& Guid, EFI_STATUS Status) {
  // Stays in force until ClearFaults, Reboot or Renew.
  get_faults_[MakeKey(Name, Guid)] = Status;
}

void VariableStore::FailSet(std::u16string_view Name, const EFI_GUID& Guid, EFI_STATUS Status) {
  set_faults_[MakeKey(Name, Guid)] = Status;
}

void VariableStore::ClearFaults() {
  get_faults_.clear();
  set_faults_.clear();
}

void VariableStore::Renew() {
  variables_.clear();
  ClearFaults();
}

void VariableStore::Reboot() {
  // Only non-volatile variables survive, with their data unchanged.
  std::erase_if(variables_, [](const auto& entry) { return (entry.second.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0; });
  ClearFaults();
}

}  // namespace sim
