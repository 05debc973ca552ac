// boot-sim boot: a measured boot of tcg2-driver on the simulated platform, as far as the boot
// manager hands over to the operating system's loader, then the platform reset. The log the
// driver hands out is replayed and compared with the PCRs the TPM reports, by our reader and by
// tpm2_eventlog.
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "sim/eventlog/event_log_replay.h"
#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/core/protocols.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/commands.h"
#include "tools/boot-sim/image_layout.h"
#include "tools/boot-sim/log_view.h"
#include "tools/boot-sim/output.h"
#include "tools/boot-sim/tcg2_platform.h"
#include "uefi/pe.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

constexpr char kHelp[] = R"(usage: boot-sim boot [options]

Boots the simulated platform with tcg2-driver, measures images through its image-measurement
protocol, logs what a boot manager logs before it starts the operating system's loader, then
resets the platform. The event log is replayed and compared with the PCRs the TPM reports, by
boot-sim's own reader and by tpm2_eventlog when it is installed.

options:
  --driver FILE          the tcg2-driver image to run (default: the one built next to boot-sim)
  --host                 run the host build of the driver instead of an image
  --tpm KIND             libtpms (default), model (the SM3-capable TPM model), or
                         swtpm:PORT[:CONTROLPORT] for an swtpm socket on 127.0.0.1 (control
                         channel on PORT+1 unless given; it resets the TPM at every boot)
  --interface fifo|crb   the TPM's register interface (default fifo)
  --banks LIST           the PCR banks the platform asks for, from sha1,sha256,sha384,sha512,sm3
                         (default sha1,sha256,sha384,sha512); the driver allocates them and
                         resets the platform when the TPM's banks differ
  --mode agile|sha1      crypto-agile log (default) or the SHA-1-only TCG 1.2 log
  --pm-timer-bits 24|32  the width of the platform's ACPI PM timer (default 32)
  --pm-timer-start N     the PM timer's first reading, decimal or 0x hex (default 0)
  --image FILE[:KIND]    an image to measure, KIND app, driver or runtime (default: the image's
                         subsystem); repeat for more, in order. Default: tcg2-driver.efi,
                         board-config-driver.efi and boot-option.efi of this build. Applications
                         are admitted by a "db" entry holding their SHA-256 image hash.
  --log FILE             write the event log the driver hands out
  --final-events FILE    write the final-events table
  --full                 whole digests instead of short ones
  --json                 print one JSON document instead of tables

exit status: 0 when every check passes, 1 when one fails, 2 for a bad command line or file.
)";

const std::vector<CommandOption> kOptions = {
    {"driver", true}, {"host"},      {"tpm", true},          {"interface", true}, {"banks", true}, {"mode", true},
    {"image", true, true}, {"log", true}, {"final-events", true}, {"full"},          {"json"},
    {"pm-timer-bits", true}, {"pm-timer-start", true},
};

constexpr UINT32 kRequestedByDefault = 0x0F;  // SHA-1, SHA-256, SHA-384, SHA-512
constexpr unsigned kMaxBoots = 5;             // a bank allocation takes one reset; more never settles
// The platform owner's GUID in the simulated "db".
constexpr EFI_GUID kDbOwner = {0x5B0C2E7A, 0x7D14, 0x4C55, {0x9A, 0x61, 0x2E, 0x4F, 0x0B, 0x8C, 0x31, 0xD6}};
constexpr EFI_GUID kCertSha256Guid = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
constexpr size_t kSignatureListHeader = 28;  // SignatureType, SignatureListSize, SignatureHeaderSize, SignatureSize
constexpr size_t kSignatureData = 16 + 32;   // owner and SHA-256 image hash
constexpr char kCalling[] = "Calling EFI Application from Boot Option";
constexpr char kReturning[] = "Returning from EFI Application from Boot Option";
constexpr uint32_t kTpmCcPcrAllocate = 0x12B;
constexpr uint32_t kTpmCcShutdown = 0x145;

struct BankBit {
  const char* Name;
  UINT32 Bit;
  uint16_t Algorithm;
};
constexpr BankBit kBanks[] = {
    {"sha1", EFI_TCG2_BOOT_HASH_ALG_SHA1, TPM_ALG_SHA1},       {"sha256", EFI_TCG2_BOOT_HASH_ALG_SHA256, TPM_ALG_SHA256},
    {"sha384", EFI_TCG2_BOOT_HASH_ALG_SHA384, TPM_ALG_SHA384}, {"sha512", EFI_TCG2_BOOT_HASH_ALG_SHA512, TPM_ALG_SHA512},
    {"sm3", EFI_TCG2_BOOT_HASH_ALG_SM3_256, TPM_ALG_SM3_256},
};

UINT32 ParseBanks(const std::string& List) {
  UINT32 banks = 0;
  std::istringstream names(List);
  for (std::string name; std::getline(names, name, ',');) {
    if (name == "sm3_256") name = "sm3";
    const BankBit* found = nullptr;
    for (const BankBit& b : kBanks) found = name == b.Name ? &b : found;
    if (found == nullptr) throw UsageError("--banks: unknown bank '" + name + "'; banks are sha1, sha256, sha384, sha512, sm3");
    banks |= found->Bit;
  }
  if (banks == 0) throw UsageError("--banks needs at least one bank");
  return banks;
}

// A reading of a PM timer Bits wide, in decimal or 0x hex.
uint32_t ParseTimerReading(const std::string& Text, unsigned Bits) {
  const bool hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const char* first = Text.data() + (hex ? 2 : 0);
  const char* last = Text.data() + Text.size();
  const uint64_t max = (uint64_t{1} << Bits) - 1;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  if (first == last || error != std::errc() || end != last || value > max) {
    throw UsageError("--pm-timer-start takes a reading of the " + std::to_string(Bits) + "-bit timer, 0 to " +
                     HexNumber(max) + ", not '" + Text + "'");
  }
  return static_cast<uint32_t>(value);
}

std::string TimerText(const Tcg2Setup& Setup) {
  return std::to_string(Setup.PmTimerBits) + " bits, first reading " + HexNumber(Setup.PmTimerStart);
}

std::string BanksText(UINT32 Banks) {
  std::string text;
  for (const BankBit& b : kBanks) {
    if ((Banks & b.Bit) != 0) text += (text.empty() ? "" : ",") + BankName(b.Algorithm);
  }
  return text;
}

uint32_t Be32(const std::vector<uint8_t>& B, size_t At) {
  return At + 4 <= B.size() ? (uint32_t{B[At]} << 24) | (uint32_t{B[At + 1]} << 16) | (uint32_t{B[At + 2]} << 8) | B[At + 3]
                            : 0;
}

// The banks a TPM2_PCR_Allocate command switches on (+) and off (-).
std::string AllocationText(const std::vector<uint8_t>& Command) {
  constexpr size_t kSelections = 27;  // after the header, the platform handle and the password session
  std::string text;
  const uint32_t count = Be32(Command, kSelections);
  size_t at = kSelections + 4;
  for (uint32_t i = 0; i < count && at + 3 <= Command.size(); ++i) {
    const uint16_t alg = static_cast<uint16_t>((Command[at] << 8) | Command[at + 1]);
    const size_t selectSize = Command[at + 2];
    bool on = false;
    for (size_t j = 0; j < selectSize && at + 3 + j < Command.size(); ++j) on = on || Command[at + 3 + j] != 0;
    text += (text.empty() ? "" : " ") + std::string(on ? "+" : "-") + BankName(alg);
    at += 3 + selectSize;
  }
  return text;
}

std::string EndText(const sim::BootOutcome& Outcome) {
  switch (Outcome.End) {
    case sim::BootEnd::Returned: return "returned " + StatusText(Outcome.Status);
    case sim::BootEnd::Reset: return Outcome.ResetType == EfiResetCold ? "cold reset" : "reset";
    case sim::BootEnd::HardReset: return "hard reset";
  }
  return "?";
}

template <typename T>
void Append(std::vector<uint8_t>& Out, const T& Value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&Value);
  Out.insert(Out.end(), bytes, bytes + sizeof(T));
}

struct Image {
  std::string Path;
  std::string Kind;  // app, driver, runtime
  UINT16 Type;
  std::vector<uint8_t> Bytes;  // never empty, so that its address is real
  uint64_t Size;
  ImageLayout Layout;
  std::optional<size_t> DbEntry;  // applications: the entry of "db" that admits it
};

Image ReadImage(const std::string& Argument) {
  Image image;
  image.Path = Argument;
  for (const char* kind : {"app", "driver", "runtime"}) {
    const std::string suffix = std::string(":") + kind;
    if (Argument.size() > suffix.size() && Argument.compare(Argument.size() - suffix.size(), suffix.size(), suffix) == 0) {
      image.Path = Argument.substr(0, Argument.size() - suffix.size());
      image.Kind = kind;
    }
  }
  image.Bytes = ReadInputFile(image.Path);
  image.Size = image.Bytes.size();
  image.Layout = ReadImageLayout(image.Bytes);
  if (image.Kind.empty()) {
    switch (image.Layout.Subsystem) {
      case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION: image.Kind = "app"; break;
      case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER: image.Kind = "driver"; break;
      case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER: image.Kind = "runtime"; break;
      default:
        throw UsageError(image.Path + " names no UEFI subsystem; say which kind it is: " + image.Path + ":app, :driver or :runtime");
    }
  }
  image.Type = image.Kind == "app"      ? EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION
               : image.Kind == "driver" ? EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER
                                        : EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
  if (image.Bytes.empty()) image.Bytes.resize(1);
  return image;
}

// The PCR an image's event goes to.
std::string ImagePcr(const Image& I) {
  return I.Type == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ? "4" : "2";
}

struct Check {
  std::string Name;
  enum { Passed, Failed, Skipped } Result;
  std::string Detail;
};

class BootRun {
 public:
  BootRun(const Arguments& Args) : args_(Args), full_(Args.Has("full")) {}
  int Run();

 private:
  void Configure();
  bool StartDriver();
  void SeedDb();
  void ManagerSequence();
  EFI_STATUS Log(uint32_t Pcr, uint32_t Type, const std::string& Text);
  void ReadPcrs();
  void ResetPlatform();
  void RunChecks();
  int Report();
  void PrintText();
  void PrintJson();

  const Arguments& args_;
  bool full_;
  Tcg2Setup setup_;
  bool agile_ = true;
  std::vector<Image> images_;
  std::unique_ptr<Tcg2Platform> machine_;
  std::vector<DriverBoot> boots_;
  std::string failure_;  // why the run stopped early
  EFI_TCG2_PROTOCOL* tcg2_ = nullptr;
  IMAGE_AUTHORITY_LOCATION location_{};
  std::vector<uint8_t> db_;
  std::vector<uint8_t> log_;
  bool truncated_ = false;
  size_t handedOutAt_ = 0;  // the log's size when the loader took it
  std::optional<eventlog::ParsedLog> parsed_;
  std::string parseError_;
  std::vector<uint8_t> finalEvents_;
  uint64_t finalCount_ = 0;
  PcrValues tpmPcrs_;
  PcrValues replayPcrs_;
  std::optional<sim::BootOutcome> reset_;
  size_t exchangesBeforeReset_ = 0;
  std::vector<Check> checks_;
  struct Call {
    std::string What;
    std::string Pcr;
    EFI_STATUS Status;
    std::string Note = "";
  };
  std::vector<Call> calls_;  // the boot manager's logging calls
};

void BootRun::Configure() {
  if (args_.Has("host") && args_.Has("driver")) throw UsageError("--host and --driver exclude each other");
  if (!args_.Has("host")) {
    setup_.DriverImage = args_.Value("driver").value_or(BuiltImage("tcg2-driver.efi"));
    if (setup_.DriverImage.empty()) throw UsageError("this build made no driver image: use --host or --driver FILE");
    ReadInputFile(setup_.DriverImage);
  }
  setup_.Tpm = ParseTpmChoice(args_.Value("tpm").value_or("libtpms"));
  const std::string interface = args_.Value("interface").value_or("fifo");
  if (interface != "fifo" && interface != "crb") throw UsageError("--interface takes fifo or crb, not '" + interface + "'");
  setup_.Crb = interface == "crb";
  setup_.Description.InterfaceType = setup_.Crb ? 0 : TPM_INTERFACE_FIFO;
  setup_.Description.RequestedPcrBanks = args_.Has("banks") ? ParseBanks(*args_.Value("banks")) : kRequestedByDefault;
  const std::string mode = args_.Value("mode").value_or("agile");
  if (mode != "agile" && mode != "sha1") throw UsageError("--mode takes agile or sha1, not '" + mode + "'");
  agile_ = mode == "agile";
  setup_.Description.TpmType = agile_ ? TPM_TYPE_CRYPTO_AGILE : TPM_TYPE_SHA1_ONLY;
  const std::string bits = args_.Value("pm-timer-bits").value_or("32");
  if (bits != "24" && bits != "32") throw UsageError("--pm-timer-bits takes 24 or 32, not '" + bits + "'");
  setup_.PmTimerBits = bits == "24" ? 24 : 32;
  if (const auto start = args_.Value("pm-timer-start")) setup_.PmTimerStart = ParseTimerReading(*start, setup_.PmTimerBits);

  std::vector<std::string> images = args_.Values("image");
  if (images.empty()) {
    for (const char* name : {"tcg2-driver.efi", "board-config-driver.efi", "boot-option.efi"}) {
      if (!BuiltImage(name).empty()) images.push_back(BuiltImage(name));
    }
  }
  for (const std::string& argument : images) images_.push_back(ReadImage(argument));
}

bool BootRun::StartDriver() {
  machine_ = std::make_unique<Tcg2Platform>(setup_);
  SeedDb();
  boots_ = machine_->BootDriver(kMaxBoots);
  const sim::BootOutcome& last = boots_.back().Outcome;
  if (last.End != sim::BootEnd::Returned) {
    failure_ = "the driver still reset the platform after " + std::to_string(boots_.size()) + " boots";
  } else if (last.Status != EFI_SUCCESS) {
    failure_ = "the driver's entry point returned " + StatusText(last.Status);
  } else if ((tcg2_ = machine_->Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID)) == nullptr) {
    failure_ = "the driver installed no EFI_TCG2_PROTOCOL";
  }
  if (!failure_.empty() && !machine_->TpmError().empty()) failure_ += " (" + machine_->TpmError() + ")";
  return failure_.empty();
}

// The "db" the platform's image verifier admits applications by: one EFI_SIGNATURE_LIST of
// SHA-256 image hashes, an entry per distinct application.
void BootRun::SeedDb() {
  std::vector<std::vector<uint8_t>> hashes;
  for (Image& image : images_) {
    if (image.Type != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) continue;
    const std::vector<uint8_t> hash = ImageDigest(image.Bytes, image.Layout, TPM_ALG_SHA256);
    size_t entry = 0;
    while (entry < hashes.size() && hashes[entry] != hash) ++entry;
    if (entry == hashes.size()) hashes.push_back(hash);
    image.DbEntry = entry;
  }
  if (hashes.empty()) return;
  Append(db_, kCertSha256Guid);
  Append(db_, static_cast<uint32_t>(kSignatureListHeader + hashes.size() * kSignatureData));
  Append(db_, uint32_t{0});
  Append(db_, static_cast<uint32_t>(kSignatureData));
  for (const std::vector<uint8_t>& hash : hashes) {
    Append(db_, kDbOwner);
    db_.insert(db_.end(), hash.begin(), hash.end());
  }
  constexpr UINT32 kDbAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  machine_->Platform().Variables().Seed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kDbAttributes, db_);
}

EFI_STATUS BootRun::Log(uint32_t Pcr, uint32_t Type, const std::string& Text) {
  std::vector<uint8_t> record(sizeof(EFI_TCG2_EVENT) + Text.size());
  EFI_TCG2_EVENT event{};
  event.Size = static_cast<UINT32>(record.size());
  event.Header = {sizeof(EFI_TCG2_EVENT_HEADER), EFI_TCG2_EVENT_HEADER_VERSION, Pcr, Type};
  std::memcpy(record.data(), &event, sizeof(event));
  std::memcpy(record.data() + sizeof(event), Text.data(), Text.size());
  EFI_TCG2_PROTOCOL* tcg2 = tcg2_;
  auto* data = record.data() + sizeof(event);
  return machine_->Platform()
      .Run([tcg2, data, &Text, &record] {
        return tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), Text.size(),
                                        reinterpret_cast<EFI_TCG2_EVENT*>(record.data()));
      })
      .Status;
}

// What a boot manager does once the drivers run: ready-to-boot, the separators, the images of
// the boot option, the actions around starting it, and the loader taking the event log.
void BootRun::ManagerSequence() {
  sim::Platform& platform = machine_->Platform();
  platform.ConfigurationTables().Install(&IMAGE_AUTHORITY_LOCATION_GUID, &location_);
  platform.Run([&platform] {
    platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    return EFI_SUCCESS;
  });
  EFI_STATUS separators = EFI_SUCCESS;
  for (uint32_t pcr = 0; pcr <= 7; ++pcr) {
    const EFI_STATUS status = Log(pcr, EV_SEPARATOR, std::string(4, '\0'));
    if (status != EFI_SUCCESS && separators == EFI_SUCCESS) separators = status;
  }
  calls_.push_back({"HashLogExtendEvent EV_SEPARATOR", "0-7", separators});

  if (machine_->Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID) == nullptr && !images_.empty()) {
    failure_ = "the driver installed no TCG2_IMAGE_MEASURE_PROTOCOL";
    return;
  }
  for (Image& image : images_) {
    // The verifier names the entry that admitted this application.
    location_ = image.DbEntry ? IMAGE_AUTHORITY_LOCATION{static_cast<UINT32>(kSignatureListHeader + *image.DbEntry * kSignatureData),
                                                         static_cast<UINT32>(kSignatureData)}
                              : IMAGE_AUTHORITY_LOCATION{};
    const EFI_STATUS status =
        machine_->MeasureImage(image.Bytes.data(), image.Size, image.Layout.ImageBase, image.Type, BaseName(image.Path));
    calls_.push_back({"MeasureLoadedImage " + BaseName(image.Path) + " (" + image.Kind + ")", ImagePcr(image), status,
                      image.DbEntry ? "the db entry that admits it goes into PCR 7 first" : ""});
  }

  for (const char* action : {kCalling, kReturning}) {
    for (uint32_t pcr : {4u, 7u}) {
      calls_.push_back({std::string("HashLogExtendEvent \"") + action + "\"", std::to_string(pcr), Log(pcr, EV_EFI_ACTION, action),
                        pcr == 4 ? "not logged: the driver logs EV_EFI_ACTION into PCR 7 only" : ""});
    }
    // Between the two, the loader takes the log: from here on the final-events table fills.
    if (action == kCalling) {
      const Tcg2Platform::HandedOutLog taken = machine_->EventLog(agile_);
      handedOutAt_ = taken.Bytes.size();
      calls_.push_back({"GetEventLog (by the loader)", "", taken.Status});
    }
  }
  const Tcg2Platform::HandedOutLog log = machine_->EventLog(agile_);
  calls_.push_back({"GetEventLog", "", log.Status});
  if (!log.Error.empty()) {
    failure_ = log.Error;
    return;
  }
  log_ = log.Bytes;
  truncated_ = log.Truncated;
  eventlog::ParseResult parsed = eventlog::ParseEventLog(log_.data(), log_.size(), agile_);
  parsed_ = std::move(parsed.Log);
  parseError_ = parsed.Error;
}

void BootRun::ReadPcrs() {
  sim::TpmClient tpm(machine_->Tpm());
  std::set<uint32_t> indexes = {0, 1, 2, 3, 4, 5, 6, 7};
  if (parsed_) {
    for (const eventlog::LoggedEvent& e : parsed_->Events) indexes.insert(e.Pcr);
  }
  for (uint16_t alg : tpm.ActiveBanks()) {
    for (uint32_t pcr : indexes) tpmPcrs_[alg][pcr] = tpm.PcrRead(alg, pcr);
  }
  if (parsed_) {
    std::vector<uint16_t> logged = parsed_->Algorithms;
    if (!agile_) logged = {TPM_ALG_SHA1};
    replayPcrs_ = ReplayedValues(eventlog::ReplayEventLog(*parsed_), logged, indexes);
  }
}

void BootRun::ResetPlatform() {
  sim::Platform& platform = machine_->Platform();
  exchangesBeforeReset_ = machine_->Exchanges().size();
  reset_ = platform.Run([&platform] {
    platform.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  });
}

void BootRun::RunChecks() {
  // Our replay against the TPM, in every bank the log carries.
  if (!parsed_) {
    checks_.push_back({"replay", Check::Failed, "the log does not parse: " + parseError_});
  } else {
    std::string differs;
    size_t compared = 0;
    for (const auto& [alg, bank] : replayPcrs_) {
      for (const auto& [pcr, value] : bank) {
        auto tpmBank = tpmPcrs_.find(alg);
        const bool same = tpmBank != tpmPcrs_.end() && tpmBank->second.count(pcr) != 0 && tpmBank->second.at(pcr) == value;
        if (!same) differs += " " + BankName(alg) + "/" + std::to_string(pcr);
        ++compared;
      }
    }
    std::string detail = "the log (" + Count(parsed_->Events.size(), "event") + ") replays to the TPM's PCRs: " +
                         Count(compared, "value") + " in " + Count(replayPcrs_.size(), "bank");
    if (truncated_) detail = "the driver reports the log truncated";
    checks_.push_back({"replay", differs.empty() && !truncated_ ? Check::Passed : Check::Failed,
                       differs.empty() ? detail : "the replay differs from the TPM in" + differs});
  }

  // tpm2_eventlog parses the log and its replay agrees with ours.
  if (!agile_) {
    checks_.push_back({"tpm2_eventlog", Check::Skipped, "it reads crypto-agile logs only"});
  } else if (!eventlog::Tpm2EventlogInstalled()) {
    checks_.push_back({"tpm2_eventlog", Check::Skipped, "not installed"});
  } else if (parsed_) {
    const eventlog::Tpm2EventlogReport report = eventlog::RunTpm2Eventlog(log_);
    std::string differs;
    for (const auto& [alg, bank] : eventlog::ReplayAsTpm2Eventlog(*parsed_)) {
      for (const auto& [pcr, value] : bank) {
        const auto& pcrs = report.Pcrs.count(eventlog::TpmAlgorithmName(alg)) != 0
                               ? report.Pcrs.at(eventlog::TpmAlgorithmName(alg))
                               : eventlog::PcrBank{};
        if (pcrs.count(pcr) == 0 || pcrs.at(pcr) != value) differs += " " + BankName(alg) + "/" + std::to_string(pcr);
      }
    }
    if (!report.Parsed) {
      std::string output = report.Output.substr(0, report.Output.find('\n'));
      checks_.push_back({"tpm2_eventlog", Check::Failed, "it rejects the log: " + output});
    } else if (report.Events != parsed_->Events.size()) {
      checks_.push_back({"tpm2_eventlog", Check::Failed,
                         "it lists " + std::to_string(report.Events) + " events, our reader " +
                             std::to_string(parsed_->Events.size())});
    } else {
      checks_.push_back({"tpm2_eventlog", differs.empty() ? Check::Passed : Check::Failed,
                         differs.empty() ? "it parses the log (" + Count(report.Events, "event") + ") and its replay agrees"
                                         : "its replay differs in" + differs});
    }
  }

  // The final-events table holds exactly the entries logged after the loader took the log.
  if (parsed_) {
    uint64_t expected = 0;
    for (const eventlog::LoggedEvent& e : parsed_->Events) expected += e.Offset >= handedOutAt_ ? 1 : 0;
    const std::vector<uint8_t> tail(log_.begin() + static_cast<std::ptrdiff_t>(handedOutAt_), log_.end());
    const bool same = finalCount_ == expected && finalEvents_.size() == sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) + tail.size() &&
                      std::equal(tail.begin(), tail.end(), finalEvents_.begin() + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE));
    checks_.push_back({"final events", same ? Check::Passed : Check::Failed,
                       same ? "the final-events table holds the " + Count(expected, "event") +
                                  " logged after GetEventLog, byte for byte"
                            : "the final-events table holds " + Count(finalCount_, "event") + ", the log " +
                                  std::to_string(expected) + " after GetEventLog"});
  }

  // The image events carry the digests of our own reading of each image.
  if (parsed_ && !images_.empty()) {
    std::string wrong;
    for (const Image& image : images_) {
      const auto address = reinterpret_cast<uint64_t>(image.Bytes.data());
      const eventlog::LoggedEvent* found = nullptr;
      for (const eventlog::LoggedEvent& e : parsed_->Events) {
        uint64_t location = 0;
        if (e.Type >= EV_EFI_BOOT_SERVICES_APPLICATION && e.Type <= EV_EFI_RUNTIME_SERVICES_DRIVER && e.Data.size() >= 8) {
          std::memcpy(&location, e.Data.data(), 8);
        }
        if (location == address) found = &e;
      }
      bool same = found != nullptr;
      for (const auto& [alg, digest] : found != nullptr ? found->Digests : std::map<uint16_t, std::vector<uint8_t>>{}) {
        same = same && digest == ImageDigest(image.Bytes, image.Layout, alg);
      }
      if (!same) wrong += " " + BaseName(image.Path) + (found == nullptr ? " (no event)" : "");
    }
    checks_.push_back({"images", wrong.empty() ? Check::Passed : Check::Failed,
                       wrong.empty() ? "every image event carries the digests of boot-sim's own reading of the image"
                                     : "image events that differ from boot-sim's reading:" + wrong});
  }

  // Every call the boot manager and the image loader made succeeded.
  std::string failedCalls;
  for (const Call& c : calls_) {
    if (c.Status != EFI_SUCCESS) failedCalls += " " + c.What + " (" + StatusText(c.Status) + ")";
  }
  checks_.push_back({"calls", failedCalls.empty() ? Check::Passed : Check::Failed,
                     failedCalls.empty() ? "every HashLogExtendEvent, MeasureLoadedImage and GetEventLog call succeeded"
                                         : "failed:" + failedCalls});

  // The platform reset sends exactly one command to the TPM: TPM2_Shutdown(CLEAR), accepted.
  const std::vector<TpmExchange>& exchanges = machine_->Exchanges();
  const bool reset = reset_ && reset_->End == sim::BootEnd::Reset;
  const size_t sent = exchanges.size() - exchangesBeforeReset_;
  const TpmExchange* shutdown = sent == 1 ? &exchanges.back() : nullptr;
  const bool shutdownClear = shutdown != nullptr && shutdown->Command.size() == 12 && Be32(shutdown->Command, 6) == kTpmCcShutdown &&
                             shutdown->Command[10] == 0 && shutdown->Command[11] == 0;
  if (reset && shutdownClear && Be32(shutdown->Response, 6) == 0) {
    checks_.push_back({"shutdown", Check::Passed, "the platform reset sent TPM2_Shutdown(CLEAR); the TPM accepted it"});
  } else {
    checks_.push_back({"shutdown", Check::Failed,
                       !reset           ? "the platform did not reset"
                       : !shutdownClear ? "the platform reset sent " + Count(sent, "command") + ", not one TPM2_Shutdown(CLEAR)"
                                        : "the TPM answered TPM2_Shutdown with " + HexNumber(Be32(shutdown->Response, 6))});
  }
}

int BootRun::Run() {
  Configure();
  if (StartDriver()) {
    ManagerSequence();
    if (failure_.empty()) {
      finalEvents_ = machine_->FinalEvents(agile_, &finalCount_);
      ReadPcrs();
      ResetPlatform();
      RunChecks();
    }
  }
  // A TPM that stopped answering makes every result of the run doubtful.
  if (failure_.empty() && machine_ && !machine_->TpmError().empty()) failure_ = machine_->TpmError();
  if (failure_.empty()) {
    if (const auto path = args_.Value("log")) WriteOutputFile(*path, log_);
    if (const auto path = args_.Value("final-events")) WriteOutputFile(*path, finalEvents_);
  }
  return Report();
}

bool AllPassed(const std::vector<Check>& Checks) {
  for (const Check& c : Checks) {
    if (c.Result == Check::Failed) return false;
  }
  return true;
}

std::string VerdictText(const std::string& Failure, const std::vector<Check>& Checks) {
  if (!Failure.empty()) return "FAILED: " + Failure;
  std::string failed;
  for (const Check& c : Checks) {
    if (c.Result == Check::Failed) failed += (failed.empty() ? "" : ", ") + c.Name;
  }
  return failed.empty() ? "replay matches" : "FAILED: " + failed;
}

int BootRun::Report() {
  if (args_.Has("json")) {
    PrintJson();
  } else {
    PrintText();
  }
  return failure_.empty() && AllPassed(checks_) ? kExitPassed : kExitFailed;
}

void BootRun::PrintText() {
  std::ostream& out = std::cout;
  out << "boot-sim boot\n";
  Table config({"", ""});
  config.AddRow({"driver", setup_.DriverImage.empty() ? "host build" : "image " + DisplayPath(setup_.DriverImage)});
  config.AddRow({"TPM", TpmChoiceText(setup_.Tpm) + ", " + (setup_.Crb ? "CRB" : "FIFO") + " interface at 0xFED40000"});
  config.AddRow({"log format", agile_ ? "crypto-agile (TCG_PCR_EVENT2)" : "SHA-1 only (TCG_PCR_EVENT)"});
  config.AddRow({"banks asked", BanksText(setup_.Description.RequestedPcrBanks)});
  config.AddRow({"PM timer", TimerText(setup_)});
  config.Print(out);

  out << "\nBoots\n";
  Table boots({"BOOT", "END", "TPM BANK ALLOCATION"});
  for (const DriverBoot& b : boots_) {
    std::string allocation;
    for (const TpmExchange& x : machine_->Exchanges()) {
      if (x.Boot == b.Boot && Be32(x.Command, 6) == kTpmCcPcrAllocate) allocation = AllocationText(x.Command);
    }
    boots.AddRow({std::to_string(b.Boot), EndText(b.Outcome), allocation.empty() ? "-" : allocation});
  }
  boots.Print(out);

  if (!images_.empty()) {
    out << "\nImages\n";
    Table images({"FILE", "SIZE", "KIND", "FORMAT", "DIGEST RULE", "ADMITTED BY"});
    for (const Image& image : images_) {
      images.AddRow({BaseName(image.Path), std::to_string(image.Size), image.Kind, FormatName(image.Layout.Format),
                     RuleName(image.Layout), image.DbEntry ? "db entry " + std::to_string(*image.DbEntry) : "-"});
    }
    images.Print(out);
  }
  if (!calls_.empty()) {
    out << "\nBoot manager, in order after ready-to-boot\n";
    Table calls({"CALL", "PCR", "RESULT"});
    for (const Call& c : calls_) {
      calls.AddRow({c.What, c.Pcr.empty() ? "-" : c.Pcr, StatusText(c.Status) + (c.Note.empty() ? "" : " (" + c.Note + ")")});
    }
    calls.Print(out);
  }
  if (parsed_) {
    out << "\nEvent log: " << Count(parsed_->Events.size(), "event") << ", " << Count(log_.size(), "byte");
    if (const auto path = args_.Value("log")) out << ", written to " << *path;
    out << "\n";
    PrintEvents(out, *parsed_, full_);
    out << "\nFinal-events table: " << Count(finalCount_, "event");
    if (const auto path = args_.Value("final-events")) out << ", written to " << *path;
    out << "\n";
  }
  if (!tpmPcrs_.empty()) {
    out << "\nPCRs read from the TPM (REPLAY: the log replays to the same value)\n";
    PrintPcrs(out, tpmPcrs_, &replayPcrs_, full_);
  }
  if (!checks_.empty()) {
    out << "\nChecks\n";
    Table checks({"RESULT", "CHECK", "DETAIL"});
    for (const Check& c : checks_) {
      checks.AddRow({c.Result == Check::Passed ? "pass" : c.Result == Check::Failed ? "FAIL" : "skip", c.Name, c.Detail});
    }
    checks.Print(out);
  }
  if (reset_) out << "\nPlatform reset: " << EndText(*reset_) << "\n";
  out << "\nverdict: " << VerdictText(failure_, checks_) << "\n";
}

void BootRun::PrintJson() {
  Json doc = Json::Object();
  doc.Set("command", "boot");
  doc.Set("driver", setup_.DriverImage.empty() ? Json("host build") : Json(setup_.DriverImage));
  doc.Set("tpm", TpmChoiceText(setup_.Tpm));
  doc.Set("interface", setup_.Crb ? "crb" : "fifo");
  doc.Set("mode", agile_ ? "agile" : "sha1");
  doc.Set("requestedBanks", BanksText(setup_.Description.RequestedPcrBanks));
  doc.Set("pmTimer", TimerText(setup_));
  Json boots = Json::Array();
  for (const DriverBoot& b : boots_) {
    Json boot = Json::Object();
    boot.Set("boot", b.Boot).Set("end", EndText(b.Outcome));
    for (const TpmExchange& x : machine_->Exchanges()) {
      if (x.Boot == b.Boot && Be32(x.Command, 6) == kTpmCcPcrAllocate) boot.Set("allocation", AllocationText(x.Command));
    }
    boots.Add(std::move(boot));
  }
  doc.Set("boots", std::move(boots));
  Json images = Json::Array();
  for (const Image& image : images_) {
    Json entry = Json::Object();
    entry.Set("file", image.Path)
        .Set("kind", image.Kind)
        .Set("format", FormatName(image.Layout.Format))
        .Set("rawBytes", image.Layout.RawBytes)
        .Set("rule", RuleName(image.Layout));
    if (image.DbEntry) entry.Set("dbEntry", static_cast<uint64_t>(*image.DbEntry));
    images.Add(std::move(entry));
  }
  doc.Set("images", std::move(images));
  Json calls = Json::Array();
  for (const Call& c : calls_) {
    Json call = Json::Object();
    call.Set("call", c.What).Set("pcr", c.Pcr).Set("status", StatusText(c.Status));
    calls.Add(std::move(call));
  }
  doc.Set("calls", std::move(calls));
  if (parsed_) {
    doc.Set("logBytes", static_cast<uint64_t>(log_.size()));
    doc.Set("events", EventsJson(*parsed_));
    doc.Set("finalEvents", finalCount_);
  }
  doc.Set("pcrs", PcrsJson(tpmPcrs_));
  doc.Set("replay", PcrsJson(replayPcrs_));
  Json checks = Json::Array();
  for (const Check& c : checks_) {
    Json check = Json::Object();
    check.Set("check", c.Name)
        .Set("result", c.Result == Check::Passed ? "pass" : c.Result == Check::Failed ? "fail" : "skip")
        .Set("detail", c.Detail);
    checks.Add(std::move(check));
  }
  doc.Set("checks", std::move(checks));
  if (reset_) doc.Set("reset", EndText(*reset_));
  doc.Set("verdict", VerdictText(failure_, checks_));
  doc.Write(std::cout);
  std::cout << "\n";
}

}  // namespace

int RunBoot(const std::vector<std::string>& Words) {
  const Arguments args(Words, kOptions, "boot");
  if (args.Help()) {
    std::cout << kHelp;
    return kExitPassed;
  }
  if (!args.Positionals().empty()) throw UsageError("boot takes no file '" + args.Positionals()[0] + "'; see boot-sim boot --help");
  BootRun run(args);
  return run.Run();
}

}  // namespace bootsim
