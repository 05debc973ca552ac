/*
 * Keeps the protocol handle database: a vector of entries, each holding a handle, a protocol GUID,
 * an interface and an id taken from a counter that only rises. Alongside it are every handle
 * record ever made, the set of handles still live, and the notify registrations. An install
 * appends entries, and each live registration on the same protocol queues the entry's id in its
 * Fresh deque and has its event signalled. LocateProtocol and LocateHandle with a registration
 * then hand the queued entries out one at a time, skipping any uninstalled since. Handle and
 * registration records are never freed, so a handle or key that is no longer valid is caught by a
 * lookup rather than dereferenced.
 */
#include "sim/firmware/protocols.h"

#include <algorithm>
#include <cstring>

#include "uefi/device_path.h"

namespace sim {

namespace {

// Bytes of a device path up to and including its end node. A node shorter than its own header
// ends the walk, so a malformed path is compared only as far as it can be read.
size_t DevicePathSize(const VOID* Path) {
  const auto* node = static_cast<const UINT8*>(Path);
  size_t size = 0;
  for (;;) {
    // The node length is the little-endian 16-bit value in bytes 2 and 3. For example, a 6-byte
    // node followed by a 4-byte end node gives 10.
    size_t length = node[2] | (node[3] << 8);
    // A length below the 4-byte header, including 0, would loop forever or step backwards. It is
    // counted as one header and the walk stops there.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return size + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    size += length;
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return size;
    node += length;
  }
}

}  // namespace

// The cast only makes a pointer to compare. Membership in live_handles_ decides, so an unknown or
// removed handle returns null without being read.
ProtocolDb::HandleRecord* ProtocolDb::FindHandle(EFI_HANDLE Handle) const {
  auto* h = static_cast<HandleRecord*>(Handle);
  return live_handles_.count(h) != 0 ? h : nullptr;
}

// Keys are record addresses. A registration dropped through DropNotifications is no longer found.
ProtocolDb::NotifyRecord* ProtocolDb::FindRegistration(VOID* Key) const {
  for (const auto& r : registrations_) {
    if (r.get() == Key && r->Live) return r.get();
  }
  return nullptr;
}

// Install and InstallMultiple refuse a protocol that a handle already carries, so there is at most
// one entry per handle and protocol.
std::vector<ProtocolDb::Entry>::iterator ProtocolDb::FindEntry(const HandleRecord* Handle, const EFI_GUID& Protocol) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& e) { return e.Handle == Handle && GuidEquals(e.Protocol, Protocol); });
}

// Ids are never reused, so a queued id of a removed entry finds nothing, even after later
// installs.
const ProtocolDb::Entry* ProtocolDb::EntryById(uint64_t Id) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Id == Id; });
  return it == entries_.end() ? nullptr : &*it;
}

// UEFI 2.10 section 7.3.16: a device path identical to one already in the database cannot
// start a new handle.
bool ProtocolDb::DevicePathInstalled(const VOID* DevicePath) const {
  // The comparison checks the byte size first and then the bytes, both measured through
  // DevicePathSize. Entries with a null device-path interface are ignored.
  if (DevicePath == nullptr) return false;
  size_t size = DevicePathSize(DevicePath);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return GuidEquals(e.Protocol, EFI_DEVICE_PATH_PROTOCOL_GUID) && e.Interface != nullptr &&
           DevicePathSize(e.Interface) == size && std::memcmp(e.Interface, DevicePath, size) == 0;
  });
}

// The record stays owned by handles_ for the life of the database. Only its membership in
// live_handles_ changes.
ProtocolDb::HandleRecord* ProtocolDb::NewHandle() {
  handles_.push_back(std::make_unique<HandleRecord>());
  live_handles_.insert(handles_.back().get());
  return handles_.back().get();
}

void ProtocolDb::NotifyInstalled(const Entry& E) {
  for (const auto& r : registrations_) {
    if (r->Live && GuidEquals(r->Protocol, E.Protocol)) {
      // The id is queued before the event is signalled. If the signal runs a notification at once,
      // LocateProtocol with the registration can already return this entry.
      r->Fresh.push_back(E.Id);
      events_.Signal(r->Event);
    }
  }
}

void ProtocolDb::Add(HandleRecord* Handle, const EFI_GUID& Protocol, VOID* Interface) {
  // Every new entry gets the next id and is announced to the registrations straight away.
  entries_.push_back(Entry{next_id_++, Handle, Protocol, Interface});
  NotifyInstalled(entries_.back());
}

// A handle lives as long as it carries a protocol.
void ProtocolDb::Remove(std::vector<Entry>::iterator It) {
  HandleRecord* handle = It->Handle;
  entries_.erase(It);
  if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Handle == handle; })) {
    live_handles_.erase(handle);
  }
}

EFI_STATUS ProtocolDb::Install(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType,
                               VOID* Interface) {
  // Only native interfaces are accepted. A null *Handle asks for a new handle.
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  HandleRecord* handle = nullptr;
  if (*Handle != nullptr) {
    handle = FindHandle(*Handle);
    // A given handle must be live and must not already carry the protocol, or nothing is changed.
    if (handle == nullptr || FindEntry(handle, *Protocol) != entries_.end()) return EFI_INVALID_PARAMETER;
  }
  if (handle == nullptr) {
    handle = NewHandle();
    *Handle = handle;
  }
  Add(handle, *Protocol, Interface);
  return EFI_SUCCESS;
}

// Every pair is checked before anything is installed, so a failure leaves the database untouched.
// An empty list succeeds without making a handle and leaves *Handle unchanged.
EFI_STATUS ProtocolDb::InstallMultiple(EFI_HANDLE* Handle, const std::vector<ProtocolInterface>& Pairs) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* handle = nullptr;
  if (*Handle != nullptr) {
    handle = FindHandle(*Handle);
    if (handle == nullptr) return EFI_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < Pairs.size(); ++i) {
    const EFI_GUID* protocol = Pairs[i].Protocol;
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    for (size_t j = 0; j < i; ++j) {
      // Pairs[j].Protocol is non-null here, because pair j passed the null check in an earlier
      // turn of the loop.
      if (GuidEquals(*Pairs[j].Protocol, *protocol)) return EFI_INVALID_PARAMETER;
    }
    if (handle != nullptr && FindEntry(handle, *protocol) != entries_.end()) return EFI_INVALID_PARAMETER;
    // The duplicate device-path check applies only when a new handle would be made. It returns
    // EFI_ALREADY_STARTED, unlike the other checks.
    if (handle == nullptr && GuidEquals(*protocol, EFI_DEVICE_PATH_PROTOCOL_GUID) &&
        DevicePathInstalled(Pairs[i].Interface)) {
      return EFI_ALREADY_STARTED;
    }
  }
  if (Pairs.empty()) return EFI_SUCCESS;
  if (handle == nullptr) {
    handle = NewHandle();
    *Handle = handle;
  }
  for (const ProtocolInterface& pair : Pairs) Add(handle, *pair.Protocol, pair.Interface);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::Reinstall(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface, VOID* NewInterface) {
  HandleRecord* handle = FindHandle(Handle);
  if (handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  auto it = FindEntry(handle, *Protocol);
  // The caller must name the interface currently installed.
  if (it == entries_.end() || it->Interface != OldInterface) return EFI_NOT_FOUND;
  it->Interface = NewInterface;
  // The entry keeps its id, and its id is queued again for every live registration on the
  // protocol. A listener therefore sees a reinstalled interface as a fresh install.
  NotifyInstalled(*it);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::Uninstall(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  HandleRecord* handle = FindHandle(Handle);
  if (handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  auto it = FindEntry(handle, *Protocol);
  // A mismatched interface is reported as EFI_NOT_FOUND. Removing the last entry of a handle ends
  // the handle.
  if (it == entries_.end() || it->Interface != Interface) return EFI_NOT_FOUND;
  Remove(it);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::UninstallMultiple(EFI_HANDLE Handle, const std::vector<ProtocolInterface>& Pairs) {
  HandleRecord* handle = FindHandle(Handle);
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < Pairs.size(); ++i) {
    if (Pairs[i].Protocol == nullptr) return EFI_INVALID_PARAMETER;
    auto it = FindEntry(handle, *Pairs[i].Protocol);
    // Here a missing or mismatched pair gives EFI_INVALID_PARAMETER, and all pairs are checked
    // before any is removed.
    if (it == entries_.end() || it->Interface != Pairs[i].Interface) return EFI_INVALID_PARAMETER;
    for (size_t j = 0; j < i; ++j) {
      if (GuidEquals(*Pairs[j].Protocol, *Pairs[i].Protocol)) return EFI_INVALID_PARAMETER;
    }
  }
  // Each entry is looked up again, because each erase shifts the entries after it.
  for (const ProtocolInterface& pair : Pairs) Remove(FindEntry(handle, *pair.Protocol));
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) const {
  // Clearing *Interface first means every failure leaves the caller holding null.
  if (Interface != nullptr) *Interface = nullptr;
  const HandleRecord* handle = FindHandle(Handle);
  if (handle == nullptr || Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  for (const Entry& e : entries_) {
    if (e.Handle == handle && GuidEquals(e.Protocol, *Protocol)) {
      *Interface = e.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolDb::LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (Interface == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Registration != nullptr) {
    NotifyRecord* r = FindRegistration(Registration);
    // Each queued id is popped before it is checked. Stale ids are dropped, and a live one is
    // consumed, so a second call returns the next install or EFI_NOT_FOUND.
    if (r == nullptr || !GuidEquals(r->Protocol, *Protocol)) return EFI_NOT_FOUND;
    while (!r->Fresh.empty()) {
      const Entry* e = EntryById(r->Fresh.front());
      r->Fresh.pop_front();
      if (e != nullptr) {
        *Interface = e->Interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // Without a registration, the first matching entry in install order wins.
  for (const Entry& e : entries_) {
    if (GuidEquals(e.Protocol, *Protocol)) {
      *Interface = e.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDb::Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                              bool Consume, std::vector<EFI_HANDLE>& Handles) {
  Handles.clear();
  switch (SearchType) {
    case AllHandles:
      // AllHandles lists handles in creation order, skipping handles that are no longer live.
      for (const auto& h : handles_) {
        if (live_handles_.count(h.get()) != 0) Handles.push_back(h.get());
      }
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (const Entry& e : entries_) {
        // Each handle carries a protocol at most once, so ByProtocol yields no duplicate handles.
        if (GuidEquals(e.Protocol, *Protocol)) Handles.push_back(e.Handle);
      }
      break;
    case ByRegisterNotify: {
      if (SearchKey == nullptr) return EFI_INVALID_PARAMETER;
      NotifyRecord* r = FindRegistration(SearchKey);
      if (r == nullptr) return EFI_NOT_FOUND;
      // Entries uninstalled since they were queued are skipped for good.
      while (!r->Fresh.empty() && EntryById(r->Fresh.front()) == nullptr) r->Fresh.pop_front();
      if (r->Fresh.empty()) return EFI_NOT_FOUND;
      // ByRegisterNotify yields exactly one handle, the oldest queued one. It is removed from the
      // queue only when Consume is set.
      Handles.push_back(EntryById(r->Fresh.front())->Handle);
      if (Consume) r->Fresh.pop_front();
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Handles.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                    UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = Search(SearchType, Protocol, SearchKey, false, found);
  if (EFI_ERROR(status)) return status;
  // For example, two handles need 16 bytes on a 64-bit build; a smaller *BufferSize gets 16 back
  // with EFI_BUFFER_TOO_SMALL.
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The size check comes first, so a caller can probe with size 0 and a null buffer.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(found.begin(), found.end(), Buffer);
  *BufferSize = needed;
  // The queued entry is consumed only after it has been copied out, so a too-small probe does not
  // lose the notification.
  if (SearchType == ByRegisterNotify) Search(SearchType, Protocol, SearchKey, true, found);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::RegisterNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  if (Protocol == nullptr || Registration == nullptr || !events_.IsEvent(Event)) return EFI_INVALID_PARAMETER;
  // A new registration starts with an empty queue, so protocols installed before it are not
  // reported through it.
  registrations_.push_back(std::make_unique<NotifyRecord>());
  registrations_.back()->Protocol = *Protocol;
  registrations_.back()->Event = Event;
  *Registration = registrations_.back().get();
  return EFI_SUCCESS;
}

void ProtocolDb::DropNotifications(EFI_EVENT Event) {
  for (const auto& r : registrations_) {
    // Every registration tied to the event is turned off, and the records stay in registrations_.
    if (r->Event == Event) r->Live = false;
  }
}

// This returns the interface of the first matching entry in install order, or null if none
// matches.
VOID* ProtocolDb::Find(const EFI_GUID& Protocol) const {
  for (const Entry& e : entries_) {
    if (GuidEquals(e.Protocol, Protocol)) return e.Interface;
  }
  return nullptr;
}

std::vector<EFI_GUID> ProtocolDb::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> protocols;
  for (const Entry& e : entries_) {
    // Handles are compared as raw pointers without a liveness check. A handle that is no longer
    // live has no entries, so it yields an empty list.
    if (e.Handle == Handle) protocols.push_back(e.Protocol);
  }
  return protocols;
}

}  // namespace sim
