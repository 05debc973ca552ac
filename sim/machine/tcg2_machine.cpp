/*
 * Builds a machine that runs tcg2-driver, either the host build or a loaded image, over a chosen
 * TPM engine, and offers the calls a boot manager makes into the running driver. The constructor
 * picks or creates the engine and wraps it in a Recorder, which tags each command with its boot
 * number. It then puts a TpmWindow on the platform bus over that recorder, so only register
 * traffic is recorded. Boot-manager calls look up a protocol and invoke it inside Run, and PCR
 * reads go straight to the engine through a TpmClient. Renew puts the engine, the recorded state,
 * the TPM description and the PM timer back to their built values.
 */
#include "sim/machine/tcg2_machine.h"

#include <algorithm>
#include <cstring>

#include "sim/eventlog/event_log_replay.h"
#include "sim/machine/boot_records.h"
#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/swtpm_engine.h"
#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/core/startup.h"
#include "tcg2-driver/measure/event_log.h"
#include "uefi/device_path.h"
#include "uefi/pe.h"
#include "uefi/tcg.h"

namespace sim {

// Passes commands on to the engine and, when on, keeps each with its answer and the boot that
// sent it.
class Tcg2Machine::Recorder : public TpmEngine {
 public:
  // Engine and platform are held by reference, so both must outlive the recorder; whether it
  // records is fixed at construction.
  Recorder(TpmEngine& Engine, sim::Platform& Machine, bool On) : engine_(Engine), machine_(Machine), on_(On) {}
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override {
    std::vector<uint8_t> response = engine_.Execute(Command);
    // When recording is off the answer still passes through unchanged; only the copy is skipped.
    if (on_) exchanges_.push_back({machine_.BootNumber(), Command, response});
    return response;
  }
  // Power cycles are forwarded but never appear among the exchanges.
  void PowerCycle() override { engine_.PowerCycle(); }
  const std::vector<TpmExchange>& Exchanges() const { return exchanges_; }
  void Clear() { exchanges_.clear(); }

 private:
  TpmEngine& engine_;
  sim::Platform& machine_;
  bool on_;
  std::vector<TpmExchange> exchanges_;
};

Tcg2Machine::Tcg2Machine(const Tcg2MachineOptions& Options)
    : Machine({Tcg2DriverEntryPoint, RestoreDriverLoadState}, Options.ImagePath, Options.ImageAccess), options_(Options) {
  // Only an image is checked: its switch is compiled in, so an option that disagrees cannot be
  // honoured and construction stops here.
  if (RunsImage() && options_.StatusCodes != (TCG2_STATUS_CODE_ENABLED != 0)) {
    throw MachineError(std::string("the image carries the status-code switch it was built with (") +
                       (TCG2_STATUS_CODE_ENABLED ? "on" : "off") + ")");
  }
  sim::Platform& platform = Platform();
  platform.PmTimer().SetWidth(options_.PmTimerBits);
  platform.PmTimer().SetCounter(options_.PmTimerStart);
  // After the driver's load-time data is back, before every boot: the host build's switch.
  if (!RunsImage()) {
    // The value is captured by copy, and the hook reapplies it to the driver's global state on
    // every reboot.
    auto setSwitch = [on = options_.StatusCodes] { DriverState.StatusCodeEnabled = on ? TRUE : FALSE; };
    setSwitch();
    platform.AddRebootHook(setSwitch);
  }

  const TpmChoice& choice = options_.Engine;
  switch (choice.Kind) {
    case TpmKind::None: break;
    case TpmKind::Libtpms: owned_engine_ = std::make_unique<LibtpmsEngine>(); break;
    case TpmKind::Model: owned_engine_ = std::make_unique<TpmModel>(choice.Model); break;
    case TpmKind::Swtpm: {
      std::string error;
      // A non-negative ServerSocket is adopted as an already connected server channel; otherwise
      // the engine connects to Port.
      owned_engine_ = choice.ServerSocket >= 0 ? SwtpmEngine::Adopt(choice.ServerSocket, choice.ControlPort)
                                               : SwtpmEngine::Connect(choice.Port, choice.ControlPort, &error);
      if (!owned_engine_) throw MachineError(error);
      break;
    }
    // A given engine is not owned: owned_engine_ stays empty and the caller keeps it alive.
    case TpmKind::Given: engine_ = choice.Engine; break;
  }
  if (owned_engine_) engine_ = owned_engine_.get();
  // Registers None is the only way to build a machine with no engine.
  if (engine_ == nullptr && options_.Registers != TpmInterface::None) {
    throw MachineError("a TPM register model needs a TPM engine");
  }

  status_ = std::make_unique<StatusCodeRecorder>(platform);
  try {
    // With PreDxeOnEngine off, the inputs get nullptr and send the engine nothing.
    inputs_ = std::make_unique<TpmPlatformInputs>(platform, options_.PreDxeOnEngine ? engine_ : nullptr, options_.Tpm);
  } catch (const std::runtime_error& e) {
    // An swtpm connection failure surfacing during startup is reported as its connection error;
    // any other runtime_error is rethrown as is.
    if (!TpmError().empty()) throw MachineError(TpmError());
    throw;
  }
  // The register models are reset with the platform at every reboot.
  if (engine_ != nullptr) {
    // The recorder sits between window and engine, so PcrRead and Engine() bypass it and leave no
    // exchanges.
    recorder_ = std::make_unique<Recorder>(*engine_, platform, options_.RecordTpm);
    window_ = std::make_unique<TpmWindow>(platform.Bus(), *recorder_, options_.Registers);
    platform.AddRebootHook([this] { window_->Reset(); });
  }
}

Tcg2Machine::~Tcg2Machine() = default;

void Tcg2Machine::Renew() { Renew(options_.Tpm); }

void Tcg2Machine::Renew(const TpmDescription& Tpm) {
  switch (options_.Engine.Kind) {
    // The cast holds because Kind alone decided which type the constructor created.
    case TpmKind::Libtpms: static_cast<LibtpmsEngine*>(engine_)->Manufacture(); break;
    case TpmKind::Model: static_cast<TpmModel*>(engine_)->Manufacture(options_.Engine.Model); break;
    // Throws before anything is cleared, so recorded exchanges and status codes survive.
    case TpmKind::Swtpm: throw MachineError("an swtpm cannot be manufactured again in place");
    case TpmKind::None:
    case TpmKind::Given: break;
  }
  // A recorder exists only when there is an engine.
  if (recorder_) recorder_->Clear();
  status_->Clear();
  inputs_->Description() = Tpm;
  Platform().PmTimer().SetCounter(options_.PmTimerStart);
  Platform().Renew();
}

TpmModel* Tcg2Machine::Model() {
  // Other kinds give nullptr, even a given engine that is itself a TpmModel.
  return options_.Engine.Kind == TpmKind::Model ? static_cast<TpmModel*>(engine_) : nullptr;
}

const std::vector<TpmExchange>& Tcg2Machine::TpmExchanges() const {
  // A static empty vector lets a reference be returned when there is no recorder.
  static const std::vector<TpmExchange> none;
  return recorder_ ? recorder_->Exchanges() : none;
}

std::string Tcg2Machine::TpmError() const {
  return options_.Engine.Kind == TpmKind::Swtpm ? static_cast<const SwtpmEngine*>(engine_)->Error() : std::string();
}

EFI_STATUS Tcg2Machine::HashLogExtendEvent(uint32_t Pcr, uint32_t Type, std::span<const uint8_t> Data, uint64_t Flags) {
  EFI_TCG2_PROTOCOL* tcg2 = Tcg2();
  if (tcg2 == nullptr) return EFI_NOT_FOUND;
  // The record is an EFI_TCG2_EVENT header followed by Data, in one local buffer that lives until
  // Run returns.
  std::vector<uint8_t> record = Tcg2EventRecord(Pcr, Type, Data);
  // The data to hash is the record's own event data: an empty message still has an address, as
  // a caller's buffer would.
  const auto data = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(record.data() + sizeof(EFI_TCG2_EVENT));
  auto* event = reinterpret_cast<EFI_TCG2_EVENT*>(record.data());
  EFI_STATUS status = EFI_SUCCESS;
  // Run executes the lambda as code of the current boot; status is captured by reference to carry
  // the result out.
  Run([&] { return status = tcg2->HashLogExtendEvent(tcg2, Flags, data, Data.size(), event); });
  return status;
}

EFI_STATUS Tcg2Machine::MeasureImage(const uint8_t* Image, uint64_t Size, uint64_t LinkTimeBase, UINT16 ImageType,
                                     const std::string& FileName) {
  auto* measure = Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID);
  if (measure == nullptr) return EFI_NOT_FOUND;
  // The device path buffer must stay alive until the call inside Run is done, which it does as a
  // local.
  std::vector<uint8_t> path = FilePathDevicePath(FileName);
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Image);
  auto* filePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  EFI_STATUS status = EFI_SUCCESS;
  Run([&] {
    return status = measure->MeasureLoadedImage(FALSE, address, Size, LinkTimeBase, ImageType, nullptr, filePath);
  });
  return status;
}

Tcg2Machine::LoadedFile Tcg2Machine::LoadAndMeasureImage(std::span<const uint8_t> File, uint64_t LinkTimeBase,
                                                         UINT16 ImageType, const std::string& FileName) {
  // The protocol is checked first so that a missing one allocates no pages.
  if (Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID) == nullptr) return {EFI_NOT_FOUND, 0};
  // For example, an application goes to EfiLoaderCode, a runtime driver to EfiRuntimeServicesCode,
  // and anything else to EfiBootServicesCode.
  const EFI_MEMORY_TYPE type = ImageType == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION      ? EfiLoaderCode
                               : ImageType == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER ? EfiRuntimeServicesCode
                                                                                    : EfiBootServicesCode;
  EFI_PHYSICAL_ADDRESS address = 0;
  // At least one page: an empty file gives 0 pages and the max raises it to 1, while 5000 bytes
  // gives 2 pages.
  const UINTN pages = std::max<UINTN>(1, EFI_SIZE_TO_PAGES(File.size()));
  if (Platform().Memory().AllocatePages(AllocateAnyPages, type, pages, &address) != EFI_SUCCESS) {
    return {EFI_OUT_OF_RESOURCES, 0};
  }
  // The pages are not freed here, so the copy stays for the rest of the boot.
  if (!File.empty()) std::memcpy(reinterpret_cast<void*>(address), File.data(), File.size());
  // The address is returned even when measurement fails.
  return {MeasureImage(reinterpret_cast<const uint8_t*>(address), File.size(), LinkTimeBase, ImageType, FileName), address};
}

Tcg2Machine::LogView Tcg2Machine::GetEventLog(EFI_TCG2_EVENT_LOG_FORMAT Format) {
  // Without the protocol, the view stays EFI_NOT_FOUND with zero addresses.
  LogView view{EFI_NOT_FOUND, 0, 0, FALSE};
  EFI_TCG2_PROTOCOL* tcg2 = Tcg2();
  if (tcg2 == nullptr) return view;
  Run([&] { return view.Status = tcg2->GetEventLog(tcg2, Format, &view.Location, &view.Last, &view.Truncated); });
  return view;
}

Tcg2Machine::HandedOutLog Tcg2Machine::EventLog(bool CryptoAgile) {
  if (Tcg2() == nullptr) return {EFI_NOT_FOUND, {}, false, "the driver installed no EFI_TCG2_PROTOCOL"};
  const LogView v = GetEventLog(CryptoAgile ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  // A zero Location counts as no log even on success.
  if (v.Status != EFI_SUCCESS || v.Location == 0) return {v.Status, {}, false, "GetEventLog handed out no log"};
  const bool truncated = v.Truncated != FALSE;
  // Nothing logged since the pre-DXE phase.
  if (v.Last == 0) return {v.Status, inputs_->PreDxeLog(), truncated, ""};
  // The first test makes the subtraction in the second one non-negative; Last must lie inside
  // EVENT_LOG_AREA_SIZE bytes from Location.
  if (v.Last < v.Location || v.Last - v.Location >= EVENT_LOG_AREA_SIZE) {
    return {v.Status, {}, false, "GetEventLog names a last entry outside the log area"};
  }
  const auto* area = reinterpret_cast<const uint8_t*>(v.Location);
  // The whole area is parsed, up to the entry at Last's offset; the bytes copied end at the end of
  // the last parsed entry, so an entry at offset 0x200 of size 0x40 yields 0x240 bytes.
  const eventlog::ParseResult parsed = eventlog::ParseEventLog(area, EVENT_LOG_AREA_SIZE, CryptoAgile, v.Last - v.Location);
  if (!parsed.Log) return {v.Status, {}, false, "the log the driver hands out does not parse: " + parsed.Error};
  const eventlog::LoggedEvent& last = parsed.Log->Events.back();
  return {v.Status, std::vector<uint8_t>(area, area + last.Offset + last.Size), truncated, ""};
}

EFI_TCG2_FINAL_EVENTS_TABLE* Tcg2Machine::FinalEventsTable() {
  return static_cast<EFI_TCG2_FINAL_EVENTS_TABLE*>(Platform().ConfigurationTables().Find(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
}

std::vector<uint8_t> Tcg2Machine::FinalEvents(bool CryptoAgile, uint64_t* NumberOfEvents) {
  const auto* table = reinterpret_cast<const uint8_t*>(FinalEventsTable());
  *NumberOfEvents = 0;
  // NumberOfEvents reads 0 when no table is installed.
  if (table == nullptr) return {};
  EFI_TCG2_FINAL_EVENTS_TABLE header;
  // The header is copied out rather than read in place through a cast.
  std::memcpy(&header, table, sizeof(header));
  *NumberOfEvents = header.NumberOfEvents;
  const eventlog::ParseResult parsed = eventlog::ParseEventEntries(
      table + sizeof(header), EVENT_LOG_AREA_SIZE - sizeof(header), CryptoAgile, header.NumberOfEvents);
  // A failed parse still yields the entries read before the failure, so the result covers the
  // readable prefix.
  const std::vector<eventlog::LoggedEvent>& events = parsed.Log ? parsed.Log->Events : parsed.ReadBefore.Events;
  // With no readable entry, only the header is returned.
  const size_t entries = events.empty() ? 0 : events.back().Offset + events.back().Size;
  return std::vector<uint8_t>(table, table + sizeof(header) + entries);
}

std::vector<uint8_t> Tcg2Machine::PcrRead(uint16_t Algorithm, uint32_t Pcr) {
  // Requires an engine; the read goes past the window and recorder.
  TpmClient tpm(*engine_);
  return tpm.PcrRead(Algorithm, Pcr);
}

PcrValues Tcg2Machine::PcrRead(const std::map<uint16_t, uint32_t>& Selection) {
  TpmClient tpm(*engine_);
  return tpm.PcrRead(Selection);
}

}  // namespace sim
