/*
 * Fills the boot-services table with EFIAPI functions that first report the call to EnterService,
 * return the status it hands back when there is one, and otherwise forward to the current
 * Platform's memory, event, protocol or configuration-table part. Services whose work can queue
 * notifications (signalling, protocol installs, configuration-table changes) call
 * Events().Dispatch() after the work, so notifications above the caller's TPL run before the
 * service returns. Each slot with no implementation gets an Unsupported instantiation whose type
 * arguments repeat that slot's parameter types.
 */
#include "sim/firmware/boot_services.h"

#include <cstring>
#include <vector>

#include "sim/firmware/crc32.h"
#include "sim/firmware/platform.h"
#include "sim/firmware/service_entry.h"

// Services that can run notifications dispatch them as their last step, when nothing in their
// frame owns a resource any more: a notification may reset the machine and unwind through here.

namespace sim {

namespace {

// Every service reads Platform::Current() at call time, so the table serves whichever platform is
// current then, not the one that filled it.
Platform& P() { return Platform::Current(); }

// EnterService's result is not used because RaiseTPL returns the previous TPL, not a status.
// Events::Raise calls Fatal when NewTpl is below the current TPL or above TPL_HIGH_LEVEL.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  EnterService("RaiseTPL");
  return P().Events().Raise(NewTpl);
}

// Restoring first runs every notification queued above OldTpl, then lowers the level to it. An
// OldTpl above the current TPL goes to Fatal.
VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
  EnterService("RestoreTPL");
  P().Events().Restore(OldTpl);
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  if (auto injected = EnterService("AllocatePages")) return *injected;
  return P().Memory().AllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (auto injected = EnterService("FreePages")) return *injected;
  return P().Memory().FreePages(Memory, Pages);
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  if (auto injected = EnterService("GetMemoryMap")) return *injected;
  return P().Memory().GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (auto injected = EnterService("AllocatePool")) return *injected;
  return P().Memory().AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  if (auto injected = EnterService("FreePool")) return *injected;
  return P().Memory().FreePool(Buffer);
}

// CreateEvent is CreateEventEx with no event group.
EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event) {
  if (auto injected = EnterService("CreateEvent")) return *injected;
  return P().Events().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  if (auto injected = EnterService("CreateEventEx")) return *injected;
  return P().Events().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

// Signalling an event that belongs to a group signals every open member of that group. Dispatch
// then runs the queued notifications above the current TPL, and the status of Signal is returned
// whatever those notifications do.
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  if (auto injected = EnterService("SignalEvent")) return *injected;
  EFI_STATUS status = P().Events().Signal(Event);
  P().Events().Dispatch();
  return status;
}

// Only a close that succeeds is passed on to the protocol database's DropNotifications. No
// Dispatch follows, since closing queues nothing.
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  if (auto injected = EnterService("CloseEvent")) return *injected;
  EFI_STATUS status = P().Events().Close(Event);
  if (!EFI_ERROR(status)) P().Protocols().DropNotifications(Event);
  return status;
}

// CheckEvent may itself run the event's wait notification; see Events::Check.
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  if (auto injected = EnterService("CheckEvent")) return *injected;
  return P().Events().Check(Event);
}

// Dispatch runs even when the install fails, so notifications already queued also run here.
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  if (auto injected = EnterService("InstallProtocolInterface")) return *injected;
  EFI_STATUS status = P().Protocols().Install(Handle, Protocol, InterfaceType, Interface);
  P().Events().Dispatch();
  return status;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface) {
  if (auto injected = EnterService("ReinstallProtocolInterface")) return *injected;
  EFI_STATUS status = P().Protocols().Reinstall(Handle, Protocol, OldInterface, NewInterface);
  P().Events().Dispatch();
  return status;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (auto injected = EnterService("UninstallProtocolInterface")) return *injected;
  return P().Protocols().Uninstall(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  if (auto injected = EnterService("HandleProtocol")) return *injected;
  return P().Protocols().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  if (auto injected = EnterService("RegisterProtocolNotify")) return *injected;
  return P().Protocols().RegisterNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (auto injected = EnterService("LocateHandle")) return *injected;
  return P().Protocols().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

// The handle array comes from boot-services pool, which the caller frees.
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  if (auto injected = EnterService("LocateHandleBuffer")) return *injected;
  // Both outputs are checked before the search and zeroed first, so every later failure leaves the
  // caller with a zero count and a NULL array.
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = P().Protocols().Search(SearchType, Protocol, SearchKey, false, found);
  if (EFI_ERROR(status)) return status;
  VOID* pool = nullptr;
  // The handles are copied into pool memory, so the array outlives the local vector and is
  // released with FreePool.
  if (EFI_ERROR(P().Memory().AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &pool))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(pool, found.data(), found.size() * sizeof(EFI_HANDLE));
  // For ByRegisterNotify, the search runs again with its fourth argument true only after the copy
  // into pool has succeeded. A failed allocation returns before this second search.
  if (SearchType == ByRegisterNotify) P().Protocols().Search(SearchType, Protocol, SearchKey, true, found);
  *NoHandles = found.size();
  *Buffer = static_cast<EFI_HANDLE*>(pool);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (auto injected = EnterService("LocateProtocol")) return *injected;
  return P().Protocols().LocateProtocol(Protocol, Registration, Interface);
}

// Reads the (protocol GUID, interface) pairs of a variadic call up to the NULL GUID.
std::vector<ProtocolInterface> ReadPairs(__builtin_ms_va_list& Args) {
  std::vector<ProtocolInterface> pairs;
  for (;;) {
    auto* protocol = __builtin_va_arg(Args, const EFI_GUID*);
    if (protocol == nullptr) return pairs;
    pairs.push_back(ProtocolInterface{protocol, __builtin_va_arg(Args, VOID*)});
  }
}

// The level is raised to TPL_NOTIFY for the installation, as firmware does, so that protocol
// notifications run only once every interface of the call is in.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  if (auto injected = EnterService("InstallMultipleProtocolInterfaces")) return *injected;
  // Restore, not Dispatch, ends this call. It runs every notification queued above the old TPL
  // only once all pairs are installed.
  EFI_TPL old_tpl = P().Events().Raise(TPL_NOTIFY);
  EFI_STATUS status;
  {
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, Handle);
    std::vector<ProtocolInterface> pairs = ReadPairs(args);
    __builtin_ms_va_end(args);
    status = P().Protocols().InstallMultiple(Handle, pairs);
  }
  P().Events().Restore(old_tpl);
  return status;
}

// Unlike the install, this runs at the caller's TPL and dispatches nothing.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  if (auto injected = EnterService("UninstallMultipleProtocolInterfaces")) return *injected;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  std::vector<ProtocolInterface> pairs = ReadPairs(args);
  __builtin_ms_va_end(args);
  return P().Protocols().UninstallMultiple(Handle, pairs);
}

// Every change signals the event group named by the table's GUID (UEFI 2.10 section 7.5).
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* Guid, VOID* Table) {
  // Only a change that succeeds signals the group, so deleting a missing entry (EFI_NOT_FOUND)
  // wakes nobody. The signal comes after ConfigTables has republished the system table, so a
  // notification sees the new table.
  if (auto injected = EnterService("InstallConfigurationTable")) return *injected;
  EFI_STATUS status = P().ConfigurationTables().Install(Guid, Table);
  if (!EFI_ERROR(status)) P().Events().SignalGroup(*Guid);
  P().Events().Dispatch();
  return status;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count) {
  if (auto injected = EnterService("GetNextMonotonicCount")) return *injected;
  return P().NextMonotonicCount(Count);
}

// Waits in virtual time: the clock the PM timer counts moves on by the whole delay.
EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  if (auto injected = EnterService("Stall")) return *injected;
  P().Bus().Clock().AdvanceMicroseconds(Microseconds);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(const VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  if (auto injected = EnterService("CalculateCrc32")) return *injected;
  // A zero DataSize is rejected with EFI_INVALID_PARAMETER instead of yielding the CRC of nothing.
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) return EFI_INVALID_PARAMETER;
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

// CopyMem handles overlapping buffers (UEFI 2.10 section 7.5).
VOID EFIAPI CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  EnterService("CopyMem");
  // std::memmove is undefined for a null pointer even when copying zero bytes. Skipping the call
  // for a zero Length lets callers pass NULL with nothing to copy.
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  EnterService("SetMem");
  // The zero-Size check has the same reason as in CopyMem: std::memset is never reached with a
  // possibly null Buffer and nothing to fill.
  if (Size != 0) std::memset(Buffer, Value, Size);
}

}  // namespace

// Slots are assigned by name, so the slot order comes from EFI_BOOT_SERVICES itself. The table
// header and its CRC are not set here.
void FillBootServices(EFI_BOOT_SERVICES& Table) {
  Table.RaiseTPL = RaiseTPL;
  Table.RestoreTPL = RestoreTPL;
  Table.AllocatePages = AllocatePages;
  Table.FreePages = FreePages;
  Table.GetMemoryMap = GetMemoryMap;
  Table.AllocatePool = AllocatePool;
  Table.FreePool = FreePool;
  Table.CreateEvent = CreateEvent;
  Table.SetTimer = Unsupported<"SetTimer", EFI_EVENT, EFI_TIMER_DELAY, UINT64>;
  Table.WaitForEvent = Unsupported<"WaitForEvent", UINTN, EFI_EVENT*, UINTN*>;
  Table.SignalEvent = SignalEvent;
  Table.CloseEvent = CloseEvent;
  Table.CheckEvent = CheckEvent;
  Table.InstallProtocolInterface = InstallProtocolInterface;
  Table.ReinstallProtocolInterface = ReinstallProtocolInterface;
  Table.UninstallProtocolInterface = UninstallProtocolInterface;
  Table.HandleProtocol = HandleProtocol;
  // The reserved slot is always NULL.
  Table.Reserved = nullptr;
  Table.RegisterProtocolNotify = RegisterProtocolNotify;
  Table.LocateHandle = LocateHandle;
  Table.LocateDevicePath = Unsupported<"LocateDevicePath", const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*>;
  Table.InstallConfigurationTable = InstallConfigurationTable;
  Table.LoadImage = Unsupported<"LoadImage", BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*>;
  Table.StartImage = Unsupported<"StartImage", EFI_HANDLE, UINTN*, CHAR16**>;
  Table.Exit = Unsupported<"Exit", EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*>;
  Table.UnloadImage = Unsupported<"UnloadImage", EFI_HANDLE>;
  // ExitBootServices is one of the unsupported slots, so a boot never leaves boot services through
  // this table.
  Table.ExitBootServices = Unsupported<"ExitBootServices", EFI_HANDLE, UINTN>;
  Table.GetNextMonotonicCount = GetNextMonotonicCount;
  Table.Stall = Stall;
  Table.SetWatchdogTimer = Unsupported<"SetWatchdogTimer", UINTN, UINT64, UINTN, CHAR16*>;
  Table.ConnectController =
      Unsupported<"ConnectController", EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN>;
  Table.DisconnectController = Unsupported<"DisconnectController", EFI_HANDLE, EFI_HANDLE, EFI_HANDLE>;
  Table.OpenProtocol = Unsupported<"OpenProtocol", EFI_HANDLE, const EFI_GUID*, VOID**, EFI_HANDLE, EFI_HANDLE, UINT32>;
  Table.CloseProtocol = Unsupported<"CloseProtocol", EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE>;
  Table.OpenProtocolInformation = Unsupported<"OpenProtocolInformation", EFI_HANDLE, const EFI_GUID*,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*>;
  Table.ProtocolsPerHandle = Unsupported<"ProtocolsPerHandle", EFI_HANDLE, EFI_GUID***, UINTN*>;
  Table.LocateHandleBuffer = LocateHandleBuffer;
  Table.LocateProtocol = LocateProtocol;
  Table.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  Table.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  Table.CalculateCrc32 = CalculateCrc32;
  Table.CopyMem = CopyMem;
  Table.SetMem = SetMem;
  Table.CreateEventEx = CreateEventEx;
}

}  // namespace sim
