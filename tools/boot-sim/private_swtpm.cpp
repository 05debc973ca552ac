#include "tools/boot-sim/private_swtpm.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tools/boot-sim/cli.h"

namespace bootsim {

namespace {

using namespace std::chrono_literals;

constexpr auto kSetupTimeout = 30s;  // swtpm_setup manufacturing the TPM
constexpr size_t kPeerLinesShown = 6;  // of a peer's output in a message
constexpr char kStateFile[] = "tpm2-00.permall";  // where swtpm keeps a TPM 2.0's state

// Closes a descriptor at the end of a scope unless it was handed on.
struct Descriptor {
  int Fd = -1;
  ~Descriptor() {
    if (Fd >= 0) close(Fd);
  }
};

// A loopback TCP socket listening on a port the kernel picks.
Descriptor ListenOnLoopback(uint16_t* Port) {
  Descriptor listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener.Fd < 0 || bind(listener.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.Fd, 4) != 0 || getsockname(listener.Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("cannot open a loopback port for swtpm's control channel: ") + std::strerror(errno));
  }
  *Port = ntohs(address.sin_port);
  return listener;
}

// The state directory given, made when missing, as an absolute path; UsageError naming it when
// it cannot hold the TPM's state.
std::string UsableStateDir(const std::string& Dir) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(Dir, error);
  if (!error && !std::filesystem::exists(path, error)) std::filesystem::create_directory(path, error);
  if (error) throw UsageError("--tpm-state " + Dir + ": cannot make the directory: " + error.message());
  if (!std::filesystem::is_directory(path, error)) throw UsageError("--tpm-state " + Dir + ": it is no directory");
  if (access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
    throw UsageError("--tpm-state " + Dir + ": the directory cannot hold the TPM's state: " + std::strerror(errno));
  }
  return path.string();
}

}  // namespace

SwtpmPrograms FindSwtpm() {
  SwtpmPrograms programs{FindProgram("swtpm"), FindProgram("swtpm_setup")};
  if (programs.Swtpm.empty() || programs.Setup.empty()) {
    throw UsageError("swtpm is not installed (Debian packages swtpm and swtpm-tools; scripts/setup-debian.sh installs them)");
  }
  return programs;
}

void ManufactureTpm(const SwtpmPrograms& Programs, const std::string& StateDir, const std::string& Banks,
                    const std::string& LogPath) {
  Child setup({Programs.Setup, "--tpm2", "--tpmstate", StateDir, "--pcr-banks", Banks, "--config", "/dev/null"}, LogPath);
  if (setup.Wait(kSetupTimeout) != 0) {
    throw std::runtime_error("swtpm_setup --pcr-banks " + Banks + " in " + StateDir +
                             " failed:" + LastLines(ReadText(LogPath), kPeerLinesShown));
  }
}

PrivateSwtpm::PrivateSwtpm(const std::string& StateDir, const std::string& Banks) : given_state_(StateDir) {
  const SwtpmPrograms programs = FindSwtpm();
  std::string state = files_ / "tpm";
  if (StateDir.empty()) {
    std::filesystem::create_directory(state);
  } else {
    state = UsableStateDir(StateDir);
  }
  if (!std::filesystem::exists(state + "/" + kStateFile)) ManufactureTpm(programs, state, Banks, files_ / "swtpm_setup.txt");

  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error(std::string("cannot make a socket pair for swtpm: ") + std::strerror(errno));
  }
  server_ = pair[0];
  const Descriptor theirs{pair[1]};
  const Descriptor control = ListenOnLoopback(&control_port_);
  // The child finds its end of the pair as descriptor 3 and the control listener as 4.
  swtpm_ = std::make_unique<Child>(std::vector<std::string>{programs.Swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state,
                                                           "--server", "type=tcp,fd=3", "--ctrl", "type=tcp,fd=4"},
                                   files_ / "swtpm.txt", std::vector<int>{theirs.Fd, control.Fd});
  // swtpm answers once it has read its state; a state it cannot use ends it at once.
  if (swtpm_->Wait(100ms)) {
    throw std::runtime_error("swtpm did not start with the state in " + (StateDir.empty() ? state : StateDir) + ":" +
                             LastLines(ReadText(files_ / "swtpm.txt"), kPeerLinesShown));
  }
}

// Asked to end first, so that it leaves a state directory of the user's in order.
PrivateSwtpm::~PrivateSwtpm() {
  if (server_ >= 0) close(server_);
  swtpm_->Stop(1s);
}

int PrivateSwtpm::TakeServerSocket() {
  const int fd = server_;
  server_ = -1;
  return fd;
}

}  // namespace bootsim
