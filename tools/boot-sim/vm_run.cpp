/*
 * Runs one firmware boot under QEMU against a freshly manufactured software TPM, with every file
 * of the run kept in one private directory. swtpm_setup first writes the TPM state with the
 * requested banks, then swtpm serves that state, and the run waits until its control socket
 * exists, because QEMU's TPM chardev connects to that path at start-up. The ROM and each fw_cfg
 * file are then written to the directory and QEMU runs until it exits or hits the timeout. The
 * debug console, serial port and QEMU output files are read back in either case.
 */
#include "tools/boot-sim/vm_run.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/peers.h"
#include "tools/boot-sim/private_swtpm.h"

namespace bootsim {

namespace {

using namespace std::chrono_literals;

// The wait for the socket ends at this deadline or as soon as swtpm exits, whichever comes first.
constexpr auto kSocketTimeout = 10s;  // swtpm opening its control socket
constexpr auto kPoll = 10ms;
// This many trailing lines of a peer's output file go into an error message.
constexpr size_t kPeerLinesShown = 6;  // of a peer's output in a message

// A value inside a QEMU option list, where a comma is written twice.
std::string QemuValue(const std::string& Text) {
  // Example: "a,b" becomes "a,,b", so a comma in a socket path or fw_cfg name is not read as the
  // start of the next option.
  std::string escaped;
  for (char c : Text) escaped += c == ',' ? std::string(",,") : std::string(1, c);
  return escaped;
}

}  // namespace

VmRunResult RunVm(const VmRunSetup& Setup, Progress& Shown) {
  // An empty result means the program was not found.
  const std::string qemu = FindProgram("qemu-system-x86_64");
  if (qemu.empty()) {
    throw UsageError("qemu-system-x86_64 is not installed (Debian package qemu-system-x86; scripts/setup-debian.sh installs it)");
  }
  const SwtpmPrograms programs = FindSwtpm();
  const PrivateDirectory dir;
  const std::string state = dir / "tpm", socket = dir / "ctrl.sock", console = dir / "console.txt",
                    serial = dir / "serial.txt";
  // swtpm_setup writes into this directory, so it must exist first.
  std::filesystem::create_directory(state);
  Shown.Step("swtpm_setup manufactures the TPM");
  ManufactureTpm(programs, state, Setup.TpmBanks, dir / "swtpm_setup.txt");
  Shown.Step("starting swtpm");

  // swtpm's own output goes to swtpm.txt, and the last lines of that file are quoted if the socket
  // never appears.
  Child tpm({programs.Swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state, "--ctrl", "type=unixio,path=" + socket}, dir / "swtpm.txt");
  const auto socketBy = std::chrono::steady_clock::now() + kSocketTimeout;
  while (!std::filesystem::exists(socket)) {
    // Wait(0s) only checks whether swtpm has already exited, so an early crash fails at once
    // instead of running out the clock.
    if (tpm.Wait(0s) || std::chrono::steady_clock::now() >= socketBy) {
      throw std::runtime_error("swtpm did not open its control socket:" +
                               LastLines(ReadText(dir / "swtpm.txt"), kPeerLinesShown));
    }
    std::this_thread::sleep_for(kPoll);
  }

  const std::string rom = dir / "firmware.rom";
  WriteOutputFile(rom, Setup.Rom);
  // The debug console and serial port are written to files read after the run. isa-debug-exit lets
  // the firmware end QEMU with a status of its own.
  std::vector<std::string> argv = {qemu, "-machine", "q35", "-accel", "tcg", "-m", std::to_string(Setup.MemoryMiB) + "M", "-bios", rom,
                                   "-display", "none", "-nodefaults", "-no-user-config",
                                   "-debugcon", "file:" + console, "-serial", "file:" + serial,
                                   "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
                                   "-chardev", "socket,id=chrtpm,path=" + QemuValue(socket),
                                   "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                                   "-device", std::string(Setup.Crb ? "tpm-crb" : "tpm-tis") + ",tpmdev=tpm0"};
  // Each fw_cfg file is written as fw_cfg-N in the directory and passed by path, with both its
  // name and path comma-escaped.
  for (size_t i = 0; i < Setup.Files.size(); ++i) {
    const std::string path = dir / ("fw_cfg-" + std::to_string(i));
    WriteOutputFile(path, Setup.Files[i].Bytes);
    argv.insert(argv.end(), {"-fw_cfg", "name=" + QemuValue(Setup.Files[i].Name) + ",file=" + QemuValue(path)});
  }
  Shown.Step("QEMU runs the firmware");
  Child vm(argv, dir / "qemu.txt");
  VmRunResult result;
  // An empty status means the timeout passed, so QEMU is killed and ExitStatus stays -1.
  const std::optional<int> status = vm.Wait(std::chrono::seconds(Setup.TimeoutSeconds));
  if (!status) vm.Kill();
  result.TimedOut = !status;
  result.ExitStatus = status.value_or(-1);
  // The output files are read even after a kill, so a timed-out run still returns what the
  // firmware had written.
  result.Console = ReadText(console);
  result.Serial = ReadText(serial);
  result.Output = ReadText(dir / "qemu.txt");
  return result;
}

}  // namespace bootsim
