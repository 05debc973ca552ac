// The programs boot-sim runs beside itself (swtpm, swtpm_setup, QEMU): found on the PATH, each a
// child process started with fork and exec (no shell sees an argument), bounded in time, and
// killed and reaped on every way out, with their files in a private directory that goes with
// them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bootsim {

// A program on the PATH, or empty.
std::string FindProgram(const std::string& Name);
// The whole content of a text file; empty when it cannot be read.
std::string ReadText(const std::string& Path);
// The last Count lines of Text, each cut to a readable length, indented for a message.
std::string LastLines(const std::string& Text, size_t Count);

// A new directory under the system's temporary directory, removed with all it holds at the end.
class PrivateDirectory {
 public:
  PrivateDirectory();
  ~PrivateDirectory();
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  std::string operator/(const std::string& Name) const { return path_ + "/" + Name; }

 private:
  std::string path_;
};

// A peer: standard input from /dev/null, standard output and error into OutputPath, and the open
// descriptors of Inherit as descriptors 3, 4, ... It dies with boot-sim, and is killed and reaped
// when still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& Argv, const std::string& OutputPath, const std::vector<int>& Inherit = {});
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits up to Limit for the child to end: its exit status (-1 when a signal ended it), or
  // nothing when it still runs.
  std::optional<int> Wait(std::chrono::steady_clock::duration Limit);
  void Kill();
  // SIGTERM, and Kill when it still runs after Grace.
  void Stop(std::chrono::steady_clock::duration Grace);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace bootsim
