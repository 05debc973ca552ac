// boot-sim boot: a measured boot of tcg2-driver on the simulated platform, as far as the boot
// manager hands over to the operating system's loader, then the platform reset. The log the
// driver hands out is replayed and compared with the PCRs the TPM reports, by our reader and by
// tpm2_eventlog. With --vm the same boot runs in QEMU instead (vm_boot.h).
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include "sim/tpm/tpm_client.h"
#include "tcg2-driver/core/protocols.h"
#include "tools/boot-sim/boot_inputs.h"
#include "tools/boot-sim/boot_report.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/commands.h"
#include "tools/boot-sim/log_view.h"
#include "tools/boot-sim/output.h"
#include "tools/boot-sim/private_swtpm.h"
#include "tools/boot-sim/tpm_choice.h"
#include "tools/boot-sim/vm_boot.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

// The usage text that RunBoot prints unchanged for --help. Its option names match the entries of
// kOptions below.
constexpr char kHelp[] = R"(usage: boot-sim boot [options]

Boots the simulated platform with tcg2-driver, measures images through its image-measurement
protocol, logs what a boot manager logs before it starts the operating system's loader, then
resets the platform. The event log is replayed and compared with the PCRs the TPM reports, by
boot-sim's own reader and by tpm2_eventlog when it is installed. With --vm the same boot runs in
QEMU's q35 machine on boot-sim's own firmware, with QEMU's TPM device backed by swtpm.

options:
  --driver FILE          the tcg2-driver image to run (default: the one built next to boot-sim)
  --host                 run the host build of the driver instead of an image
  --tpm KIND             libtpms (default), model (the SM3-capable TPM model), swtpm (an swtpm
                         socket that boot-sim starts and stops, swtpm and swtpm_setup on the
                         PATH), or swtpm:PORT[:CONTROLPORT] for a running swtpm socket on
                         127.0.0.1 (control channel on PORT+1 unless given; it resets the TPM at
                         every boot)
  --tpm-state DIR        with --tpm swtpm: keep the TPM's state in DIR (made when missing) instead
                         of a temporary directory, so that it outlives the run
  --tpm-banks LIST       with --tpm swtpm or --vm: the banks a new swtpm is manufactured with
                         (default sha1,sha256,sha384,sha512)
  --interface fifo|crb   the TPM's register interface (default fifo)
  --banks LIST           the PCR banks the platform asks for, from sha1,sha256,sha384,sha512,
                         sm3_256 (sm3 for short) (default sha1,sha256,sha384,sha512); the driver
                         allocates them and resets the platform when the TPM's banks differ; a
                         bank the TPM does not implement is left out, with a warning
  --mode agile|sha1      crypto-agile log (default) or the SHA-1-only TCG 1.2 log
  --pm-timer-bits 24|32  the width of the platform's ACPI PM timer (default 32)
  --pm-timer-start N     the PM timer's first reading, decimal or 0x hex (default 0); with --vm
                         the firmware starts the driver when the timer reads N
  --image FILE[:KIND]    an image to measure, KIND app, driver or runtime (default: the image's
                         subsystem); repeat for more, in order. Default: tcg2-driver.efi,
                         board-config-driver.efi and boot-option.efi of this build. Applications
                         are admitted by a "db" entry holding their SHA-256 image hash.
  --log FILE             write the event log the driver hands out
  --final-events FILE    write the final-events table
  --full                 whole digests instead of short ones
  --json                 print one JSON document instead of tables

in QEMU (qemu-system-x86_64, swtpm and swtpm_setup on the PATH):
  --vm                   boot in QEMU's q35 machine (TCG) on boot-sim's own firmware, with
                         QEMU's tpm-tis (fifo) or tpm-crb device backed by swtpm; --host and
                         --tpm do not apply, and q35's PM timer has 24 bits
  --firmware ROM         the VM firmware (default: vm-firmware.rom built next to boot-sim)
  --vm-timeout SECONDS   how long QEMU may run before it is stopped (default 120)
  --withhold tpm-device-info
                         the firmware leaves out the protocol tcg2-driver's dependencies wait
                         for: the dispatcher does not start the driver, and says why
  With --vm the drivers start from the firmware volume at the start of the ROM; --driver FILE
  packs FILE into a new volume in a copy of the ROM.

with --vm, an operating system (Debian's kernel and busybox, cached by scripts/fetch-linux.sh,
which also makes the UKI and the GRUB image):
  --linux                the boot manager loads and starts Linux's EFI stub (measured into PCR 4)
                         with boot-sim's initramfs; Linux reports on the serial port what it saw:
                         its event log, the PCRs it reads through its own TPM driver and its
                         kernel messages; it then fills free memory with a marker and reboots,
                         and the next boot shows what the driver did with the memory-overwrite
                         request Linux's stub left
  --kernel FILE          the kernel's EFI stub image (default: linux/vmlinuz next to boot-sim)
  --initrd FILE          the initrd (default: linux/initramfs.cpio next to boot-sim)
  --append TEXT          words added to the kernel command line (with --uki the boot manager passes
                         the line as load options, which the stub measures into PCR 12 and hands
                         the kernel in place of .cmdline, Secure Boot being off)
  --os-log FILE          write the event log as Linux exposes it (binary_bios_measurements)
  --os-pcrs FILE         write the PCRs Linux read, in tpm2_pcrread's YAML, all but PCR 10,
                         which IMA extends in the running kernel
  --early-get-event-log  the boot manager calls GetEventLog before it starts Linux, so that the
                         events logged after it reach Linux through the final-events table
  --uki [FILE]           instead of the kernel, a unified kernel image: systemd's EFI stub with
                         the kernel, initrd, command line and os-release as PE sections (default:
                         linux/uki.efi next to boot-sim, made from the same kernel and initramfs);
                         its stub measures the sections into PCR 11, which must be what
                         systemd-measure calculate predicts for the UKI's own sections
  --grub [DIR]           instead of the kernel, GRUB (Debian's): DIR/grub.efi with a RAM disk the
                         firmware serves, DIR/grub-disk.tar (default: linux/ next to boot-sim;
                         scripts/make-grub.sh makes both); the disk's /bootsim/grub.cfg starts the
                         kernel with the initramfs; GRUB's commands must be in PCR 8 and the files
                         it read from the disk, with their digests, in PCR 9

Runs longer than a second show their progress on standard error.

exit status: 0 when every check passes, 1 when one fails, 2 for a bad command line or file, a
TPM that cannot be reached or stops answering, or QEMU or swtpm not installed.
)";

// Each option that Configure, RunBoot and the --vm path read through Has or Value appears here.
// The help text describes --image as repeatable and --uki and --grub as taking an optional value,
// and these are the entries with extra fields.
const std::vector<CommandOption> kOptions = {
    {"driver", true}, {"host"},      {"tpm", true},          {"tpm-state", true},          {"interface", true}, {"banks", true}, {"mode", true},
    {"image", true, true}, {"log", true}, {"final-events", true}, {"full"},          {"json"},
    {"pm-timer-bits", true}, {"pm-timer-start", true},
    {"vm"}, {"tpm-banks", true}, {"firmware", true}, {"vm-timeout", true}, {"withhold", true},
    {"linux"}, {"kernel", true}, {"initrd", true}, {"append", true}, {"os-log", true}, {"os-pcrs", true},
    {"early-get-event-log"}, {"uki", true, false, true}, {"grub", true, false, true},
};

// Used only when --tpm-banks is absent. ParseBanks checks it like a user value, with "--tpm-banks"
// as the name it reports.
constexpr char kSwtpmBanks[] = "sha1,sha256,sha384,sha512";  // a new swtpm's banks by default
// Passed to BootUntilReturned. If the last of these boots still ended in a reset, StartDriver
// reports the failure and names the number of boots.
constexpr unsigned kMaxBoots = 5;  // a bank allocation takes one reset; more never settles
// The EV_EFI_ACTION texts that ManagerSequence logs before and after the boot option runs. The
// loop there compares its pointer against kCalling, so it must iterate over these same constants.
constexpr char kCalling[] = "Calling EFI Application from Boot Option";
constexpr char kReturning[] = "Returning from EFI Application from Boot Option";
// TPM 2.0 command codes. They are compared with the big-endian 32-bit field at offset 6 of a
// command, which follows the 2-byte tag and the 4-byte size.
constexpr uint32_t kTpmCcPcrAllocate = 0x12B;
constexpr uint32_t kTpmCcShutdown = 0x145;

// Formats the timer settings for the report. For example, 24 bits with a start of 0 gives "24
// bits, first reading " followed by HexNumber(0).
std::string TimerText(const sim::Tcg2MachineOptions& Setup) {
  return std::to_string(Setup.PmTimerBits) + " bits, first reading " + HexNumber(Setup.PmTimerStart);
}

// Reads four bytes at At as a big-endian number; for example, 00 00 01 45 gives 0x145. It returns
// 0 when fewer than four bytes remain, so a short command never matches a command code.
uint32_t Be32(const std::vector<uint8_t>& B, size_t At) {
  return At + 4 <= B.size() ? (uint32_t{B[At]} << 24) | (uint32_t{B[At + 1]} << 16) | (uint32_t{B[At + 2]} << 8) | B[At + 3]
                            : 0;
}

// The banks a TPM2_PCR_Allocate command switches on (+) and off (-).
std::string AllocationText(const std::vector<uint8_t>& Command) {
  // The 27 bytes are a 10-byte header, a 4-byte handle, a 4-byte authorization size and a 9-byte
  // password session with empty nonce and password.
  constexpr size_t kSelections = 27;  // after the header, the platform handle and the password session
  std::string text;
  // The number of PCR selections that follow. If the command is too short, Be32 returns 0 and the
  // loop never runs.
  const uint32_t count = Be32(Command, kSelections);
  size_t at = kSelections + 4;
  // Each selection is a 2-byte algorithm, a 1-byte bitmap size and then that many bitmap bytes.
  // The loop stops when fewer than three bytes are left.
  for (uint32_t i = 0; i < count && at + 3 <= Command.size(); ++i) {
    const uint16_t alg = static_cast<uint16_t>((Command[at] << 8) | Command[at + 1]);
    const size_t selectSize = Command[at + 2];
    bool on = false;
    // A bank counts as switched on when any bit of its bitmap is set. Bitmap bytes past the end of
    // the command are ignored.
    for (size_t j = 0; j < selectSize && at + 3 + j < Command.size(); ++j) on = on || Command[at + 3 + j] != 0;
    // Produces text such as "+sha256 -sha1", one word per selection, separated by spaces.
    text += (text.empty() ? "" : " ") + std::string(on ? "+" : "-") + BankName(alg);
    at += 3 + selectSize;
  }
  return text;
}

// Gives the text that both the progress lines and the report use for how a boot ended. A BootEnd
// value outside the three cases yields "?".
std::string EndText(const sim::BootOutcome& Outcome) {
  switch (Outcome.End) {
    case sim::BootEnd::Returned: return "returned " + StatusText(Outcome.Status);
    // Only a cold reset is named. Every other reset type reads as a plain "reset".
    case sim::BootEnd::Reset: return Outcome.ResetType == EfiResetCold ? "cold reset" : "reset";
    case sim::BootEnd::HardReset: return "hard reset";
  }
  return "?";
}

// Holds the state of one boot without --vm. Run calls the private steps in a fixed order, and each
// step after Configure uses the machine_ that StartDriver made. Every step writes its results into
// report_.
class BootRun {
 public:
  BootRun(const Arguments& Args) : args_(Args) {}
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
  void Describe();
  bool Crb() const { return setup_.Registers == sim::TpmInterface::Crb; }

  // Held by reference, so the Arguments must outlive the run. In RunBoot both are locals of the
  // same function.
  const Arguments& args_;
  Progress progress_{std::cerr};
  sim::Tcg2MachineOptions setup_;
  // Declared before machine_, so members are destroyed in reverse order and the machine goes
  // first.
  std::unique_ptr<PrivateSwtpm> swtpm_;  // outlives the machine that uses it
  std::unique_ptr<sim::Tcg2Machine> machine_;
  // Every boot BootUntilReturned made, in order. The last one is the boot whose outcome
  // StartDriver judges.
  std::vector<sim::DriverBoot> boots_;
  // Set only when the last boot returned EFI_SUCCESS. Otherwise it stays null.
  EFI_TCG2_PROTOCOL* tcg2_ = nullptr;
  // Its address is installed as a configuration table, and ManagerSequence overwrites the contents
  // before measuring each image.
  IMAGE_AUTHORITY_LOCATION location_{};
  // Empty until ResetPlatform runs. RunChecks treats empty as "the platform did not reset".
  std::optional<sim::BootOutcome> reset_;
  // The TPM exchange count taken just before the reset, so RunChecks counts only the commands the
  // reset sent.
  size_t exchangesBeforeReset_ = 0;
  BootReport report_;  // what the checks and the report are made of
};

// Checks option combinations and fills setup_ before any machine exists. Every bad combination
// throws UsageError.
void BootRun::Configure() {
  if (args_.Has("host") && args_.Has("driver")) throw UsageError("--host and --driver exclude each other");
  setup_.Engine = ParseTpmChoice(args_.Value("tpm").value_or("libtpms"), true);
  // Only a swtpm that boot-sim starts itself accepts --tpm-state and --tpm-banks, so both are
  // rejected for any other TPM.
  const bool privateSwtpm = PrivateSwtpmChoice(setup_.Engine);
  for (const char* option : {"tpm-state", "tpm-banks"}) {
    if (args_.Has(option) && !privateSwtpm) throw UsageError(std::string("--") + option + " goes with --tpm swtpm or --vm");
  }
  if (!args_.Has("host")) {
    setup_.ImagePath = args_.Value("driver").value_or(BuiltImage("tcg2-driver.efi"));
    // BuiltImage may give an empty path when this build made no driver image. That case is
    // reported here rather than at boot time.
    if (setup_.ImagePath.empty()) throw UsageError("this build made no driver image: use --host or --driver FILE");
    // The driver image is read here, before any swtpm is started, so a bad path fails first.
    ReadInputFile(setup_.ImagePath);
  }
  setup_.Registers = CrbInterface(args_) ? sim::TpmInterface::Crb : sim::TpmInterface::Fifo;
  // The CRB interface is given as type 0, FIFO as TPM_INTERFACE_FIFO.
  setup_.Tpm.InterfaceType = Crb() ? 0 : TPM_INTERFACE_FIFO;
  setup_.Tpm.RequestedPcrBanks = RequestedBanks(args_);
  report_.Agile = CryptoAgileMode(args_);
  setup_.Tpm.TpmType = report_.Agile ? TPM_TYPE_CRYPTO_AGILE : TPM_TYPE_SHA1_ONLY;
  const std::string bits = args_.Value("pm-timer-bits").value_or("32");
  // Only "24" and "32" are accepted, and any other text is quoted in the error.
  if (bits != "24" && bits != "32") throw UsageError("--pm-timer-bits takes 24 or 32, not '" + bits + "'");
  setup_.PmTimerBits = bits == "24" ? 24 : 32;
  // The start value is parsed against the width chosen above, so PmTimerBits must be set first.
  if (const auto start = args_.Value("pm-timer-start")) setup_.PmTimerStart = ParseTimerReading(*start, setup_.PmTimerBits);
  report_.Images = BootImages(args_);
  // The swtpm starts only after every option has been checked, so a usage error above never leaves
  // a swtpm process behind.
  if (privateSwtpm) {
    progress_.Step("starting swtpm");
    swtpm_ = std::make_unique<PrivateSwtpm>(args_.Value("tpm-state").value_or(""),
                                            BanksText(ParseBanks(args_.Value("tpm-banks").value_or(kSwtpmBanks), "--tpm-banks")));
    // The machine built in StartDriver reaches the swtpm through this socket and control port.
    setup_.Engine.ServerSocket = swtpm_->TakeServerSocket();
    setup_.Engine.ControlPort = swtpm_->ControlPort();
  }
}

// Builds the machine, seeds db and boots until the driver's entry point returns or kMaxBoots is
// reached. It returns true when no failure was recorded.
bool BootRun::StartDriver() {
  progress_.Step("boot 1: the pre-DXE phase and the driver's start");
  machine_ = std::make_unique<sim::Tcg2Machine>(setup_);
  // Called after each boot, it prints the boot's number and how it ended as a progress line.
  machine_->AfterStart = [this](const sim::BootOutcome& Outcome) {
    progress_.Step("boot " + std::to_string(machine_->Platform().BootNumber()) + " ended: " + EndText(Outcome));
  };
  // The db variable is seeded before the first boot, so it is already in the store when the boots
  // run.
  SeedDb();
  boots_ = machine_->BootUntilReturned(kMaxBoots);
  // Relies on BootUntilReturned returning at least one boot.
  const sim::BootOutcome& last = boots_.back().Outcome;
  std::string& failure = report_.Failure;
  // The first matching case sets the failure. The protocol lookup, which also stores tcg2_, runs
  // only once the entry point has returned EFI_SUCCESS.
  if (last.End != sim::BootEnd::Returned) {
    failure = "the driver still reset the platform after " + std::to_string(boots_.size()) + " boots";
  } else if (last.Status != EFI_SUCCESS) {
    failure = "the driver's entry point returned " + StatusText(last.Status);
  } else if ((tcg2_ = machine_->Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID)) == nullptr) {
    failure = "the driver installed no EFI_TCG2_PROTOCOL";
  }
  return failure.empty();
}

// The "db" the platform's image verifier admits applications by.
void BootRun::SeedDb() {
  // An empty result means no image needs a db entry, and the variable is then not created.
  const std::vector<uint8_t> db = AdmitApplications(report_.Images);
  if (db.empty()) return;
  // Non-volatile, boot-service and runtime access with time-based authenticated writes: the
  // attribute set UEFI defines for db.
  constexpr UINT32 kDbAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  machine_->Platform().Variables().Seed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kDbAttributes, db);
}

// Hashes and logs the text's bytes as the event data, without a terminating zero.
EFI_STATUS BootRun::Log(uint32_t Pcr, uint32_t Type, const std::string& Text) {
  return machine_->HashLogExtendEvent(Pcr, Type, std::span(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()));
}

// What a boot manager does once the drivers run: ready-to-boot, the separators, the images of
// the boot option, the actions around starting it, and the loader taking the event log.
void BootRun::ManagerSequence() {
  sim::Platform& platform = machine_->Platform();
  // The verifier reads the entry through this table, which is why location_ must stay at the same
  // address for the whole run.
  platform.ConfigurationTables().Install(&IMAGE_AUTHORITY_LOCATION_GUID, &location_);
  // Runs inside the platform so that handlers of the ready-to-boot group fire before any separator
  // is logged.
  platform.Run([&platform] {
    platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    return EFI_SUCCESS;
  });
  // Keeps the first failing status across PCRs 0 to 7, and all eight attempts count as one call in
  // the report.
  EFI_STATUS separators = EFI_SUCCESS;
  for (uint32_t pcr = 0; pcr <= 7; ++pcr) {
    // The separator's event data is four zero bytes.
    const EFI_STATUS status = Log(pcr, EV_SEPARATOR, std::string(4, '\0'));
    if (status != EFI_SUCCESS && separators == EFI_SUCCESS) separators = status;
  }
  std::vector<BootCall>& calls = report_.Calls;
  calls.push_back({"HashLogExtendEvent EV_SEPARATOR", "0-7", separators});

  // A missing image-measurement protocol is a failure only when there are images to measure.
  if (machine_->Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID) == nullptr && !report_.Images.empty()) {
    report_.Failure = "the driver installed no TCG2_IMAGE_MEASURE_PROTOCOL";
    return;
  }
  for (Image& image : report_.Images) {
    // The verifier names the entry that admitted this application.
    location_ = DbEntryLocation(image);
    progress_.Step("measuring " + BaseName(image.Path));
    const sim::Tcg2Machine::LoadedFile measured =
        machine_->LoadAndMeasureImage(image.Bytes, image.Layout.ImageBase, image.Type, BaseName(image.Path));
    // A failed load leaves Address at 0, and then the image keeps its previous address.
    if (measured.Address != 0) image.Address = measured.Address;
    // The note explains a load that ran out of simulated memory, or points out that the admitting
    // db entry is measured into PCR 7 first.
    calls.push_back({"MeasureLoadedImage " + BaseName(image.Path) + " (" + image.Kind + ")", ImagePcr(image), measured.Status,
                     measured.Address == 0 && measured.Status == EFI_OUT_OF_RESOURCES
                         ? "not loaded: the simulated memory has no room for " + Count(image.Size, "byte")
                     : image.DbEntry ? "the db entry that admits it goes into PCR 7 first"
                                     : ""});
  }

  // Both action texts are offered to PCR 4 and PCR 7. The note for PCR 4 records that the driver
  // is expected to log this action only into PCR 7.
  for (const char* action : {kCalling, kReturning}) {
    for (uint32_t pcr : {4u, 7u}) {
      calls.push_back({std::string("HashLogExtendEvent \"") + action + "\"", std::to_string(pcr), Log(pcr, EV_EFI_ACTION, action),
                       pcr == 4 ? "not logged: the driver logs EV_EFI_ACTION into PCR 7 only" : ""});
    }
    // Between the two, the loader takes the log: from here on the final-events table fills.
    if (action == kCalling) {
      // HandedOutAt is the log size at the moment the loader took it. Events logged after this
      // point are expected in the final-events table.
      const sim::Tcg2Machine::HandedOutLog taken = machine_->EventLog(report_.Agile);
      report_.HandedOutAt = taken.Bytes.size();
      calls.push_back({"GetEventLog (by the loader)", "", taken.Status});
    }
  }
  // This second log, taken after the Returning action, is the one the report keeps and checks.
  const sim::Tcg2Machine::HandedOutLog log = machine_->EventLog(report_.Agile);
  calls.push_back({"GetEventLog", "", log.Status});
  if (log.Status != EFI_SUCCESS) {
    report_.Failure = "GetEventLog returned " + StatusText(log.Status);
    return;
  }
  // The log can carry an error even when GetEventLog returned EFI_SUCCESS, and that error ends the
  // sequence too.
  if (!log.Error.empty()) {
    report_.Failure = log.Error;
    return;
  }
  report_.Log = log.Bytes;
  report_.Truncated = log.Truncated;
  // Parses report_.Log into the report's events.
  ReadLog(report_);
}

// Reads every active bank's values for the PCRs the report shows, then warns on stderr about each
// requested bank the TPM lacks.
void BootRun::ReadPcrs() {
  progress_.Step("reading the PCRs");
  // Queries the TPM engine directly instead of going through the driver.
  sim::TpmClient tpm(*machine_->Engine());
  const std::set<uint32_t> indexes = ReportedPcrs(report_);
  const std::vector<uint16_t> active = tpm.ActiveBanks();
  for (uint16_t alg : active) {
    // Indexed by bank algorithm first, then by PCR number.
    for (uint32_t pcr : indexes) report_.TpmPcrs[alg][pcr] = tpm.PcrRead(alg, pcr);
  }
  // The driver allocates every bank the TPM implements; one still missing is one it lacks.
  for (uint16_t alg : RequestedAlgorithms(setup_.Tpm.RequestedPcrBanks)) {
    if (std::find(active.begin(), active.end(), alg) == active.end()) {
      std::cerr << "boot-sim: warning: the TPM (" << TpmChoiceText(setup_.Engine) << ") has no " << BankName(alg)
                << " bank; the boot goes on without it\n";
    }
  }
}

void BootRun::ResetPlatform() {
  sim::Platform& platform = machine_->Platform();
  // Recorded before the reset, so the exchanges that follow it can be counted on their own.
  exchangesBeforeReset_ = machine_->TpmExchanges().size();
  reset_ = platform.Run([&platform] {
    // A cold reset. reset_ keeps the platform's outcome, which RunChecks expects to end in Reset.
    platform.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  });
}

void BootRun::RunChecks() {
  progress_.Step("checking the log");
  // Adds the log checks first, then the shutdown check.
  AddLogChecks(report_);

  // The platform reset sends exactly one command to the TPM: TPM2_Shutdown(CLEAR), accepted.
  const std::vector<sim::TpmExchange>& exchanges = machine_->TpmExchanges();
  const bool reset = reset_ && reset_->End == sim::BootEnd::Reset;
  const size_t sent = exchanges.size() - exchangesBeforeReset_;
  // Exactly one command since the reset is required; with any other count there is no shutdown to
  // inspect.
  const sim::TpmExchange* shutdown = sent == 1 ? &exchanges.back() : nullptr;
  // TPM2_Shutdown is 12 bytes: the 10-byte header and a 2-byte shutdown type, where 0x0000 is
  // CLEAR.
  const bool shutdownClear = shutdown != nullptr && shutdown->Command.size() == 12 && Be32(shutdown->Command, 6) == kTpmCcShutdown &&
                             shutdown->Command[10] == 0 && shutdown->Command[11] == 0;
  // A response code of 0 at offset 6 means the TPM accepted the command.
  if (reset && shutdownClear && Be32(shutdown->Response, 6) == 0) {
    report_.Checks.push_back({"shutdown", Check::Passed, "the platform reset sent TPM2_Shutdown(CLEAR); the TPM accepted it"});
  } else {
    // The message names the first failing condition: no reset, then the wrong command or count,
    // then the TPM's response code.
    report_.Checks.push_back({"shutdown", Check::Failed,
                       !reset           ? "the platform did not reset"
                       : !shutdownClear ? "the platform reset sent " + Count(sent, "command") + ", not one TPM2_Shutdown(CLEAR)"
                                        : "the TPM answered TPM2_Shutdown with " + HexNumber(Be32(shutdown->Response, 6))});
  }
}

int BootRun::Run() {
  // Usage errors throw here, before any machine exists.
  Configure();
  if (StartDriver()) {
    ManagerSequence();
    // Final events, PCRs, the reset and the checks run only when the manager sequence recorded no
    // failure. The final events are read before the PCRs and before the reset.
    if (report_.Failure.empty()) {
      report_.FinalEvents = machine_->FinalEvents(report_.Agile, &report_.FinalCount);
      ReadPcrs();
      ResetPlatform();
      RunChecks();
    }
  }
  // A TPM that stopped answering makes every result of the run doubtful: the run ends as one that
  // cannot reach its TPM does.
  if (machine_ && !machine_->TpmError().empty()) throw sim::MachineError(machine_->TpmError());
  Describe();
  // The return value of FinishReport becomes the command's exit status.
  return FinishReport(report_, args_);
}

// What ran on what, how each boot ended and the banks the driver allocated, for the report.
void BootRun::Describe() {
  // The driver is shown as either the host build or the path of the image.
  const std::string driver = setup_.ImagePath.empty() ? "host build" : "image " + DisplayPath(setup_.ImagePath);
  std::string tpm = TpmChoiceText(setup_.Engine);
  // Shows where a swtpm started by boot-sim keeps its state.
  if (swtpm_) tpm += swtpm_->StateDir().empty() ? " (state in a temporary directory)" : " (state in " + swtpm_->StateDir() + ")";
  report_.Setup = {{"driver", driver},
                   {"TPM", tpm + ", " + (Crb() ? "CRB" : "FIFO") + " interface at 0xFED40000"},
                   {"log format", LogFormatText(report_.Agile)},
                   {"banks asked", BanksText(setup_.Tpm.RequestedPcrBanks)},
                   {"PM timer", TimerText(setup_)}};
  report_.SetupJson.Set("command", "boot")
      .Set("driver", setup_.ImagePath.empty() ? Json("host build") : Json(setup_.ImagePath))
      .Set("tpm", tpm)
      .Set("interface", Crb() ? "crb" : "fifo")
      .Set("mode", report_.Agile ? "agile" : "sha1")
      .Set("requestedBanks", BanksText(setup_.Tpm.RequestedPcrBanks))
      .Set("pmTimer", TimerText(setup_));
  report_.BanksColumn = "TPM BANK ALLOCATION";
  report_.BanksKey = "allocation";
  // For each boot, the report shows the last TPM2_PCR_Allocate sent during it. When none was sent,
  // the entry stays empty.
  for (const sim::DriverBoot& b : boots_) {
    std::string allocation;
    for (const sim::TpmExchange& x : machine_->TpmExchanges()) {
      if (x.Boot == b.Boot && Be32(x.Command, 6) == kTpmCcPcrAllocate) allocation = AllocationText(x.Command);
    }
    report_.Boots.push_back({b.Boot, EndText(b.Outcome), allocation, std::nullopt});
  }
  // Filled in only when ResetPlatform ran.
  if (reset_) report_.Reset = EndText(*reset_);
}

}  // namespace

// Parses the words and handles --help. Files are rejected, --vm hands over to RunVmBoot, and
// QEMU-only options are refused without --vm.
int RunBoot(const std::vector<std::string>& Words) {
  const Arguments args(Words, kOptions, "boot");
  if (args.Help()) {
    std::cout << kHelp;
    return kExitPassed;
  }
  // boot takes no file arguments, and the first one given is quoted in the error.
  if (!args.Positionals().empty()) throw UsageError("boot takes no file '" + args.Positionals()[0] + "'; see boot-sim boot --help");
  // The --vm case returns before the VM-only options are rejected, so those options are accepted
  // only with it.
  if (args.Has("vm")) return RunVmBoot(args);
  for (const char* option : {"firmware", "vm-timeout", "withhold", "linux", "kernel", "initrd", "append", "os-log", "os-pcrs",
                             "early-get-event-log"}) {
    if (args.Has(option)) throw UsageError(std::string("--") + option + " goes with --vm");
  }
  BootRun run(args);
  return run.Run();
}

}  // namespace bootsim
