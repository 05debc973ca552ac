// The driver-under-test machine on tcg2-driver's host build: the boot loop across a reset, the
// calls a boot manager makes and what it reads back, and the records it builds.
#include "sim/machine/tcg2_machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "sim/machine/boot_records.h"
#include "uefi/device_path.h"
#include "uefi/pe.h"
#include "uefi/tcg.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Tcg2EventRecord, IsTheEighteenBytePrefixThenTheData) {
  const Bytes record = Tcg2EventRecord(7, EV_EFI_ACTION, Bytes{'a', 'b'});
  EXPECT_EQ(record, (Bytes{20, 0, 0, 0,                  // Size
                           14, 0, 0, 0, 1, 0,            // HeaderSize, HeaderVersion
                           7, 0, 0, 0, 0x07, 0, 0, 0x80,  // PCRIndex, EventType
                           'a', 'b'}));
}

TEST(FilePathDevicePath, IsOneFileNodeThenTheEndNode) {
  EXPECT_EQ(FilePathDevicePath("a.efi"),
            (Bytes{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 18, 0, '\\', 0, 'a', 0, '.', 0, 'e', 0, 'f', 0, 'i', 0, 0, 0,
                   END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}));
}

// A bank allocation resets the platform once; the loop reboots and the next boot runs.
TEST(Tcg2Machine, BootsUntilABootReturns) {
  Tcg2MachineOptions o;
  o.Tpm.RequestedPcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  Tcg2Machine m(o);
  const std::vector<DriverBoot> boots = m.BootUntilReturned(5);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0].Boot, 1u);
  EXPECT_EQ(boots[0].Outcome.End, BootEnd::Reset);
  EXPECT_EQ(boots[1].Boot, 2u);
  EXPECT_EQ(boots[1].Outcome.End, BootEnd::Returned);
  EXPECT_EQ(boots[1].Outcome.Status, EFI_SUCCESS);
  // Every command went through the register model, and the allocation came in the first boot.
  bool allocated = false;
  for (const TpmExchange& x : m.TpmExchanges()) allocated = allocated || (x.Boot == 1 && x.Command.at(9) == 0x2B);
  EXPECT_TRUE(allocated);
}

// In both log formats: the log handed out ends with the logged event and replays to the PCRs;
// the final-events table holds what was logged after the first GetEventLog, byte for byte, and
// its entries parse as the later entries of a log.
TEST(Tcg2Machine, LogAndFinalEventsAsABootManagerReadsThem) {
  for (const bool agile : {true, false}) {
    SCOPED_TRACE(agile ? "crypto-agile" : "SHA-1 only");
    Tcg2MachineOptions o;
    o.Tpm.TpmType = agile ? TPM_TYPE_CRYPTO_AGILE : TPM_TYPE_SHA1_ONLY;
    Tcg2Machine m(o);
    ASSERT_EQ(m.Start().Status, EFI_SUCCESS);
    ASSERT_EQ(m.EventLog(agile).Error, "");  // the loader takes the log

    const std::string text = "Calling EFI Application from Boot Option";
    ASSERT_EQ(m.HashLogExtendEvent(7, EV_EFI_ACTION, Bytes(text.begin(), text.end())), EFI_SUCCESS);
    ASSERT_EQ(m.HashLogExtendEvent(4, EV_SEPARATOR, Bytes(4, 0)), EFI_SUCCESS);
    const Tcg2Machine::HandedOutLog log = m.EventLog(agile);
    ASSERT_EQ(log.Error, "");
    const eventlog::ParseResult parsed = eventlog::ParseEventLog(log.Bytes.data(), log.Bytes.size(), agile);
    ASSERT_TRUE(parsed.Log) << parsed.Error;
    EXPECT_EQ(parsed.Log->Events.back().Pcr, 4u);
    for (const auto& [alg, bank] : eventlog::ReplayEventLog(*parsed.Log)) {
      for (const auto& [pcr, value] : bank) EXPECT_EQ(m.PcrRead(alg, pcr), value) << alg << " PCR " << pcr;
    }

    // The first GetEventLog switched the table on: both later events are in it.
    uint64_t count = 0;
    const Bytes table = m.FinalEvents(agile, &count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(m.FinalEventsTable()->NumberOfEvents, 2u);
    ASSERT_GT(table.size(), sizeof(EFI_TCG2_FINAL_EVENTS_TABLE));
    const size_t tail = table.size() - sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
    ASSERT_GE(log.Bytes.size(), tail);
    EXPECT_EQ(Bytes(table.end() - static_cast<std::ptrdiff_t>(tail), table.end()),
              Bytes(log.Bytes.end() - static_cast<std::ptrdiff_t>(tail), log.Bytes.end()));
    const eventlog::ParseResult entries = eventlog::ParseEventEntries(
        table.data() + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE), tail, agile, count);
    ASSERT_TRUE(entries.Log) << entries.Error;
    ASSERT_EQ(entries.Log->Events.size(), 2u);
    EXPECT_EQ(entries.Log->Events[0].Type, EV_EFI_ACTION);
    EXPECT_EQ(entries.Log->Events[1].Pcr, 4u);
  }
}

TEST(Tcg2Machine, MeasuresAnImageLoadedFromAFile) {
  Tcg2Machine m;
  EXPECT_EQ(m.MeasureImage(nullptr, 0, 0, 11, "x.efi"), EFI_NOT_FOUND) << "before the driver runs";
  ASSERT_EQ(m.Start().Status, EFI_SUCCESS);
  const Bytes notAnImage(512, 0x5A);  // measured over its raw bytes
  ASSERT_EQ(m.MeasureImage(notAnImage.data(), notAnImage.size(), 0, 11, "x.efi"), EFI_SUCCESS);
  const Tcg2Machine::HandedOutLog log = m.EventLog(true);
  const eventlog::ParseResult parsed = eventlog::ParseEventLog(log.Bytes.data(), log.Bytes.size(), true);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const eventlog::LoggedEvent& event = parsed.Log->Events.back();
  EXPECT_EQ(event.Type, EV_EFI_BOOT_SERVICES_DRIVER);
  const Bytes path = FilePathDevicePath("x.efi");
  ASSERT_GE(event.Data.size(), path.size());
  EXPECT_EQ(Bytes(event.Data.end() - static_cast<std::ptrdiff_t>(path.size()), event.Data.end()), path);
}

// The loader's copy sits in pages of the image's memory type, and the event names that address:
// the same one in a machine built afresh, so identical boots log identical bytes.
TEST(Tcg2Machine, LoadsAnImageFileIntoItsOwnMemoryAtTheSameAddressEveryRun) {
  const Bytes file(5000, 0x5A);  // two pages; measured over its raw bytes
  const struct {
    UINT16 ImageType;
    uint32_t MemoryType;
  } kinds[] = {
      {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EfiLoaderCode},
      {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, EfiBootServicesCode},
      {EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, EfiRuntimeServicesCode},
  };
  for (const auto& k : kinds) {
    Tcg2Machine m;
    ASSERT_EQ(m.Start().Status, EFI_SUCCESS);
    const Tcg2Machine::LoadedFile loaded = m.LoadAndMeasureImage(file, 0, k.ImageType, "x.efi");
    ASSERT_EQ(loaded.Status, EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(loaded.Address), file.data(), file.size()), 0);
    EXPECT_EQ(m.Platform().Memory().Usage(k.MemoryType).Pages, 2u) << k.ImageType;
  }

  std::vector<Bytes> logs;
  for (int run = 0; run < 2; ++run) {
    Tcg2Machine m;
    ASSERT_EQ(m.Start().Status, EFI_SUCCESS);
    const Tcg2Machine::LoadedFile loaded = m.LoadAndMeasureImage(file, 0, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, "x.efi");
    const Tcg2Machine::HandedOutLog log = m.EventLog(true);
    const eventlog::ParseResult parsed = eventlog::ParseEventLog(log.Bytes.data(), log.Bytes.size(), true);
    ASSERT_TRUE(parsed.Log) << parsed.Error;
    const eventlog::LoggedEvent& event = parsed.Log->Events.back();
    ASSERT_EQ(event.Type, EV_EFI_BOOT_SERVICES_DRIVER);
    uint64_t location = 0;
    ASSERT_GE(event.Data.size(), sizeof(location));
    std::memcpy(&location, event.Data.data(), sizeof(location));
    EXPECT_EQ(location, loaded.Address);
    logs.push_back(log.Bytes);
  }
  EXPECT_EQ(logs[0], logs[1]);
}

TEST(Tcg2Machine, RefusesAFileThatIsNoDriverImage) {
  const std::string path = testing::TempDir() + "not_an_image.efi";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("MZ, and nothing else", f);
  std::fclose(f);
  Tcg2MachineOptions o;
  o.ImagePath = path;
  try {
    Tcg2Machine m(o);
    ADD_FAILURE() << "the machine was built";
  } catch (const MachineError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot load the driver image: ", 0), 0u) << e.what();
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace sim
