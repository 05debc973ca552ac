/*
 * Runs peer programs. FindProgram locates an executable along PATH, and ReadText with LastLines
 * turns a peer's output file into the tail of a message. PrivateDirectory is a temporary directory
 * removed with its contents on destruction. Child forks and execs a program with redirected
 * standard streams and inherited descriptors, and keeps the exit status in status_ once it has
 * reaped the child. After the first reaping, Wait, Kill and Stop return at once, and the
 * destructor's Kill acts only on a child still running.
 */
#include "tools/boot-sim/peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bootsim {

namespace {

// Wait sleeps this long between nonblocking waitpid calls, so it can overshoot its limit by about
// one interval.
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr int kFirstInherited = 3;
// Descriptors are copied here first because moving them straight to 3, 4, ... can overwrite one
// not yet moved: with Inherit {4, 3}, copying 4 onto 3 would destroy descriptor 3 before it is
// moved to 4.
constexpr int kParked = 64;  // inherited descriptors wait above the ones they become

}  // namespace

std::string FindProgram(const std::string& Name) {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to a fixed list, and an empty entry, as in "a::b", stands for the
  // current directory.
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + Name;
    // The first executable match in PATH order wins, and access checks execute permission for the
    // real user.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string LastLines(const std::string& Text, size_t Count) {
  constexpr size_t kShown = 100;
  std::vector<std::string> lines;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > kShown ? line.substr(0, kShown) + "..." : line);
  std::string text;
  // The start index keeps only the last Count lines: 10 lines with Count 6 start at index 4. Each
  // line gets a newline and four spaces, so the text starts on a fresh line after the caller's
  // colon.
  for (size_t i = lines.size() > Count ? lines.size() - Count : 0; i < lines.size(); ++i) text += "\n    " + lines[i];
  // This is " (none)" when Text has no lines or Count is 0.
  return text.empty() ? " (none)" : text;
}

PrivateDirectory::PrivateDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "boot-sim-XXXXXX").string();
  // mkdtemp fills in XXXXXX in place and creates the directory with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("cannot make a temporary directory for the run: ") + std::strerror(errno));
  }
  path_ = pattern;
}

PrivateDirectory::~PrivateDirectory() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing, and a removal that fails is
  // ignored.
  std::filesystem::remove_all(path_, ignored);
}

Child::Child(const std::vector<std::string>& Argv, const std::string& OutputPath, const std::vector<int>& Inherit) {
  std::vector<char*> argv;
  for (const std::string& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Both descriptors are close-on-exec, so the parent's copies reach no program. In the child,
  // dup2 onto 0, 1 and 2 gives copies without that flag.
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int output = open(OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = getpid();
  // fork runs only when both files opened; otherwise pid_ stays -1 and the failed open's errno is
  // reported.
  pid_ = input < 0 || output < 0 ? -1 : fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // Status 127 marks any failure between fork and exec, including a failed execv, and Wait
    // reports it as an ordinary exit status.
    if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0) _exit(127);
    // Parked first, so that no descriptor is overwritten before it is moved; dup2 leaves the
    // copies open across exec.
    for (size_t i = 0; i < Inherit.size(); ++i) {
      if (dup2(Inherit[i], kParked + static_cast<int>(i)) < 0) _exit(127);
    }
    for (size_t i = 0; i < Inherit.size(); ++i) {
      if (dup2(kParked + static_cast<int>(i), kFirstInherited + static_cast<int>(i)) < 0) _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // errno is saved before close can change it, so the message names the failure of open or fork.
  const int error = errno;
  if (input >= 0) close(input);
  if (output >= 0) close(output);
  if (pid_ < 0) throw std::runtime_error("cannot start " + Argv[0] + ": " + std::strerror(error));
}

std::optional<int> Child::Wait(std::chrono::steady_clock::duration Limit) {
  const auto end = std::chrono::steady_clock::now() + Limit;
  // Even a zero Limit makes one waitpid check before giving up.
  while (!status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    // A waitpid failure other than EINTR, such as ECHILD, also counts as ended and is recorded as
    // -1, as is a child ended by a signal.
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

void Child::Kill() {
  if (status_) return;
  kill(pid_, SIGKILL);
  // The blocking waitpid reaps the killed child, retried on EINTR, so no zombie is left.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  status_ = -1;
}

void Child::Stop(std::chrono::steady_clock::duration Grace) {
  if (status_) return;
  kill(pid_, SIGTERM);
  if (!Wait(Grace)) Kill();
}

}  // namespace bootsim
