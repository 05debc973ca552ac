#include "tools/boot-sim/vm_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/boot-sim/cli.h"

namespace bootsim {

namespace {

using namespace std::chrono_literals;

constexpr auto kSetupTimeout = 30s;   // swtpm_setup manufacturing the TPM
constexpr auto kSocketTimeout = 10s;  // swtpm opening its control socket
constexpr auto kPoll = 10ms;
constexpr size_t kPeerLinesShown = 6;  // of a peer's output in a message

std::string ErrnoText(const std::string& What) { return What + ": " + std::strerror(errno); }

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The run's files, removed with the directory at the end.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "boot-sim-vm-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(ErrnoText("cannot make a directory for the VM run"));
    path_ = pattern;
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  std::string operator/(const std::string& Name) const { return path_ + "/" + Name; }

 private:
  std::string path_;
};

// A program on the PATH, or empty.
std::string FindProgram(const std::string& Name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + Name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A peer: standard input from /dev/null, standard output and error into a file. It dies with
// boot-sim, and is killed and reaped when still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& Argv, const std::string& OutputPath) {
    std::vector<char*> argv;
    for (const std::string& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = open(OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = getpid();
    pid_ = input < 0 || output < 0 ? -1 : fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const int error = errno;
    if (input >= 0) close(input);
    if (output >= 0) close(output);
    if (pid_ < 0) throw std::runtime_error("cannot start " + Argv[0] + ": " + std::strerror(error));
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits up to Limit for the child to end: its exit status (-1 when a signal ended it), or
  // nothing when it still runs.
  std::optional<int> Wait(std::chrono::steady_clock::duration Limit) {
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (!status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        status_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else if (std::chrono::steady_clock::now() >= end) {
        break;
      } else {
        std::this_thread::sleep_for(kPoll);
      }
    }
    return status_;
  }

  void Kill() {
    if (status_) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    status_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A value inside a QEMU option list, where a comma is written twice.
std::string QemuValue(const std::string& Text) {
  std::string escaped;
  for (char c : Text) escaped += c == ',' ? std::string(",,") : std::string(1, c);
  return escaped;
}

}  // namespace

std::string LastLines(const std::string& Text, size_t Count) {
  constexpr size_t kShown = 100;
  std::vector<std::string> lines;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > kShown ? line.substr(0, kShown) + "..." : line);
  std::string text;
  for (size_t i = lines.size() > Count ? lines.size() - Count : 0; i < lines.size(); ++i) text += "\n    " + lines[i];
  return text.empty() ? " (none)" : text;
}

VmRunResult RunVm(const VmRunSetup& Setup) {
  const std::string qemu = FindProgram("qemu-system-x86_64");
  const std::string swtpm = FindProgram("swtpm"), swtpmSetup = FindProgram("swtpm_setup");
  if (qemu.empty()) {
    throw UsageError("qemu-system-x86_64 is not installed (Debian package qemu-system-x86; scripts/setup-debian.sh installs it)");
  }
  if (swtpm.empty() || swtpmSetup.empty()) {
    throw UsageError("swtpm is not installed (Debian packages swtpm and swtpm-tools; scripts/setup-debian.sh installs them)");
  }
  const PrivateDirectory dir;
  const std::string state = dir / "tpm", socket = dir / "ctrl.sock", console = dir / "console.txt";
  std::filesystem::create_directory(state);

  // A new TPM with the banks asked for; no endorsement key or certificate, no configuration file
  // of the machine's or the user's.
  Child setup({swtpmSetup, "--tpm2", "--tpmstate", state, "--pcr-banks", Setup.TpmBanks, "--config", "/dev/null"},
              dir / "swtpm_setup.txt");
  const std::optional<int> made = setup.Wait(kSetupTimeout);
  if (made != 0) {
    throw std::runtime_error("swtpm_setup --pcr-banks " + Setup.TpmBanks +
                             " failed:" + LastLines(ReadText(dir / "swtpm_setup.txt"), kPeerLinesShown));
  }

  Child tpm({swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state, "--ctrl", "type=unixio,path=" + socket}, dir / "swtpm.txt");
  const auto socketBy = std::chrono::steady_clock::now() + kSocketTimeout;
  while (!std::filesystem::exists(socket)) {
    if (tpm.Wait(0s) || std::chrono::steady_clock::now() >= socketBy) {
      throw std::runtime_error("swtpm did not open its control socket:" +
                               LastLines(ReadText(dir / "swtpm.txt"), kPeerLinesShown));
    }
    std::this_thread::sleep_for(kPoll);
  }

  const std::string rom = dir / "firmware.rom";
  WriteOutputFile(rom, Setup.Rom);
  std::vector<std::string> argv = {qemu, "-machine", "q35", "-accel", "tcg", "-m", "256M", "-bios", rom,
                                   "-display", "none", "-nodefaults", "-no-user-config",
                                   "-debugcon", "file:" + console,
                                   "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
                                   "-chardev", "socket,id=chrtpm,path=" + QemuValue(socket),
                                   "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                                   "-device", std::string(Setup.Crb ? "tpm-crb" : "tpm-tis") + ",tpmdev=tpm0"};
  for (size_t i = 0; i < Setup.Files.size(); ++i) {
    const std::string path = dir / ("fw_cfg-" + std::to_string(i));
    WriteOutputFile(path, Setup.Files[i].Bytes);
    argv.insert(argv.end(), {"-fw_cfg", "name=" + QemuValue(Setup.Files[i].Name) + ",file=" + QemuValue(path)});
  }
  Child vm(argv, dir / "qemu.txt");
  VmRunResult result;
  const std::optional<int> status = vm.Wait(std::chrono::seconds(Setup.TimeoutSeconds));
  if (!status) vm.Kill();
  result.TimedOut = !status;
  result.ExitStatus = status.value_or(-1);
  result.Console = ReadText(console);
  result.Output = ReadText(dir / "qemu.txt");
  return result;
}

}  // namespace bootsim
