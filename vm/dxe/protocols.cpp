#include "vm/dxe/protocols.h"

#include "vm/dxe/device_paths.h"
#include "vm/dxe/events.h"
#include "vm/dxe/pool.h"

namespace vm::dxe {

namespace {

struct HANDLE_RECORD;

// Who has a protocol open, with which attributes, and how many times (OpenProtocol).
struct OPEN_RECORD {
  OPEN_RECORD* Next;
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 Count;
};

// One protocol on one handle. Serial numbers grow with every install and reinstall, so "installed
// after" is a comparison and a registration only has to remember the last serial it reported.
struct INTERFACE_RECORD {
  INTERFACE_RECORD* Next;  // on the same handle, in install order
  EFI_GUID Protocol;
  VOID* Interface;
  UINT64 Serial;
  OPEN_RECORD* Opens;
};

struct HANDLE_RECORD {
  HANDLE_RECORD* Next;  // every handle, in creation order
  INTERFACE_RECORD* Interfaces;
};

struct NOTIFY_RECORD {
  NOTIFY_RECORD* Next;
  EFI_GUID Protocol;
  EFI_EVENT Event;
  UINT64 Reported;  // serial of the last interface handed out through this registration
};

struct PROTOCOL_STATE {
  HANDLE_RECORD* Handles;
  NOTIFY_RECORD* Notifies;
  UINT64 LastSerial;
};
PROTOCOL_STATE State;

HANDLE_RECORD* AsHandle(EFI_HANDLE Handle) {
  for (HANDLE_RECORD* h = State.Handles; h != nullptr; h = h->Next) {
    if (h == Handle) return h;
  }
  return nullptr;
}

NOTIFY_RECORD* AsRegistration(VOID* Registration) {
  for (NOTIFY_RECORD* n = State.Notifies; n != nullptr; n = n->Next) {
    if (n == Registration) return n;
  }
  return nullptr;
}

INTERFACE_RECORD* FindOn(HANDLE_RECORD* Handle, const EFI_GUID& Protocol) {
  for (INTERFACE_RECORD* i = Handle->Interfaces; i != nullptr; i = i->Next) {
    if (GuidEquals(i->Protocol, Protocol)) return i;
  }
  return nullptr;
}

// The interface of Protocol with the lowest serial above After, and its handle.
INTERFACE_RECORD* NextInstalled(const EFI_GUID& Protocol, UINT64 After, HANDLE_RECORD** Handle) {
  INTERFACE_RECORD* best = nullptr;
  for (HANDLE_RECORD* h = State.Handles; h != nullptr; h = h->Next) {
    INTERFACE_RECORD* i = FindOn(h, Protocol);
    if (i != nullptr && i->Serial > After && (best == nullptr || i->Serial < best->Serial)) {
      best = i;
      *Handle = h;
    }
  }
  return best;
}

void Announce(INTERFACE_RECORD* Record) {
  Record->Serial = ++State.LastSerial;
  for (NOTIFY_RECORD* n = State.Notifies; n != nullptr; n = n->Next) {
    if (GuidEquals(n->Protocol, Record->Protocol)) SignalEvent(n->Event);
  }
}

void AppendHandle(HANDLE_RECORD* Handle) {
  HANDLE_RECORD** tail = &State.Handles;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = Handle;
}

// Takes the interface off its handle; a handle left without interfaces is deleted.
void RemoveInterface(HANDLE_RECORD* Handle, INTERFACE_RECORD* Record) {
  INTERFACE_RECORD** link = &Handle->Interfaces;
  while (*link != Record) link = &(*link)->Next;
  *link = Record->Next;
  while (OPEN_RECORD* open = Record->Opens) {
    Record->Opens = open->Next;
    FreePool(open);
  }
  FreePool(Record);
  if (Handle->Interfaces != nullptr) return;
  HANDLE_RECORD** handleLink = &State.Handles;
  while (*handleLink != Handle) handleLink = &(*handleLink)->Next;
  *handleLink = Handle->Next;
  FreePool(Handle);
}

// Installs without raising the level; *Handle NULL creates a handle.
EFI_STATUS AddInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HANDLE_RECORD* handle = nullptr;
  if (*Handle != nullptr) {
    handle = AsHandle(*Handle);
    if (handle == nullptr || FindOn(handle, *Protocol) != nullptr) return EFI_INVALID_PARAMETER;
  }
  auto* record = static_cast<INTERFACE_RECORD*>(AllocateZeroPool(EfiBootServicesData, sizeof(INTERFACE_RECORD)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  if (handle == nullptr) {
    handle = static_cast<HANDLE_RECORD*>(AllocateZeroPool(EfiBootServicesData, sizeof(HANDLE_RECORD)));
    if (handle == nullptr) {
      FreePool(record);
      return EFI_OUT_OF_RESOURCES;
    }
    AppendHandle(handle);
    *Handle = handle;
  }
  record->Protocol = *Protocol;
  record->Interface = Interface;
  INTERFACE_RECORD** tail = &handle->Interfaces;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = record;
  Announce(record);
  return EFI_SUCCESS;
}

// The handles a search finds, in creation order; writes those that fit and returns the count.
// A search by registration finds at most one handle and consumes it.
UINTN Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, NOTIFY_RECORD* Registration,
             EFI_HANDLE* Buffer, UINTN Capacity) {
  if (SearchType == ByRegisterNotify) {
    HANDLE_RECORD* handle = nullptr;
    INTERFACE_RECORD* next = NextInstalled(Registration->Protocol, Registration->Reported, &handle);
    if (next == nullptr) return 0;
    if (Capacity == 0) return 1;
    Registration->Reported = next->Serial;
    Buffer[0] = handle;
    return 1;
  }
  UINTN count = 0;
  for (HANDLE_RECORD* h = State.Handles; h != nullptr; h = h->Next) {
    if (SearchType == ByProtocol && FindOn(h, *Protocol) == nullptr) continue;
    if (count < Capacity) Buffer[count] = h;
    ++count;
  }
  return count;
}

EFI_STATUS CheckSearch(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                       NOTIFY_RECORD** Registration) {
  *Registration = nullptr;
  switch (SearchType) {
    case AllHandles:
      return EFI_SUCCESS;
    case ByProtocol:
      return Protocol != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    case ByRegisterNotify:
      *Registration = AsRegistration(SearchKey);
      return *Registration != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  return EFI_INVALID_PARAMETER;
}

// TRUE when one of the first Count pairs of the list names Protocol. The list is a pointer into
// the caller's arguments, so reading this copy leaves the caller's position alone.
bool RepeatsEarlier(__builtin_ms_va_list Pairs, UINTN Count, const EFI_GUID& Protocol) {
  for (UINTN i = 0; i < Count; ++i) {
    if (GuidEquals(*__builtin_va_arg(Pairs, const EFI_GUID*), Protocol)) return true;
    __builtin_va_arg(Pairs, VOID*);
  }
  return false;
}

// Checks the (GUID, interface) pairs of a variadic call up to the NULL GUID: Present TRUE wants
// each protocol on the handle with that interface, FALSE wants it absent; no GUID may repeat.
bool CheckPairs(HANDLE_RECORD* Handle, bool Present, __builtin_ms_va_list Pairs) {
  const __builtin_ms_va_list first = Pairs;
  for (UINTN index = 0;; ++index) {
    const EFI_GUID* protocol = __builtin_va_arg(Pairs, const EFI_GUID*);
    if (protocol == nullptr) return true;
    VOID* interface = __builtin_va_arg(Pairs, VOID*);
    INTERFACE_RECORD* record = Handle != nullptr ? FindOn(Handle, *protocol) : nullptr;
    const bool placed = Present ? record != nullptr && record->Interface == interface : record == nullptr;
    if (!placed || RepeatsEarlier(first, index, *protocol)) return false;
  }
}

}  // namespace

void ProtocolsInit() { State = PROTOCOL_STATE{}; }

void RemoveProtocolNotifies(EFI_EVENT Event) {
  for (NOTIFY_RECORD** link = &State.Notifies; *link != nullptr;) {
    NOTIFY_RECORD* n = *link;
    if (n->Event == Event) {
      *link = n->Next;
      FreePool(n);
    } else {
      link = &n->Next;
    }
  }
}

// Notifications of the protocol run once the level drops again, after the install is complete.
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  if (InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  const EFI_STATUS status = AddInterface(Handle, Protocol, Interface);
  RestoreTPL(old);
  return status;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface) {
  HANDLE_RECORD* handle = AsHandle(Handle);
  if (handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  INTERFACE_RECORD* record = FindOn(handle, *Protocol);
  if (record == nullptr || record->Interface != OldInterface) return EFI_NOT_FOUND;
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  record->Interface = NewInterface;
  Announce(record);
  RestoreTPL(old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  HANDLE_RECORD* handle = AsHandle(Handle);
  if (handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  INTERFACE_RECORD* record = FindOn(handle, *Protocol);
  if (record == nullptr || record->Interface != Interface) return EFI_NOT_FOUND;
  RemoveInterface(handle, record);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  return OpenProtocol(Handle, Protocol, Interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// The registration starts after the interfaces already installed: only later ones are reported.
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  if (Protocol == nullptr || Registration == nullptr || !IsEvent(Event)) return EFI_INVALID_PARAMETER;
  auto* record = static_cast<NOTIFY_RECORD*>(AllocateZeroPool(EfiBootServicesData, sizeof(NOTIFY_RECORD)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  record->Protocol = *Protocol;
  record->Event = Event;
  record->Reported = State.LastSerial;
  record->Next = State.Notifies;
  State.Notifies = record;
  *Registration = record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  NOTIFY_RECORD* registration = nullptr;
  const EFI_STATUS status = CheckSearch(SearchType, Protocol, SearchKey, &registration);
  if (EFI_ERROR(status) || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN needed = Search(SearchType, Protocol, registration, nullptr, 0) * sizeof(EFI_HANDLE);
  if (needed == 0) return EFI_NOT_FOUND;
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *BufferSize = Search(SearchType, Protocol, registration, Buffer, needed / sizeof(EFI_HANDLE)) * sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

// BY_DRIVER and EXCLUSIVE opens are tracked so that a second driver is refused; with no driver
// model here, an open that would need another driver disconnected is refused as well.
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  const bool byDriver = (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  const bool exclusive = (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (AsHandle(AgentHandle) == nullptr || AsHandle(ControllerHandle) == nullptr || ControllerHandle == Handle) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (AsHandle(AgentHandle) == nullptr || AsHandle(ControllerHandle) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (AsHandle(AgentHandle) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr) return EFI_INVALID_PARAMETER;
  HANDLE_RECORD* handle = AsHandle(Handle);
  if (handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  INTERFACE_RECORD* record = FindOn(handle, *Protocol);
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = record != nullptr ? record->Interface : nullptr;
  if (record == nullptr) return EFI_UNSUPPORTED;
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  for (OPEN_RECORD* open = record->Opens; open != nullptr; open = open->Next) {
    const bool heldByDriver = (open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    const bool heldExclusive = (open->Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    if (heldExclusive && (byDriver || exclusive || Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) {
      return open->Agent == AgentHandle && open->Attributes == Attributes ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
    }
    if (heldByDriver && (byDriver || exclusive)) {
      return open->Agent == AgentHandle && !exclusive ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
    }
  }
  if (AgentHandle == nullptr) return EFI_SUCCESS;
  for (OPEN_RECORD* open = record->Opens; open != nullptr; open = open->Next) {
    if (open->Agent == AgentHandle && open->Controller == ControllerHandle && open->Attributes == Attributes) {
      ++open->Count;
      return EFI_SUCCESS;
    }
  }
  auto* open = static_cast<OPEN_RECORD*>(AllocateZeroPool(EfiBootServicesData, sizeof(OPEN_RECORD)));
  if (open == nullptr) return EFI_OUT_OF_RESOURCES;
  *open = OPEN_RECORD{record->Opens, AgentHandle, ControllerHandle, Attributes, 1};
  record->Opens = open;
  return EFI_SUCCESS;
}

// Removes every open of the protocol by AgentHandle for ControllerHandle.
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  HANDLE_RECORD* handle = AsHandle(Handle);
  if (handle == nullptr || Protocol == nullptr || AsHandle(AgentHandle) == nullptr ||
      (ControllerHandle != nullptr && AsHandle(ControllerHandle) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  INTERFACE_RECORD* record = FindOn(handle, *Protocol);
  if (record == nullptr) return EFI_NOT_FOUND;
  bool closed = false;
  for (OPEN_RECORD** link = &record->Opens; *link != nullptr;) {
    OPEN_RECORD* open = *link;
    if (open->Agent == AgentHandle && open->Controller == ControllerHandle) {
      *link = open->Next;
      FreePool(open);
      closed = true;
    } else {
      link = &open->Next;
    }
  }
  return closed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The handle with Protocol whose device path is the longest one that begins *DevicePath;
// *DevicePath then points at the rest of the path.
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath, EFI_HANDLE* Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DevicePathSize(*DevicePath) == 0) return EFI_INVALID_PARAMETER;
  HANDLE_RECORD* best = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* rest = nullptr;
  for (HANDLE_RECORD* h = State.Handles; h != nullptr; h = h->Next) {
    INTERFACE_RECORD* path = FindOn(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (path == nullptr || FindOn(h, *Protocol) == nullptr) continue;
    const auto* prefix = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path->Interface);
    if (DevicePathSize(prefix) == 0) continue;
    const EFI_DEVICE_PATH_PROTOCOL* after = MatchPrefix(prefix, *DevicePath);
    if (after != nullptr && (rest == nullptr || after > rest)) {
      best = h;
      rest = after;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *Device = best;
  *DevicePath = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(rest);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  NOTIFY_RECORD* registration = nullptr;
  const EFI_STATUS status = CheckSearch(SearchType, Protocol, SearchKey, &registration);
  if (EFI_ERROR(status) || NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  const UINTN count = Search(SearchType, Protocol, registration, nullptr, 0);
  if (count == 0) return EFI_NOT_FOUND;
  VOID* pool = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, count * sizeof(EFI_HANDLE), &pool))) return EFI_OUT_OF_RESOURCES;
  *Buffer = static_cast<EFI_HANDLE*>(pool);
  *NoHandles = Search(SearchType, Protocol, registration, *Buffer, count);
  return EFI_SUCCESS;
}

// Without a registration: the earliest installed interface of the protocol. With one: the next
// interface installed since the registration or its last report, which it then consumes.
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  NOTIFY_RECORD* registration = nullptr;
  if (Registration != nullptr) {
    registration = AsRegistration(Registration);
    if (registration == nullptr) return EFI_INVALID_PARAMETER;
  }
  HANDLE_RECORD* handle = nullptr;
  INTERFACE_RECORD* next = NextInstalled(*Protocol, registration != nullptr ? registration->Reported : 0, &handle);
  if (next == nullptr) return EFI_NOT_FOUND;
  if (registration != nullptr) registration->Reported = next->Serial;
  *Interface = next->Interface;
  return EFI_SUCCESS;
}

// All or nothing: every pair is checked before the first install, so only running out of memory
// can stop it half-way, and what was installed is then taken out again. The level stays at
// TPL_NOTIFY until every interface is in, so notifications see the complete handle.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  HANDLE_RECORD* handle = nullptr;
  if (*Handle != nullptr && (handle = AsHandle(*Handle)) == nullptr) return EFI_INVALID_PARAMETER;

  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool valid = CheckPairs(handle, false, args);
  __builtin_ms_va_end(args);
  if (!valid) return EFI_INVALID_PARAMETER;

  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  const EFI_HANDLE given = *Handle;
  EFI_STATUS status = EFI_SUCCESS;
  UINTN installed = 0;
  __builtin_ms_va_start(args, Handle);
  for (const EFI_GUID* protocol; (protocol = __builtin_va_arg(args, const EFI_GUID*)) != nullptr; ++installed) {
    status = AddInterface(Handle, protocol, __builtin_va_arg(args, VOID*));
    if (EFI_ERROR(status)) break;
  }
  __builtin_ms_va_end(args);

  if (EFI_ERROR(status) && installed != 0) {
    HANDLE_RECORD* target = AsHandle(*Handle);
    __builtin_ms_va_start(args, Handle);
    for (UINTN i = 0; i < installed; ++i) {
      const EFI_GUID* protocol = __builtin_va_arg(args, const EFI_GUID*);
      __builtin_va_arg(args, VOID*);
      RemoveInterface(target, FindOn(target, *protocol));
    }
    __builtin_ms_va_end(args);
    *Handle = given;
  }
  RestoreTPL(old);
  return status;
}

// All or nothing as well: nothing is removed unless every pair is on the handle.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  HANDLE_RECORD* handle = AsHandle(Handle);
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool valid = CheckPairs(handle, true, args);
  __builtin_ms_va_end(args);
  if (!valid) return EFI_INVALID_PARAMETER;

  __builtin_ms_va_start(args, Handle);
  for (const EFI_GUID* protocol; (protocol = __builtin_va_arg(args, const EFI_GUID*)) != nullptr;) {
    __builtin_va_arg(args, VOID*);
    RemoveInterface(handle, FindOn(handle, *protocol));  // the last one deletes the handle
  }
  __builtin_ms_va_end(args);
  return EFI_SUCCESS;
}

}  // namespace vm::dxe
