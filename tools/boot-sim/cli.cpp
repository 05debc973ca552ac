/*
 * Command-line handling for boot-sim. Arguments splits a command's words into positionals and
 * option values, checked against the command's option list, and ParseNumber validates numeric
 * values. ReadInputFile and WriteOutputFile read and write whole files, and report their failures
 * as UsageError with the path and the reason. BaseName and DisplayPath shape paths for messages.
 */
#include "tools/boot-sim/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace bootsim {

// A word is a positional if it lacks a leading "--" (so "-" and "-x" other than "-h") or comes
// after "--". "--help" and "-h" are accepted for every command and may repeat. For example,
// {"--out=a.json", "log.bin"} gives values_["out"] = {"a.json"} and positionals {"log.bin"}.
Arguments::Arguments(const std::vector<std::string>& Words, const std::vector<CommandOption>& Options,
                     const std::string& Command) {
  const std::string seeHelp = "; see boot-sim " + Command + " --help";
  auto find = [&Options](const std::string& Name) -> const CommandOption* {
    for (const CommandOption& o : Options) {
      if (o.Name == Name) return &o;
    }
    return nullptr;
  };
  static const CommandOption kHelp{"help"};
  bool optionsEnded = false;
  for (size_t i = 0; i < Words.size(); ++i) {
    const std::string& word = Words[i];
    if (!optionsEnded && word == "-h") {
      values_["help"].push_back("");
      continue;
    }
    if (optionsEnded || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      positionals_.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    const size_t equals = word.find('=');
    // The name is the text between "--" and any '=', so "--pcr=7" gives "pcr".
    const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const CommandOption* option = name == "help" ? &kHelp : find(name);
    if (option == nullptr) throw UsageError("unknown option --" + name + seeHelp);
    std::string value;
    if (option->TakesValue) {
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
      } else if (i + 1 < Words.size() && !(option->ValueOptional && Words[i + 1].compare(0, 1, "-") == 0)) {
        value = Words[++i];
      } else if (!option->ValueOptional) {
        throw UsageError("--" + name + " needs a value" + seeHelp);
      }
    } else if (equals != std::string::npos) {
      throw UsageError("--" + name + " takes no value" + seeHelp);
    }
    std::vector<std::string>& given = values_[name];
    // A name given twice is rejected unless its option is Repeatable.
    if (!given.empty() && !option->Repeatable && name != "help") throw UsageError("--" + name + " given twice" + seeHelp);
    given.push_back(value);
  }
}

std::optional<std::string> Arguments::Value(const std::string& Name) const {
  auto it = values_.find(Name);
  if (it == values_.end()) return std::nullopt;
  // The last value given wins, and a flag reads as an empty string, so a present result alone
  // means the option was given.
  return it->second.back();
}

std::vector<std::string> Arguments::Values(const std::string& Name) const {
  auto it = values_.find(Name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// Only plain decimal digits pass. "", "+3", "-1", "12a" and values past unsigned range are all
// rejected, as is anything above Max.
unsigned ParseNumber(const std::string& Text, const std::string& Option, unsigned Max) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (Text.empty() || error != std::errc() || end != Text.data() + Text.size() || value > Max) {
    throw UsageError(Option + " takes a number from 0 to " + std::to_string(Max) + ", not '" + Text + "'");
  }
  return value;
}

namespace {

std::string FileKind(mode_t Mode) {
  if (S_ISDIR(Mode)) return "a directory";
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISFIFO(Mode)) return "a FIFO";
  if (S_ISSOCK(Mode)) return "a socket";
  return "no regular file";
}

}  // namespace

// Opened without blocking, so that a FIFO is refused instead of waiting for a writer; the type
// comes from the open file itself.
std::vector<uint8_t> ReadInputFile(const std::string& Path) {
  const int fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw UsageError("cannot read " + Path + ": " + std::strerror(errno));
  // The descriptor is closed on every return and every throw below.
  struct FdCloser {
    int Fd;
    ~FdCloser() { close(Fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) throw UsageError("cannot read " + Path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw UsageError("cannot read " + Path + ": it is " + FileKind(info.st_mode) + ", not a regular file");
  // The size limit is checked before the buffer is allocated.
  if (static_cast<uint64_t>(info.st_size) > kMaxInputFileSize) {
    throw UsageError("cannot read " + Path + ": it holds " + std::to_string(info.st_size) + " bytes, more than the " +
                     std::to_string(kMaxInputFileSize >> 20) + " MiB boot-sim reads");
  }
  // A file that grows while it is read is cut at the size it had.
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UsageError("cannot read " + Path + ": " + std::strerror(errno));
    // If the file shrinks while it is read, the result is cut to the bytes actually read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

void WriteOutputFile(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  // This creates the file or truncates it. The stream state after close covers failures in
  // opening, writing and flushing.
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  out.close();
  if (!out) throw UsageError("cannot write " + Path + ": " + std::strerror(errno));
}

// Only '/' counts as a separator, and a path ending in '/' gives an empty name.
std::string BaseName(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// A path inside the current directory is shown relative to it. Any other path, or one that cannot
// be made relative, is returned unchanged: from /home/u, "/tmp/x" stays "/tmp/x" rather than
// "../../tmp/x".
std::string DisplayPath(const std::string& Path) {
  std::error_code error;
  const std::filesystem::path relative = std::filesystem::relative(Path, error);
  if (error || relative.empty() || *relative.begin() == "..") return Path;
  return relative.string();
}

}  // namespace bootsim
