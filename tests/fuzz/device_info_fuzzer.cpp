// The TPM device-information record as outside input: all 27 bytes of it (support and enable
// switches, logging mode, requested banks and the bytes the driver does not own) and the status
// the provider's UpdateDeviceInfo returns, over a TPM with a fuzzed manufactured allocation. The
// driver starts, allocates the banks the record asks for and resets as it asks, starts again;
// then a caller logs an event.
//
// Input: the 27 record bytes, a byte choosing UpdateDeviceInfo's status (0: success), a byte of
// the SHA banks the TPM has allocated from manufacture (bits 0-3; none: SHA-256).
//
// Checked besides the sanitizers: a driver left off by the record (not enabled, not supported)
// installs nothing and reports as the record says; otherwise it runs by its second boot, resets
// only after writing the allocation flag, and returns the provider's status; every record it
// hands back keeps the bytes it does not own, and the last one reports the TPM present, the
// HOB's interface, the banks the TPM has active and the end-of-start-up bytes; logging succeeds,
// the log replays, and no active bank is left at its reset value; no pool buffer is left.
#include <cstring>
#include <memory>
#include <vector>

#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/protocols.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kLoggedPcr = 8;

UINT32 RecordBanks(const TPM_DEVICE_INFO& Record) {
  UINT32 banks;
  std::memcpy(&banks, reinterpret_cast<const uint8_t*>(&Record) + offsetof(TPM_DEVICE_INFO, PcrBanks), sizeof(banks));
  return banks;
}

// Statuses a provider may answer UpdateDeviceInfo with.
constexpr EFI_STATUS kUpdateResults[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};

// Record bytes the driver writes; it keeps every other one as it found it.
bool DriverOwned(size_t Offset) {
  return Offset == offsetof(TPM_DEVICE_INFO, Byte7) || Offset == offsetof(TPM_DEVICE_INFO, Byte11) ||
         Offset == offsetof(TPM_DEVICE_INFO, Byte12) || Offset == offsetof(TPM_DEVICE_INFO, TpmPresent) ||
         Offset == offsetof(TPM_DEVICE_INFO, InterfaceType) ||
         (Offset >= offsetof(TPM_DEVICE_INFO, PcrBanks) && Offset < sizeof(TPM_DEVICE_INFO));
}

struct Harness {
  Harness() : machine(engine, sim::Tcg2MachineOptions{}) {}
  fuzz::RenewableModel engine;
  fuzz::WatchedMachine machine;
  fuzz::VariableWriteLog writes;
};

std::unique_ptr<Harness> gHarness;

Harness& Current() {
  // One machine for the whole campaign, renewed for every input.
  if (!gHarness) gHarness = std::make_unique<Harness>();
  return *gHarness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  TPM_DEVICE_INFO record;
  const std::vector<uint8_t> recordBytes = [&] {
    std::vector<uint8_t> b = in.Bytes(sizeof(record));
    b.resize(sizeof(record), 0);
    return b;
  }();
  std::memcpy(&record, recordBytes.data(), sizeof(record));
  const EFI_STATUS updateResult = kUpdateResults[in.U8() % std::size(kUpdateResults)];
  const uint8_t allocatedByte = in.U8();

  const sim::TpmModelConfig model = fuzz::ModelOfFiveBanks(allocatedByte);

  Harness& h = Current();
  fuzz::WatchedMachine& m = h.machine;
  sim::Platform& p = m.Platform();
  // The platform builds its pre-DXE log in the mode the record names, at every boot.
  sim::TpmDescription d = m.Options().Tpm;
  d.TpmSupport = record.TpmSupport;
  d.TpmType = record.TpmType;
  d.TpmEnabled = record.TpmEnabled;
  d.RequestedPcrBanks = RecordBanks(record);
  d.UpdateResult = updateResult;
  h.engine.Renew(model);
  m.Renew(d);
  h.writes.Clear();

  std::vector<sim::DeviceInfoUpdate> updates;
  const std::vector<sim::BootOutcome> outcomes = m.BootToRunning(2, [&] {
    h.writes.Attach(p);
    std::memcpy(&m.Inputs().DeviceInfo().Info, recordBytes.data(), sizeof(record));
  });
  const uint64_t lastBoot = p.BootNumber();
  const sim::BootOutcome& last = outcomes.back();
  FUZZ_CHECK(last.End == sim::BootEnd::Returned, "no boot returned (%zu boots)", outcomes.size());
  for (const sim::DeviceInfoUpdate& u : m.Inputs().Updates()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&u.Record);
    for (size_t i = 0; i < sizeof(TPM_DEVICE_INFO); ++i) {
      FUZZ_CHECK(DriverOwned(i) || bytes[i] == recordBytes[i], "the record came back with byte %zu changed", i);
    }
  }

  if (record.TpmEnabled == 0 || record.TpmSupport == 0) {
    FUZZ_CHECK(outcomes.size() == 1 && last.Status == EFI_SUCCESS && m.Tcg2() == nullptr,
               "a TPM the record leaves off: %llx", static_cast<unsigned long long>(last.Status));
    const std::vector<sim::DeviceInfoUpdate>& u = m.Inputs().Updates();
    if (record.TpmEnabled == 0) {
      FUZZ_CHECK(u.size() == 1 && u[0].TpmFound == FALSE && u[0].Record.TpmPresent == 0,
                 "a disabled TPM is not reported absent once");
    } else {
      FUZZ_CHECK(u.empty(), "an unsupported TPM is reported");
    }
    return 0;
  }

  fuzz::CheckResetsFollowFlagWrites(outcomes, h.writes, lastBoot);
  FUZZ_CHECK(last.Status == updateResult, "start-up gave %llx, the provider %llx",
             static_cast<unsigned long long>(last.Status), static_cast<unsigned long long>(updateResult));
  EFI_TCG2_PROTOCOL* tcg2 = m.Tcg2();
  FUZZ_CHECK(tcg2 != nullptr);

  sim::TpmClient client(h.engine);
  const UINT32 tpmActive = fuzz::BankBits(client.ActiveBanks());
  UINT32 active = 0;
  m.Run([&] { return tcg2->GetActivePcrBanks(tcg2, &active); });
  FUZZ_CHECK(active == tpmActive, "active banks %x, the TPM's %x", active, tpmActive);
  const sim::DeviceInfoUpdate& handedBack = m.Inputs().Updates().back();
  FUZZ_CHECK(handedBack.TpmFound == TRUE && handedBack.Record.TpmPresent == 1 && handedBack.Record.Byte11 == 1 &&
                 handedBack.Record.Byte12 == 0 && handedBack.Record.Byte7 == 0 &&
                 handedBack.Record.InterfaceType == m.Inputs().Description().InterfaceType &&
                 RecordBanks(handedBack.Record) == active,
             "the record handed back at the end of start-up");

  const uint64_t pool = p.Memory().PoolMark();
  static const uint8_t kData[] = {'i', 'n', 'f', 'o'};
  const EFI_STATUS status = m.HashLogExtendEvent(kLoggedPcr, EV_SEPARATOR, kData);
  FUZZ_CHECK(status == EFI_SUCCESS, "logging: %llx", static_cast<unsigned long long>(status));
  FUZZ_CHECK(p.Memory().PoolLiveSince(pool).empty(), "pool left behind");
  if (record.TpmType == TPM_TYPE_SHA1_ONLY || record.TpmType == TPM_TYPE_CRYPTO_AGILE) {
    fuzz::CheckLogReplays(m, record.TpmType == TPM_TYPE_CRYPTO_AGILE);
  }
  for (uint16_t algorithm : client.ActiveBanks()) {
    FUZZ_CHECK(m.PcrRead(algorithm, kLoggedPcr) != std::vector<uint8_t>(sim::TpmDigestSize(algorithm), 0),
               "bank %04x left at its reset value", algorithm);
  }
  return 0;
}
