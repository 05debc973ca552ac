// Handle and protocol database (UEFI 2.10 section 7.3): handles carrying protocol interfaces,
// lookups, and protocol-notify registrations whose events are signalled when a matching
// interface is installed or reinstalled. Signals are only queued here; the caller dispatches
// (see events.h).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "sim/firmware/events.h"
#include "uefi/system_table.h"

namespace sim {

// One (protocol, interface) pair of InstallMultipleProtocolInterfaces and its uninstall twin.
struct ProtocolInterface {
  const EFI_GUID* Protocol;
  VOID* Interface;
};

class ProtocolDb {
 public:
  explicit ProtocolDb(Events& EventTable) : events_(EventTable) {}

  EFI_STATUS Install(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
  // All or nothing: every pair is checked before the first is installed.
  EFI_STATUS InstallMultiple(EFI_HANDLE* Handle, const std::vector<ProtocolInterface>& Pairs);
  EFI_STATUS Reinstall(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface, VOID* NewInterface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const std::vector<ProtocolInterface>& Pairs);

  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) const;
  EFI_STATUS LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                          UINTN* BufferSize, EFI_HANDLE* Buffer);
  // The search behind LocateHandle and LocateHandleBuffer. ByRegisterNotify yields one handle,
  // the registration's next new one, and moves past it only when Consume is set.
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey, bool Consume,
                    std::vector<EFI_HANDLE>& Handles);
  EFI_STATUS RegisterNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
  // A closed event leaves every registration it had.
  void DropNotifications(EFI_EVENT Event);

  // For tests and the platform: the first installed instance of a protocol (or NULL), and the
  // protocols on a handle in installation order.
  VOID* Find(const EFI_GUID& Protocol) const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;
  bool IsHandle(EFI_HANDLE Handle) const { return live_handles_.count(static_cast<const HandleRecord*>(Handle)) != 0; }

 private:
  struct HandleRecord {};
  struct Entry {
    uint64_t Id;
    HandleRecord* Handle;
    EFI_GUID Protocol;
    VOID* Interface;
  };
  struct NotifyRecord {
    EFI_GUID Protocol;
    EFI_EVENT Event;
    std::deque<uint64_t> Fresh;  // entries installed since the last lookup through this key
    bool Live = true;
  };

  HandleRecord* FindHandle(EFI_HANDLE Handle) const;
  NotifyRecord* FindRegistration(VOID* Key) const;
  std::vector<Entry>::iterator FindEntry(const HandleRecord* Handle, const EFI_GUID& Protocol);
  const Entry* EntryById(uint64_t Id) const;
  bool DevicePathInstalled(const VOID* DevicePath) const;
  HandleRecord* NewHandle();
  void Add(HandleRecord* Handle, const EFI_GUID& Protocol, VOID* Interface);
  void Remove(std::vector<Entry>::iterator It);
  void NotifyInstalled(const Entry& E);

  Events& events_;
  // Handles and registrations stay allocated until the boot ends, so neither is ever reused.
  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::unordered_set<const HandleRecord*> live_handles_;
  std::vector<Entry> entries_;  // installation order
  std::vector<std::unique_ptr<NotifyRecord>> registrations_;
  uint64_t next_id_ = 1;
};

}  // namespace sim
