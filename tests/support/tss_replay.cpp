/*
 * Starts a software TPM daemon in a fresh temporary directory, extends an event log into it with
 * tsseventextend, and reads the resulting PCR values back with tpm2_pcrread. Run executes each
 * shell command through popen with stderr merged into stdout, and its exit status decides whether
 * the next step runs. The first failing step ends the replay, and its captured output goes into
 * TssReplay::Error. SoftwareTpm owns the daemon and its directory for one ReplayWithTssEventExtend
 * call; its destructor stops the daemon through the pid file and removes the directory.
 */
#include "tests/support/tss_replay.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tests {

namespace {

// Status receives pclose's wait status, so only 0 means the command exited successfully; it is -1
// when the pipe cannot be opened, and the returned text is then empty.
std::string Run(const std::string& Command, int* Status) {
  std::string out;
  FILE* pipe = popen((Command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *Status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  *Status = pclose(pipe);
  return out;
}

// A software TPM on loopback for the life of the object, with its state in a fresh directory.
class SoftwareTpm {
 public:
  SoftwareTpm() {
    char dir[] = "/tmp/swtpm-XXXXXX";
    // When no directory can be made, ready_ stays false and Error stays empty.
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    // Ports from the process id, so that tests running side by side do not meet.
    port_ = 20000 + static_cast<int>(getpid() % 10000) * 2;
    // Two ports are used: port_ for TPM commands and port_ + 1 for the control channel. For
    // example, pid 123456 gives 20000 + 3456 * 2 = 26912 and 26913.
    const std::string command = "swtpm socket --tpm2 --daemon --server type=tcp,port=" + std::to_string(port_) +
                                " --ctrl type=tcp,port=" + std::to_string(port_ + 1) + " --tpmstate dir=" + dir_ +
                                " --pid file=" + dir_ + "/pid --flags not-need-init,startup-clear";
    int status = 0;
    error_ = Run(command, &status);
    // With --daemon the command returns once swtpm has detached, so status 0 means it started, not
    // that it already accepts connections; the caller retries for that.
    if (status != 0) return;
    error_.clear();
    ready_ = true;
  }
  ~SoftwareTpm() {
    std::ifstream pidFile(dir_ + "/pid");
    pid_t pid = 0;
    // The pid file is written by swtpm; when it is missing or unreadable, no signal is sent.
    if (pidFile >> pid && pid > 0) kill(pid, SIGTERM);
    if (!dir_.empty()) {
      int status = 0;
      Run("rm -rf " + dir_, &status);
    }
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  const std::string& Error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace

// Each early return leaves Pcrs empty with Error set, and the SoftwareTpm destructor tears the
// daemon down on every path.
TssReplay ReplayWithTssEventExtend(const std::vector<uint8_t>& Log, const std::vector<std::string>& Banks) {
  TssReplay result;
  SoftwareTpm tpm;
  if (!tpm.Ready()) {
    result.Error = "swtpm did not start: " + tpm.Error();
    return result;
  }
  const std::string logPath = tpm.Dir() + "/eventlog.bin";
  std::ofstream(logPath, std::ios::binary).write(reinterpret_cast<const char*>(Log.data()), static_cast<std::streamsize>(Log.size()));

  const std::string env = "TPM_INTERFACE_TYPE=socsim TPM_SERVER_TYPE=raw TPM_SERVER_NAME=127.0.0.1 TPM_COMMAND_PORT=" +
                          std::to_string(tpm.Port());
  int status = 0;
  std::string output;
  // The daemon may take a moment before it accepts connections.
  for (int attempt = 0; attempt < 50; ++attempt) {
    output = Run(env + " tsseventextend -if " + logPath, &status);
    if (status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (status != 0) {
    result.Error = "tsseventextend failed: " + output;
    return result;
  }

  // For example, Banks {"sha1", "sha256"} gives "sha1:all+sha256:all".
  std::string selection;
  for (const std::string& bank : Banks) {
    if (!selection.empty()) selection += "+";
    selection += bank + ":all";
  }
  output = Run("tpm2_pcrread -T swtpm:host=127.0.0.1,port=" + std::to_string(tpm.Port()) + " " + selection, &status);
  if (status != 0) {
    result.Error = "tpm2_pcrread failed: " + output;
    return result;
  }
  // "  sha256:" then "    0 : 0x<hex>" lines.
  std::istringstream lines(output);
  std::string line, bank;
  while (std::getline(lines, line)) {
    // A bank header has two spaces, then a non-space, then a trailing colon; "  sha256:" gives
    // substr(2, 6) = "sha256".
    if (line.size() > 2 && line[2] != ' ' && line.back() == ':') {
      bank = line.substr(2, line.size() - 3);
      continue;
    }
    const size_t colon = line.find(": 0x");
    if (colon == std::string::npos) continue;
    // stoul skips the leading spaces of "    0 " and stops at the space, giving PCR 0.
    const uint32_t pcr = static_cast<uint32_t>(std::stoul(line.substr(0, colon)));
    const std::string hex = line.substr(colon + 4);
    std::vector<uint8_t> value;
    // Hex digits are taken in pairs after "0x"; a lone trailing digit is not converted.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) value.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    result.Pcrs[bank][pcr] = value;
  }
  return result;
}

}  // namespace tests
