// The system table's configuration table (UEFI 2.10 section 4.6). Every change is written back to
// the system table at once: NumberOfTableEntries, ConfigurationTable and the header CRC.
#pragma once

#include <vector>

#include "uefi/system_table.h"

namespace sim {

class ConfigTables {
 public:
  explicit ConfigTables(EFI_SYSTEM_TABLE& SystemTable);
  ConfigTables(const ConfigTables&) = delete;
  ConfigTables& operator=(const ConfigTables&) = delete;

  // InstallConfigurationTable: adds, replaces, or with a NULL Table deletes the entry. Signalling
  // the GUID's event group is the caller's part.
  EFI_STATUS Install(const EFI_GUID* Guid, VOID* Table);
  // Appends an entry even when one with the same GUID exists, as a platform may hand over
  // several HOB lists; the boot service never does this.
  void Append(const EFI_GUID& Guid, VOID* Table);

  // The first entry with the GUID, or NULL.
  VOID* Find(const EFI_GUID& Guid) const;
  const std::vector<EFI_CONFIGURATION_TABLE>& Entries() const { return entries_; }

 private:
  void Publish();

  EFI_SYSTEM_TABLE& system_table_;
  std::vector<EFI_CONFIGURATION_TABLE> entries_;
};

}  // namespace sim
