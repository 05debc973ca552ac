#include "tools/boot-sim/vm_boot.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tools/boot-sim/boot_inputs.h"
#include "tools/boot-sim/boot_report.h"
#include "tools/boot-sim/commands.h"
#include "tools/boot-sim/peers.h"
#include "tools/boot-sim/vm_linux.h"
#include "tools/boot-sim/vm_report.h"
#include "tools/boot-sim/vm_run.h"
#include "tools/fv-pack/driver_package.h"
#include "tools/fv-pack/input_error.h"
#include "tools/fv-pack/volume.h"
#include "uefi/pe.h"
#include "vm/bds/vm_protocol.h"
#include "vm/platform/memory_layout.h"

namespace bootsim {

namespace {

constexpr char kTpmBanksByDefault[] = "sha1,sha256,sha384,sha512";
constexpr unsigned kTimeoutByDefault = 120;
constexpr unsigned kMaxTimeout = 24 * 3600;
constexpr unsigned kQ35PmTimerBits = 24;
constexpr size_t kConsoleLinesShown = 5;
constexpr size_t kQemuLinesShown = 3;
constexpr unsigned kMemoryMiB = 256;
constexpr unsigned kLinuxMemoryMiB = 512;  // a kernel of 8 MiB, its initramfs and its marker
constexpr size_t kFwCfgNameMax = 55;
constexpr char kLinuxOptions[][20] = {"kernel", "initrd", "append", "os-log", "os-pcrs", "early-get-event-log"};
constexpr char kRamDiskFile[] = "opt/vm/ramdisk";
// The name the firmware reports for the kernel a UKI's stub loads from memory: its device path
// holds no file name.
constexpr char kUnnamedImage[] = "-";

struct VmBootSetup {
  std::string Driver;        // the driver image that replaced the one in the ROM's volume; empty: none
  std::string Firmware;
  std::vector<uint8_t> Rom;  // the firmware, its volume holding the drivers
  bool WithholdDeviceInfo = false;
  bool Crb;
  UINT32 RequestedBanks;
  bool Agile;
  UINT32 TpmBanks;
  std::optional<uint32_t> PmTimerStart;
  unsigned TimeoutSeconds;
  std::vector<Image> Images;
  std::vector<uint8_t> Db;
  std::optional<LinuxInputs> Linux;  // --linux: the kernel the boot manager starts
  bool EarlyGetEventLog = false;
};

// The fw_cfg name of a file the firmware reads by its base name.
std::string FirmwareFileName(const std::string& Path, const char* Option) {
  const std::string name = "opt/vm/" + BaseName(Path);
  if (name.size() > kFwCfgNameMax || name.find_first_of(" \t\r\n") != std::string::npos) {
    throw UsageError(std::string("--") + Option + " hands the file to the firmware by its name, a single word of at most " +
                     std::to_string(kFwCfgNameMax - 7) + " characters: rename '" + BaseName(Path) + "'");
  }
  return name;
}

// A file built next to boot-sim by scripts/fetch-linux.sh, or UsageError saying how to get it.
std::string FetchedFile(const std::string& Name, const std::string& Instead) {
  const std::string path = BuiltImage("linux/" + Name);
  if (path.empty() || !std::filesystem::is_regular_file(path)) {
    throw UsageError("no " + Name + " next to boot-sim: bash scripts/fetch-linux.sh builds it" + Instead);
  }
  return path;
}

// The default command line with the words of --append.
std::string AppendedCommandLine(const Arguments& Args) {
  std::string line = kLinuxCommandLine;
  if (const auto append = Args.Value("append")) {
    if (append->find_first_of("\r\n") != std::string::npos) throw UsageError("--append takes one line");
    line += " " + *append;
  }
  return line;
}

// --linux: the kernel (Debian's, fetched by scripts/fetch-linux.sh, unless --kernel), the
// initramfs and the command line, handed over by the firmware.
LinuxInputs ConfigureKernel(const Arguments& Args) {
  LinuxInputs linux;
  const std::string kernel = Args.Value("kernel").value_or("");
  linux.Start = ReadImage((kernel.empty() ? FetchedFile("vmlinuz", ", or give --kernel FILE") : kernel) + ":app");
  FirmwareFileName(linux.Start.Path, "kernel");
  const std::string initrd = Args.Value("initrd").value_or("");
  linux.InitrdPath = initrd.empty() ? FetchedFile("initramfs.cpio", ", or give --initrd FILE") : initrd;
  linux.Initrd = ReadInputFile(linux.InitrdPath);
  if (FirmwareFileName(linux.InitrdPath, "initrd") == FirmwareFileName(linux.Start.Path, "kernel")) {
    throw UsageError("--kernel and --initrd must have different file names");
  }
  linux.Cmdline = linux.LoadOptions = AppendedCommandLine(Args);
  return linux;
}

// --uki [FILE]: the UKI (scripts/fetch-linux.sh builds the project's own), which holds the
// kernel, its initrd and its command line; with --append the boot manager gives it a command line,
// which its stub hands the kernel instead (Secure Boot is off).
LinuxInputs ConfigureUki(const Arguments& Args) {
  LinuxInputs linux;
  linux.Loader = LinuxLoader::Uki;
  const std::string uki = Args.Value("uki").value_or("");
  linux.Start = ReadImage((uki.empty() ? FetchedFile("uki.efi", ", or give --uki FILE") : uki) + ":app");
  FirmwareFileName(linux.Start.Path, "uki");
  linux.Uki = ReadUkiSections(linux.Start.Bytes, linux.Start.Path);
  linux.InitrdPath = linux.Start.Path + " (.initrd)";
  linux.Initrd = UkiSectionBytes(linux.Uki, ".initrd");
  // The stub hands the kernel .cmdline with control characters (a newline from echo) as spaces
  // and no spaces at its end.
  for (uint8_t c : UkiSectionBytes(linux.Uki, ".cmdline")) linux.Cmdline += c < 0x20 ? ' ' : static_cast<char>(c);
  linux.Cmdline.erase(linux.Cmdline.find_last_not_of(' ') + 1);
  if (Args.Has("append")) linux.Cmdline = linux.LoadOptions = AppendedCommandLine(Args);
  return linux;
}

// --grub [DIR]: GRUB's image and the disk it boots Linux from (scripts/make-grub.sh makes them;
// by default the project's own).
LinuxInputs ConfigureGrub(const Arguments& Args) {
  LinuxInputs linux;
  linux.Loader = LinuxLoader::Grub;
  const std::string dir = Args.Value("grub").value_or("");
  const std::string also = ", or give --grub DIR with the two files scripts/make-grub.sh makes";
  linux.Start = ReadImage((dir.empty() ? FetchedFile("grub.efi", also) : dir + "/grub.efi") + ":app");
  FirmwareFileName(linux.Start.Path, "grub");
  linux.RamDiskPath = dir.empty() ? FetchedFile("grub-disk.tar", also) : dir + "/grub-disk.tar";
  linux.RamDisk = ReadInputFile(linux.RamDiskPath);
  linux.Grub = ReadGrubDisk(linux.RamDisk, linux.RamDiskPath);
  return linux;
}

// --linux, --uki or --grub: what the boot manager starts to bring Linux up.
LinuxInputs ConfigureLinux(const Arguments& Args) {
  const char* loader = Args.Has("uki") ? "uki" : Args.Has("grub") ? "grub" : nullptr;
  if (Args.Has("uki") && Args.Has("grub")) throw UsageError("--uki and --grub are two ways to start Linux: give one");
  // A UKI holds its kernel and initrd, GRUB's disk all three; a UKI's stub takes a command line
  // from the boot manager in place of its own.
  for (const char* option : {"kernel", "initrd", "append"}) {
    if (loader == nullptr || !Args.Has(option) || (Args.Has("uki") && std::string(option) == "append")) continue;
    throw UsageError(std::string("--") + option + " goes without --" + loader + ": " +
                     (Args.Has("uki") ? "the UKI holds its kernel and initrd" : "GRUB's disk holds the kernel, initrd and command line"));
  }
  return Args.Has("uki") ? ConfigureUki(Args) : Args.Has("grub") ? ConfigureGrub(Args) : ConfigureKernel(Args);
}

// Packs the driver image into a new volume with the build's board-config-driver and puts it at
// the start of the ROM, where the firmware's dispatcher finds its drivers.
void ReplaceDriver(std::vector<uint8_t>& Rom, const std::string& Driver) {
  try {
    std::vector<fvpack::VolumeFile> files = {
        {Driver, fvpack::BuildDriverFile(fvpack::FindDriverPackage("tcg2-driver"), ReadInputFile(Driver), Driver)}};
    const std::string board = BuiltImage("board-config-driver.efi");
    if (!board.empty()) {
      files.push_back({board, fvpack::BuildDriverFile(fvpack::FindDriverPackage("board-config-driver"), ReadInputFile(board), board)});
    }
    const fvpack::Bytes volume = fvpack::BuildVolume(files, vm::VOLUME_SIZE);
    std::copy(volume.begin(), volume.end(), Rom.begin());
  } catch (const fvpack::InputError& e) {
    throw UsageError(std::string("--driver: ") + e.what());
  }
}

VmBootSetup Configure(const Arguments& Args) {
  for (const char* option : {"host", "tpm", "tpm-state"}) {
    if (Args.Has(option)) throw UsageError(std::string("--") + option + " goes with the simulated platform, not with --vm");
  }
  if (Args.Value("pm-timer-bits").value_or("24") != "24") throw UsageError("--vm runs on q35, whose PM timer has 24 bits");
  VmBootSetup setup;
  setup.Crb = CrbInterface(Args);
  setup.RequestedBanks = RequestedBanks(Args);
  setup.Agile = CryptoAgileMode(Args);
  setup.TpmBanks = ParseBanks(Args.Value("tpm-banks").value_or(kTpmBanksByDefault), "--tpm-banks");
  if (const auto start = Args.Value("pm-timer-start")) setup.PmTimerStart = ParseTimerReading(*start, kQ35PmTimerBits);
  setup.TimeoutSeconds = kTimeoutByDefault;
  if (const auto seconds = Args.Value("vm-timeout")) setup.TimeoutSeconds = ParseNumber(*seconds, "--vm-timeout", kMaxTimeout);
  if (setup.TimeoutSeconds == 0) throw UsageError("--vm-timeout takes at least 1 second");

  setup.Firmware = Args.Value("firmware").value_or(BuiltImage("vm-firmware.rom"));
  if (setup.Firmware.empty()) throw UsageError("this build made no VM firmware: give --firmware ROM");
  setup.Rom = ReadInputFile(setup.Firmware);
  if (setup.Rom.size() != vm::ROM_SIZE) throw UsageError(setup.Firmware + " is no VM firmware ROM of " + std::to_string(vm::ROM_SIZE) + " bytes");
  if (const auto driver = Args.Value("driver")) {
    setup.Driver = *driver;
    ReplaceDriver(setup.Rom, setup.Driver);
  }
  if (const auto withheld = Args.Value("withhold")) {
    if (*withheld != "tpm-device-info") throw UsageError("--withhold takes tpm-device-info, not '" + *withheld + "'");
    setup.WithholdDeviceInfo = true;
  }
  if (Args.Has("linux") || Args.Has("uki") || Args.Has("grub")) {
    if (Args.Has("image")) throw UsageError("--image goes without --linux: the image --linux starts is the kernel");
    setup.Linux = ConfigureLinux(Args);
    setup.EarlyGetEventLog = Args.Has("early-get-event-log");
  } else {
    for (const char* option : kLinuxOptions) {
      if (Args.Has(option)) throw UsageError(std::string("--") + option + " goes with --linux, --uki or --grub");
    }
  }
  if (!setup.Linux) setup.Images = BootImages(Args);
  for (const Image& image : setup.Images) {
    if (BaseName(image.Path).find_first_of(" \t\r\n") != std::string::npos) {
      throw UsageError("--vm hands image names to the firmware as single words: rename '" + BaseName(image.Path) + "'");
    }
  }
  setup.Db = AdmitApplications(setup.Images);
  return setup;
}

// The config file, the "db" and the images, as the firmware reads them.
std::vector<VmFile> FirmwareFiles(const VmBootSetup& Setup) {
  std::string config = std::string("interface ") + (Setup.Crb ? "crb" : "fifo") + "\n" +
                       "banks " + HexNumber(Setup.RequestedBanks) + "\n" +
                       "mode " + (Setup.Agile ? "agile" : "sha1") + "\n";
  if (Setup.PmTimerStart) config += "pm-timer-start " + HexNumber(*Setup.PmTimerStart) + "\n";
  if (Setup.WithholdDeviceInfo) config += "withhold tpm-device-info\n";
  std::vector<VmFile> files;
  for (size_t i = 0; i < Setup.Images.size(); ++i) {
    const Image& image = Setup.Images[i];
    const std::string name = "opt/vm/image-" + std::to_string(i);
    const IMAGE_AUTHORITY_LOCATION entry = DbEntryLocation(image);
    config += "image " + image.Kind + " " + name + " " + std::to_string(entry.Offset) + " " + std::to_string(entry.Size) + " " +
              BaseName(image.Path) + "\n";
    files.push_back({name, image.Bytes});
  }
  if (Setup.Linux) {
    // The firmware hands the kernel its initrd and command line only when it starts the kernel.
    const LinuxInputs& linux = *Setup.Linux;
    const bool kernel = linux.Loader == LinuxLoader::Kernel;
    const std::string loader = FirmwareFileName(linux.Start.Path, "loader");
    const std::string initrd = kernel ? FirmwareFileName(linux.InitrdPath, "initrd") : "-";
    config += "loader " + loader + " " + initrd + "\n";
    files.push_back({loader, linux.Start.Bytes});
    if (kernel) files.push_back({initrd, linux.Initrd});
    if (!linux.LoadOptions.empty()) config += "cmdline " + linux.LoadOptions + "\n";
    if (!linux.RamDisk.empty()) {
      config += std::string("ramdisk ") + kRamDiskFile + "\n";
      files.push_back({kRamDiskFile, linux.RamDisk});
    }
    if (Setup.EarlyGetEventLog) config += "get-event-log early\n";
  }
  files.push_back({vm::VM_CONFIG_FILE, std::vector<uint8_t>(config.begin(), config.end())});
  if (!Setup.Db.empty()) files.push_back({vm::VM_DB_FILE, Setup.Db});
  return files;
}

std::string ResetText(uint32_t Type) {
  switch (Type) {
    case 0: return "cold reset";
    case 1: return "warm reset";
    case 2: return "shutdown";
  }
  return "reset of type " + std::to_string(Type);
}

// The dispatch of tcg2-driver's file in a boot; NULL when the volume holds none.
const VmDispatch* Tcg2Dispatch(const VmBoot& Boot) {
  const std::string file = fvpack::GuidText(fvpack::FindDriverPackage("tcg2-driver").FileGuid);
  for (const VmDispatch& d : Boot.Dispatched) {
    if (d.File == file) return &d;
  }
  return nullptr;
}

// A protocol a driver waits for, by the name a platform build declares it by where we know it.
std::string ProtocolText(const std::string& Guid) {
  for (const fvpack::DriverPackage& driver : fvpack::DriverPackages()) {
    for (const fvpack::DepexProtocol& protocol : driver.Depex) {
      if (fvpack::GuidText(protocol.Guid) == Guid) return std::string(protocol.CName) + " (" + Guid + ")";
    }
  }
  return Guid;
}

// What the dispatcher did with each driver file of the last boot's volume.
std::string DispatchText(const VmBoot& Boot) {
  std::string text;
  for (const VmDispatch& d : Boot.Dispatched) {
    text += (text.empty() ? "" : "; ") + d.Name +
            (d.Started ? " started, returned " + StatusText(d.Status)
                       : " not dispatched" + (d.WaitsFor.empty() ? "" : ": waits for " + ProtocolText(d.WaitsFor)));
  }
  return text;
}

// Why the run gives no complete report, or empty.
std::string RunFailure(const VmRunResult& Run, const VmConsole& Console, unsigned TimeoutSeconds) {
  const std::string said = (Run.Output.empty() ? "" : "; QEMU said:" + LastLines(Run.Output, kQemuLinesShown)) +
                           "; the console's last lines:" + LastLines(Run.Console, kConsoleLinesShown);
  if (Run.TimedOut) return "QEMU did not finish within " + std::to_string(TimeoutSeconds) + " s" + said;
  if (Console.Exception) {
    return "the processor raised an exception under the firmware (vector, error code, address, CR2: " + *Console.Exception + ")" +
           (Console.LoaderStarted ? " after it started " + *Console.LoaderStarted : "");
  }
  const VmDispatch* tcg2 = Console.Boots.empty() ? nullptr : Tcg2Dispatch(Console.Boots.back());
  if (tcg2 != nullptr && !tcg2->Started) {
    return "tcg2-driver was not dispatched" + (tcg2->WaitsFor.empty() ? "" : ": it waits for " + ProtocolText(tcg2->WaitsFor));
  }
  if (Run.ExitStatus == vm::VM_EXIT_ERROR) {
    return Console.Error ? "the firmware stopped: " + *Console.Error : "QEMU exited with the firmware's error status" + said;
  }
  if (Run.ExitStatus != vm::VM_EXIT_COMPLETE) return "QEMU exited with status " + std::to_string(Run.ExitStatus) + said;
  if (!Console.Malformed.empty()) return Console.Malformed;
  if (!Console.Ended) return "the console's report has no end line" + said;
  const VmBoot& last = Console.Boots.back();
  if (tcg2 == nullptr) return "the ROM's volume holds no tcg2-driver in boot " + std::to_string(last.Number);
  if (tcg2->Status != EFI_SUCCESS) return "the driver's entry point returned " + StatusText(tcg2->Status);
  return "";
}

// What the driver's start-up writes into the DSDT on this machine: no TCM, a TPM present, TTPF 1
// for a FIFO and 0 for a CRB device as QEMU's interface identifier register reports it, and the
// default physical-presence interface version (no Setup variable); the table still sums to 0.
Check AcpiCheck(const VmConsole& Console, bool Crb) {
  if (!Console.DsdtChecksumValid) return {"acpi", Check::Skipped, "the firmware reported no DSDT"};
  const std::map<std::string, uint64_t> expected = {{"TCMF", 0}, {"TTDP", 1}, {"TTPF", Crb ? 0 : 1}, {"PPIV", 1}};
  std::string objects, wrong;
  for (const auto& entry : expected) {
    const std::string& name = entry.first;
    const uint64_t value = entry.second;
    const auto found = std::find_if(Console.AcpiObjects.begin(), Console.AcpiObjects.end(),
                                    [&](const auto& Object) { return Object.first == name; });
    const bool reported = found != Console.AcpiObjects.end();
    objects += (objects.empty() ? "" : ", ") + name + " " + (reported ? HexNumber(found->second) : "-");
    if (!reported || found->second != value) wrong += " " + name;
  }
  if (!*Console.DsdtChecksumValid) return {"acpi", Check::Failed, "the DSDT no longer sums to 0 after the driver patched it (" + objects + ")"};
  if (!wrong.empty()) return {"acpi", Check::Failed, "the driver wrote unexpected values into" + wrong + " (" + objects + ")"};
  return {"acpi", Check::Passed, "the driver patched the DSDT as this TPM device calls for and it sums to 0 (" + objects + ")"};
}

// The firmware turned the platform hierarchy off at ready-to-boot, and a bank allocation with the
// platform's empty authorization, as a boot application would send it, was refused after that.
Check PlatformLockCheck(const VmConsole& Console) {
  if (!Console.PlatformHierarchyOff || !Console.AllocateAfterLock) {
    return {"platform lock", Check::Failed, "the firmware reported no platform-hierarchy lock at ready-to-boot"};
  }
  if (*Console.PlatformHierarchyOff != 0) {
    return {"platform lock", Check::Failed, "TPM2_HierarchyControl answered " + HexNumber(*Console.PlatformHierarchyOff)};
  }
  if (*Console.AllocateAfterLock == 0) {
    return {"platform lock", Check::Failed, "a TPM2_PCR_Allocate with the platform's empty authorization succeeded after the lock"};
  }
  return {"platform lock", Check::Passed,
          "the firmware turned the platform hierarchy off at ready-to-boot; a boot application's TPM2_PCR_Allocate then got " +
              HexNumber(*Console.AllocateAfterLock)};
}

// The TPM itself tells whether the driver's reset notification shut it down: its start-up after
// the final reset reports TPMA_STARTUP_CLEAR.orderly.
Check ShutdownCheck(const VmConsole& Console) {
  if (!Console.ShutdownBeforeFinalReset) return {"shutdown", Check::Failed, "the firmware reported no TPM start-up after the platform reset"};
  return *Console.ShutdownBeforeFinalReset
             ? Check{"shutdown", Check::Passed,
                     "the platform reset sent TPM2_Shutdown: the TPM's next start-up reports an orderly shutdown"}
             : Check{"shutdown", Check::Failed, "the TPM's start-up after the platform reset reports no TPM2_Shutdown before it"};
}

// The PCRs of All that the report shows: 0 to 7 and those the log extends.
PcrValues ReportedOnly(const PcrValues& All, const BootReport& Report) {
  PcrValues shown;
  for (const auto& [alg, bank] : All) {
    for (uint32_t pcr : ReportedPcrs(Report)) {
      if (bank.count(pcr) != 0) shown[alg][pcr] = bank.at(pcr);
    }
  }
  return shown;
}

// The report of a Linux boot: the log Linux exposes and the PCRs it read take the places of the
// firmware's, checked as every log is, then against what the firmware handed out.
void AddLinuxBoot(BootReport& Report, const VmBootSetup& Setup, const VmRunResult& Run, const VmConsole& Console) {
  const LinuxConsole linux = ParseLinuxConsole(Run.Serial);
  if (!linux.Malformed.empty() || !linux.End) {
    Report.Failure = !linux.Malformed.empty() ? linux.Malformed
                                              : std::string(linux.Begun ? "Linux's report has no end line" : "Linux never reported") +
                                                    "; the serial port's last lines:" + LastLines(Run.Serial, kConsoleLinesShown);
    return;
  }
  Report.Log = linux.Log;
  // The final-events table fills from the first GetEventLog on: the boot manager's, when it
  // took the log before starting Linux, else the stub's.
  if (!Console.LoaderLogs.empty()) {
    Report.HandedOutAt = Setup.EarlyGetEventLog ? Console.HandedOut : Console.LoaderLogs.front().Size;
    Report.Truncated = Console.LoaderLogs.front().Truncated;
  }
  Report.FinalEvents = Console.FinalEvents;
  Report.FinalCount = Console.FinalCount;
  ReadLog(Report);
  Report.TpmPcrs = ReportedOnly(linux.Pcrs, Report);
  Report.PcrsTitle = "PCRs Linux read through " + linux.TpmDriver;
  std::vector<std::string> saw = {
      "TPM " + linux.TpmMajor + ".0 on " + linux.TpmDriver + "; event log " +
          (linux.LogSize ? Count(*linux.LogSize, "byte") + " in securityfs" : std::string("absent")) + "; " +
          Count(linux.Pcrs.size(), "PCR bank"),
      "command line: " + linux.Cmdline};
  if (Console.Boots.size() >= 2 && Console.Boots.back().MarkerBefore && Console.Boots.back().MarkerAfter) {
    saw.push_back("memory marker: Linux wrote " + Count(linux.Marker.value_or(0), "page") + "; the next boot found " +
                  std::to_string(*Console.Boots.back().MarkerBefore) + " in free memory before the driver started, " +
                  std::to_string(*Console.Boots.back().MarkerAfter) + " after");
  }
  for (const std::string& line : LinuxKernelLines(linux)) saw.push_back("kernel: " + line);
  Report.Sections.push_back({"What Linux saw", "linux", saw});
  AddLogChecks(Report);
  AddLinuxChecks(Report, Console, linux, *Setup.Linux, Setup.Crb);
  Report.Checks.push_back(AcpiCheck(Console, Setup.Crb));
  Report.Checks.push_back(PlatformLockCheck(Console));
}

// The kernel a UKI's stub loads and starts, as an image of its own: the .linux section's bytes.
Image UkiKernel(const LinuxInputs& Linux) {
  Image kernel;
  kernel.Path = Linux.Start.Path + " (.linux)";
  kernel.Kind = "app";
  kernel.Type = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
  kernel.Bytes = UkiSectionBytes(Linux.Uki, ".linux");
  kernel.Size = kernel.Bytes.size();
  kernel.Layout = ReadImageLayout(kernel.Bytes);
  return kernel;
}

// A loader's HashLogExtendEvent as the firmware reports it ("... type 0xD flags 0x0 data N event
// M") with the event type named; any other call as it stands.
std::string LoaderCallText(const std::string& Text) {
  static const std::regex kCall(R"(^(HashLogExtendEvent \(by the loader\)) type (0x[0-9A-Fa-f]+) flags (0x[0-9A-Fa-f]+) data ([0-9]+) event [0-9]+$)");
  std::smatch m;
  if (!std::regex_match(Text, m, kCall)) return Text;
  const std::string flags = m[3] == "0x0" ? "" : ", flags " + m[3].str();
  return m[1].str() + " " + EventTypeName(static_cast<uint32_t>(std::stoul(m[2], nullptr, 16))) + ", " + Count(std::stoull(m[4]), "byte") + flags;
}

// What the boot manager started and what it handed over, under the report's title.
void AddLoaderSetup(BootReport& Report, const LinuxInputs& Linux, bool EarlyGetEventLog) {
  const std::string started = DisplayPath(Linux.Start.Path) + ", loaded and started by the boot manager";
  switch (Linux.Loader) {
    case LinuxLoader::Kernel:
      Report.Setup.push_back({"OS loader", "Linux " + started});
      Report.Setup.push_back({"initrd", DisplayPath(Linux.InitrdPath) + ", through the Linux initrd media device path"});
      Report.Setup.push_back({"command line", Linux.Cmdline});
      break;
    case LinuxLoader::Uki: {
      std::string sections;
      for (const UkiSection& s : Linux.Uki) sections += " " + s.Name;
      Report.Setup.push_back({"OS loader", "UKI " + started + "; its stub starts the kernel of .linux"});
      Report.Setup.push_back({"UKI sections", sections.substr(1) + " (measured by its stub)"});
      Report.Setup.push_back({"command line", Linux.Cmdline + (Linux.LoadOptions.empty() ? " (.cmdline)" : " (load options from the boot manager, in place of .cmdline)")});
      break;
    }
    case LinuxLoader::Grub:
      Report.Setup.push_back({"OS loader", "GRUB " + started});
      Report.Setup.push_back({"RAM disk", DisplayPath(Linux.RamDiskPath) + " through Block I/O: " + kGrubConfig + " starts " +
                                              Linux.Grub->Kernel + " with " + Linux.Grub->Initrd});
      Report.Setup.push_back({"command line", Linux.Grub->KernelArguments});
      break;
  }
  if (EarlyGetEventLog) Report.Setup.push_back({"GetEventLog", "called by the boot manager before it starts the loader"});
  const char* loaders[] = {"kernel", "uki", "grub"};
  Report.SetupJson.Set("loader", loaders[static_cast<int>(Linux.Loader)])
      .Set(loaders[static_cast<int>(Linux.Loader)], Linux.Start.Path)
      .Set("cmdline", Linux.Loader == LinuxLoader::Grub ? Linux.Grub->KernelArguments : Linux.Cmdline)
      .Set("earlyGetEventLog", EarlyGetEventLog);
  if (Linux.Loader == LinuxLoader::Kernel) Report.SetupJson.Set("initrd", Linux.InitrdPath);
  if (Linux.Loader == LinuxLoader::Grub) Report.SetupJson.Set("ramDisk", Linux.RamDiskPath);
}

BootReport Report(const VmBootSetup& Setup, const VmRunResult& Run) {
  const VmConsole console = ParseVmConsole(Run.Console);
  BootReport report;
  const std::string device = Setup.Crb ? "tpm-crb (CRB)" : "tpm-tis (FIFO)";
  report.Setup = {{"driver", Setup.Driver.empty() ? "tcg2-driver.ffs in the ROM's firmware volume"
                                                  : "image " + DisplayPath(Setup.Driver) + ", packed into the ROM's volume"},
                  {"TPM", "swtpm behind QEMU's " + device + " at 0xFED40000"},
                  {"platform", "QEMU q35 (TCG), firmware " + DisplayPath(Setup.Firmware)},
                  {"log format", LogFormatText(Setup.Agile)},
                  {"banks asked", BanksText(Setup.RequestedBanks)},
                  {"TPM banks", BanksText(Setup.TpmBanks) + " (swtpm_setup)"}};
  if (Setup.PmTimerStart) {
    report.Setup.push_back({"PM timer", "24 bits, the driver starts when it reads " + HexNumber(*Setup.PmTimerStart)});
  }
  if (Setup.Linux) AddLoaderSetup(report, *Setup.Linux, Setup.EarlyGetEventLog);
  report.SetupJson.Set("command", "boot")
      .Set("platform", "qemu-q35")
      .Set("firmware", Setup.Firmware)
      .Set("driver", Setup.Driver.empty() ? Json("volume") : Json(Setup.Driver))
      .Set("tpm", "swtpm")
      .Set("interface", Setup.Crb ? "crb" : "fifo")
      .Set("mode", Setup.Agile ? "agile" : "sha1")
      .Set("requestedBanks", BanksText(Setup.RequestedBanks))
      .Set("tpmBanks", BanksText(Setup.TpmBanks));
  if (Setup.PmTimerStart) report.SetupJson.Set("pmTimerStart", *Setup.PmTimerStart);
  if (Setup.WithholdDeviceInfo) report.Setup.push_back({"withheld", "the TPM device-information protocol"});
  if (!console.Boots.empty()) {
    report.Setup.push_back({"dispatched", DispatchText(console.Boots.back())});
    report.SetupJson.Set("dispatched", DispatchText(console.Boots.back()));
  }

  report.BanksColumn = "ACTIVE BANKS";
  report.BanksKey = "activeBanks";
  for (const VmBoot& b : console.Boots) {
    const VmDispatch* tcg2 = Tcg2Dispatch(b);
    const std::string end = tcg2 != nullptr && tcg2->Started ? "returned " + StatusText(tcg2->Status)
                            : b.Reset                         ? ResetText(*b.Reset)
                                                              : "-";
    report.Boots.push_back({b.Number, end, b.Banks ? BanksText(*b.Banks) : "", b.PmTimer});
  }
  if (!console.Boots.empty() && Tcg2Dispatch(console.Boots.back()) != nullptr && console.Boots.back().Reset) {
    report.Reset = ResetText(*console.Boots.back().Reset);
  }

  // Each image meets the first image line of its name and size not yet taken. A UKI's stub loads
  // its kernel from memory, under no file name.
  report.Images = Setup.Linux ? std::vector<Image>{Setup.Linux->Start} : Setup.Images;
  std::vector<std::string> names;
  for (const Image& image : report.Images) names.push_back(BaseName(image.Path));
  if (Setup.Linux && Setup.Linux->Loader == LinuxLoader::Uki) {
    report.Images.push_back(UkiKernel(*Setup.Linux));
    names.push_back(kUnnamedImage);
  }
  std::vector<bool> taken(console.Images.size());
  for (size_t n = 0; n < report.Images.size(); ++n) {
    Image& image = report.Images[n];
    for (size_t i = 0; i < console.Images.size() && !image.Address; ++i) {
      if (taken[i] || console.Images[i].Name != names[n] || console.Images[i].Size != image.Size) continue;
      taken[i] = true;
      image.Address = console.Images[i].Address;
    }
  }
  for (const VmCall& c : console.Calls) {
    report.Calls.push_back({LoaderCallText(c.Text), c.Pcr, c.Status});
    // A loader asks for the crypto-agile log first; a driver that keeps a SHA-1 log refuses that
    // format (TCG EFI Protocol, GetEventLog), and the loader asks again for the TCG 1.2 one.
    if (Setup.Linux && !Setup.Agile && c.Text == "GetEventLog (by the loader)" && c.Status == EFI_INVALID_PARAMETER) {
      report.Calls.back().Note = "the SHA-1 log has no crypto-agile form; the loader asks for the TCG 1.2 one next";
      report.Calls.back().Judged = false;
    }
  }

  report.Agile = Setup.Agile;
  report.Failure = RunFailure(Run, console, Setup.TimeoutSeconds);
  if (!report.Failure.empty()) return report;
  if (Setup.Linux) {
    AddLinuxBoot(report, Setup, Run, console);
    return report;
  }
  report.Log = console.Log;
  report.Truncated = console.Truncated;
  report.HandedOutAt = console.HandedOut;
  report.FinalEvents = console.FinalEvents;
  report.FinalCount = console.FinalCount;
  ReadLog(report);
  report.TpmPcrs = ReportedOnly(console.Pcrs, report);
  AddLogChecks(report);
  report.Checks.push_back(AcpiCheck(console, Setup.Crb));
  report.Checks.push_back(PlatformLockCheck(console));
  report.Checks.push_back(ShutdownCheck(console));
  return report;
}

}  // namespace

int RunVmBoot(const Arguments& Args) {
  const VmBootSetup setup = Configure(Args);
  VmRunSetup run;
  run.Rom = setup.Rom;
  run.Crb = setup.Crb;
  run.TpmBanks = BanksText(setup.TpmBanks);
  run.Files = FirmwareFiles(setup);
  run.TimeoutSeconds = setup.TimeoutSeconds;
  run.MemoryMiB = setup.Linux ? kLinuxMemoryMiB : kMemoryMiB;
  Progress progress(std::cerr);
  const VmRunResult result = RunVm(run, progress);
  const BootReport report = Report(setup, result);
  if (setup.Linux && report.Failure.empty()) {
    const LinuxConsole linux = ParseLinuxConsole(result.Serial);
    if (const auto path = Args.Value("os-log")) WriteOutputFile(*path, linux.Log);
    if (const auto path = Args.Value("os-pcrs")) {
      // PCR 10 is IMA's, extended by the running kernel; no firmware log replays to it.
      PcrValues pcrs = linux.Pcrs;
      for (auto& [alg, bank] : pcrs) bank.erase(kImaPcr);
      const std::string yaml = PcrsYaml(pcrs);
      WriteOutputFile(*path, std::vector<uint8_t>(yaml.begin(), yaml.end()));
    }
  }
  // The driver allocates every bank swtpm implements; one still missing is one it lacks.
  if (!report.Boots.empty() && !report.Boots.back().Banks.empty()) {
    const std::string active = "," + report.Boots.back().Banks + ",";
    for (uint16_t alg : RequestedAlgorithms(setup.RequestedBanks)) {
      if (active.find("," + BankName(alg) + ",") == std::string::npos) {
        std::cerr << "boot-sim: warning: the TPM (swtpm) has no " << BankName(alg) << " bank; the boot goes on without it\n";
      }
    }
  }
  return FinishReport(report, Args);
}

}  // namespace bootsim
