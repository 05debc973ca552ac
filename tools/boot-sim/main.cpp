// boot-sim: boots tcg2-driver and board-config-driver on the simulated platform and inspects
// what they measure. One subcommand per job; see boot-sim --help.
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/commands.h"
#include "tools/fv-pack/driver_package.h"

namespace {

// The exit status section here must match the handlers in main: UsageError, MachineError,
// bad_alloc and any other non-runtime_error exception give 2, and runtime_error gives 1.
constexpr char kHelp[] = R"(usage: boot-sim COMMAND [options]

Runs the TPM 2.0 driver (tcg2-driver) and the board configuration driver on a simulated x86
platform with a real TPM 2.0, and reads what they measure.

commands:
  boot            a measured boot: start the driver, measure images, log what a boot manager
                  logs, replay the event log against the TPM's PCRs and give a verdict
  digest-image    the digests the driver measures image files by, in every bank
  log             the events of an event log file and the PCR values it replays to
  board           the board configuration driver over simulated reboots

Run boot-sim COMMAND --help (or -h) for a command's options. Every command takes --json.

options:
  -h, --help      this text
  --version       boot-sim's version and the drivers' versions it was built with

exit status: 0 success, 1 a check failed, 2 a bad command line, an unusable file, a TPM or
program the run needs that cannot be reached, or an internal error.
)";

// The drivers' versions as their packages declare them; boot-sim carries tcg2-driver's.
std::string VersionText() {
  // The first line carries tcg2-driver's package version; every package then gets a line with its
  // name, version and build number.
  std::string text = "boot-sim " + std::string(fvpack::FindDriverPackage("tcg2-driver").Version) + "\n";
  for (const fvpack::DriverPackage& driver : fvpack::DriverPackages()) {
    text += std::string(driver.Name) + " " + driver.Version + ", build " + std::to_string(driver.BuildNumber) + "\n";
  }
  return text;
}

}  // namespace

namespace bootsim {

// Installed, the images lie in their directory relative to boot-sim's; in the build tree, next to
// boot-sim.
std::string BuiltImage(const std::string& Name) {
  std::error_code error;
  // Reading /proc/self/exe yields boot-sim's own path; if that fails, error is set and the
  // short-circuit at the next check skips the installed location.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path installed = self.parent_path() / BOOT_SIM_INSTALLED_IMAGE_DIR / Name;
  // lexically_normal folds the ".." parts the relative image directory may add.
  if (!error && std::filesystem::is_regular_file(installed, error)) return installed.lexically_normal().string();
#if BOOT_SIM_HAS_IMAGES
  // The build-tree path is returned without checking that the file exists; a build without images
  // returns an empty string.
  return std::string(BOOT_SIM_IMAGE_DIR) + "/" + Name;
#else
  return "";
#endif
}

}  // namespace bootsim

int main(int argc, char** argv) {
  // argv[0] is dropped, so words[0] is the subcommand.
  const std::vector<std::string> words(argv + 1, argv + argc);
  // No command at all prints help on standard error with the usage status, unlike an explicit
  // --help, which uses standard output and success.
  if (words.empty()) {
    std::cerr << kHelp;
    return bootsim::kExitUsage;
  }
  const std::string command = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  try {
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << kHelp;
      return bootsim::kExitPassed;
    }
    if (command == "--version") {
      std::cout << VersionText();
      return bootsim::kExitPassed;
    }
    if (command == "boot") return bootsim::RunBoot(rest);
    if (command == "digest-image") return bootsim::RunDigestImage(rest);
    if (command == "log") return bootsim::RunLog(rest);
    if (command == "board") return bootsim::RunBoard(rest);
    throw bootsim::UsageError("unknown command '" + command + "'; see boot-sim --help");
  } catch (const bootsim::UsageError& e) {
    std::cerr << "boot-sim: " << e.what() << "\n";
    return bootsim::kExitUsage;
  } catch (const sim::MachineError& e) {  // a driver image that cannot be loaded, a TPM not reached
    std::cerr << "boot-sim: " << e.what() << "\n";
    return bootsim::kExitUsage;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is not a std::runtime_error, so without this handler it would reach the
    // internal-error message.
    std::cerr << "boot-sim: the machine ran out of memory for this run; nothing was checked\n";
    return bootsim::kExitUsage;
  } catch (const std::runtime_error& e) {  // the run went wrong: a peer failed, the TPM refused to start
    std::cerr << "boot-sim: " << e.what() << "\n";
    return bootsim::kExitFailed;
  } catch (const std::exception& e) {
    std::cerr << "boot-sim: an internal error stopped the run; nothing was checked (" << e.what() << ")\n";
    return bootsim::kExitUsage;
  }
}
