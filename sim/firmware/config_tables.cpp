/*
 * Keeps the configuration-table entries in a vector that the system table points into, and
 * republishes the count, the pointer and the header CRC after every change.
 */
#include "sim/firmware/config_tables.h"

#include <algorithm>

#include "sim/firmware/crc32.h"

namespace sim {

// Publishing at construction gives the system table zero entries, a NULL pointer and a valid CRC
// before any install.
ConfigTables::ConfigTables(EFI_SYSTEM_TABLE& SystemTable) : system_table_(SystemTable) { Publish(); }

EFI_STATUS ConfigTables::Install(const EFI_GUID* Guid, VOID* Table) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const EFI_CONFIGURATION_TABLE& e) { return GuidEquals(e.VendorGuid, *Guid); });
  if (Table == nullptr) {
    if (it == entries_.end()) return EFI_NOT_FOUND;
    entries_.erase(it);
  } else if (it != entries_.end()) {
    // Replacing keeps the entry's position, so a replaced table stays where it was first
    // installed.
    it->VendorTable = Table;
  } else {
    entries_.push_back(EFI_CONFIGURATION_TABLE{*Guid, Table});
  }
  Publish();
  return EFI_SUCCESS;
}

void ConfigTables::Append(const EFI_GUID& Guid, VOID* Table) {
  entries_.push_back(EFI_CONFIGURATION_TABLE{Guid, Table});
  Publish();
}

VOID* ConfigTables::Find(const EFI_GUID& Guid) const {
  for (const EFI_CONFIGURATION_TABLE& e : entries_) {
    if (GuidEquals(e.VendorGuid, Guid)) return e.VendorTable;
  }
  return nullptr;
}

void ConfigTables::Publish() {
  system_table_.NumberOfTableEntries = entries_.size();
  // data() of an empty vector need not be NULL, so an empty table is published as NULL explicitly.
  system_table_.ConfigurationTable = entries_.empty() ? nullptr : entries_.data();
  UpdateTableCrc(system_table_.Hdr);
}

}  // namespace sim
