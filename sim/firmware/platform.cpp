/*
 * Builds the simulated machine: memory, variables, a host I/O bus with the timer, POST-code and
 * reset-control ports, and a per-boot Boot object that holds the UEFI tables, events, protocols,
 * faults and loaded images. Platforms stack: each constructor saves the current platform and the
 * attached bus and replaces them, and its destructor demands reverse order and restores both.
 * Image entry points and test bodies run inside Enter. Enter sets a sigsetjmp frame that
 * ResetSystem and hard resets jump back to; after a reset, the boot counts as ended until Reboot
 * or Renew replaces the Boot. Reboot keeps memory bytes and advances the high monotonic count,
 * while Renew returns everything to its built state.
 */
#include "sim/firmware/platform.h"

#include <cstring>

#include "sim/firmware/boot_services.h"
#include "sim/firmware/crc32.h"
#include "sim/firmware/fatal.h"
#include "sim/firmware/runtime_services.h"

namespace sim {

namespace {

// Not const, because the system table's FirmwareVendor field points to modifiable characters.
char16_t kFirmwareVendor[] = u"Simulated platform";
constexpr UINT32 kFirmwareRevision = 0x00010000;

// Sets the fields first and the CRC last, so the CRC covers them; any later change to the header
// needs another call, as SetRevision makes.
template <typename Table>
void SetHeader(Table& T, UINT64 Signature, UINT32 Revision) {
  T.Hdr.Signature = Signature;
  T.Hdr.Revision = Revision;
  T.Hdr.HeaderSize = sizeof(Table);
  UpdateTableCrc(T.Hdr);
}

}  // namespace

// The firmware of one boot. The system table is complete before the configuration table, which
// writes itself into it, is built.
struct Platform::Boot {
  // BootServices and RuntimeServices are declared before SystemTable, so they are
  // value-initialized before MakeSystemTable fills them; Tables is built after SystemTable, which
  // it writes into.
  explicit Boot(UINT32 Revision) : SystemTable(MakeSystemTable(Revision)), Tables(SystemTable) {}

  EFI_SYSTEM_TABLE MakeSystemTable(UINT32 Revision) {
    FillBootServices(BootServices);
    SetHeader(BootServices, EFI_BOOT_SERVICES_SIGNATURE, Revision);
    FillRuntimeServices(RuntimeServices);
    SetHeader(RuntimeServices, EFI_RUNTIME_SERVICES_SIGNATURE, Revision);
    EFI_SYSTEM_TABLE st{};
    st.FirmwareVendor = kFirmwareVendor;
    st.FirmwareRevision = kFirmwareRevision;
    st.RuntimeServices = &RuntimeServices;
    st.BootServices = &BootServices;
    SetHeader(st, EFI_SYSTEM_TABLE_SIGNATURE, Revision);
    return st;
  }

  void SetRevision(UINT32 Revision) {
    SetHeader(BootServices, EFI_BOOT_SERVICES_SIGNATURE, Revision);
    SetHeader(RuntimeServices, EFI_RUNTIME_SERVICES_SIGNATURE, Revision);
    SetHeader(SystemTable, EFI_SYSTEM_TABLE_SIGNATURE, Revision);
  }

  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  EFI_SYSTEM_TABLE SystemTable;
  ConfigTables Tables;
  sim::Events Events;
  // Declared after Events, so Events already exists when it is passed here.
  ProtocolDb Protocols{Events};
  sim::Faults Faults;
  // A deque keeps earlier loaded-image structures at their addresses when emplace_back adds
  // another, and those structures were installed by address.
  std::deque<EFI_LOADED_IMAGE_PROTOCOL> Images;
  bool ResetOperational = true;
  bool Resetting = false;  // the reset-system group has been run in this boot
};

Platform* Platform::current_ = nullptr;

// previous_ and previous_bus_ hold what the destructor must restore.
Platform::Platform(const PlatformConfig& Config)
    : previous_(current_),
      previous_bus_(AttachedHostBus()),
      config_(Config),
      built_revision_(Config.SystemTableRevision),
      memory_(Config.Memory),
      variables_(Config.Variables),
      boot_(std::make_unique<Boot>(Config.SystemTableRevision)) {
  bus_.MapIo(sim::PmTimer::kPort, sim::PmTimer::kSize, &pm_timer_);
  bus_.MapIo(PostCodePort::kPort, PostCodePort::kSize, &post_codes_);
  bus_.MapIo(sim::ResetControl::kPort, sim::ResetControl::kSize, &reset_control_);
  // A write to the reset-control port ends the running boot through RequestHardReset.
  reset_control_.SetResetHandler([this](uint8_t Value) { RequestHardReset(Value); });
  current_ = this;
  AttachHostBus(&bus_);
}

Platform::~Platform() {
  if (current_ != this) Fatal("platforms must end in the reverse order of their making");
  // The boot's tables and services are torn down first, then the parts in reverse order of
  // addition, and only then are the previous bus and platform restored.
  boot_.reset();
  while (!parts_.empty()) parts_.pop_back();
  AttachHostBus(previous_bus_);
  current_ = previous_;
}

Platform& Platform::Current() {
  if (current_ == nullptr) Fatal("a firmware service was called with no platform built");
  return *current_;
}

EFI_SYSTEM_TABLE* Platform::SystemTable() { return &boot_->SystemTable; }
EFI_BOOT_SERVICES* Platform::BootServices() { return &boot_->BootServices; }
EFI_RUNTIME_SERVICES* Platform::RuntimeServices() { return &boot_->RuntimeServices; }
sim::Events& Platform::Events() { return boot_->Events; }
ProtocolDb& Platform::Protocols() { return boot_->Protocols; }
ConfigTables& Platform::ConfigurationTables() { return boot_->Tables; }
sim::Faults& Platform::Faults() { return boot_->Faults; }

void Platform::SetSystemTableRevision(UINT32 Revision) {
  // Stored in config_ so that Reboot builds later boots with this revision; Renew goes back to
  // built_revision_.
  config_.SystemTableRevision = Revision;
  boot_->SetRevision(Revision);
}

VOID* Platform::InstallHobList(const HobBuilder& Hobs) {
  std::vector<uint8_t> list = Hobs.Build();
  EFI_PHYSICAL_ADDRESS address = 0;
  // The list is rounded up to whole BootServicesData pages, which ResetForBoot frees on the next
  // boot.
  if (EFI_ERROR(memory_.AllocatePages(AllocateAnyPages, EfiBootServicesData, EFI_SIZE_TO_PAGES(list.size()), &address))) {
    Fatal("no memory for a HOB list of %zu bytes", list.size());
  }
  auto* hobs = reinterpret_cast<VOID*>(address);
  std::memcpy(hobs, list.data(), list.size());
  boot_->Tables.Append(EFI_HOB_LIST_GUID, hobs);
  return hobs;
}

void Platform::SignalEventGroup(const EFI_GUID& Group) {
  boot_->Events.SignalGroup(Group);
  // Dispatch runs the notifications before the caller continues.
  boot_->Events.Dispatch();
}

void Platform::CheckCanRun() const {
  if (frame_ != nullptr) Fatal("StartImage and Run do not nest");
  if (boot_ended_) {
    Fatal("boot %llu ended with a reset: Reboot() before running more", static_cast<unsigned long long>(boot_number_));
  }
}

// The frame that a reset unwinds to. Nothing here is changed between sigsetjmp and the unwinding
// except through memory the platform owns.
BootOutcome Platform::Enter(BootBody Body, void* Context) {
  CheckCanRun();
  // The frame lives on Enter's stack, so Unwind may jump to it only while frame_ points to it.
  BootFrame frame;
  frame_ = &frame;
  // Passing 1 makes siglongjmp restore the signal mask as well.
  if (sigsetjmp(frame.Env, 1) == 0) {
    EFI_STATUS status = Body(Context);
    frame_ = nullptr;
    return BootOutcome{BootEnd::Returned, status, EfiResetCold, {}, 0, nullptr};
  }
  // Reached only through Unwind, after ResetSystem or RequestHardReset has filled ending_.
  frame_ = nullptr;
  boot_ended_ = true;
  return std::move(ending_);
}

void Platform::Unwind() { siglongjmp(frame_->Env, 1); }

EFI_HANDLE Platform::NewImageHandle(const ImageInfo& Image) {
  EFI_LOADED_IMAGE_PROTOCOL& loaded = boot_->Images.emplace_back();
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.SystemTable = &boot_->SystemTable;
  loaded.ImageBase = Image.Base;
  loaded.ImageSize = Image.Size;
  loaded.ImageCodeType = EfiBootServicesCode;
  loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  boot_->Protocols.Install(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &loaded);
  // Runs the notifications that installing the loaded-image protocol triggered.
  boot_->Events.Dispatch();
  return handle;
}

BootOutcome Platform::StartImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageInfo& Image) {
  struct Start {
    Platform* Self;
    EFI_IMAGE_ENTRY_POINT Entry;
    ImageInfo Image;
    EFI_HANDLE Handle;
  } start{this, Entry, Image, nullptr};
  BootOutcome outcome = Enter(
      [](void* context) {
        auto* s = static_cast<Start*>(context);
        s->Handle = s->Self->NewImageHandle(s->Image);
        return s->Entry(s->Handle, s->Self->SystemTable());
      },
      &start);
  outcome.Image = start.Handle;
  return outcome;
}

BootOutcome Platform::Run(const std::function<EFI_STATUS()>& Body) {
  // The const_cast only lets the body pass through the void* parameter; the lambda reads it back
  // as const.
  return Enter([](void* context) { return (*static_cast<const std::function<EFI_STATUS()>*>(context))(); },
               const_cast<std::function<EFI_STATUS()>*>(&Body));
}

void Platform::Reboot() {
  if (frame_ != nullptr) Fatal("Reboot() from inside a boot");
  ++boot_number_;
  boot_ended_ = false;
  // The old Boot is destroyed before memory is reset; memory bytes persist, but every page becomes
  // free.
  boot_.reset();
  memory_.ResetForBoot();
  variables_.Reboot();
  // Advances the high 32 bits and clears the low ones: 0x0000000100000005 becomes
  // 0x0000000200000000.
  monotonic_ = ((monotonic_ >> 32) + 1) << 32;
  boot_ = std::make_unique<Boot>(config_.SystemTableRevision);
  // Hooks run after the new Boot exists, so they see the new tables.
  for (const auto& hook : reboot_hooks_) hook();
}

void Platform::Renew() {
  if (frame_ != nullptr) Fatal("Renew() from inside a boot");
  boot_number_ = 1;
  boot_ended_ = false;
  monotonic_ = 0;
  resets_.clear();
  post_codes_.Clear();
  reset_control_.Clear();
  config_.SystemTableRevision = built_revision_;
  boot_.reset();
  memory_.Renew();
  variables_.Renew();
  boot_ = std::make_unique<Boot>(config_.SystemTableRevision);
  for (const auto& hook : reboot_hooks_) hook();
}

void Platform::SetResetOperational(bool Operational) { boot_->ResetOperational = Operational; }

// The reset is recorded and the boot's ending set before the notifications run: a notification
// that resets again ends the boot with its own reset, without running the group a second time.
void Platform::ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, const VOID* Data) {
  // The reset is recorded even when resets are not operational; the last field is set from
  // !ResetOperational, and the call then returns to its caller.
  ResetRecord& record = resets_.emplace_back(ResetRecord{boot_number_, Type, Status, {}, !boot_->ResetOperational});
  // Data is copied only when it is non-null; otherwise DataSize is ignored.
  if (Data != nullptr) record.Data.assign(static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + DataSize);
  if (!boot_->ResetOperational) return;
  if (frame_ == nullptr) Fatal("ResetSystem outside a boot: call it inside Platform::Run or StartImage");
  ending_ = BootOutcome{BootEnd::Reset, Status, Type, resets_.back().Data, 0, nullptr};
  // Resetting belongs to the Boot, so the group runs at most once per boot, and a reset from
  // inside it goes straight to Unwind.
  if (!boot_->Resetting) {
    boot_->Resetting = true;
    boot_->Events.RunGroupNow(EFI_EVENT_GROUP_RESET_SYSTEM);
  }
  Unwind();
}

void Platform::RequestHardReset(uint8_t ResetControlValue) {
  if (frame_ == nullptr) Fatal("hard reset 0x%02x requested outside a boot", ResetControlValue);
  ending_ = BootOutcome{BootEnd::HardReset, EFI_SUCCESS, EfiResetCold, {}, ResetControlValue, nullptr};
  Unwind();
}

EFI_STATUS Platform::NextMonotonicCount(UINT64* Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = monotonic_++;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::NextHighMonotonicCount(UINT32* HighCount) {
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  // Same step as Reboot: 0x00000003FFFFFFFF becomes 0x0000000400000000, and 4 is returned.
  monotonic_ = ((monotonic_ >> 32) + 1) << 32;
  *HighCount = static_cast<UINT32>(monotonic_ >> 32);
  return EFI_SUCCESS;
}

}  // namespace sim
