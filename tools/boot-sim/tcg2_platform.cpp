/*
 * Builds and drives the simulated machine that tcg2-driver boots on. It parses --tpm choices,
 * picks a TPM engine and wraps it in a Recorder that stores every exchange through the register
 * model with the boot number current at the time. A FIFO or CRB model is mapped onto the bus, and
 * the driver is loaded either from an image file or as the host build. Reboot hooks reset the
 * register model and prepare the driver again. BootDriver and MeasureImage run driver code through
 * the platform, while EventLog and FinalEvents copy log data out, sized entry by entry with
 * EntryLength.
 */
#include "tools/boot-sim/tcg2_platform.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "sim/devices/tpm_crb.h"
#include "sim/devices/tpm_fifo.h"
#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/core/startup.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/output.h"
#include "uefi/device_path.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

// Image runs count time in coarser steps of the PM timer: each timer read of an image is a
// trapped port access, so exact steps would make its waits slow.
constexpr uint64_t kImageTicksPerRead = 256;

// Every log walk is bounded by this size from its start, so an entry at offset 0xFF00 must fit in
// 0x100 bytes.
constexpr size_t kLogArea = 0x10000;  // the size of the driver's log area and final-events table

// Length of the entry at Entry in the driver's log format, or 0 when it does not fit in Available.
size_t EntryLength(const uint8_t* Entry, size_t Available, bool CryptoAgile) {
  auto u32 = [Entry](size_t At) {
    uint32_t v;
    std::memcpy(&v, Entry + At, 4);
    return v;
  };
  // The TCG 1.2 format has a 32-byte header with the event size at offset 28, followed by the
  // event data: an event size of 16 gives 48. The check compares against Available - 32 so that
  // adding 32 cannot overflow.
  if (!CryptoAgile) return Available >= 32 && u32(28) <= Available - 32 ? 32 + u32(28) : 0;
  // In the crypto-agile format, the PCR index, event type and digest count (at offset 8) take 12
  // bytes. Each digest is a 2-byte algorithm id followed by that algorithm's digest size, and an
  // algorithm of size 0 rejects the entry. With one SHA-256 digest and a 10-byte event, the length
  // is 12 + 2 + 32 + 4 + 10 = 60.
  if (Available < 12) return 0;
  size_t at = 12;
  for (uint32_t i = 0, n = u32(8); i < n; ++i) {
    if (at + 2 > Available) return 0;
    uint16_t alg;
    std::memcpy(&alg, Entry + at, 2);
    const size_t size = sim::TpmDigestSize(alg);
    if (size == 0 || at + 2 + size > Available) return 0;
    at += 2 + size;
  }
  // The event size is checked by subtraction so that the sum cannot overflow.
  if (at + 4 > Available || u32(at) > Available - at - 4) return 0;
  return at + 4 + u32(at);
}

// Empty text, a non-digit such as '-', trailing text, 0 and values above 65535 are all rejected.
// Whole is the full --tpm value, used in the message.
uint16_t ParsePort(const std::string& Text, const std::string& Whole) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), port);
  if (Text.empty() || error != std::errc() || end != Text.data() + Text.size() || port == 0 || port > 65535) {
    throw UsageError("--tpm " + Whole + ": '" + Text + "' is no TCP port");
  }
  return static_cast<uint16_t>(port);
}

}  // namespace

TpmChoice ParseTpmChoice(const std::string& Text) {
  if (Text == "libtpms") return {TpmKind::Libtpms};
  if (Text == "model") return {TpmKind::Model};
  const std::string prefix = "swtpm:";
  if (Text.compare(0, prefix.size(), prefix) == 0) {
    const std::string ports = Text.substr(prefix.size());
    // "swtpm:2321" gives port 2321 with control port 2322, and "swtpm:2321:4000" gives control
    // port 4000. "swtpm:1:2:3" fails because "2:3" has trailing text.
    const size_t colon = ports.find(':');
    TpmChoice choice{TpmKind::Swtpm};
    choice.Port = ParsePort(ports.substr(0, colon), Text);
    if (colon != std::string::npos) {
      choice.ControlPort = ParsePort(ports.substr(colon + 1), Text);
    } else if (choice.Port == 65535) {
      throw UsageError("--tpm " + Text + ": the control channel would be on port 65536; name it: swtpm:PORT:CONTROLPORT");
    } else {
      choice.ControlPort = static_cast<uint16_t>(choice.Port + 1);
    }
    return choice;
  }
  throw UsageError("--tpm takes libtpms, model or swtpm:PORT[:CONTROLPORT], not '" + Text + "'");
}

std::string TpmChoiceText(const TpmChoice& Choice) {
  switch (Choice.Kind) {
    case TpmKind::Libtpms: return "libtpms";
    case TpmKind::Model: return "model (SM3-capable)";
    case TpmKind::Swtpm: break;
  }
  return "swtpm at 127.0.0.1:" + std::to_string(Choice.Port) + " (control channel " + std::to_string(Choice.ControlPort) +
         ")";
}

// The response is returned unchanged. The boot number lets callers split Exchanges by boot.
std::vector<uint8_t> Tcg2Platform::Recorder::Execute(const std::vector<uint8_t>& Command) {
  std::vector<uint8_t> response = engine_.Execute(Command);
  exchanges_.push_back({machine_.BootNumber(), Command, response});
  return response;
}

Tcg2Platform::Tcg2Platform(const Tcg2Setup& Setup) : setup_(Setup) {
  platform_.PmTimer().SetWidth(setup_.PmTimerBits);
  platform_.PmTimer().SetCounter(setup_.PmTimerStart);
  switch (setup_.Tpm.Kind) {
    case TpmKind::Libtpms: engine_ = std::make_unique<sim::LibtpmsEngine>(); break;
    case TpmKind::Model: engine_ = std::make_unique<sim::TpmModel>(setup_.Model); break;
    case TpmKind::Swtpm: {
      std::string error;
      std::unique_ptr<sim::SwtpmEngine> swtpm = sim::SwtpmEngine::Connect(setup_.Tpm.Port, setup_.Tpm.ControlPort, &error);
      if (!swtpm) throw UsageError(error);
      // swtpm_ is a non-owning pointer for TpmError and is valid as long as engine_ holds the
      // engine.
      swtpm_ = swtpm.get();
      engine_ = std::move(swtpm);
      break;
    }
  }
  // The recorder must exist before the register model, which keeps a reference to it.
  recorder_ = std::make_unique<Recorder>(*engine_, platform_);
  if (RunsImage()) PrepareDriver();  // a file that is no driver image stops here, before the TPM starts

  try {
    inputs_ = std::make_unique<sim::TpmPlatformInputs>(platform_, engine_.get(), setup_.Description);
  } catch (const std::runtime_error& e) {
    // When there is one, the swtpm's connection error is added to the message.
    throw std::runtime_error(TpmError().empty() ? e.what() : std::string(e.what()) + " (" + TpmError() + ")");
  }
  // The register model belongs to the platform and is reset with it at every reboot.
  sim::Bus& bus = platform_.Bus();
  if (setup_.Crb) {
    // Own keeps the model alive, so the reference captured by the reboot hook stays valid as long
    // as platform_ lives.
    auto& crb = platform_.Own(std::make_unique<sim::TpmCrb>(bus.Clock(), *recorder_));
    bus.MapMmio(sim::TpmCrb::kBase, sim::TpmCrb::kSize, &crb);
    platform_.AddRebootHook([&crb] { crb.Reset(); });
  } else {
    auto& fifo = platform_.Own(std::make_unique<sim::TpmFifo>(bus.Clock(), *recorder_));
    bus.MapMmio(sim::TpmFifo::kBase, sim::TpmFifo::kSize, &fifo);
    platform_.AddRebootHook([&fifo] { fifo.Reset(); });
  }
  if (RunsImage()) {
    traps_ = std::make_unique<sim::HardwareTraps>();
    platform_.PmTimer().SetTicksPerRead(kImageTicksPerRead);
  } else {
    PrepareDriver();
  }
  // This hook is added after the register model's, so each reboot prepares the driver again.
  platform_.AddRebootHook([this] { PrepareDriver(); });
}

Tcg2Platform::~Tcg2Platform() {
  // The host build's static data is put back to its load-time values when the platform goes.
  if (!RunsImage()) RestoreDriverLoadState();
}

// A reboot loads the driver afresh: the image from its file, the host build with its static data
// put back to load-time values.
void Tcg2Platform::PrepareDriver() {
  if (!RunsImage()) {
    RestoreDriverLoadState();
    return;
  }
  // The old image is released before the file is read again; when loading fails, image_ stays
  // empty and UsageError propagates, also out of a reboot.
  image_.reset();
  sim::LoadResult loaded = sim::LoadImageFile(setup_.DriverImage);
  if (!loaded.Image) throw UsageError("cannot load the driver image: " + loaded.Error);
  image_ = std::move(loaded.Image);
}

std::vector<DriverBoot> Tcg2Platform::BootDriver(unsigned MaxBoots) {
  std::vector<DriverBoot> boots;
  for (unsigned n = 0; n < MaxBoots; ++n) {
    // Only the first boot uses the machine as built; each later one reboots first, which runs the
    // reboot hooks.
    if (n != 0) platform_.Reboot();
    const uint64_t boot = platform_.BootNumber();
    sim::BootOutcome outcome = RunsImage() ? image_->Start(platform_) : platform_.StartImage(Tcg2DriverEntryPoint);
    // Any end other than a return counts as a reset and leads to another boot. With MaxBoots 3 and
    // a reset every time, three entries come back, the last of them a reset.
    const bool reset = outcome.End != sim::BootEnd::Returned;
    boots.push_back({boot, std::move(outcome)});
    if (!reset) break;
  }
  return boots;
}

std::string Tcg2Platform::TpmError() const { return swtpm_ != nullptr ? swtpm_->Error() : std::string(); }

EFI_STATUS Tcg2Platform::MeasureImage(const uint8_t* Image, uint64_t Size, uint64_t LinkTimeBase, UINT16 ImageType,
                                      const std::string& FileName) {
  auto* measure = Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID);
  if (measure == nullptr) return EFI_NOT_FOUND;
  // A media file-path node holding "\FileName" in UCS-2 with its terminator, then the end node.
  const std::string name = "\\" + FileName;
  // For FileName "a.efi", name is "\a.efi" (6 characters), so nodeLength is 4 + 2 * 7 = 18. The
  // length is stored as two little-endian bytes.
  const size_t nodeLength = 4 + 2 * (name.size() + 1);
  std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(nodeLength),
                               static_cast<uint8_t>(nodeLength >> 8)};
  // Each byte is widened to two bytes with a zero high byte.
  for (char c : name) path.insert(path.end(), {static_cast<uint8_t>(c), 0});
  path.insert(path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});

  // The host address is passed as the physical address, as the driver reads memory at host
  // addresses (compare how EventLog reads location).
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Image);
  auto* filePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  return platform_
      .Run([=] { return measure->MeasureLoadedImage(FALSE, address, Size, LinkTimeBase, ImageType, nullptr, filePath); })
      .Status;
}

Tcg2Platform::HandedOutLog Tcg2Platform::EventLog(bool CryptoAgile) {
  auto* tcg2 = Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
  if (tcg2 == nullptr) return {EFI_NOT_FOUND, {}, false, "the driver installed no EFI_TCG2_PROTOCOL"};
  const EFI_TCG2_EVENT_LOG_FORMAT format = CryptoAgile ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = FALSE;
  const EFI_STATUS status =
      platform_.Run([&] { return tcg2->GetEventLog(tcg2, format, &location, &last, &truncated); }).Status;
  if (status != EFI_SUCCESS || location == 0) return {status, {}, false, "GetEventLog returned " + StatusText(status)};
  const auto* area = reinterpret_cast<const uint8_t*>(location);
  if (last == 0) return {status, inputs_->PreDxeLog(), truncated != FALSE, ""};  // nothing logged since the pre-DXE phase
  // The last entry must start within kLogArea of location: an offset of 0x10000 is rejected.
  if (last < location || last - location >= kLogArea) {
    return {status, {}, false, "GetEventLog names a last entry outside the log area"};
  }
  const size_t end = last - location;
  const size_t length = EntryLength(area + end, kLogArea - end, CryptoAgile);
  if (length == 0) return {status, {}, false, "the log's last entry does not fit in the log area"};
  // The bytes run from location to the end of the last entry: a last entry at offset 0x200 with
  // length 0x50 gives 0x250 bytes.
  return {status, std::vector<uint8_t>(area, area + end + length), truncated != FALSE, ""};
}

std::vector<uint8_t> Tcg2Platform::FinalEvents(bool CryptoAgile, uint64_t* NumberOfEvents) {
  const auto* table = static_cast<const uint8_t*>(platform_.ConfigurationTables().Find(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  *NumberOfEvents = 0;
  // Without the table, the result is empty and NumberOfEvents stays 0.
  if (table == nullptr) return {};
  EFI_TCG2_FINAL_EVENTS_TABLE header;
  std::memcpy(&header, table, sizeof(header));
  *NumberOfEvents = header.NumberOfEvents;
  size_t size = sizeof(header);
  // The walk stops at the first entry that does not fit within kLogArea of the table's start. The
  // bytes then hold only whole entries, while NumberOfEvents still gives the header's count.
  for (uint64_t i = 0; i < header.NumberOfEvents; ++i) {
    const size_t length = EntryLength(table + size, kLogArea - size, CryptoAgile);
    if (length == 0) break;
    size += length;
  }
  return std::vector<uint8_t>(table, table + size);
}

}  // namespace bootsim
