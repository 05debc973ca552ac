#include "tcg2-driver/policy/pcr_banks.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/startup.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/policy/own_variables.h"
#include "tcg2-driver/tpm/capability.h"
#include "tcg2-driver/tpm/pcr_extend.h"
#include "tcg2-driver/tpm/submit.h"
#include "tcg2-driver/tpm/tpm2_constants.h"

namespace {

constexpr UINT32 PCR_ALLOCATE_COMMAND_BUFFER = 189;
constexpr UINT32 PCR_ALLOCATE_FIXED_SIZE = 31;
constexpr UINT32 PCR_SELECTION_ENTRY_SIZE = 6;
constexpr UINT32 TPM_RS_PW = 0x40000009;

EFI_STATUS WritePcrBitmap(const PCR_BITMAP_RECORD& Record) {
  return DriverState.RuntimeServices->SetVariable(PCR_BITMAP_VARIABLE, &PCR_BANK_VARIABLE_GUID, OWN_VARIABLE_ATTRIBUTES,
                                                  sizeof(Record), &Record);
}

EFI_STATUS WriteAllocateResetFlag(UINT8 Flag) {
  return DriverState.RuntimeServices->SetVariable(PCR_ALLOCATE_RESET_VARIABLE, &PCR_BANK_VARIABLE_GUID,
                                                  OWN_VARIABLE_ATTRIBUTES, sizeof(Flag), &Flag);
}

// The PCRs the firmware and the operating system's loaders measure into (TCG PC Client Platform
// Firmware Profile: 0 to 7 firmware, 8 to 15 the static OS).
constexpr UINT32 STATIC_PCR_COUNT = 16;

// With the banks unknown no extend of the driver can be trusted, so no measured PCR may stay at
// its reset value, where the operating system could extend it to match any log: the TPM extends
// each in every bank it has with the digest of the error separator value (a 32-bit 1).
VOID CapStaticPcrs() {
  static constexpr UINT8 errorSeparator[4] = {1, 0, 0, 0};
  for (UINT32 pcr = 0; pcr < STATIC_PCR_COUNT; ++pcr) Tpm2PcrEvent(pcr, errorSeparator, sizeof(errorSeparator));
}

// TPM_CAP_PCRS. An answer that lists no bank at all (a success without its data reads as zeros)
// is no answer: every TPM has a bank.
EFI_STATUS QueryPcrSelection(UINT8* Data) {
  UINT8 moreData = 0;
  const EFI_STATUS status = QueryTpmCapability(TPM_CAP_PCRS, 0, 127, &moreData, Data);
  if (EFI_ERROR(status)) return status;
  return ReadBigEndian32(Data + 4) == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

UINT32 BankBitOf(UINT16 Algorithm) {
  const HASH_BANK* bank = FindBankByAlgorithm(Algorithm);
  return bank == nullptr ? 0 : bank->BankBit;
}

}  // namespace

EFI_STATUS PublishPcrBanks() {
  UINT8 data[TPM_CAPABILITY_DATA_SIZE];
  // A TPM that fails the query once is asked again.
  if (EFI_ERROR(QueryPcrSelection(data)) && EFI_ERROR(QueryPcrSelection(data))) {
    DriverState.PcrBanksUnknown = TRUE;
    CapStaticPcrs();
    ReportDriverStatus(STATUS_TYPE_ERROR_MAJOR, STATUS_PCR_BANKS_UNKNOWN);
    // With no answer SHA-1 is published as the only bank; the last two words carry the HOB words
    // as they would after a successful query.
    const PCR_BITMAP_RECORD fallback = {1, 1, 0, DriverState.HobWord1, DriverState.HobWord2};
    return WritePcrBitmap(fallback);
  }

  UINT32 supported = 0;
  UINT32 active = DriverState.ActivePcrBanks;
  // capability (4), count (4), then TPMS_PCR_SELECTION entries; never past the data.
  const UINT32 count = ReadBigEndian32(data + 4);
  UINTN at = 8;
  for (UINT32 i = 0; i < count; ++i) {
    if (at + 3 > sizeof(data)) break;
    const UINT32 bit = BankBitOf(ReadBigEndian16(data + at));
    const UINT8 sizeOfSelect = data[at + 2];
    if (at + 3 + sizeOfSelect > sizeof(data)) break;
    bool selected = false;
    for (UINT8 j = 0; j < sizeOfSelect; ++j) selected = selected || data[at + 3 + j] != 0;
    supported |= bit;
    if (selected) active |= bit;
    at += 3 + sizeOfSelect;
  }

  DriverState.ActivePcrBanks = active;
  DriverState.SupportedPcrBanks = supported;
  UINT32 banks = 0;
  for (UINT32 bits = supported & 0xFFFF; bits != 0; bits &= bits - 1) ++banks;
  DriverState.NumberOfPcrBanks = banks;

  const PCR_BITMAP_RECORD record = {supported, active, 0, DriverState.HobWord1, DriverState.HobWord2};
  return WritePcrBitmap(record);
}

EFI_STATUS EFIAPI AllocatePcrBanks(UINT32 RequestedBanks, UINT32 ActiveBanks, UINT32 SupportedBanks,
                                   UINT32* ResponseCode) {
  VOID* tcg2 = nullptr;
  EFI_STATUS status = DriverState.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2);
  if (EFI_ERROR(status)) return status;

  UINT8 command[PCR_ALLOCATE_COMMAND_BUFFER];
  UINT8 response[PCR_ALLOCATE_RESPONSE_SIZE];
  ZeroMem(command, sizeof(command));
  ZeroMem(response, sizeof(response));
  WriteBigEndian16(command, TPM_ST_SESSIONS);
  WriteBigEndian32(command + 6, TPM_CC_PCR_Allocate);
  WriteBigEndian32(command + 10, TPM_RH_PLATFORM);
  WriteBigEndian32(command + 14, 9);
  WriteBigEndian32(command + 18, TPM_RS_PW);  // empty nonce, attributes and password follow as zeros

  UINT32 entries = 0;
  auto addEntry = [&](const HASH_BANK& bank, UINT8 select) {
    UINT8* e = command + PCR_ALLOCATE_FIXED_SIZE + PCR_SELECTION_ENTRY_SIZE * entries++;
    WriteBigEndian16(e, bank.AlgorithmId);
    e[2] = 3;
    SetMem(e + 3, 3, select);
  };
  ForEachBank(SupportedBanks & RequestedBanks, [&](const HASH_BANK& bank) { addEntry(bank, 0xFF); });
  ForEachBank(ActiveBanks & ~RequestedBanks, [&](const HASH_BANK& bank) { addEntry(bank, 0x00); });
  const UINT32 size = PCR_ALLOCATE_FIXED_SIZE + PCR_SELECTION_ENTRY_SIZE * entries;
  WriteBigEndian32(command + 27, entries);
  WriteBigEndian32(command + 2, size);

  // Banks the command leaves out keep their allocation, so the banks active afterwards would be
  // the requested ones among the supported and the active. An allocation that leaves none is
  // never sent: the current banks stay, and the request is reported as failed.
  const bool leavesNone = (RequestedBanks & (SupportedBanks | ActiveBanks)) == 0;
  if (!leavesNone &&
      !EFI_ERROR(SubmitCommand(static_cast<EFI_TCG2_PROTOCOL*>(tcg2), size, command, sizeof(response), response))) {
    const UINT32 code = ReadBigEndian32(response + 6);
    *ResponseCode = code;
    if (code == TPM_RC_SUCCESS && ReadBigEndian32(response + 2) > 11 && response[14] == 1) return EFI_SUCCESS;
  }
  constexpr UINT32 failureCodes[TPM_BANK_COUNT] = {STATUS_PCR_ALLOCATE_SHA1_FAILED, STATUS_PCR_ALLOCATE_SHA256_FAILED,
                                                   STATUS_PCR_ALLOCATE_SHA384_FAILED, STATUS_PCR_ALLOCATE_SHA512_FAILED,
                                                   STATUS_PCR_ALLOCATE_SM3_FAILED};
  for (UINTN i = 0; i < TPM_BANK_COUNT; ++i) {
    if ((RequestedBanks & HashBanks[i].BankBit) != 0) ReportDriverStatus(STATUS_TYPE_ERROR_MAJOR, failureCodes[i]);
  }
  return leavesNone ? EFI_UNSUPPORTED : EFI_DEVICE_ERROR;
}

VOID ApplyPcrBankPolicy(TPM_DEVICE_INFO* DeviceInfo, TPM_DEVICE_INFO_PROTOCOL* DeviceInfoProtocol) {
  UINT32 requested = DeviceInfo->PcrBanks;
  if ((DeviceInfo->TpmType == TPM_TYPE_SHA1_ONLY || requested == 0) &&
      (requested & EFI_TCG2_BOOT_HASH_ALG_SHA1) == 0) {
    requested |= EFI_TCG2_BOOT_HASH_ALG_SHA1;
    DeviceInfo->PcrBanks = requested;
    DeviceInfoProtocol->UpdateDeviceInfo(DeviceInfo, TRUE);
  }

  EFI_RUNTIME_SERVICES* rt = DriverState.RuntimeServices;
  UINT8 flag = 0;
  UINTN flagSize = sizeof(flag);
  UINT32 attributes = 0;
  if (EFI_ERROR(rt->GetVariable(PCR_ALLOCATE_RESET_VARIABLE, &PCR_BANK_VARIABLE_GUID, &attributes, &flagSize, &flag))) {
    flag = 0;
  }

  const UINT32 supported = DriverState.SupportedPcrBanks;
  const UINT32 active = DriverState.ActivePcrBanks;
  if (flag == 0 && (requested & supported) != active) {
    UINT32 responseCode = 0;
    if (!EFI_ERROR(AllocatePcrBanks(requested, active, supported, &responseCode))) {
      flag = 1;
      if (!EFI_ERROR(WriteAllocateResetFlag(flag))) {
        rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
        // The reset service is not operational yet: reset once it is.
        EFI_BOOT_SERVICES* bs = DriverState.BootServices;
        bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyResetArchInstalled, nullptr, &DriverState.ResetArchEvent);
        bs->RegisterProtocolNotify(&EFI_RESET_ARCH_PROTOCOL_GUID, DriverState.ResetArchEvent,
                                   &DriverState.ResetArchRegistration);
      }
    }
  }
  if (flag == 1) WriteAllocateResetFlag(0);
  DeviceInfo->PcrBanks = active;
}
