/*
 * Reads the tar archive served to GRUB as its disk into its regular files and the commands of its
 * grub.cfg, then judges GRUB's measurements against them. ReadGrubDisk walks the archive's
 * 512-byte headers and keeps each regular file by its path from the root. It then collapses the
 * blanks of grub.cfg's lines and picks out the kernel, its arguments and the initrd. AddGrubChecks
 * runs on a report whose log has been parsed: one check walks the PCR 8 events against the
 * commands, the other walks the PCR 9 events against the files' bytes, and each recomputes every
 * bank's digest with BytesDigest.
 */
#include "tools/boot-sim/vm_grub.h"

#include <algorithm>
#include <numeric>
#include <sstream>

#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/image_layout.h"
#include "tools/boot-sim/log_view.h"
#include "tools/boot-sim/output.h"

namespace bootsim {

namespace {

constexpr size_t kBlock = 512;
constexpr uint32_t kEvIpl = 0x0000000D;
constexpr uint32_t kCommandPcr = 8;
constexpr uint32_t kFilePcr = 9;
// GRUB puts one of these two prefixes before the text it measures into PCR 8. The digests cover
// only the text after the prefix.
constexpr char kCommandPrefix[] = "grub_cmd: ";
constexpr char kKernelCmdlinePrefix[] = "kernel_cmdline: ";

// A NUL-padded text field of a tar header.
std::string Field(std::span<const uint8_t> Header, size_t At, size_t Size) {
  // All Size bytes are taken, and the text ends at the first NUL. A field filled to Size with no
  // NUL is kept whole, so a full 100-byte name stays 100 characters.
  std::string text(reinterpret_cast<const char*>(Header.data() + At), Size);
  return text.substr(0, text.find('\0'));
}

// An octal number field; nothing when it holds anything else.
std::optional<uint64_t> Octal(std::span<const uint8_t> Header, size_t At, size_t Size) {
  uint64_t value = 0;
  bool digits = false;
  for (size_t i = At; i < At + Size; ++i) {
    const char c = static_cast<char>(Header[i]);
    // NULs and spaces before the digits are passed over, and the first NUL or space after a digit
    // ends the number. Any other byte gives nothing, and so does a digit once value reaches 2^60,
    // which keeps the multiplication from overflowing. E.g. "0000644\0" gives 420.
    if (c >= '0' && c <= '7' && value < (uint64_t{1} << 60)) {
      value = value * 8 + static_cast<uint64_t>(c - '0');
      digits = true;
    } else if (c == '\0' || c == ' ') {
      if (digits) break;
    } else {
      return std::nullopt;
    }
  }
  // A field of only NULs and blanks has no digits and gives nothing, so a header with an empty
  // size or checksum counts as damaged.
  return digits ? std::optional<uint64_t>(value) : std::nullopt;
}

// The words of a line, split at blanks and joined by single spaces.
std::string Collapsed(const std::string& Line) {
  // The >> operator splits at any whitespace, tabs included, so "set  a\tb" becomes "set a b". A
  // blank line becomes empty.
  std::istringstream words(Line);
  std::string word, joined;
  while (words >> word) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// The event's data as text: printable characters ending in one null character; empty otherwise.
std::string EventText(const std::vector<uint8_t>& Data) {
  // The data must end in a NUL. Printable means 0x20 to 0x7E, so a tab or any byte above 0x7E
  // empties the text, and the event is then judged as no GRUB command or file.
  if (Data.empty() || Data.back() != 0) return "";
  const std::string text(Data.begin(), Data.end() - 1);
  const bool printable = std::all_of(text.begin(), text.end(), [](char C) { return C >= 0x20 && C <= 0x7E; });
  return printable ? text : "";
}

bool StartsWith(const std::string& Text, const std::string& Prefix) { return Text.compare(0, Prefix.size(), Prefix) == 0; }

// Every PCR 8 event is GRUB's EV_IPL of a command or the kernel's command line, its digests those
// of the text after the prefix; the commands of grub.cfg are among them in order, and the kernel's
// command line is linuxefi's.
Check CommandsCheck(const BootReport& R, const GrubDisk& Disk) {
  // With no parsed events there is nothing to walk, so the check is skipped rather than failed.
  if (!R.Parsed) return {"grub commands", Check::Skipped, "the log does not parse"};
  std::string wrong;
  // next walks grub.cfg's commands as an ordered subsequence: it moves on only when a measured
  // command equals the one it waits for, so other commands GRUB runs before, between or after them
  // are allowed. E.g. grub.cfg [a, b] with measured a, x, b ends with next at 2.
  size_t next = 0, commands = 0;  // the next grub.cfg command to meet
  bool kernelLine = false;
  for (const eventlog::LoggedEvent& e : R.Parsed->Events) {
    if (e.Pcr != kCommandPcr) continue;
    // An event of another type gets empty text, which carries neither prefix and is reported as
    // wrong.
    const std::string text = e.Type == kEvIpl ? EventText(e.Data) : "";
    const bool command = StartsWith(text, kCommandPrefix), cmdline = StartsWith(text, kKernelCmdlinePrefix);
    if (!command && !cmdline) {
      wrong += " an event that is no GRUB command;";
      continue;
    }
    // sizeof counts the array's NUL, hence the minus one. The digests are of the text exactly as
    // measured; only the comparison with grub.cfg collapses blanks.
    const std::string measured = text.substr(command ? sizeof(kCommandPrefix) - 1 : sizeof(kKernelCmdlinePrefix) - 1);
    for (const auto& [alg, digest] : e.Digests) {
      if (digest != BytesDigest(std::span(reinterpret_cast<const uint8_t*>(measured.data()), measured.size()), alg)) {
        wrong += " \"" + text + "\" in " + BankName(alg) + ";";
      }
    }
    if (command) ++commands;
    if (command && next < Disk.Commands.size() && Collapsed(measured) == Disk.Commands[next]) ++next;
    // Kernel and arguments are joined and then collapsed, so an empty KernelArguments leaves no
    // trailing blank. Any one matching command-line event is enough.
    if (cmdline && Collapsed(measured) == Collapsed(Disk.Kernel + " " + Disk.KernelArguments)) kernelLine = true;
  }
  // Only the first command not met is named; every command after it counts as missing with it.
  if (next < Disk.Commands.size()) wrong += " grub.cfg's \"" + Disk.Commands[next] + "\" and what follows it are missing;";
  if (!kernelLine) wrong += " no kernel command line \"" + Disk.Kernel + " " + Disk.KernelArguments + "\";";
  if (!wrong.empty()) return {"grub commands", Check::Failed, "PCR 8 differs from GRUB's commands:" + wrong};
  return {"grub commands", Check::Passed,
          "PCR 8 holds GRUB's " + Count(commands, "command") + ", grub.cfg's " + std::to_string(Disk.Commands.size()) +
              " among them in order, and the kernel's command line, each with the digests of its text in every bank"};
}

// Every PCR 9 event is GRUB's EV_IPL of a file it read from the disk, named by its path (after
// the device, when GRUB gives one), with the digests of the file as it is on the disk; grub.cfg,
// the kernel and the initrd are among them.
Check FilesCheck(const BootReport& R, const GrubDisk& Disk) {
  if (!R.Parsed) return {"grub files", Check::Skipped, "the log does not parse"};
  std::string wrong;
  std::map<std::string, size_t> measured;
  for (const eventlog::LoggedEvent& e : R.Parsed->Events) {
    if (e.Pcr != kFilePcr) continue;
    std::string path = e.Type == kEvIpl ? EventText(e.Data) : "";
    // A "(device)path" name is cut after the first closing parenthesis, e.g.
    // "(hd0)/bootsim/grub.cfg" becomes "/bootsim/grub.cfg", the form of the keys ReadGrubDisk
    // builds.
    if (StartsWith(path, "(") && path.find(')') != std::string::npos) path = path.substr(path.find(')') + 1);
    const auto file = Disk.Files.find(path);
    if (file == Disk.Files.end()) {
      wrong += " an event that names no file of the disk;";
      continue;
    }
    // Counted per path, so a file read twice adds two events to the total. The required-files
    // check below needs each path only once.
    ++measured[path];
    for (const auto& [alg, digest] : e.Digests) {
      if (digest != BytesDigest(file->second, alg)) wrong += " " + path + " in " + BankName(alg) + ";";
    }
  }
  std::string names;
  // grub.cfg, the kernel and the initrd must each appear at least once, in any order.
  for (const std::string& path : {std::string(kGrubConfig), Disk.Kernel, Disk.Initrd}) {
    if (measured.count(path) == 0) wrong += " " + path + " was not measured;";
    names += (names.empty() ? "" : ", ") + path;
  }
  if (!wrong.empty()) return {"grub files", Check::Failed, "PCR 9 differs from the files on the disk:" + wrong};
  size_t events = std::accumulate(measured.begin(), measured.end(), size_t{0}, [](size_t N, const auto& M) { return N + M.second; });
  return {"grub files", Check::Passed,
          "PCR 9 holds GRUB's " + Count(events, "file event") + " (" + names +
              ") with the digests of the files on the disk in every bank"};
}

}  // namespace

GrubDisk ReadGrubDisk(std::span<const uint8_t> Tar, const std::string& Path) {
  GrubDisk disk;
  size_t at = 0;
  while (true) {
    // The archive must reach an all-zero header block; running out of whole blocks before one is
    // an error.
    if (Tar.size() - at < kBlock) throw UsageError(Path + ": the tar archive ends without its end blocks");
    const std::span<const uint8_t> header = Tar.subspan(at, kBlock);
    if (std::all_of(header.begin(), header.end(), [](uint8_t B) { return B == 0; })) break;
    unsigned sum = 0;
    // The checksum is the byte sum of the header with its eight checksum bytes (148 to 155)
    // counted as spaces, as POSIX tar defines it.
    for (size_t i = 0; i < kBlock; ++i) sum += i >= 148 && i < 156 ? ' ' : header[i];
    const std::optional<uint64_t> checksum = Octal(header, 148, 8), size = Octal(header, 124, 12);
    if (!checksum || *checksum != sum || !size) throw UsageError(Path + ": a tar header at byte " + std::to_string(at) + " is damaged");
    // The ustar prefix field at 345 holds the leading part of a long path and is joined to the
    // name with '/'. The leading "/" makes every key a path from the root: name "bootsim/grub.cfg"
    // with an empty prefix gives "/bootsim/grub.cfg".
    const std::string prefix = Field(header, 345, 155), name = Field(header, 0, 100);
    const std::string path = "/" + (prefix.empty() ? name : prefix + "/" + name);
    const char type = static_cast<char>(header[156]);
    at += kBlock;
    if (*size > Tar.size() - at) throw UsageError(Path + ": " + path + " runs past the end of the tar archive");
    // Only regular files are kept, typed '0' or NUL. A later entry with the same path replaces the
    // earlier bytes. The data of other types is still stepped over below.
    if (type == '0' || type == '\0') disk.Files[path].assign(Tar.begin() + static_cast<std::ptrdiff_t>(at), Tar.begin() + static_cast<std::ptrdiff_t>(at + *size));
    // Data is padded to whole blocks: a size of 1000 advances 1024 bytes, and a size of 0 advances
    // none.
    at += (*size + kBlock - 1) / kBlock * kBlock;
  }
  const auto config = disk.Files.find(kGrubConfig);
  if (config == disk.Files.end()) throw UsageError(Path + " holds no " + kGrubConfig);
  std::istringstream lines(std::string(config->second.begin(), config->second.end()));
  // Empty lines and lines starting with '#' are dropped. Every other collapsed line is kept as a
  // command, including the linux and initrd lines.
  for (std::string line; std::getline(lines, line);) {
    const std::string command = Collapsed(line);
    if (command.empty() || command[0] == '#') continue;
    disk.Commands.push_back(command);
    std::istringstream words(command);
    std::string verb, file;
    words >> verb >> file;
    // A later linux(efi) or initrd(efi) line replaces an earlier one, so the last of each names
    // the files that are checked. The arguments are the rest of the already collapsed line after
    // the file.
    if (verb == "linuxefi" || verb == "linux") {
      disk.Kernel = file;
      std::getline(words >> std::ws, disk.KernelArguments);
    } else if (verb == "initrdefi" || verb == "initrd") {
      disk.Initrd = file;
    }
  }
  // A missing linux or initrd line leaves its name empty. No key, since every key starts with "/",
  // matches an empty name, so it fails like a file absent from the archive.
  for (const std::string* file : {&disk.Kernel, &disk.Initrd}) {
    if (disk.Files.count(*file) == 0) throw UsageError(Path + ": " + kGrubConfig + " starts no kernel with an initrd of the disk");
  }
  return disk;
}

void AddGrubChecks(BootReport& Report, const GrubDisk& Disk) {
  // Both checks read the parsed log Report already holds and are appended after the checks already
  // in it.
  Report.Checks.push_back(CommandsCheck(Report, Disk));
  Report.Checks.push_back(FilesCheck(Report, Disk));
}

}  // namespace bootsim
