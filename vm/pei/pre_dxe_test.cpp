/*
 * Drives RunPreDxe against simulated TPM devices on a simulated bus: a FIFO or CRB model backed by
 * libtpms, a configurable TPM model, or a scripted engine. Each test parses the HOB list written
 * into the fixture's buffer and compares the log byte for byte with the simulator's pre-DXE log of
 * the same events. It also checks PCR 0 against an extend chain computed in software. The firmware
 * blob event measures the fixture's rom buffer through the config's FirmwareBase.
 */
#include "vm/pei/pre_dxe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/devices/attached_bus.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/tpm_crb.h"
#include "sim/devices/tpm_fifo.h"
#include "sim/eventlog/event_log_replay.h"
#include "sim/platform/tpm_inputs.h"
#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/platform_power.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tpm_client.h"
#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/platform_records.h"
#include "uefi/hob.h"
#include "uefi/tcg.h"

namespace {

using Bytes = std::vector<UINT8>;

// The four banks that have software digests; libtpms is expected to have all four active, giving
// ActiveBanks 0x0F.
constexpr uint16_t kAllBanks[] = {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512};

struct Hob {
  UINT16 Type;
  UINT16 Length;
  EFI_GUID Name;
  Bytes Data;  // after the name, padding included
};

// The HOBs up to and including the end of the list; every length a multiple of 8.
std::vector<Hob> ReadHobs(const UINT8* list, size_t size) {
  std::vector<Hob> hobs;
  for (size_t at = 0; at + sizeof(EFI_HOB_GENERIC_HEADER) <= size;) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, list + at, sizeof(header));
    EXPECT_EQ(header.HobLength % 8, 0u);
    EXPECT_GE(header.HobLength, sizeof(header));
    EXPECT_LE(at + header.HobLength, size);
    Hob hob{header.HobType, header.HobLength, {}, {}};
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      std::memcpy(&hob.Name, list + at + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof(EFI_GUID));
      hob.Data.assign(list + at + sizeof(EFI_HOB_GUID_TYPE), list + at + header.HobLength);
    }
    hobs.push_back(hob);
    // A length below the header size also ends the walk, since a zero length would never advance
    // at.
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength < sizeof(header)) break;
    at += header.HobLength;
  }
  return hobs;
}

// The PCR extend rule, starting from a zeroed PCR: pcr = H(pcr || H(m)) for each item. Two items a
// and b give H(H(0…0 || H(a)) || H(b)).
Bytes Chain(uint16_t alg, const std::vector<Bytes>& measured) {
  Bytes pcr(sim::TpmDigestSize(alg), 0);
  for (const Bytes& m : measured) {
    Bytes input = pcr;
    const Bytes d = sim::SoftwareDigest(alg, m);
    input.insert(input.end(), d.begin(), d.end());
    pcr = sim::SoftwareDigest(alg, input);
  }
  return pcr;
}

class PreDxeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &timer);
    timer.SetWidth(24);
    timer.SetTicksPerRead(256);
    // Fills the 256 KiB buffer that the blob event measures; the i >> 11 term offsets each 2 KiB
    // block.
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<UINT8>(i * 131 + (i >> 11));
  }

  void Mount(bool crb, sim::TpmEngine& engine) {
    if (crb) {
      crbModel.emplace(bus.Clock(), engine);
      // Programmed as QEMU's tpm-crb has them.
      crbModel->SetBufferRegisters(sim::TpmCrb::kBase + 0x80, 0xF80, sim::TpmCrb::kBase + 0x80, 0xF80);
      bus.MapMmio(sim::TpmCrb::kBase, sim::TpmCrb::kSize, &*crbModel);
    } else {
      fifoModel.emplace(bus.Clock(), engine);
      bus.MapMmio(sim::TpmFifo::kBase, sim::TpmFifo::kSize, &*fifoModel);
    }
  }
  void Unmount() {
    // Unmapping comes before the models are destroyed, so the bus keeps no pointer to a destroyed
    // device.
    if (crbModel) bus.Unmap(&*crbModel);
    if (fifoModel) bus.Unmap(&*fifoModel);
    crbModel.reset();
    fifoModel.reset();
  }

  vm::PRE_DXE_CONFIG Config(bool crb, bool sha1) const {
    vm::PRE_DXE_CONFIG config{crb ? TRUE : FALSE, sha1 ? TRUE : FALSE};
    // Points the firmware blob event at the rom buffer, so the measured bytes are the test's own.
    config.FirmwareBase = reinterpret_cast<UINT64>(rom.data());
    config.FirmwareLength = rom.size();
    return config;
  }

  // The events the pre-DXE phase measures, as the simulator describes a pre-DXE phase's events.
  std::vector<sim::PreDxeEvent> Events() const {
    // CRTM_VERSION as raw bytes: four UCS-2 characters and the terminator, 10 bytes in all.
    const Bytes version = {'1', 0, '.', 0, '0', 0, '0', 0, 0, 0};
    Bytes blob(16);
    const uint64_t base = reinterpret_cast<uint64_t>(rom.data());
    const uint64_t length = rom.size();
    // The 16-byte UEFI_PLATFORM_FIRMWARE_BLOB: base, then length, in host byte order.
    std::memcpy(blob.data(), &base, 8);
    std::memcpy(blob.data() + 8, &length, 8);
    return {{0, EV_S_CRTM_VERSION, version, version}, {0, EV_EFI_PLATFORM_FIRMWARE_BLOB, rom, blob}};
  }
  std::vector<Bytes> Measured() const { return {Events()[0].Measured, rom}; }

  // The TPM information HOB, then the log HOB, then the end; returns the log.
  Bytes CheckHobList(bool crb, const vm::PRE_DXE_RESULT& result) {
    const std::vector<Hob> list = ReadHobs(hobs, sizeof(hobs));
    EXPECT_EQ(list.size(), 3u);
    // Returns early so the indexing below cannot run past a short list.
    if (list.size() != 3) return {};
    EXPECT_EQ(list[0].Type, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_TRUE(GuidEquals(list[0].Name, TPM_INFO_HOB_GUID));
    TPM_INFO_HOB info;
    std::memcpy(&info, list[0].Data.data(), sizeof(info));
    EXPECT_EQ(info.Present, 1);
    EXPECT_EQ(info.InterfaceType, crb ? 0 : TPM_INTERFACE_FIFO);
    EXPECT_EQ(UINT32{info.HobWord1}, 0u);  // packed fields are copied before comparing
    EXPECT_EQ(UINT32{info.HobWord2}, 0u);

    EXPECT_EQ(list[1].Type, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_TRUE(GuidEquals(list[1].Name, PEI_EVENT_LOG_HOB_GUID));
    PEI_EVENT_LOG_HOB header;
    std::memcpy(&header, list[1].Data.data(), sizeof(header));
    EXPECT_EQ(UINT32{header.LogLength}, result.LogLength);
    EXPECT_EQ(UINT32{header.AreaLength}, result.LogLength);
    // The HOB's data holds the header, the log and fewer than 8 padding bytes, so nothing else
    // sits in the log HOB.
    EXPECT_LT(list[1].Data.size() - sizeof(header) - header.LogLength, 8u);  // only the padding after the log
    EXPECT_EQ(list[2].Type, EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_EQ(list[2].Length, sizeof(EFI_HOB_GENERIC_HEADER));
    return Bytes(list[1].Data.begin() + sizeof(header), list[1].Data.begin() + sizeof(header) + header.LogLength);
  }

  sim::AttachedBus bus;
  sim::PmTimer timer{bus.Clock()};
  std::optional<sim::TpmFifo> fifoModel;
  std::optional<sim::TpmCrb> crbModel;
  Bytes rom = Bytes(0x40000);
  // Aligned as HobListBegin requires; 4096 bytes hold the whole log in both forms.
  alignas(8) UINT8 hobs[4096] = {};
};

// On libtpms through either interface and in either log form: the HOB list is as the TPM driver
// reads it, the log is byte for byte the simulator's pre-DXE log of the same events, every
// active bank's PCR 0 holds the chain of the measured bytes, and the log replays to it.
TEST_F(PreDxeTest, LogReplaysToTheTpmAndMatchesTheSimulatorsLog) {
  // Each combination gets a fresh libtpms engine, so PCR 0 starts zeroed as Chain assumes.
  for (const bool crb : {false, true}) {
    for (const bool sha1 : {false, true}) {
      SCOPED_TRACE(testing::Message() << (crb ? "CRB" : "FIFO") << (sha1 ? ", SHA-1 log" : ", crypto-agile log"));
      sim::LibtpmsEngine engine;
      Mount(crb, engine);
      vm::PRE_DXE_RESULT result{};
      ASSERT_EQ(vm::RunPreDxe(Config(crb, sha1), hobs, sizeof(hobs), &result), EFI_SUCCESS) << result.Error;
      EXPECT_EQ(result.Error, nullptr);
      EXPECT_EQ(result.ActiveBanks, 0x0Fu);
      const Bytes log = CheckHobList(crb, result);

      const sim::PreDxeLogFormat format = sha1 ? sim::PreDxeLogFormat::Sha1Only : sim::PreDxeLogFormat::CryptoAgile;
      EXPECT_EQ(log, sim::BuildPreDxeLog(format, {std::begin(kAllBanks), std::end(kAllBanks)}, Events(), nullptr));

      const eventlog::ParseResult parsed = eventlog::ParseEventLog(log.data(), log.size(), !sha1);
      ASSERT_TRUE(parsed.Log) << parsed.Error;
      // The crypto-agile log puts the Spec ID event in front of the two measurements.
      EXPECT_EQ(parsed.Log->Events.size(), sha1 ? 2u : 3u);
      std::map<uint16_t, eventlog::PcrBank> replay = eventlog::ReplayEventLog(*parsed.Log);
      sim::TpmClient direct(engine);
      for (const uint16_t alg : kAllBanks) {
        SCOPED_TRACE(alg);
        const Bytes expected = Chain(alg, Measured());
        EXPECT_EQ(direct.PcrRead(alg, 0), expected);
        // A SHA-1 log replays only the SHA-1 bank, although the TPM extended all four banks.
        if (!sha1 || alg == TPM_ALG_SHA1) {
          EXPECT_EQ(replay[alg][0], expected);
        }
      }
      // The external event-log parser runs only when it is installed, and only on the crypto-agile
      // log.
      if (!sha1 && eventlog::Tpm2EventlogInstalled()) {
        eventlog::Tpm2EventlogReport report = eventlog::RunTpm2Eventlog(log);
        EXPECT_TRUE(report.Parsed) << report.Output;
        EXPECT_EQ(report.Pcrs["sha384"][0], Chain(TPM_ALG_SHA384, Measured()));
      }
      Unmount();
    }
  }
}

// A TPM with fewer banks: only those are extended, and the crypto-agile log names only them;
// the SHA-1 log still carries SHA-1 digests although no SHA-1 bank is there.
TEST_F(PreDxeTest, OnlyTheActiveBanksAreExtendedAndNamed) {
  for (const bool sha1 : {false, true}) {
    SCOPED_TRACE(sha1 ? "SHA-1 log" : "crypto-agile log");
    sim::TpmModelConfig tpmConfig;
    tpmConfig.Banks = {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512};
    // Four banks are supported but only SHA-384 is allocated, so ActiveBanks holds just its bit.
    tpmConfig.AllocatedBanks = {TPM_ALG_SHA384};
    sim::TpmModel model(tpmConfig);
    Mount(false, model);
    vm::PRE_DXE_RESULT result{};
    ASSERT_EQ(vm::RunPreDxe(Config(false, sha1), hobs, sizeof(hobs), &result), EFI_SUCCESS) << result.Error;
    EXPECT_EQ(result.ActiveBanks, EFI_TCG2_BOOT_HASH_ALG_SHA384);
    const Bytes log = CheckHobList(false, result);
    const sim::PreDxeLogFormat format = sha1 ? sim::PreDxeLogFormat::Sha1Only : sim::PreDxeLogFormat::CryptoAgile;
    EXPECT_EQ(log, sim::BuildPreDxeLog(format, {TPM_ALG_SHA384}, Events(), nullptr));
    EXPECT_EQ(sim::TpmClient(model).PcrRead(TPM_ALG_SHA384, 0), Chain(TPM_ALG_SHA384, Measured()));
    Unmount();
  }
}

// libtpms tells at its start-up whether a TPM2_Shutdown came before the reset.
TEST_F(PreDxeTest, ReportsWhetherTheTpmWasShutDownBeforeTheReset) {
  sim::LibtpmsEngine engine;
  Mount(false, engine);
  // The first run in each pass starts the TPM, which TPM2_Shutdown requires. After the power
  // cycle, the second run's start-up shows whether the shutdown came. The last power cycle leaves
  // the TPM unstarted for the next pass.
  for (const bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "after TPM2_Shutdown" : "without TPM2_Shutdown");
    vm::PRE_DXE_RESULT result{};
    ASSERT_EQ(vm::RunPreDxe(Config(false, false), hobs, sizeof(hobs), &result), EFI_SUCCESS) << result.Error;
    if (shutdown) {
      const Bytes command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x45, 0, 0};  // TPM2_Shutdown(TPM_SU_CLEAR)
      ASSERT_EQ(engine.Execute(command), (Bytes{0x80, 0x01, 0, 0, 0, 10, 0, 0, 0, 0}));
    }
    engine.PowerCycle();
    ASSERT_EQ(vm::RunPreDxe(Config(false, false), hobs, sizeof(hobs), &result), EFI_SUCCESS) << result.Error;
    EXPECT_EQ(result.PreviousShutdownOrderly, shutdown ? TRUE : FALSE);
    engine.PowerCycle();
  }
  Unmount();
}

TEST_F(PreDxeTest, FailuresSayWhatFailed) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<sim::TpmEngine>()> engine;  // nullptr: no TPM at the window
    size_t hobSize;
    EFI_STATUS status;
    UINT32 banks;  // reported even on failure once known
  };
  auto libtpms = [] { return std::make_unique<sim::LibtpmsEngine>(); };
  // The expected ActiveBanks is 0 where the banks are never read (no TPM, startup refused) and the
  // active allocation otherwise. The default TpmModel has SM3-256 active beside SHA-256 (0x12). A
  // 64-byte list fits the information HOB but not the log HOB; a 200-byte list fits the log HOB
  // but not the whole log.
  const Case cases[] = {
      {"TPM started already",
       [] {
         sim::TpmModelConfig config;
         config.AllocatedBanks = {TPM_ALG_SHA256};
         auto model = std::make_unique<sim::TpmModel>(config);
         // The TPM is powered on before RunPreDxe runs, so RunPreDxe's own TPM2_Startup meets a
         // started TPM and must still succeed.
         sim::PowerOnPlatformTpm(*model);
         return model;
       },
       4096, EFI_SUCCESS, 0x02},
      {"no TPM", nullptr, 4096, EFI_NOT_FOUND, 0},
      {"startup refused",
       [] {
         auto engine = std::make_unique<sim::ScriptedTpmEngine>();
         // The only queued response refuses TPM2_Startup, so the run stops before the banks are
         // read.
         engine->QueueResponse(sim::BuildResponse(0x101));  // TPM_RC_FAILURE
         return engine;
       },
       4096, EFI_DEVICE_ERROR, 0},
      {"SM3-256 bank active", [] { return std::make_unique<sim::TpmModel>(); }, 4096, EFI_UNSUPPORTED, 0x12},
      {"extend refused",
       [] {
         sim::TpmModelConfig config;
         config.AllocatedBanks = {TPM_ALG_SHA256};
         auto model = std::make_unique<sim::TpmModel>(config);
         // Only one command is scripted to fail, so start-up and the bank read succeed and
         // ActiveBanks is already 0x02 when the extend fails.
         model->ScriptResponse(0x182, sim::BuildResponse(0x101));
         return model;
       },
       4096, EFI_DEVICE_ERROR, 0x02},
      {"no room for the log HOB", libtpms, 64, EFI_BUFFER_TOO_SMALL, 0x0F},
      {"no room for the log", libtpms, 200, EFI_BUFFER_TOO_SMALL, 0x0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A device is mounted only when there is an engine; in the no-TPM case nothing answers at the
    // TPM window, and RunPreDxe returns EFI_NOT_FOUND.
    std::unique_ptr<sim::TpmEngine> engine = c.engine ? c.engine() : nullptr;
    if (engine) Mount(false, *engine);
    vm::PRE_DXE_RESULT result{};
    EXPECT_EQ(vm::RunPreDxe(Config(false, false), hobs, c.hobSize, &result), c.status);
    EXPECT_EQ(result.ActiveBanks, c.banks);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(result.Error, nullptr);
    } else {
      ASSERT_NE(result.Error, nullptr);
      EXPECT_STRNE(result.Error, "");
    }
    // Unmount runs before engine leaves scope, so the device models never outlive the engine they
    // were built on.
    Unmount();
  }
}

}  // namespace
