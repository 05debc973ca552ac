/*
 * Starts the TPM over the transport chosen by Config.Crb and hands the results to DXE. RunPreDxe
 * sends TPM2_Startup, then asks for the startup-clear property and the PCR banks. It then writes
 * the TPM information HOB and opens the event-log HOB, whose data area becomes the
 * EVENT_LOG_WRITER's buffer. MeasureEvent hashes each pre-DXE event in software for every active
 * bank, extends PCR 0 and logs the event. Every failure passes through Fail, so Result->Error
 * names the step.
 */
#include "vm/pei/pre_dxe.h"

#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/digest/sha_bank_engine.h"
#include "tcg2-driver/lib/mem.h"
#include "uefi/tcg.h"
#include "vm/pei/hob_list.h"
#include "vm/pei/pre_dxe_log.h"
#include "vm/tpm/tpm_commands.h"
#include "vm/tpm/tpm_transport.h"

namespace vm {

namespace {

// The banks this code can digest in software. An active bank outside this set makes RunPreDxe fail
// before anything is measured.
constexpr UINT32 SOFTWARE_BANKS = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256 |
                                  EFI_TCG2_BOOT_HASH_ALG_SHA384 | EFI_TCG2_BOOT_HASH_ALG_SHA512;
// Room for each response. Exchange resets the size to this value before every call, because one
// size variable is reused across commands.
constexpr UINT32 RESPONSE_CAPACITY = 1024;
constexpr UINT32 MEASURED_PCR = 0;

// UEFI_PLATFORM_FIRMWARE_BLOB (TCG PC Client Platform Firmware Profile): the event data of
// EV_EFI_PLATFORM_FIRMWARE_BLOB.
struct UEFI_PLATFORM_FIRMWARE_BLOB {
  UINT64 BlobBase;
  UINT64 BlobLength;
};
static_assert(sizeof(UEFI_PLATFORM_FIRMWARE_BLOB) == 16);

// The CRTM version string, UCS-2 with its terminator, measured as its own event data.
constexpr CHAR16 CRTM_VERSION[] = u"1.00";

struct PRE_DXE_EVENT {
  UINT32 Type;
  const UINT8* Measured;
  UINT64 MeasuredLength;
  const VOID* Data;
  UINT32 DataSize;
};

void Digest(UINT32 Bank, const UINT8* Data, UINT64 Length, UINT8* Out) {
  SHA_CONTEXT context;
  ShaBegin(Bank, &context);
  ShaAppend(Bank, &context, Data, Length);
  ShaEnd(Bank, &context, Out);
}

// One command and its parsed response.
EFI_STATUS Exchange(TPM_SUBMIT Submit, const TPM_COMMAND& Command, UINT8* Response, UINT32* ResponseSize) {
  *ResponseSize = RESPONSE_CAPACITY;
  return Submit(Command.Bytes, Command.Size, Response, ResponseSize);
}

EFI_STATUS Fail(PRE_DXE_RESULT* Result, EFI_STATUS Status, const char* Error) {
  Result->Error = Error;
  return Status;
}

// Extends Event into PCR 0 of every active bank and logs it.
EFI_STATUS MeasureEvent(TPM_SUBMIT Submit, UINT32 Banks, BOOLEAN Sha1Log, const PRE_DXE_EVENT& Event,
                        EVENT_LOG_WRITER* Log, PRE_DXE_RESULT* Result) {
  TPM_BANK_DIGEST digests[TPM_BANK_COUNT];
  UINT32 count = 0;
  // Digests are collected in TPM_BANKS order, so one TPM2_PCR_Extend carries them all, and
  // AppendEvent2 logs them in the same order.
  for (const TPM_BANK& bank : TPM_BANKS) {
    if ((Banks & bank.Bit) == 0) continue;
    digests[count].Algorithm = bank.Algorithm;
    Digest(bank.Bit, Event.Measured, Event.MeasuredLength, digests[count].Bytes);
    ++count;
  }
  TPM_COMMAND command;
  BuildPcrExtend(&command, MEASURED_PCR, digests, count);
  UINT8 response[RESPONSE_CAPACITY];
  UINT32 size = 0;
  EFI_STATUS status = Exchange(Submit, command, response, &size);
  if (EFI_ERROR(status)) return Fail(Result, status, "TPM2_PCR_Extend: no response from the TPM");
  status = ParsePcrExtend(response, size);
  if (EFI_ERROR(status)) return Fail(Result, status, "TPM2_PCR_Extend refused");

  // The event is logged only after the TPM accepted the extend. The SHA-1 form always hashes with
  // SHA-1, even when no SHA-1 bank is active. A full log is not checked here: Overflow stays set,
  // and RunPreDxe checks it after all events.
  if (Sha1Log) {
    UINT8 sha1[SHA1_DIGEST_SIZE];
    Digest(EFI_TCG2_BOOT_HASH_ALG_SHA1, Event.Measured, Event.MeasuredLength, sha1);
    Log->AppendEvent(MEASURED_PCR, Event.Type, sha1, Event.Data, Event.DataSize);
  } else {
    Log->AppendEvent2(MEASURED_PCR, Event.Type, digests, count, Event.Data, Event.DataSize);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RunPreDxe(const PRE_DXE_CONFIG& Config, VOID* HobList, UINTN HobListSize, PRE_DXE_RESULT* Result) {
  *Result = {0, 0, FALSE, nullptr};
  const TPM_SUBMIT submit = TpmSubmitFor(Config.Crb);
  TPM_COMMAND command;
  UINT8 response[RESPONSE_CAPACITY];
  UINT32 size = 0;

  BuildStartup(&command, TPM_STARTUP_CLEAR);
  EFI_STATUS status = Exchange(submit, command, response, &size);
  if (EFI_ERROR(status)) return Fail(Result, status, "TPM2_Startup: no response from the TPM");
  status = ParseStartup(response, size);
  if (EFI_ERROR(status)) return Fail(Result, status, "TPM2_Startup refused");

  // Whether a TPM2_Shutdown came before this start-up: for the report only, so a TPM that does
  // not tell leaves it unknown (FALSE) rather than stopping the boot.
  BuildGetCapabilityProperty(&command, TPM_PT_STARTUP_CLEAR);
  UINT32 startupClear = 0;
  // Both the exchange and the parse must succeed; otherwise PreviousShutdownOrderly keeps the
  // FALSE set at the top.
  if (!EFI_ERROR(Exchange(submit, command, response, &size)) &&
      !EFI_ERROR(ParseCapabilityProperty(response, size, TPM_PT_STARTUP_CLEAR, &startupClear))) {
    Result->PreviousShutdownOrderly = (startupClear & TPMA_STARTUP_CLEAR_ORDERLY) != 0;
  }

  BuildGetCapabilityPcrs(&command);
  status = Exchange(submit, command, response, &size);
  if (EFI_ERROR(status)) return Fail(Result, status, "TPM2_GetCapability: no response from the TPM");
  UINT32 banks = 0;
  status = ParseCapabilityPcrs(response, size, &banks);
  if (EFI_ERROR(status)) return Fail(Result, status, "TPM2_GetCapability(TPM_CAP_PCRS) refused");
  // Stored before the checks below, so a failing result still reports the banks. For example, 0x12
  // (SHA-256 plus SM3-256) leaves 0x10 after masking and returns EFI_UNSUPPORTED.
  Result->ActiveBanks = banks;
  if (banks == 0) return Fail(Result, EFI_DEVICE_ERROR, "the TPM has no active PCR bank");
  if ((banks & ~SOFTWARE_BANKS) != 0) return Fail(Result, EFI_UNSUPPORTED, "an active PCR bank has no software digest");

  HOB_LIST_WRITER hobs;
  TPM_INFO_HOB info{};
  info.Present = 1;
  info.InterfaceType = Config.Crb ? 0 : TPM_INTERFACE_FIFO;
  if (!HobListBegin(&hobs, HobList, HobListSize) || !hobs.AddGuid(TPM_INFO_HOB_GUID, &info, sizeof(info))) {
    return Fail(Result, EFI_BUFFER_TOO_SMALL, "the HOB list has no room for the TPM information HOB");
  }
  // The log HOB stays open while the log is written into its data area, past the PEI_EVENT_LOG_HOB
  // header, which is filled in last.
  UINT8* logHob = hobs.BeginGuid(PEI_EVENT_LOG_HOB_GUID);
  if (logHob == nullptr || hobs.DataCapacity() < sizeof(PEI_EVENT_LOG_HOB)) {
    return Fail(Result, EFI_BUFFER_TOO_SMALL, "the HOB list has no room for the event-log HOB");
  }
  EVENT_LOG_WRITER log{logHob + sizeof(PEI_EVENT_LOG_HOB),
                       static_cast<UINT32>(hobs.DataCapacity() - sizeof(PEI_EVENT_LOG_HOB)), 0, FALSE};
  // Only the crypto-agile log starts with the Spec ID event, and that event extends no PCR.
  if (!Config.Sha1Log) log.AppendTcgSpecIdEvent(banks);

  const UEFI_PLATFORM_FIRMWARE_BLOB blob{Config.FirmwareBase, Config.FirmwareLength};
  // The CRTM version is measured and logged as the same 10 bytes (four UCS-2 characters and the
  // terminator). The blob's event data holds only the base and length, while the whole range they
  // describe is what gets measured.
  const PRE_DXE_EVENT events[] = {
      {EV_S_CRTM_VERSION, reinterpret_cast<const UINT8*>(CRTM_VERSION), sizeof(CRTM_VERSION), CRTM_VERSION,
       sizeof(CRTM_VERSION)},
      {EV_EFI_PLATFORM_FIRMWARE_BLOB, reinterpret_cast<const UINT8*>(static_cast<UINTN>(Config.FirmwareBase)),
       Config.FirmwareLength, &blob, sizeof(blob)},
  };
  for (const PRE_DXE_EVENT& event : events) {
    status = MeasureEvent(submit, banks, Config.Sha1Log, event, &log, Result);
    if (EFI_ERROR(status)) return status;
  }
  // Checked only after both extends, so on this failure PCR 0 already holds both measurements.
  if (log.Overflow) return Fail(Result, EFI_BUFFER_TOO_SMALL, "the HOB list has no room for the event log");

  PEI_EVENT_LOG_HOB header{};
  header.AreaLength = log.Length;
  header.LogLength = log.Length;
  CopyMem(logHob, &header, sizeof(header));
  // Closes the log HOB with exactly the header and the log bytes. EndGuid pads the HOB to a
  // multiple of 8, and End writes the end-of-list HOB into the room every earlier check kept.
  hobs.EndGuid(sizeof(header) + log.Length);
  hobs.End();
  Result->LogLength = log.Length;
  return EFI_SUCCESS;
}

}  // namespace vm
