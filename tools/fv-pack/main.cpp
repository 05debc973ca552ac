// fv-pack: packages the DXE drivers for a platform's firmware: an FFS file per driver, a
// firmware volume of FFS files, and the INF files of a platform build that takes them.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/fv-pack/driver_package.h"
#include "tools/fv-pack/inf_file.h"
#include "tools/fv-pack/input_error.h"
#include "tools/fv-pack/volume.h"

namespace {

// Printed to stdout when help is asked for, and to stderr when no arguments are given.
constexpr char kHelp[] = R"(usage: fv-pack COMMAND ARGUMENTS

Packages the DXE drivers for a platform's firmware.

commands:
  ffs DRIVER IMAGE OUTPUT    the FFS file of DRIVER (tcg2-driver or board-config-driver) with
                             the PE32+ image IMAGE: sections DXE_DEPEX, PE32, USER_INTERFACE,
                             VERSION
  volume SIZE OUTPUT FFS...  a firmware volume of SIZE bytes (decimal or 0x-prefixed hex, a
                             multiple of 4096) holding the FFS files in the order given
  inf DRIVER DIRECTORY       DIRECTORY/DRIVER.inf and DIRECTORY/DRIVER.depex, the binary module
                             description of DRIVER for a platform build that takes INF files

exit status: 0 written; 1 an output could not be written; 2 a bad command line or an unusable
input: a file that cannot be read, an image that is no PE32+ driver, a file that is no FFS file,
a volume too small for its files.
)";

// main maps InputError to kExitBadInput and OutputError to kExitOutputFailed; Run returns
// kExitWritten only after every write succeeded.
constexpr int kExitWritten = 0;
constexpr int kExitOutputFailed = 1;
constexpr int kExitBadInput = 2;

// Kept apart from InputError so that main can give a failed write its own exit status, 1 instead
// of 2.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

fvpack::Bytes ReadInput(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw fvpack::InputError("cannot read " + Path + ": " + std::strerror(errno));
  // Reads the whole file as bytes. The extra parentheses around the first iterator keep this from
  // being parsed as a function declaration.
  return fvpack::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteOutput(const std::string& Path, const void* Data, size_t Size) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  // Opening, writing and flushing are each checked. A failure at any step becomes an OutputError,
  // including a failure on data that was only buffered until the flush.
  if (!out || !out.write(static_cast<const char*>(Data), static_cast<std::streamsize>(Size)) || !out.flush()) {
    throw OutputError("cannot write " + Path + ": " + std::strerror(errno));
  }
}

// Count includes the command itself. With MoreAllowed, volume takes one or more FFS files after
// SIZE and OUTPUT.
void ExpectArguments(const std::vector<std::string>& Arguments, size_t Count, bool MoreAllowed) {
  if (Arguments.size() < Count || (!MoreAllowed && Arguments.size() > Count)) {
    // Arguments[0] always exists here, because main calls Run only with a non-empty argument list.
    throw fvpack::InputError("wrong number of arguments for " + Arguments[0] + "; see fv-pack --help");
  }
}

uint64_t ParseSize(const std::string& Text) {
  // The 0x or 0X prefix selects base 16 only when something follows it. "0x" alone is parsed in
  // base 10, stops at the x, and is refused.
  const bool hex = Text.size() > 2 && (Text.compare(0, 2, "0x") == 0 || Text.compare(0, 2, "0X") == 0);
  const char* begin = Text.data() + (hex ? 2 : 0);
  const char* end = Text.data() + Text.size();
  uint64_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, hex ? 16 : 10);
  // Refuses an empty string, a value too large for uint64_t, and trailing characters; "4096k", for
  // example, stops at the k. Whether the value is a positive multiple of the block size is left to
  // BuildVolume.
  if (begin == end || error != std::errc() || stop != end) throw fvpack::InputError("'" + Text + "' is no volume size");
  return value;
}

int Run(const std::vector<std::string>& Arguments) {
  const std::string& command = Arguments[0];
  if (command == "ffs") {
    ExpectArguments(Arguments, 4, false);
    const fvpack::DriverPackage& driver = fvpack::FindDriverPackage(Arguments[1]);
    // The image path doubles as the source name, so any refusal of the image names that file.
    const fvpack::Bytes file = fvpack::BuildDriverFile(driver, ReadInput(Arguments[2]), Arguments[2]);
    WriteOutput(Arguments[3], file.data(), file.size());
  } else if (command == "volume") {
    ExpectArguments(Arguments, 4, true);
    const uint64_t size = ParseSize(Arguments[1]);
    std::vector<fvpack::VolumeFile> files;
    // Every FFS file is read before the volume is built. Their order on the command line is their
    // order in the volume, and each path serves as its file's name in messages.
    for (size_t i = 3; i < Arguments.size(); ++i) files.push_back({Arguments[i], ReadInput(Arguments[i])});
    const fvpack::Bytes volume = fvpack::BuildVolume(files, size);
    WriteOutput(Arguments[2], volume.data(), volume.size());
  } else if (command == "inf") {
    ExpectArguments(Arguments, 3, false);
    const fvpack::DriverPackage& driver = fvpack::FindDriverPackage(Arguments[1]);
    // Both outputs go straight into DIRECTORY; nothing here creates it.
    const std::string base = Arguments[2] + "/" + driver.Name;
    const fvpack::Bytes depex = fvpack::DriverDepex(driver);
    const std::string inf = fvpack::BuildInfFile(driver);
    // The .depex file is written first. If that write fails, the exception stops Run before any
    // .inf is written.
    WriteOutput(base + ".depex", depex.data(), depex.size());
    WriteOutput(base + ".inf", inf.data(), inf.size());
  } else {
    // An unknown command is an InputError, so it exits with status 2, like other command-line
    // mistakes.
    throw fvpack::InputError("unknown command '" + command + "'; see fv-pack --help");
  }
  return kExitWritten;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so arguments[0] is the command.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::cerr << kHelp;
    return kExitBadInput;
  }
  // Help is recognised only in the first position; after a command, "--help" is just another
  // argument.
  if (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help") {
    std::cout << kHelp;
    return kExitWritten;
  }
  // Only InputError and OutputError are turned into messages and exit codes here.
  try {
    return Run(arguments);
  } catch (const fvpack::InputError& e) {
    std::cerr << "fv-pack: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const OutputError& e) {
    std::cerr << "fv-pack: " << e.what() << "\n";
    return kExitOutputFailed;
  }
}
