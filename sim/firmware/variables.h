// UEFI variable store (UEFI 2.10 section 8.2): variables keyed by name and vendor GUID, with
// attributes and exact size semantics. Non-volatile variables survive a reboot of the platform,
// volatile ones do not. Tests seed and inspect variables directly and can make the read or the
// write of one variable fail with a chosen status.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/system_table.h"

namespace sim {

struct VariableLimits {
  // Storage counts each variable's name (with its terminator) and data.
  uint64_t NonVolatileStorage = 256 * 1024;
  uint64_t VolatileStorage = 256 * 1024;
  uint64_t MaximumVariableSize = 64 * 1024;
};

struct Variable {
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};

class VariableStore {
 public:
  explicit VariableStore(const VariableLimits& Limits) : limits_(Limits) {}

  // The runtime services.
  EFI_STATUS Get(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                 VOID* Data) const;
  EFI_STATUS GetNextName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) const;
  EFI_STATUS Set(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                 const VOID* Data);
  EFI_STATUS QueryInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize, UINT64* RemainingVariableStorageSize,
                       UINT64* MaximumVariableSize) const;

  // Test side: seeding bypasses every rule, so a test can build any store content.
  void Seed(std::u16string_view Name, const EFI_GUID& Guid, UINT32 Attributes, std::span<const uint8_t> Data);
  const Variable* Find(std::u16string_view Name, const EFI_GUID& Guid) const;
  size_t Count() const { return variables_.size(); }
  // Every GetVariable (or SetVariable) of this variable returns Status and changes nothing.
  void FailGet(std::u16string_view Name, const EFI_GUID& Guid, EFI_STATUS Status);
  void FailSet(std::u16string_view Name, const EFI_GUID& Guid, EFI_STATUS Status);
  void ClearFaults();

  // What a reboot leaves: the non-volatile variables. Faults belong to one boot.
  void Reboot();
  // The store as built: empty, without faults.
  void Renew();

 private:
  struct Key {
    EFI_GUID Guid;
    std::u16string Name;
    bool operator<(const Key& Other) const;
  };
  static Key MakeKey(std::u16string_view Name, const EFI_GUID& Guid) { return Key{Guid, std::u16string(Name)}; }
  uint64_t Used(bool NonVolatile) const;

  VariableLimits limits_;
  std::map<Key, Variable> variables_;
  std::map<Key, EFI_STATUS> get_faults_;
  std::map<Key, EFI_STATUS> set_faults_;
};

}  // namespace sim
