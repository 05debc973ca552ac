/*
 * Sends the driver's status codes through the status-code runtime protocol, which is found on the
 * first report and cached in DriverState. ReportDriverStatus and ReportDriverStatusWithData drop
 * every report while StatusCodeEnabled is false. The data variant puts an EFI_STATUS_CODE_DATA
 * header in front of the caller's bytes, in pool memory when it can and otherwise in a 512-byte
 * stack buffer.
 */
#include "tcg2-driver/core/status_code.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/lib/mem.h"

// 20 is HeaderSize (2) plus Size (2) plus the 16-byte GUID, and 492 is 512 minus 20.
static_assert(STATUS_DATA_HEADER_SIZE == 20);
static_assert(STATUS_STACK_DATA_MAX == 492);

EFI_STATUS SendStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID* CallerId,
                          EFI_STATUS_CODE_DATA* Data) {
  // Only the low byte holds the code type, so severity bits are masked off: 0x40000002 becomes
  // 0x02, which is EFI_ERROR_CODE.
  const UINT8 kind = static_cast<UINT8>(Type);
  if (kind != EFI_PROGRESS_CODE && kind != EFI_ERROR_CODE && kind != EFI_DEBUG_CODE) return EFI_UNSUPPORTED;
  // A failed lookup is not cached, so every later report tries to locate the protocol again.
  if (DriverState.StatusCodeProtocol == nullptr) {
    EFI_BOOT_SERVICES* bs = DriverState.BootServices;
    if (bs == nullptr || bs->LocateProtocol == nullptr) return EFI_UNSUPPORTED;
    VOID* interface = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &interface)) ||
        interface == nullptr) {
      return EFI_UNSUPPORTED;
    }
    DriverState.StatusCodeProtocol = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(interface);
  }
  return DriverState.StatusCodeProtocol->ReportStatusCode(Type, Value, Instance, CallerId, Data);
}

EFI_STATUS ReportDriverStatus(UINT32 Type, UINT32 Value) {
  if (!DriverState.StatusCodeEnabled) return EFI_UNSUPPORTED;
  return SendStatusCode(Type, Value, 0, &TCG2_DRIVER_CALLER_ID, nullptr);
}

EFI_STATUS ReportDriverStatusWithData(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID* CallerId,
                                      const EFI_GUID* DataType, const VOID* Data, UINT64 DataSize) {
  if (!DriverState.StatusCodeEnabled) return EFI_UNSUPPORTED;
  // With no data, this sends a plain report that ignores Instance and CallerId.
  if (DataType == nullptr || Data == nullptr || DataSize == 0) {
    return SendStatusCode(Type, Value, 0, &TCG2_DRIVER_CALLER_ID, nullptr);
  }
  EFI_BOOT_SERVICES* bs = DriverState.BootServices;
  if (bs == nullptr || bs->AllocatePool == nullptr || bs->FreePool == nullptr) return EFI_UNSUPPORTED;

  // The current level is learnt by raising to the top and restoring at once.
  const EFI_TPL current = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(current);

  VOID* pool = nullptr;
  // AllocatePool may be called only at TPL_NOTIFY or below, so a higher caller level goes straight
  // to the stack buffer.
  if (current <= TPL_NOTIFY) {
    if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, DataSize + STATUS_DATA_HEADER_SIZE, &pool))) pool = nullptr;
  }
  alignas(8) UINT8 stackBuffer[STATUS_STACK_BUFFER_SIZE];
  UINT8* buffer = static_cast<UINT8*>(pool);
  if (buffer == nullptr) {
    // For example, 600 bytes at TPL_HIGH_LEVEL give EFI_OUT_OF_RESOURCES, while 400 bytes fit
    // after the 20-byte header.
    if (DataSize > STATUS_STACK_DATA_MAX) return EFI_OUT_OF_RESOURCES;
    buffer = stackBuffer;
  }

  auto* header = reinterpret_cast<EFI_STATUS_CODE_DATA*>(buffer);
  header->HeaderSize = static_cast<UINT16>(STATUS_DATA_HEADER_SIZE);
  header->Size = static_cast<UINT16>(DataSize);
  CopyMem(&header->Type, DataType, sizeof(EFI_GUID));
  CopyMem(buffer + STATUS_DATA_HEADER_SIZE, Data, DataSize);

  const EFI_STATUS status =
      SendStatusCode(Type, Value, Instance, CallerId != nullptr ? CallerId : &TCG2_DRIVER_CALLER_ID, header);
  // The pool is freed only after SendStatusCode has returned.
  if (pool != nullptr) bs->FreePool(pool);
  return status;
}
