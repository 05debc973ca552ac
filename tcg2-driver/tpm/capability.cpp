#include "tcg2-driver/tpm/capability.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/tpm_types.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/submit.h"
#include "tcg2-driver/tpm/tpm2_constants.h"

namespace {

constexpr UINT32 GET_CAPABILITY_COMMAND_SIZE = 22;
constexpr UINT32 MORE_DATA_OFFSET = sizeof(TPM_RESPONSE_PREAMBLE);
constexpr UINT32 CAPABILITY_DATA_OFFSET = MORE_DATA_OFFSET + 1;
constexpr UINT32 GET_CAPABILITY_RESPONSE_SIZE = CAPABILITY_DATA_OFFSET + TPM_CAPABILITY_DATA_SIZE;
static_assert(GET_CAPABILITY_RESPONSE_SIZE == 1035);

// In TPM_CAP_TPM_PROPERTIES data: capability, count, then the first property and its value.
constexpr UINT32 PROPERTY_COUNT_OFFSET = 4;
constexpr UINT32 FIRST_PROPERTY_OFFSET = 8;
constexpr UINT32 FIRST_PROPERTY_VALUE_OFFSET = 12;

// The value of one TPM property, as the first entry of the answer holds it. An answer that lists
// no entry for the property (a success without its data reads as zeros) is EFI_DEVICE_ERROR.
EFI_STATUS QueryTpmProperty(UINT32 Property, UINT32* Value) {
  UINT8 moreData = 0;
  UINT8 data[TPM_CAPABILITY_DATA_SIZE];
  const EFI_STATUS status = QueryTpmCapability(TPM_CAP_TPM_PROPERTIES, Property, 1, &moreData, data);
  if (EFI_ERROR(status)) return status;
  if (ReadBigEndian32(data + PROPERTY_COUNT_OFFSET) == 0 || ReadBigEndian32(data + FIRST_PROPERTY_OFFSET) != Property) {
    return EFI_DEVICE_ERROR;
  }
  *Value = ReadBigEndian32(data + FIRST_PROPERTY_VALUE_OFFSET);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS QueryTpmCapability(UINT32 Capability, UINT32 Property, UINT32 PropertyCount, UINT8* MoreData,
                              UINT8* CapabilityData) {
  UINT8 command[GET_CAPABILITY_COMMAND_SIZE];
  WriteBigEndian16(command, TPM_ST_NO_SESSIONS);
  WriteBigEndian32(command + 2, GET_CAPABILITY_COMMAND_SIZE);
  WriteBigEndian32(command + 6, TPM_CC_GetCapability);
  WriteBigEndian32(command + 10, Capability);
  WriteBigEndian32(command + 14, Property);
  WriteBigEndian32(command + 18, PropertyCount);

  // Zeroed, so that what lies past a short response is zero rather than old stack content.
  UINT8 response[GET_CAPABILITY_RESPONSE_SIZE];
  ZeroMem(response, sizeof(response));
  const EFI_STATUS status = SendTpmCommand(sizeof(command), command, sizeof(response), response);
  if (EFI_ERROR(status)) return status;
  if (ReadBigEndian32(response + 6) != TPM_RC_SUCCESS) return EFI_DEVICE_ERROR;

  *MoreData = response[MORE_DATA_OFFSET];
  DriverState.BootServices->CopyMem(CapabilityData, response + CAPABILITY_DATA_OFFSET, TPM_CAPABILITY_DATA_SIZE);
  return EFI_SUCCESS;
}

EFI_STATUS Tpm2GetManufacturerId(UINT32* ManufacturerId) {
  return QueryTpmProperty(TPM_PT_MANUFACTURER, ManufacturerId);
}

EFI_STATUS Tpm2GetMaxBufferSizes(UINT32* MaxCommandSize, UINT32* MaxResponseSize) {
  const EFI_STATUS status = QueryTpmProperty(TPM_PT_MAX_COMMAND_SIZE, MaxCommandSize);
  if (EFI_ERROR(status)) return status;
  return QueryTpmProperty(TPM_PT_MAX_RESPONSE_SIZE, MaxResponseSize);
}
