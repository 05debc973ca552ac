// Command-line handling shared by boot-sim's subcommands: option parsing, exit codes, and
// reading and writing the files a command names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bootsim {

// Exit codes: every check passed; a check failed or the run went wrong; the command line was
// wrong, a file it names could not be read or written, or a program the run needs is not
// installed.
inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A bad command line, or an input or output file that cannot be used. boot-sim prints the
// message and exits with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandOption {
  std::string Name;  // without the leading "--"
  bool TakesValue = false;
  bool Repeatable = false;
  bool ValueOptional = false;  // with TakesValue: "--name" alone, or followed by a word not starting with "-"
};

// The options of one subcommand, given as "--name value", "--name=value" or "--name" (an option
// whose value is optional takes the next word only when it does not start with "-"); words that
// are no option are positionals; "--" ends the options. --help (or -h) is known to every
// subcommand.
class Arguments {
 public:
  Arguments(const std::vector<std::string>& Words, const std::vector<CommandOption>& Options, const std::string& Command);

  bool Help() const { return Has("help"); }
  bool Has(const std::string& Name) const { return values_.count(Name) != 0; }
  std::optional<std::string> Value(const std::string& Name) const;
  std::vector<std::string> Values(const std::string& Name) const;
  const std::vector<std::string>& Positionals() const { return positionals_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positionals_;
};

// A whole number from 0 to Max given to Option.
unsigned ParseNumber(const std::string& Text, const std::string& Option, unsigned Max);

// The largest file boot-sim reads: far above any image or event log, well below what would
// exhaust the memory of a small machine.
inline constexpr uint64_t kMaxInputFileSize = uint64_t{256} << 20;

// The bytes of a regular file of at most kMaxInputFileSize bytes; UsageError naming the file for
// anything else (a directory, device, FIFO or socket, a larger file, a read error).
std::vector<uint8_t> ReadInputFile(const std::string& Path);
void WriteOutputFile(const std::string& Path, const std::vector<uint8_t>& Bytes);

// The last component of a path.
std::string BaseName(const std::string& Path);
// Path relative to the working directory when it lies below it, else as it is.
std::string DisplayPath(const std::string& Path);

}  // namespace bootsim
