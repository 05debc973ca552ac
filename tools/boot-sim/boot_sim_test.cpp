// boot-sim run as a user runs it: the binary with arguments, its exit code and what it prints.
// The logs it writes are read back by its own log command, the image digests compared with
// pesign, and the swtpm boot runs against an swtpm socket started here on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "tests/tcg2/pe_fixtures.h"
#include "tools/boot-sim/final_events.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;

struct Result {
  int Exit;  // -1 when the tool did not exit normally (a crash)
  std::string Out;
  std::string Err;
};

const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string pattern = testing::TempDir() + "boot-sim-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary directory";
    return std::filesystem::absolute(pattern).string();
  }();
  return dir;
}

std::string PathIn(const std::string& Name) { return WorkDir() + "/" + Name; }

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
Bytes ReadBytes(const std::string& Path) {
  const std::string text = ReadText(Path);
  return Bytes(text.begin(), text.end());
}
std::string WriteBytes(const std::string& Name, const Bytes& Content) {
  const std::string path = PathIn(Name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(Content.data()), static_cast<std::streamsize>(Content.size()));
  return path;
}

// Runs Program with Args, standard output and error into files; waits for it.
Result Spawn(const std::string& Program, const Words& Args) {
  static int runs = 0;
  const std::string out = PathIn("out-" + std::to_string(++runs)), err = out + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv = {const_cast<char*>(Program.c_str())};
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, Program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, "", "cannot start " + Program};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
}

// boot-sim itself; without the images built, the drivers run as host builds.
Result BootSim(Words Args) {
#if !BOOT_SIM_TEST_IMAGES
  const bool runsDriver = !Args.empty() && (Args[0] == "boot" || Args[0] == "digest-image" || Args[0] == "board");
  if (runsDriver && std::find(Args.begin(), Args.end(), "--host") == Args.end()) Args.insert(Args.begin() + 1, "--host");
#endif
  return Spawn(BOOT_SIM, Args);
}

std::string LastLine(const std::string& Text) {
  const size_t end = Text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const size_t start = Text.rfind('\n', end);
  return Text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The (PCR, bank, value) rows of the PCR table that --full prints.
std::set<std::tuple<uint32_t, std::string, std::string>> PcrRows(const std::string& Out) {
  std::set<std::tuple<uint32_t, std::string, std::string>> rows;
  static const std::regex row(R"(^  (\d+)\s+(sha1|sha256|sha384|sha512|sm3_256)\s+([0-9a-f]{40,128})\b)");
  std::istringstream lines(Out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) rows.insert({static_cast<uint32_t>(std::stoul(m[1])), m[2], m[3]});
  }
  return rows;
}

std::set<std::string> BanksOf(const std::set<std::tuple<uint32_t, std::string, std::string>>& Rows) {
  std::set<std::string> banks;
  for (const auto& r : Rows) banks.insert(std::get<1>(r));
  return banks;
}

void ExpectPassed(const Result& R) {
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_EQ(LastLine(R.Out), "verdict: replay matches") << R.Out << R.Err;
  EXPECT_EQ(R.Out.find("FAIL"), std::string::npos) << R.Out;
}

// ---- Command line.

TEST(BootSimCommandLine, HelpNamesEveryCommandAndItsOptions) {
  const Result top = Spawn(BOOT_SIM, {"--help"});
  EXPECT_EQ(top.Exit, 0);
  for (const char* command : {"boot", "digest-image", "log", "board"}) {
    EXPECT_NE(top.Out.find(std::string("  ") + command + " "), std::string::npos) << command;
    const Result help = Spawn(BOOT_SIM, {command, "--help"});
    EXPECT_EQ(help.Exit, 0) << command;
    EXPECT_EQ(help.Out.rfind(std::string("usage: boot-sim ") + command, 0), 0u) << help.Out;
    EXPECT_NE(help.Out.find("--json"), std::string::npos) << command;
  }
  const Result none = Spawn(BOOT_SIM, {});
  EXPECT_EQ(none.Exit, 2);
  EXPECT_NE(none.Err.find("usage: boot-sim COMMAND"), std::string::npos);
}

TEST(BootSimCommandLine, BadArgumentsAndUnusableFilesExitWithTwo) {
  std::filesystem::create_directories(PathIn("a-directory"));
  const std::string notAnImage = WriteBytes("not-an-image", Bytes{'h', 'e', 'l', 'l', 'o'});
  const struct {
    Words Args;
    std::string Message;
  } cases[] = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"boot", "--frobnicate"}, "unknown option --frobnicate"},
      {{"boot", "--tpm", "tpm3"}, "--tpm takes libtpms, model, swtpm or swtpm:PORT[:CONTROLPORT]"},
      {{"boot", "--tpm", "swtpm:99999"}, "'99999' is no TCP port"},
      {{"boot", "--tpm", "swtpm:1"}, "cannot reach swtpm at 127.0.0.1:1 (server channel): connection refused"},
      {{"boot", "--banks", "sha1,sha3"}, "unknown bank 'sha3'"},
      {{"boot", "--interface", "spi"}, "--interface takes fifo or crb"},
      {{"boot", "--mode", "sha2"}, "--mode takes agile or sha1"},
      {{"boot", "--pm-timer-bits", "16"}, "--pm-timer-bits takes 24 or 32, not '16'"},
      {{"boot", "--pm-timer-bits", "24", "--pm-timer-start", "0x1000000"},
       "--pm-timer-start takes a reading of the 24-bit timer, 0 to 0xFFFFFF, not '0x1000000'"},
      {{"boot", "--pm-timer-start", "12ab"}, "--pm-timer-start takes a reading of the 32-bit timer"},
      {{"boot", "--banks"}, "--banks needs a value"},
      {{"boot", "--full=yes"}, "--full takes no value"},
      {{"boot", "--mode", "sha1", "--mode", "agile"}, "--mode given twice"},
      {{"boot", "--image", PathIn("missing.efi")}, "cannot read " + PathIn("missing.efi")},
      {{"boot", "--image", notAnImage}, "names no UEFI subsystem"},
      {{"boot", "--log", PathIn("no-such-dir/log.bin")}, "cannot write " + PathIn("no-such-dir/log.bin")},
      {{"digest-image"}, "needs at least one FILE"},
      {{"digest-image", PathIn("a-directory")}, "it is a directory"},
      {{"log"}, "log takes one FILE"},
      {{"log", PathIn("missing.log")}, "cannot read " + PathIn("missing.log")},
      {{"board"}, "board needs --hwid N"},
      {{"board", "--hwid", "4"}, "--hwid takes a number from 0 to 3, not '4'"},
      {{"board", "--hwid", "1", "--sio-follows", "x"}, "--sio-follows takes a number from 0 to 1"},
  };
  for (const auto& c : cases) {
    const Result r = BootSim(c.Args);
    EXPECT_EQ(r.Exit, 2) << c.Args[0] << " " << (c.Args.size() > 1 ? c.Args[1] : "") << "\n" << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "") << r.Err;
  }
#if BOOT_SIM_TEST_IMAGES
  const Result r = BootSim({"boot", "--driver", notAnImage});
  EXPECT_EQ(r.Exit, 2);
  EXPECT_NE(r.Err.find("cannot load the driver image"), std::string::npos) << r.Err;
#endif
}

#if BOOT_SIM_TEST_IMAGES
// What --uki and --grub start is read before QEMU runs: a file that is no UKI, a GRUB disk that is
// no tar archive or lacks what its grub.cfg starts, and options that do not go together.
TEST(BootSimCommandLine, LoaderInputsAreJudgedBeforeTheVmStarts) {
  const std::string notAnImage = WriteBytes("not-a-uki", Bytes{'h', 'e', 'l', 'l', 'o'});
  auto grubDir = [](const std::string& Name, const Bytes& Disk) {
    const std::string dir = PathIn(Name);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(BOOT_SIM_BUILD_DIR "/boot-option.efi", dir + "/grub.efi", std::filesystem::copy_options::overwrite_existing);
    WriteBytes(Name + "/grub-disk.tar", Disk);
    return dir;
  };
  // A tar archive made by tar itself, holding a grub.cfg that names a kernel not on the disk.
  std::filesystem::create_directories(PathIn("disk/bootsim"));
  WriteBytes("disk/bootsim/grub.cfg", Bytes{'l', 'i', 'n', 'u', 'x', 'e', 'f', 'i', ' ', '/', 'k', '\n'});
  ASSERT_EQ(Spawn("tar", {"-cf", PathIn("no-kernel.tar"), "-C", PathIn("disk"), "bootsim"}).Exit, 0);
  Bytes damaged(2048, 0);
  damaged[0] = 'x';
  const struct {
    Words Args;
    std::string Message;
  } cases[] = {
      {{"--uki", notAnImage}, notAnImage + " is no PE image: no UKI"},
      {{"--uki", TCG2_DRIVER_EFI}, "has no .linux section: no UKI"},
      {{"--uki", "--grub"}, "--uki and --grub are two ways to start Linux: give one"},
      {{"--uki", notAnImage, "--initrd", notAnImage}, "--initrd goes without --uki: the UKI holds its kernel and initrd"},
      {{"--grub", "--append", "quiet"}, "--append goes without --grub: GRUB's disk holds the kernel, initrd and command line"},
      {{"--grub", grubDir("grub-damaged", damaged)}, "a tar header at byte 0 is damaged"},
      {{"--grub", grubDir("grub-empty", Bytes(1024, 0))}, "holds no /bootsim/grub.cfg"},
      {{"--grub", grubDir("grub-no-kernel", ReadBytes(PathIn("no-kernel.tar")))}, "/bootsim/grub.cfg starts no kernel with an initrd of the disk"},
  };
  for (const auto& c : cases) {
    Words args = {"boot", "--vm"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const Result r = BootSim(args);
    EXPECT_EQ(r.Exit, 2) << c.Message << "\n" << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
  }
}
#endif

// ---- boot, and log on what it wrote.

TEST(BootSimBoot, DefaultBootReplaysAndTheWrittenLogReadsBackToTheSamePcrs) {
  const std::string log = PathIn("default.log"), finals = PathIn("default.final");
  const Result boot = BootSim({"boot", "--full", "--log", log, "--final-events", finals});
  ExpectPassed(boot);
  for (const char* shown : {"pass    tpm2_eventlog", "\"Calling EFI Application from Boot Option\"",
                            "\"Returning from EFI Application from Boot Option\"", "Platform reset: cold reset"}) {
    EXPECT_NE(boot.Out.find(shown), std::string::npos) << shown;
  }
#if BOOT_SIM_TEST_IMAGES
  // The images of this build, the application admitted by its "db" entry.
  for (const char* shown : {"\\tcg2-driver.efi", "\\board-config-driver.efi", "EV_EFI_VARIABLE_AUTHORITY",
                            "EV_EFI_BOOT_SERVICES_APPLICATION", "\\boot-option.efi"}) {
    EXPECT_NE(boot.Out.find(shown), std::string::npos) << shown;
  }
#endif

  // The final-events table: version 1, the one PCR 7 action logged after the loader took the
  // log, byte for byte the log's last entry.
  const Bytes logBytes = ReadBytes(log), table = ReadBytes(finals);
  eventlog::ParseResult parsed = eventlog::ParseEventLog(logBytes.data(), logBytes.size(), true);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const eventlog::LoggedEvent& last = parsed.Log->Events.back();
  ASSERT_EQ(table.size(), 16 + last.Size);
  EXPECT_EQ(table[0], 1);
  EXPECT_EQ(table[8], 1);
  EXPECT_TRUE(std::equal(table.begin() + 16, table.end(), logBytes.begin() + static_cast<std::ptrdiff_t>(last.Offset)));

  const Result read = BootSim({"log", "--full", log});
  EXPECT_EQ(read.Exit, 0) << read.Err;
  EXPECT_NE(read.Out.find("crypto-agile log, " + std::to_string(logBytes.size()) + " bytes, " +
                          std::to_string(parsed.Log->Events.size()) + " events"),
            std::string::npos)
      << read.Out;
  const auto bootPcrs = PcrRows(boot.Out), logPcrs = PcrRows(read.Out);
  EXPECT_EQ(bootPcrs.size(), 32u) << "PCRs 0 to 7 in four banks";
  EXPECT_EQ(logPcrs, bootPcrs);

  // The JSON documents carry the same values.
  const Result bootJson = BootSim({"boot", "--json"}), logJson = BootSim({"log", "--json", log});
  EXPECT_EQ(bootJson.Exit, 0);
  EXPECT_EQ(logJson.Exit, 0);
  auto pcrObject = [](const std::string& Doc) {
    const size_t start = Doc.find("\n  \"pcrs\": {");
    return start == std::string::npos ? std::string() : Doc.substr(start, Doc.find("\n  }", start) - start);
  };
  EXPECT_NE(pcrObject(bootJson.Out), "");
  EXPECT_EQ(pcrObject(bootJson.Out), pcrObject(logJson.Out));
  EXPECT_NE(bootJson.Out.find("\"verdict\": \"replay matches\""), std::string::npos);
}

struct BootCase {
  const char* Name;
  Words Args;
  std::set<std::string> LogBanks;  // the banks the log carries and log replays
  std::vector<std::string> Shown;  // text the boot prints
};

void PrintTo(const BootCase& Case, std::ostream* Out) { *Out << Case.Name; }

class BootSimConfigurations : public testing::TestWithParam<BootCase> {};

TEST_P(BootSimConfigurations, BootReplaysAndLogReadsTheSamePcrs) {
  const BootCase& c = GetParam();
  const std::string log = PathIn(std::string(c.Name) + ".log");
  Words args = {"boot", "--full", "--log", log};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  const Result boot = BootSim(args);
  ExpectPassed(boot);
  for (const std::string& shown : c.Shown) EXPECT_NE(boot.Out.find(shown), std::string::npos) << shown << "\n" << boot.Out;

  const Result read = BootSim({"log", "--full", log});
  EXPECT_EQ(read.Exit, 0) << read.Err;
  const auto logPcrs = PcrRows(read.Out), bootPcrs = PcrRows(boot.Out);
  EXPECT_EQ(BanksOf(logPcrs), c.LogBanks);
  for (const auto& row : logPcrs) EXPECT_EQ(bootPcrs.count(row), 1u) << "PCR " << std::get<0>(row) << " " << std::get<1>(row);
}

const std::set<std::string> kFourBanks = {"sha1", "sha256", "sha384", "sha512"};

INSTANTIATE_TEST_SUITE_P(
    Cases, BootSimConfigurations,
    testing::Values(
        BootCase{"host", {"--host"}, kFourBanks, {"host build"}},
        BootCase{"crb", {"--interface", "crb"}, kFourBanks, {"CRB interface"}},
        BootCase{"sha1", {"--mode", "sha1"}, {"sha1"}, {"SHA-1 only", "skip    tpm2_eventlog  it reads crypto-agile logs only"}},
        BootCase{"model_five_banks",
                 {"--tpm", "model", "--banks", "sha1,sha256,sha384,sha512,sm3"},
                 {"sha1", "sha256", "sha384", "sha512", "sm3_256"},
                 {"cold reset            +sha1 +sha256 +sha384 +sha512 +sm3_256", "40 values in 5 banks",
                  "pass    tpm2_eventlog"}},
        BootCase{"allocation", {"--banks", "sha256"}, {"sha256"}, {"cold reset            +sha256 -sha1 -sha384 -sha512"}},
        BootCase{"pm_timer_24_bit_at_its_wrap",
                 {"--pm-timer-bits", "24", "--pm-timer-start", "0xFFFFF0"},
                 kFourBanks,
                 {"PM timer     24 bits, first reading 0xFFFFF0"}},
        BootCase{"own_images",
                 {"--image", BOOT_SIM_SOURCE_DIR "/README.md:runtime", "--image", BOOT_SIM_SOURCE_DIR "/CMakeLists.txt:app"},
                 kFourBanks,
                 {"MeasureLoadedImage README.md (runtime)", "MeasureLoadedImage CMakeLists.txt (app)",
                  "raw bytes: no PE or TE signature", "EV_EFI_RUNTIME_SERVICES_DRIVER", "EV_EFI_VARIABLE_AUTHORITY"}}),
    [](const testing::TestParamInfo<BootCase>& Info) { return std::string(Info.param.Name); });

// ---- boot against an swtpm socket on loopback.

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(uint16_t Port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

bool OnPath(const std::string& Program) {
  return Spawn("sh", {"-c", "command -v " + Program}).Exit == 0;
}

// An swtpm socket process on two consecutive free loopback ports (tpm2-tools look for the control
// channel on the port after the server's), stopped at the end of the test. A port that another
// process takes between the pick and swtpm's bind ends that swtpm at once: it is started again on
// other ports until one listens on both.
class Swtpm {
 public:
  explicit Swtpm(const std::string& StateDir) {
    using namespace std::chrono_literals;
    const std::string state = "dir=" + StateDir;
    for (int attempt = 0; attempt < 10 && pid_ <= 0; ++attempt) {
      do {
        port_ = FreePort();
      } while (port_ == 65535 || Accepts(static_cast<uint16_t>(port_ + 1)));
      const std::string server = "type=tcp,port=" + std::to_string(port_);
      const std::string control = "type=tcp,port=" + std::to_string(port_ + 1);
      std::vector<const char*> argv = {"swtpm", "socket", "--tpm2", "--server", server.c_str(), "--ctrl", control.c_str(),
                                       "--tpmstate", state.c_str(), "--flags", "not-need-init,startup-clear", nullptr};
      if (posix_spawnp(&pid_, "swtpm", nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
        pid_ = -1;
        return;
      }
      for (auto waited = 0ms; waited < 5s && !(Accepts(port_) && Accepts(ControlPort())); waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
      }
      if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    }
  }
  ~Swtpm() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;
  // Serving on Port() and ControlPort().
  bool Started() const { return pid_ > 0 && Accepts(port_); }
  uint16_t Port() const { return port_; }
  uint16_t ControlPort() const { return static_cast<uint16_t>(port_ + 1); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST(BootSimSwtpm, BootAllocatesTheBanksOfAnSwtpmAndReplays) {
  if (!OnPath("swtpm") || !OnPath("swtpm_setup")) {
    GTEST_SKIP() << "swtpm is not installed (Debian packages swtpm and swtpm-tools; scripts/setup-debian.sh installs them)";
  }
  // A TPM manufactured with two banks; the platform asks for four.
  const std::string state = PathIn("swtpm-state");
  std::filesystem::create_directories(state);
  const Result setup = Spawn("swtpm_setup", {"--tpm2", "--pcr-banks", "sha1,sha256", "--tpmstate", state});
  ASSERT_EQ(setup.Exit, 0) << setup.Out << setup.Err;
  const Swtpm swtpm(state);
  ASSERT_TRUE(swtpm.Started());

  const std::string tpm = "swtpm:" + std::to_string(swtpm.Port()) + ":" + std::to_string(swtpm.ControlPort());
  const Result first = BootSim({"boot", "--tpm", tpm});
  ExpectPassed(first);
  EXPECT_NE(first.Out.find("cold reset            +sha1 +sha256 +sha384 +sha512"), std::string::npos) << first.Out;
  EXPECT_NE(first.Out.find("32 values in 4 banks"), std::string::npos) << first.Out;
  // The swtpm keeps its allocation: the next boot needs no reset.
  const Result second = BootSim({"boot", "--tpm", tpm});
  ExpectPassed(second);
  EXPECT_NE(second.Out.find("1     returned EFI_SUCCESS  -"), std::string::npos) << second.Out;
}

// ---- boot --vm: the measured boot in QEMU's q35 machine on our firmware, swtpm behind QEMU's
// TPM device.

TEST(BootSimCommandLine, VmRunsRefuseWhatTheyCannotRunBeforeStartingAnything) {
  // A PATH with a stand-in for QEMU but no swtpm.
  const std::string qemuOnly = PathIn("qemu-only");
  std::filesystem::create_directories(qemuOnly);
  std::filesystem::remove(qemuOnly + "/qemu-system-x86_64");
  std::filesystem::create_symlink("/bin/true", qemuOnly + "/qemu-system-x86_64");
  const std::string file = BOOT_SIM_SOURCE_DIR "/README.md";
  // A file of a ROM's size: the checks before QEMU starts go no further than its size.
  const std::string rom = PathIn("sized.rom");
  std::ofstream(rom, std::ios::binary) << std::string(262144, '\xFF');
  // The firmware takes a kernel by its file name, one word.
  const std::string spaced = PathIn("a kernel.efi");
  std::filesystem::copy_file(file, spaced, std::filesystem::copy_options::overwrite_existing);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  const struct {
    std::string Path;
    Words Args;
    std::string Message;
  } cases[] = {
      {path, {"--vm", "--host"}, "--host goes with the simulated platform, not with --vm"},
      {path, {"--vm", "--tpm", "model"}, "--tpm goes with the simulated platform, not with --vm"},
      {path, {"--vm", "--pm-timer-bits", "32"}, "--vm runs on q35, whose PM timer has 24 bits"},
      {path, {"--vm", "--pm-timer-start", "0x1000000"}, "--pm-timer-start takes a reading of the 24-bit timer"},
      {path, {"--vm", "--tpm-banks", "sha1,sha3"}, "--tpm-banks: unknown bank 'sha3'"},
      {path, {"--vm", "--vm-timeout", "0"}, "--vm-timeout takes at least 1 second"},
      {path, {"--vm", "--driver", file, "--firmware", PathIn("missing.rom")}, "cannot read " + PathIn("missing.rom")},
      {path, {"--vm", "--firmware", file}, file + " is no VM firmware ROM of 262144 bytes"},
      {path, {"--vm", "--firmware", rom, "--driver", file}, "--driver: "},
      {path, {"--vm", "--firmware", rom, "--withhold", "reset"}, "--withhold takes tpm-device-info, not 'reset'"},
      {path, {"--withhold", "tpm-device-info"}, "--withhold goes with --vm"},
      {path, {"--tpm-banks", "sha1"}, "--tpm-banks goes with --tpm swtpm or --vm"},
      {path, {"--vm-timeout", "10"}, "--vm-timeout goes with --vm"},
      {path, {"--linux"}, "--linux goes with --vm"},
      {path, {"--vm", "--firmware", rom, "--kernel", file}, "--kernel goes with --linux"},
      {path, {"--vm", "--firmware", rom, "--linux", "--image", file + ":app"}, "--image goes without --linux"},
      {path, {"--vm", "--firmware", rom, "--linux", "--kernel", spaced, "--initrd", file}, "rename 'a kernel.efi'"},
      {path,
       {"--vm", "--firmware", rom, "--linux", "--kernel", rom, "--initrd", file, "--append", "a\nb"},
       "--append takes one line"},
      {PathIn("no-programs"),
       {"--vm", "--firmware", rom, "--image", file + ":app"},
       "qemu-system-x86_64 is not installed (Debian package qemu-system-x86"},
      {qemuOnly,
       {"--vm", "--firmware", rom, "--image", file + ":app"},
       "swtpm is not installed (Debian packages swtpm and swtpm-tools"},
  };
  for (const auto& c : cases) {
    Words args = {"PATH=" + c.Path, BOOT_SIM, "boot"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const Result r = Spawn("env", args);
    EXPECT_EQ(r.Exit, 2) << c.Message << "\n" << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "") << r.Err;
  }
}

#if BOOT_SIM_TEST_IMAGES
// The rows of the Boots table.
std::vector<std::string> BootRows(const std::string& Out) {
  std::vector<std::string> rows;
  const size_t start = Out.find("\nBoots\n");
  if (start == std::string::npos) return rows;
  std::istringstream lines(Out.substr(start + 7, Out.find("\n\n", start) - start - 7));
  std::string header;
  std::getline(lines, header);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  return rows;
}

struct VmCase {
  const char* Name;
  Words Args;
  std::vector<std::string> Boots;  // a pattern for each row of the Boots table, in order
  std::vector<std::string> Shown;  // text the boot prints
};

void PrintTo(const VmCase& Case, std::ostream* Out) { *Out << Case.Name; }

class BootSimVm : public testing::TestWithParam<VmCase> {};

TEST_P(BootSimVm, BootInQemuReplaysAndLogReadsTheSamePcrs) {
  if (!OnPath("qemu-system-x86_64") || !OnPath("swtpm") || !OnPath("swtpm_setup")) {
    GTEST_SKIP() << "QEMU or swtpm is not installed (Debian packages qemu-system-x86, swtpm and swtpm-tools; "
                    "scripts/setup-debian.sh installs them)";
  }
  const VmCase& c = GetParam();
  const std::string log = PathIn(std::string("vm-") + c.Name + ".log");
  // Bounded below the test's own limit, so that a stuck firmware is reported with its console.
  Words args = {"boot", "--vm", "--vm-timeout", "80", "--full", "--log", log};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  const Result boot = Spawn(BOOT_SIM, args);
  ExpectPassed(boot);
  // Every check ran on what the firmware reported; only the TPM2_Shutdown at the final reset is
  // out of the host's sight.
  for (const char* check : {"pass    replay", "pass    tpm2_eventlog", "pass    final events", "pass    images", "pass    calls",
                            "pass    acpi", "pass    shutdown", "Platform reset: cold reset"}) {
    EXPECT_NE(boot.Out.find(check), std::string::npos) << check << "\n" << boot.Out;
  }
  for (const std::string& shown : c.Shown) EXPECT_NE(boot.Out.find(shown), std::string::npos) << shown << "\n" << boot.Out;
  const std::vector<std::string> rows = BootRows(boot.Out);
  ASSERT_EQ(rows.size(), c.Boots.size()) << boot.Out;
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(std::regex_search(rows[i], std::regex(c.Boots[i]))) << rows[i];

  const Result read = BootSim({"log", "--full", log});
  EXPECT_EQ(read.Exit, 0) << read.Err;
  const auto logPcrs = PcrRows(read.Out), bootPcrs = PcrRows(boot.Out);
  EXPECT_FALSE(logPcrs.empty()) << read.Out;
  for (const auto& row : logPcrs) EXPECT_EQ(bootPcrs.count(row), 1u) << "PCR " << std::get<0>(row) << " " << std::get<1>(row);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootSimVm,
    testing::Values(
        VmCase{"fifo", {}, {R"(^  1 +returned EFI_SUCCESS +sha1,sha256,sha384,sha512 +0x[0-9A-F]+$)"},
               {"TPM          swtpm behind QEMU's tpm-tis (FIFO) at 0xFED40000", "platform     QEMU q35 (TCG), firmware ",
                "driver       tcg2-driver.ffs in the ROM's firmware volume",
                "dispatched   Tcg2Driver started, returned EFI_SUCCESS; BoardConfigDriver not dispatched: waits for "
                "gSuperIoInfoProtocolGuid (4FC0733F-6FD2-491B-A890-5374521BF48F)"}},
        VmCase{"crb", {"--interface", "crb"}, {R"(^  1 +returned EFI_SUCCESS +sha1,sha256,sha384,sha512 )"},
               {"TPM          swtpm behind QEMU's tpm-crb (CRB) at 0xFED40000"}},
        // A TPM made with SHA-256 alone: the driver allocates SHA-1 and SHA-256, resets, and the
        // boot after the reset has them.
        VmCase{"allocation",
               {"--tpm-banks", "sha256", "--banks", "sha1,sha256"},
               {R"(^  1 +cold reset +sha256 )", R"(^  2 +returned EFI_SUCCESS +sha1,sha256 )"},
               {"TPM banks    sha256 (swtpm_setup)", "in 2 banks"}},
        // The driver starts 4096 ticks before the 24-bit PM timer wraps: its waits span the wrap.
        VmCase{"pm_timer_wrap",
               {"--pm-timer-start", "0xFFF000"},
               {R"(^  1 +returned EFI_SUCCESS +sha1,sha256,sha384,sha512 +0xFFF[0-9A-F]{3}$)"},
               {"PM timer     24 bits, the driver starts when it reads 0xFFF000"}}),
    [](const testing::TestParamInfo<VmCase>& Info) { return std::string(Info.param.Name); });

// Without the TPM device-information protocol, the dispatcher leaves tcg2-driver unstarted and
// the run names the protocol it waits for; a driver image given on the command line is packed
// into the ROM's volume and dispatched from there.
TEST(BootSimVmDispatch, AWithheldDependencyKeepsTheDriverBackAndAGivenImageIsDispatched) {
  if (!OnPath("qemu-system-x86_64") || !OnPath("swtpm") || !OnPath("swtpm_setup")) GTEST_SKIP() << "QEMU or swtpm is not installed";
  const Result withheld = BootSim({"boot", "--vm", "--vm-timeout", "80", "--withhold", "tpm-device-info"});
  EXPECT_EQ(withheld.Exit, 1) << withheld.Err;
  EXPECT_NE(withheld.Out.find("verdict: FAILED: tcg2-driver was not dispatched: it waits for gTpmDeviceInfoProtocolGuid "
                              "(BB6CBEFF-E072-40D2-A6EB-BAB75BDE87E7)"),
            std::string::npos)
      << withheld.Out;

  const Result given = BootSim({"boot", "--vm", "--vm-timeout", "80", "--driver", TCG2_DRIVER_EFI});
  ExpectPassed(given);
  EXPECT_NE(given.Out.find("packed into the ROM's volume"), std::string::npos) << given.Out;
}

// Debian's kernel brought up by each loader: started by the firmware's boot manager, from a UKI
// (the project's, given a command line by the boot manager, and one made by hand from the
// README's recipe with another command line and os-release), and by GRUB from the firmware's RAM
// disk. Everything Linux saw agrees with what the
// firmware handed out, on either TPM interface; the log and PCRs it writes satisfy boot-sim log
// and tpm2_eventlog on their own. With the boot manager taking the log first, the kernel stub's
// measurements reach the final-events table too.
struct LinuxCase {
  const char* Name;
  Words Args;
  std::string Interface;
  std::vector<std::string> Shown;  // besides the checks every Linux boot passes
  std::vector<std::string> Checks;
  std::vector<std::string> InLog;  // what boot-sim log shows of the log Linux exposes
};

void PrintTo(const LinuxCase& Case, std::ostream* Out) { *Out << Case.Name; }

class BootSimVmLinux : public testing::TestWithParam<LinuxCase> {};

bool LinuxFetched() { return std::filesystem::is_regular_file(BOOT_SIM_BUILD_DIR "/linux/vmlinuz"); }

// A UKI as the README makes one: the project's kernel and initramfs, a command line of its own
// ending in a newline as echo writes it, and another os-release.
std::string HandMadeUki() {
  auto text = [](const std::string& Text) { return Bytes(Text.begin(), Text.end()); };
  const std::string cmdline = WriteBytes("cmdline.txt", text("console=ttyS0 efi=noruntime bootsim.marker=1 bootsim.end=reboot quiet loglevel=4\n"));
  const std::string osrel = WriteBytes("os-release", text("ID=handmade\nVERSION_ID=2\n")), uki = PathIn("own-uki.efi");
  const Result made = Spawn("bash", {BOOT_SIM_SOURCE_DIR "/scripts/make-uki.sh", BOOT_SIM_BUILD_DIR "/linux/vmlinuz",
                                     BOOT_SIM_BUILD_DIR "/linux/initramfs.cpio", cmdline, osrel, uki});
  EXPECT_EQ(made.Exit, 0) << made.Out << made.Err;
  return uki;
}

TEST_P(BootSimVmLinux, WhatLinuxSawIsWhatTheFirmwareHandedOut) {
  if (!OnPath("qemu-system-x86_64") || !OnPath("swtpm") || !OnPath("swtpm_setup")) GTEST_SKIP() << "QEMU or swtpm is not installed";
  if (!LinuxFetched()) GTEST_SKIP() << "no kernel: scripts/fetch-linux.sh fetches it";
  const LinuxCase& c = GetParam();
  const std::string log = PathIn(std::string("linux-") + c.Name + ".log"), pcrs = PathIn(std::string("linux-") + c.Name + ".yaml");
  Words args = {"boot", "--vm", "--vm-timeout", "80", "--os-log", log, "--os-pcrs", pcrs};
  for (const std::string& arg : c.Args) args.push_back(arg == "HANDMADE" ? HandMadeUki() : arg);
  const Result boot = BootSim(args);
  ExpectPassed(boot);
  Words checks = {"replay", "active banks", "tpm2_eventlog", "final events", "images", "calls", "os log",
                  "log entries", "tpm device", "kernel messages", "memory overwrite", "handover", "acpi"};
  checks.insert(checks.end(), c.Checks.begin(), c.Checks.end());
  for (const std::string& check : checks) {
    EXPECT_TRUE(std::regex_search(boot.Out, std::regex("\n  pass +" + check + " "))) << check << "\n" << boot.Out;
  }
  std::vector<std::string> shown = c.Shown;
  shown.push_back("Linux's " + c.Interface + " driver bound the TPM 2.0");
  for (const std::string& text : shown) EXPECT_NE(boot.Out.find(text), std::string::npos) << text << "\n" << boot.Out;

  const Result read = BootSim({"log", log, "--pcrs", pcrs});
  EXPECT_EQ(read.Exit, 0) << read.Out << read.Err;
  for (const std::string& text : c.InLog) EXPECT_NE(read.Out.find(text), std::string::npos) << text << "\n" << read.Out;
  if (OnPath("tpm2_eventlog")) {
    EXPECT_EQ(Spawn("tpm2_eventlog", {log}).Exit, 0);
  }
}

const std::string kCommandLine = "console=ttyS0 efi=noruntime bootsim.marker=1 bootsim.end=reboot";

INSTANTIATE_TEST_SUITE_P(
    Cases, BootSimVmLinux,
    testing::Values(LinuxCase{"tis_early_get_event_log",
                              {"--linux", "--early-get-event-log", "--append", "quiet"},
                              "tpm_tis",
                              {"final-events table holds the 2 events logged after GetEventLog", "command line  " + kCommandLine + " quiet"},
                              {"pcr 9"},
                              {"EV_EVENT_TAG", "tag 0x8F3B22EC \"Linux initrd\""}},
                    LinuxCase{"crb",
                              {"--linux", "--interface", "crb"},
                              "tpm_crb",
                              {"final-events table holds the 0 events logged after GetEventLog"},
                              {"pcr 9"},
                              {"EV_EVENT_TAG", "tag 0x8F3B22EC \"Linux initrd\""}},
                    LinuxCase{"uki_with_load_options",
                              {"--linux", "--uki", "--append", "quiet"},
                              "tpm_tis",
                              {"command line  " + kCommandLine + " quiet (load options from the boot manager, in place of .cmdline)",
                               "stub events       PCR 11 holds the stub's name and content events of .osrel .cmdline .linux .initrd",
                               "PCR 12 the command line the boot manager gave, with its digests",
                               "GetCapability (by the loader) size 36", "HashLogExtendEvent (by the loader) EV_IPL, "},
                              {"pcr 9", "pcr 11", "stub events"},
                              {"tag 0x8F3B22EC \"Linux initrd\"", "\".linux\" (UCS-2)", "\".cmdline\" (UCS-2)"}},
                    LinuxCase{"handmade_uki_crb",
                              {"--uki", "HANDMADE", "--interface", "crb"},
                              "tpm_crb",
                              {"quiet loglevel=4"},
                              {"pcr 9", "pcr 11", "stub events"},
                              {"tag 0x8F3B22EC \"Linux initrd\"", "\".linux\" (UCS-2)", "\".cmdline\" (UCS-2)"}},
                    LinuxCase{"grub",
                              {"--grub"},
                              "tpm_tis",
                              {"command line  " + kCommandLine, "grub.cfg's 4 among them in order",
                               "GetCapability (by the loader) size 36", "HashLogExtendEvent (by the loader) EV_IPL, "},
                              {"grub commands", "grub files"},
                              {"\"grub_cmd: boot\"", "\"(hd0)/bootsim/grub.cfg\""}}),
    [](const testing::TestParamInfo<LinuxCase>& Info) { return std::string(Info.param.Name); });

// GRUB's plain linux command starts the kernel without its stub, after ExitBootServices, by
// copying the kernel's real-mode part into boot-services memory below 1 MiB: the firmware's page
// tables and stack must not lie there. Linux reaches its init; without the stub it never took
// the log, which the verdict names.
TEST(BootSimVmLinuxLoader, GrubsPlainLinuxCommandReachesLinuxWithoutALog) {
  if (!OnPath("qemu-system-x86_64") || !OnPath("swtpm") || !OnPath("swtpm_setup")) GTEST_SKIP() << "QEMU or swtpm is not installed";
  if (!LinuxFetched() || !OnPath("grub-mkstandalone")) GTEST_SKIP() << "no kernel or no GRUB: scripts/fetch-linux.sh, setup-debian.sh";
  const std::string dir = PathIn("grub-linux");
  const Result made = Spawn("env", {"GRUB_KERNEL_COMMAND=linux", "bash", BOOT_SIM_SOURCE_DIR "/scripts/make-grub.sh",
                                    BOOT_SIM_BUILD_DIR "/linux/vmlinuz", BOOT_SIM_BUILD_DIR "/linux/initramfs.cpio",
                                    kCommandLine, dir});
  ASSERT_EQ(made.Exit, 0) << made.Err;
  const Result r = BootSim({"boot", "--vm", "--grub", dir, "--vm-timeout", "80"});
  EXPECT_EQ(r.Exit, 1) << r.Err;
  for (const char* shown : {"memory marker: Linux wrote", "FAIL    os log            Linux exposes no event log in securityfs"}) {
    EXPECT_NE(r.Out.find(shown), std::string::npos) << shown << "\n" << r.Out;
  }
}

// An OS loader that returns (the project's boot option, which does nothing) stops the run with
// the firmware's word for it, before any Linux.
TEST(BootSimVmLinuxLoader, ALoaderThatReturnsIsNamed) {
  if (!OnPath("qemu-system-x86_64") || !OnPath("swtpm") || !OnPath("swtpm_setup")) GTEST_SKIP() << "QEMU or swtpm is not installed";
  const Result r = BootSim({"boot", "--vm", "--linux", "--vm-timeout", "80", "--kernel", BOOT_SIM_BUILD_DIR "/boot-option.efi",
                            "--initrd", TCG2_DRIVER_EFI});
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_NE(r.Out.find("verdict: FAILED: the firmware stopped: the OS loader returned"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("MeasureLoadedImage boot-option.efi (app)"), std::string::npos) << r.Out;
}

// A loader that faults (the boot option with ud2 at its entry point): the firmware's exception
// handler names the vector and the address instead of the machine resetting silently.
TEST(BootSimVmLinuxLoader, AFaultInTheLoaderIsReported) {
  if (!OnPath("qemu-system-x86_64") || !OnPath("swtpm") || !OnPath("swtpm_setup")) GTEST_SKIP() << "QEMU or swtpm is not installed";
  Bytes image = ReadBytes(BOOT_SIM_BUILD_DIR "/boot-option.efi");
  auto u32 = [&image](size_t At) { return static_cast<uint32_t>(image[At] | image[At + 1] << 8 | image[At + 2] << 16 | image[At + 3] << 24); };
  const uint32_t pe = u32(0x3C), entry = u32(pe + 24 + 16);
  const size_t sections = pe + 24 + (image[pe + 20] | image[pe + 21] << 8);
  size_t at = 0;
  const size_t count = image[pe + 6] | image[pe + 7] << 8;
  for (size_t i = 0; i < count; ++i) {
    const size_t header = sections + i * 40;
    const uint32_t address = u32(header + 12), size = u32(header + 16), raw = u32(header + 20);
    if (entry >= address && entry < address + size) at = raw + entry - address;
  }
  ASSERT_NE(at, 0u);
  image[at] = 0x0F;  // ud2: invalid opcode, vector 6
  image[at + 1] = 0x0B;
  const Result r = BootSim({"boot", "--vm", "--linux", "--vm-timeout", "80", "--kernel", WriteBytes("faulting.efi", image),
                            "--initrd", TCG2_DRIVER_EFI});
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_TRUE(std::regex_search(r.Out, std::regex(R"(verdict: FAILED: the processor raised an exception under the firmware )"
                                                  R"(\(vector, error code, address, CR2: 0x6 0x0 0x[0-9a-f]+ 0x[0-9a-f]+\) after it started faulting\.efi)")))
      << r.Out;
}
#endif

// ---- log on files that are not whole logs.

TEST(BootSimLog, CorruptLogsSayWhereParsingStopped) {
  const std::string written = PathIn("for-corruption.log");
  ASSERT_EQ(BootSim({"boot", "--log", written}).Exit, 0);
  const Bytes log = ReadBytes(written);
  eventlog::ParseResult parsed = eventlog::ParseEventLog(log.data(), log.size(), true);
  ASSERT_TRUE(parsed.Log);
  const eventlog::LoggedEvent& third = parsed.Log->Events[3];  // a TCG_PCR_EVENT2 entry

  auto with = [&log](size_t Offset, std::initializer_list<uint8_t> Patch) {
    Bytes b = log;
    std::copy(Patch.begin(), Patch.end(), b.begin() + static_cast<std::ptrdiff_t>(Offset));
    return b;
  };
  const struct {
    const char* Name;
    Bytes Content;
    std::string Message;
  } cases[] = {
      {"cut inside an entry", Bytes(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(third.Offset + 20)),
       "parsing stopped at entry 3, at offset " + std::to_string(third.Offset) + ": truncated digest"},
      {"unknown algorithm", with(third.Offset + 12, {0x27, 0x00}),
       "parsing stopped at entry 3, at offset " + std::to_string(third.Offset) + ": unknown algorithm 0x0027"},
      {"event size past the end", with(third.Offset + third.Size - third.Data.size() - 4, {0xFF, 0xFF, 0xFF, 0x7F}),
       "parsing stopped at entry 3, at offset " + std::to_string(third.Offset) + ": event data past the end"},
      {"Spec ID event with a short algorithm list", with(32 + 24, {0xFF, 0xFF, 0xFF, 0xFF}),
       "parsing stopped at entry 0, at offset 0: short algorithm list"},
      {"a few bytes", Bytes{1, 2, 3}, "parsing stopped at entry 0, at offset 0: truncated TCG_PCR_EVENT header"},
  };
  for (const auto& c : cases) {
    const Result r = BootSim({"log", WriteBytes("corrupt.log", c.Content)});
    EXPECT_EQ(r.Exit, 1) << c.Name << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << c.Name << "\n" << r.Err;
  }

  // A log cut anywhere is read up to the cut, never past it and never with a crash.
  for (size_t cut = 1; cut < log.size(); cut += 23) {
    const Result r = BootSim({"log", "--full", WriteBytes("cut.log", Bytes(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut)))});
    ASSERT_TRUE(r.Exit == 0 || r.Exit == 1) << "cut at " << cut << " exit " << r.Exit << "\n" << r.Err;
  }
}

// ---- digest-image.

TEST(BootSimDigestImage, DigestsFollowTheImageRulesAndPesign) {
  tests::PeFixture signedPe;
  signedPe.CertificateBytes = 0x100;
  signedPe.TrailingBytes = 0x40;
  tests::TeFixture te;
  te.Sections = {{0x260, 0x100}, {0x360, 0}, {0x380, 0x80}};  // a gap, and an empty section between
  tests::TeFixture teWithoutSections;
  tests::PeFixture sectionOutside;
  sectionOutside.Sections = {{0x400, 0x600}, {0xA00, 0x200}};
  Bytes cut = sectionOutside.Build();
  cut.resize(0xA80);
  // Section data taken twice: hashed in table order while headers and sections add up to at most
  // the file, the file's raw bytes one byte past that.
  tests::PeFixture overlapping;
  overlapping.Sections = {{0x400, 0x601}, {0xA00, 0x200}};
  overlapping.TrailingBytes = 1;
  tests::PeFixture overlappingPast = overlapping;
  overlappingPast.TrailingBytes = 0;
  tests::PeFixture insideHeaders;
  insideHeaders.Sections = {{0x300, 0x100}, {0x400, 0x600}};
  insideHeaders.TrailingBytes = 0x100;
  const tests::TeFixture teOverlapping{0x1C0, {{0x210, 0x11}, {0x220, 0x40}}, 0x200};
  const tests::TeFixture teOverlappingPast{0x1C0, {{0x210, 0xC4}, {0x210, 0xC5}}, 0x200};
  tests::PeFixture largeCertificate;
  largeCertificate.CertificateBytes = 0x80;
  Bytes short_ = largeCertificate.Build();
  short_.resize(short_.size() - 1);

  const struct {
    std::string File;
    const char* Format;
    const char* Rule;
  } cases[] = {
      {WriteBytes("signed.efi", signedPe.Build()), "PE32+", "PE/COFF image hash"},
      {WriteBytes("te.efi", te.Build()), "TE", "TE image hash"},
      {WriteBytes("te-without-sections.efi", teWithoutSections.Build()), "TE", "raw bytes: a TE image without sections"},
      {WriteBytes("section-outside.efi", cut), "PE32+", "raw bytes: a section lies outside the file"},
      {WriteBytes("certificate-too-large.efi", short_), "PE32+",
       "raw bytes: the certificate table is larger than what follows the sections"},
      {WriteBytes("text.txt", Bytes{'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e'}), "unknown", "raw bytes: no PE or TE signature"},
      {WriteBytes("sections-overlapping.efi", overlapping.Build()), "PE32+", "PE/COFF image hash"},
      {WriteBytes("section-inside-the-headers.efi", insideHeaders.Build()), "PE32+", "PE/COFF image hash"},
      {WriteBytes("te-sections-overlapping.efi", teOverlapping.Build()), "TE", "TE image hash"},
      {WriteBytes("sections-overlapping-past-the-file.efi", overlappingPast.Build()), "PE32+",
       "raw bytes: the headers and sections add up to more than the file"},
      {WriteBytes("te-sections-overlapping-past-the-file.efi", teOverlappingPast.Build()), "TE",
       "raw bytes: the headers and sections add up to more than the file"},
      // Section data taken up to 65,535 times over.
      {WriteBytes("sections-covering-the-file.efi", tests::SectionsCoveringTheFile().Build()), "PE32+",
       "raw bytes: the headers and sections add up to more than the file"},
      {WriteBytes("one-byte-sections.efi", tests::OneByteSectionsAgainstFileOrder().Build()), "PE32+",
       "PE/COFF image hash"},
      {WriteBytes("one-byte-sections-at-one-offset.efi", tests::OneByteSectionsAtOneOffset().Build()), "PE32+",
       "PE/COFF image hash"},
  };
  Words args = {"digest-image", "--json"};
  for (const auto& c : cases) args.push_back(c.File);
  const Result r = BootSim(args);
  ASSERT_EQ(r.Exit, 0) << r.Out << r.Err;
  // One JSON object per file, in order.
  size_t at = 0;
  for (const auto& c : cases) {
    at = r.Out.find("\"file\": \"" + c.File + "\"", at);
    ASSERT_NE(at, std::string::npos) << c.File;
    const std::string entry = r.Out.substr(at, r.Out.find("\"agreesWithOwnReading\"", at) - at);
    EXPECT_NE(entry.find(std::string("\"format\": \"") + c.Format + "\""), std::string::npos) << entry;
    EXPECT_NE(entry.find(std::string("\"rule\": \"") + c.Rule + "\""), std::string::npos) << entry;
    const bool raw = std::string(c.Rule).rfind("raw bytes", 0) == 0;
    EXPECT_NE(entry.find(std::string("\"rawBytes\": ") + (raw ? "true" : "false")), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"sm3_256\": \""), std::string::npos) << entry;
  }
  EXPECT_EQ(r.Out.find("\"agreesWithOwnReading\": false"), std::string::npos);

#if BOOT_SIM_TEST_IMAGES
  // The shipped driver image: SHA-1 and SHA-256 as pesign computes them; host build and image agree.
  const Result text = BootSim({"digest-image", "--full", TCG2_DRIVER_EFI});
  ASSERT_EQ(text.Exit, 0) << text.Err;
  EXPECT_NE(text.Out.find("every digest agrees with boot-sim's own reading of the file"), std::string::npos);
  const Result host = Spawn(BOOT_SIM, {"digest-image", "--full", "--host", TCG2_DRIVER_EFI});
  EXPECT_EQ(host.Out, text.Out);
  if (!OnPath("pesign")) GTEST_SKIP() << "pesign is not installed";
  for (const char* bank : {"sha1", "sha256"}) {
    const Result pesign = Spawn("pesign", {"-i", TCG2_DRIVER_EFI, "-h", "-d", bank});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pesign.Out, m, std::regex("hash: ([0-9a-f]+)"))) << pesign.Out << pesign.Err;
    EXPECT_TRUE(std::regex_search(text.Out, std::regex(std::string(bank) + " +" + m[1].str() + " +agrees")))
        << bank << " " << m[1] << "\n" << text.Out;
  }
#endif
}

// ---- board.

TEST(BootSimBoard, BoardSettlesAfterTheResetsAnIdentifierChangeAsksFor) {
  const struct {
    const char* Name;
    Words Args;
    bool SioWritten;  // logical-device variables written
    std::vector<std::string> Shown;
  } cases[] = {
      {"identifier 2 to 3, devices follow",
       {"--hwid", "3", "--previous", "2"},
       true,
       {"1     hard reset (0x06 to port 0xCF9)  0xDD", "2     returned EFI_SUCCESS", "NV_SIO0_LD1  0x3         01 00 00              00 00 00",
        "NV_SIO0_LD6", "VarkaSetup   0x3         00 02 00 00 00 00 00  00 03 00 00 00 00 00",
        "VarkaHwId    0x3         02 00 00              03 00 00", "the board settled after 1 reset"}},
      {"identifier as recorded", {"--hwid", "2", "--previous", "2"}, false, {"Variables written\n  none", "settled after 0 resets"}},
      {"first boot", {"--hwid", "0"}, false, {"VarkaHwId  0x3         (absent)  00 00 00", "settled after 0 resets"}},
      {"identifier 3 to 1, devices stay", {"--hwid", "1", "--previous", "3", "--sio-follows", "0"}, false,
       {"hard reset", "VarkaSetup", "VarkaHwId", "settled after 1 reset"}},
  };
  for (const auto& c : cases) {
    Words args = {"board"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const Result r = BootSim(args);
    EXPECT_EQ(r.Exit, 0) << c.Name << "\n" << r.Out << r.Err;
    for (const std::string& shown : c.Shown) EXPECT_NE(r.Out.find(shown), std::string::npos) << c.Name << ": " << shown << "\n" << r.Out;
    EXPECT_EQ(r.Out.find("NV_SIO") != std::string::npos, c.SioWritten) << c.Name << "\n" << r.Out;
#if BOOT_SIM_TEST_IMAGES
    // The host build does the same, line for line after the driver's name.
    args.insert(args.begin() + 1, "--host");
    const Result host = Spawn(BOOT_SIM, args);
    auto afterDriver = [](const std::string& Out) { return Out.substr(Out.find('\n', Out.find("driver"))); };
    EXPECT_EQ(afterDriver(host.Out), afterDriver(r.Out)) << c.Name;
#endif
  }
}

// ---- Reproducible runs, input handling, swtpm started for the user, and the polish of the
// command line.

// Images and allocations sit at fixed simulated addresses: the same boot writes the same bytes,
// with the host build and with the image alike.
TEST(BootSimReproducible, TwoIdenticalBootsWriteIdenticalLogs) {
  std::vector<Words> builds = {{"--host"}};
#if BOOT_SIM_TEST_IMAGES
  builds.push_back({});
#endif
  for (const Words& build : builds) {
    std::vector<Bytes> logs, finals;
    for (int run = 0; run < 2; ++run) {
      const std::string log = PathIn("same-" + std::to_string(run) + ".log"), final = log + ".final";
      Words args = {"boot", "--log", log, "--final-events", final};
      args.insert(args.end(), build.begin(), build.end());
      ExpectPassed(Spawn(BOOT_SIM, args));
      logs.push_back(ReadBytes(log));
      finals.push_back(ReadBytes(final));
    }
    ASSERT_FALSE(logs[0].empty());
    EXPECT_EQ(logs[0], logs[1]) << (build.empty() ? "image" : "host build");
    EXPECT_EQ(finals[0], finals[1]) << (build.empty() ? "image" : "host build");
  }
}

// What boot-sim reads is a regular file of bounded size: anything else is refused at once, naming
// the file, before a byte is read (a FIFO would block, a device never ends).
TEST(BootSimInput, OnlyRegularFilesOfBoundedSizeAreRead) {
  const std::string fifo = PathIn("a-fifo"), directory = PathIn("input-directory"), huge = PathIn("huge.log");
  ASSERT_EQ(Spawn("mkfifo", {fifo}).Exit, 0);
  std::filesystem::create_directories(directory);
  std::ofstream(huge).put('x');
  std::filesystem::resize_file(huge, (uint64_t{256} << 20) + 1);  // sparse: one byte over the cap
  const struct {
    Words Args;
    std::string Message;
  } cases[] = {
      {{"log", "/dev/zero"}, "cannot read /dev/zero: it is a character device, not a regular file"},
      {{"log", fifo}, "cannot read " + fifo + ": it is a FIFO, not a regular file"},
      {{"boot", "--image", fifo + ":app"}, "cannot read " + fifo + ": it is a FIFO"},
      {{"digest-image", directory}, "cannot read " + directory + ": it is a directory"},
      {{"log", huge}, "cannot read " + huge + ": it holds 268435457 bytes, more than the 256 MiB boot-sim reads"},
  };
  for (const auto& c : cases) {
    const Result r = BootSim(c.Args);
    EXPECT_EQ(r.Exit, 2) << c.Message << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// Running out of memory is an internal error: exit 2 and a sentence, not the exception's name.
TEST(BootSimInput, RunningOutOfMemoryIsSaidInWords) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit this test sets";
  const std::string big = PathIn("big.efi");
  std::ofstream(big).put('x');
  std::filesystem::resize_file(big, uint64_t{200} << 20);
  // 160 MiB of address space: the tool starts, the 200 MiB file does not fit.
  const Result r = Spawn("sh", {"-c", "ulimit -v 163840 && exec \"$0\" digest-image \"$1\"", BOOT_SIM, big});
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_NE(r.Err.find("boot-sim: the machine ran out of memory for this run"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("bad_alloc"), std::string::npos) << r.Err;
}

// A loopback port that accepts connections and never answers: an swtpm that was stopped.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Either channel of an swtpm that cannot be used ends the run with the same status, naming the
// channel, its port and what happened.
TEST(BootSimInput, TpmConnectionFailuresNameTheChannelAndPortAlike) {
  const SilentPort silent, alsoSilent;
  const std::string closed = std::to_string(FreePort()), server = std::to_string(silent.Port());
  const std::string control = std::to_string(alsoSilent.Port());
  const struct {
    std::string Tpm;
    std::string Message;
    std::string Progress;  // the run takes ten seconds and shows what it waits in
  } cases[] = {
      {"swtpm:" + closed, "cannot reach swtpm at 127.0.0.1:" + closed + " (server channel): connection refused", ""},
      {"swtpm:" + server + ":" + closed,
       "cannot reach swtpm at 127.0.0.1:" + closed + " (control channel): connection refused", ""},
      {"swtpm:" + server + ":" + control,
       "swtpm at 127.0.0.1:" + control + " (control channel): CMD_INIT got no answer: timed out after 10 s",
       " s: boot 1: the pre-DXE phase and the driver's start\n"},
  };
  for (const auto& c : cases) {
    const Result r = BootSim({"boot", "--tpm", c.Tpm});
    EXPECT_EQ(r.Exit, 2) << c.Tpm << "\n" << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.Progress), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
}

// In QEMU too: a bank swtpm lacks is named on stderr, and the run, longer than a second, shows its
// stages there.
TEST(BootSimVmWarnings, ABankSwtpmLacksIsNamedAndTheStagesShow) {
  if (!OnPath("qemu-system-x86_64") || !OnPath("swtpm") || !OnPath("swtpm_setup")) GTEST_SKIP() << "QEMU or swtpm is not installed";
  const Result r = BootSim({"boot", "--vm", "--vm-timeout", "80", "--banks", "sha256,sm3"});
  ExpectPassed(r);
  EXPECT_NE(r.Out.find("banks asked  sha256,sm3_256\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Err.find("boot-sim: warning: the TPM (swtpm) has no sm3_256 bank"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find(" s: QEMU runs the firmware\n"), std::string::npos) << r.Err;
}

// The README's remote attestation: a quote of the PCRs an swtpm holds after the boot, checked by
// tpm2_checkquote against the log boot-sim wrote; a log whose digest was changed fails it.
TEST(BootSimSwtpm, AQuoteOfTheBootChecksAgainstTheLogWithTpm2Tools) {
  for (const char* program : {"swtpm", "swtpm_setup", "tpm2_createak", "tpm2_quote", "tpm2_checkquote"}) {
    if (!OnPath(program)) GTEST_SKIP() << program << " is not installed (scripts/setup-debian.sh installs it)";
  }
  const std::string state = PathIn("attest-state");
  std::filesystem::create_directories(state);
  ASSERT_EQ(Spawn("swtpm_setup", {"--tpm2", "--pcr-banks", "sha256", "--tpmstate", state, "--config", "/dev/null"}).Exit, 0);
  const Swtpm swtpm(state);
  ASSERT_TRUE(swtpm.Started());
  const uint16_t port = swtpm.Port(), control = swtpm.ControlPort();
  const std::string log = PathIn("attest.log");
  ExpectPassed(BootSim({"boot", "--tpm", "swtpm:" + std::to_string(port) + ":" + std::to_string(control), "--log", log}));

  const std::string tcti = "swtpm:host=127.0.0.1,port=" + std::to_string(port);
  auto in = [](const std::string& Name) { return PathIn("attest-" + Name); };
  const std::vector<Words> steps = {
      {"tpm2_createek", "-T", tcti, "-c", in("ek.ctx"), "-G", "rsa", "-u", in("ek.pub")},
      {"tpm2_flushcontext", "-T", tcti, "-t"},
      {"tpm2_createak", "-T", tcti, "-C", in("ek.ctx"), "-c", in("ak.ctx"), "-G", "rsa", "-g", "sha256", "-s", "rsassa", "-u",
       in("ak.pub"), "-f", "pem", "-n", in("ak.name")},
      {"tpm2_flushcontext", "-T", tcti, "-t"},
      {"tpm2_quote", "-T", tcti, "-c", in("ak.ctx"), "-l", "sha256:0,1,2,3,4,5,6,7", "-q", "5eed", "-m", in("quote.msg"), "-s",
       in("quote.sig"), "-o", in("quote.pcrs"), "-g", "sha256"},
  };
  for (const Words& step : steps) {
    const Result r = Spawn(step[0], Words(step.begin() + 1, step.end()));
    ASSERT_EQ(r.Exit, 0) << step[0] << "\n" << r.Out << r.Err;
  }
  auto check = [&](const std::string& Log) {
    return Spawn("tpm2_checkquote", {"-u", in("ak.pub"), "-m", in("quote.msg"), "-s", in("quote.sig"), "-f", in("quote.pcrs"),
                                     "-g", "sha256", "-q", "5eed", "-e", Log});
  };
  const Result accepted = check(log);
  EXPECT_EQ(accepted.Exit, 0) << accepted.Out << accepted.Err;

  // The SHA-256 digest of the application's event: the first byte after its algorithm identifier.
  Bytes tampered = ReadBytes(log);
  const eventlog::ParseResult parsed = eventlog::ParseEventLog(tampered.data(), tampered.size(), true);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const auto app = std::find_if(parsed.Log->Events.begin(), parsed.Log->Events.end(),
                                [](const eventlog::LoggedEvent& E) { return E.Pcr == 4; });
  ASSERT_NE(app, parsed.Log->Events.end());
  const Bytes sha256Id = {0x0B, 0x00};
  const auto at = std::search(tampered.begin() + static_cast<std::ptrdiff_t>(app->Offset),
                              tampered.begin() + static_cast<std::ptrdiff_t>(app->Offset + app->Size), sha256Id.begin(), sha256Id.end());
  ASSERT_NE(at, tampered.begin() + static_cast<std::ptrdiff_t>(app->Offset + app->Size));
  at[2] ^= 0x01;
  EXPECT_NE(check(WriteBytes("attest-tampered.log", tampered)).Exit, 0);
}

// --tpm swtpm starts an swtpm of its own and stops it; with --tpm-state its TPM outlives the run.
TEST(BootSimSwtpm, BootStartsItsOwnSwtpmAndKeepsItsStateWhereAsked) {
  if (!OnPath("swtpm") || !OnPath("swtpm_setup")) {
    GTEST_SKIP() << "swtpm is not installed (Debian packages swtpm and swtpm-tools; scripts/setup-debian.sh installs them)";
  }
  const Result temporary = BootSim({"boot", "--tpm", "swtpm"});
  ExpectPassed(temporary);
  EXPECT_NE(temporary.Out.find("swtpm started by boot-sim (state in a temporary directory)"), std::string::npos) << temporary.Out;

  // Manufactured with one bank, then allocated to four by the driver; the next run finds them.
  const std::string state = PathIn("own-swtpm-state");
  const Result first = BootSim({"boot", "--tpm", "swtpm", "--tpm-state", state, "--tpm-banks", "sha256"});
  ExpectPassed(first);
  EXPECT_NE(first.Out.find("cold reset            +sha1 +sha256 +sha384 +sha512"), std::string::npos) << first.Out;
  const Result second = BootSim({"boot", "--tpm", "swtpm", "--tpm-state", state});
  ExpectPassed(second);
  EXPECT_NE(second.Out.find("1     returned EFI_SUCCESS  -"), std::string::npos) << second.Out;

  const std::string file = WriteBytes("not-a-directory", Bytes{'x'});
  const struct {
    Words Args;
    std::string Message;
  } refused[] = {
      {{"boot", "--tpm", "swtpm", "--tpm-state", file}, "--tpm-state " + file + ": it is no directory"},
      {{"boot", "--tpm", "swtpm", "--tpm-state", PathIn("missing/state")}, "--tpm-state " + PathIn("missing/state") + ": cannot make"},
      {{"boot", "--tpm-state", state}, "--tpm-state goes with --tpm swtpm"},
  };
  for (const auto& c : refused) {
    const Result r = BootSim(c.Args);
    EXPECT_EQ(r.Exit, 2) << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
  }
}

TEST(BootSimCommandLine, ShortHelpVersionAndOneSpellingPerBank) {
  for (const char* command : {"boot", "digest-image", "log", "board"}) {
    const Result help = Spawn(BOOT_SIM, {command, "-h"});
    EXPECT_EQ(help.Exit, 0) << command << help.Err;
    EXPECT_EQ(help.Out.rfind(std::string("usage: boot-sim ") + command, 0), 0u) << help.Out;
  }
  const Result version = Spawn(BOOT_SIM, {"--version"});
  EXPECT_EQ(version.Exit, 0);
  EXPECT_TRUE(std::regex_search(version.Out, std::regex(R"(^boot-sim \d+\.\d+\n)"))) << version.Out;
  EXPECT_NE(version.Out.find("\ntcg2-driver "), std::string::npos) << version.Out;

  // sm3 is short for sm3_256, the one name printed; libtpms has no such bank, and says so.
  const Result libtpms = BootSim({"boot", "--banks", "sha256,sm3"});
  ExpectPassed(libtpms);
  EXPECT_NE(libtpms.Out.find("banks asked  sha256,sm3_256\n"), std::string::npos) << libtpms.Out;
  EXPECT_NE(libtpms.Err.find("boot-sim: warning: the TPM (libtpms) has no sm3_256 bank"), std::string::npos) << libtpms.Err;
  const Result model = BootSim({"boot", "--tpm", "model", "--banks", "sha256,sm3_256"});
  ExpectPassed(model);
  EXPECT_NE(model.Out.find("banks asked  sha256,sm3_256\n"), std::string::npos) << model.Out;
  EXPECT_EQ(model.Err.find("warning"), std::string::npos) << model.Err;
}

// cmake --install: boot-sim runs from where it was installed on the images installed with it,
// the man page holds every command's help, and bash completes from the installed binary's help.
TEST(BootSimInstall, InstalledToolRunsWithItsImagesManPageAndCompletion) {
  const std::string prefix = PathIn("installed");
  const Result install = Spawn("cmake", {"--install", BOOT_SIM_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.Exit, 0) << install.Out << install.Err;
  const std::string tool = prefix + "/bin/boot-sim";
#if BOOT_SIM_TEST_IMAGES
  for (const char* file : {"tcg2-driver.efi", "tcg2-driver.map", "board-config-driver.efi", "board-config-driver.map",
                           "boot-option.efi", "boot-option.map", "vm-firmware.rom", "vm-firmware.elf"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/firmware-drivers/" + file)) << file;
  }
  const Result boot = Spawn(tool, {"boot"});
  ExpectPassed(boot);
  EXPECT_NE(boot.Out.find(prefix + "/share/firmware-drivers/tcg2-driver.efi"), std::string::npos) << boot.Out;
#else
  ExpectPassed(Spawn(tool, {"boot", "--host"}));
#endif
#if BOOT_SIM_HAS_MAN_PAGE
  const std::string page = ReadText(prefix + "/share/man/man1/boot-sim.1");
  for (const char* command : {"boot", "digest-image", "log", "board"}) {
    EXPECT_NE(page.find(std::string("usage: boot-sim ") + command), std::string::npos) << command;
  }
  EXPECT_NE(page.find("--tpm-state"), std::string::npos);
#endif
  const std::string completion = prefix + "/share/bash-completion/completions/boot-sim";
  ASSERT_TRUE(std::filesystem::is_regular_file(completion));
  if (!std::filesystem::exists("/usr/share/bash-completion/bash_completion")) GTEST_SKIP() << "bash-completion is not installed";
  const struct {
    std::string Line;  // what was typed, completed at its end
    std::string Offered;
  } cases[] = {
      {"boot-sim ", "boot digest-image log board --help --version"},
      {"boot-sim boot --tpm-", "--tpm --tpm-state --tpm-banks"},
      {"boot-sim boot --interface ", "fifo crb"},
      {"boot-sim log --", "--json"},
  };
  for (const auto& c : cases) {
    const std::string script = "source /usr/share/bash-completion/bash_completion; source \"$1\"; PATH=\"$2:$PATH\"; "
                               "COMP_LINE=\"$3\"; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$3\"; "
                               "[[ $3 == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                               "_boot_sim; echo \"${COMPREPLY[*]}\"";
    const Result r = Spawn("bash", {"-c", script, "bash", completion, prefix + "/bin", c.Line});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    std::istringstream offered(c.Offered);
    for (std::string word; offered >> word;) {
      EXPECT_NE((" " + r.Out).find(" " + word), std::string::npos) << c.Line << ": " << word << " in " << r.Out;
    }
  }
}

// ---- log as a verifier: entries checked on their own, the final-events table merged, the replay
// compared with PCRs given as a file or read from a TPM, and the checks of active banks.

// Logs built here, entry by entry, with digests from OpenSSL.
void Append(Bytes& Out, uint64_t Value, size_t Size) {
  for (size_t i = 0; i < Size; ++i) Out.push_back(static_cast<uint8_t>(Value >> (8 * i)));
}
void Append(Bytes& Out, const Bytes& More) { Out.insert(Out.end(), More.begin(), More.end()); }

Bytes OpensslDigest(uint16_t Algorithm, const Bytes& Data) {
  const EVP_MD* md = Algorithm == 0x0004 ? EVP_sha1() : Algorithm == 0x000B ? EVP_sha256() : Algorithm == 0x000C ? EVP_sha384()
                   : Algorithm == 0x000D ? EVP_sha512() : EVP_sm3();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(Data.data(), Data.size(), out.data(), &size, md, nullptr);
  out.resize(size);
  return out;
}

const std::vector<std::pair<uint16_t, size_t>> kFourSizes = {{0x0004, 20}, {0x000B, 32}, {0x000C, 48}, {0x000D, 64}};

// The TCG Spec ID event declaring Sizes, as a TCG_PCR_EVENT.
Bytes SpecIdEvent(const std::vector<std::pair<uint16_t, size_t>>& Sizes) {
  Bytes data = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};
  Append(data, 0, 4);                 // platform class
  Append(data, Bytes{0, 2, 0, 2});    // version 2.0, errata 0, UINTN of 8 bytes
  Append(data, Sizes.size(), 4);
  for (const auto& [alg, size] : Sizes) {
    Append(data, alg, 2);
    Append(data, size, 2);
  }
  data.push_back(0);  // no vendor information
  Bytes entry;
  Append(entry, 0, 4);
  Append(entry, 3, 4);  // EV_NO_ACTION
  Append(entry, Bytes(20, 0));
  Append(entry, data.size(), 4);
  Append(entry, data);
  return entry;
}

Bytes Entry2(uint32_t Pcr, uint32_t Type, const std::vector<std::pair<uint16_t, Bytes>>& Digests, const Bytes& Data) {
  Bytes entry;
  Append(entry, Pcr, 4);
  Append(entry, Type, 4);
  Append(entry, Digests.size(), 4);
  for (const auto& [alg, digest] : Digests) {
    Append(entry, alg, 2);
    Append(entry, digest);
  }
  Append(entry, Data.size(), 4);
  Append(entry, Data);
  return entry;
}

// An entry whose digests, one per bank of Banks, are those of its data.
Bytes Measured(uint32_t Pcr, uint32_t Type, const Bytes& Data, const std::vector<uint16_t>& Banks = {0x0004, 0x000B, 0x000C, 0x000D}) {
  std::vector<std::pair<uint16_t, Bytes>> digests;
  for (uint16_t alg : Banks) digests.emplace_back(alg, OpensslDigest(alg, Data));
  return Entry2(Pcr, Type, digests, Data);
}

Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }

std::string HexOf(const Bytes& B) {
  std::string hex;
  for (uint8_t b : B) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

// UEFI_VARIABLE_DATA of a variable.
Bytes VariableRecord(const Bytes& Guid, const std::string& Name, const Bytes& Value) {
  Bytes record = Guid;
  Append(record, Name.size(), 8);
  Append(record, Value.size(), 8);
  for (char c : Name) Append(record, static_cast<uint8_t>(c), 2);
  Append(record, Value);
  return record;
}

const Bytes kGlobalVariable = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
const Bytes kImageSecurityDatabase = {0xCB, 0xB2, 0x19, 0xD7, 0x3A, 0x3D, 0x96, 0x45, 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F};

// The event rows and the PCR rows of a log --full listing: what two readings of one boot share.
std::string EventsAndPcrs(const std::string& Out) {
  const size_t start = Out.find("\n  #");
  return start == std::string::npos ? "" : Out.substr(start);
}

// A boot's log and final-events table, written once for the tests below.
struct BootFiles {
  std::string Log, Final;
  Bytes LogBytes;
  eventlog::ParsedLog Parsed;
};
const BootFiles& OneBoot() {
  static const BootFiles files = [] {
    BootFiles f{PathIn("verified.log"), PathIn("verified.final"), {}, {}};
    // An application, so that the db entry admitting it is logged too (in builds without images
    // as well).
    const Result boot = BootSim({"boot", "--log", f.Log, "--final-events", f.Final, "--image", BOOT_SIM_SOURCE_DIR "/CMakeLists.txt:app"});
    EXPECT_EQ(boot.Exit, 0) << boot.Out << boot.Err;
    f.LogBytes = ReadBytes(f.Log);
    eventlog::ParseResult parsed = eventlog::ParseEventLog(f.LogBytes.data(), f.LogBytes.size(), true);
    EXPECT_TRUE(parsed.Log) << parsed.Error;
    if (parsed.Log) f.Parsed = *parsed.Log;
    return f;
  }();
  return files;
}

// The merge the Linux boots hold Linux's log against: the taken log completed from the table is
// the whole log, byte for byte, and a log that already ends with the table's entries gains none.
TEST(BootSimLogVerifier, AppendedFinalEventsGiveTheWholeLogOnce) {
  const BootFiles& boot = OneBoot();
  ASSERT_GT(boot.Parsed.Events.size(), 2u);
  const Bytes taken(boot.LogBytes.begin(), boot.LogBytes.begin() + static_cast<std::ptrdiff_t>(boot.Parsed.Events.back().Offset));
  const Bytes table = ReadBytes(boot.Final);
  EXPECT_EQ(bootsim::AppendFinalEvents(taken, table), boot.LogBytes);
  EXPECT_EQ(bootsim::AppendFinalEvents(boot.LogBytes, table), boot.LogBytes);
  EXPECT_EQ(bootsim::AppendFinalEvents(taken, Bytes(table.begin(), table.begin() + 8)), taken) << "a table cut short adds nothing";
}

TEST(BootSimLogVerifier, FinalEventsMergeAsAnOperatingSystemMergesThem) {
  const BootFiles& boot = OneBoot();
  ASSERT_GT(boot.Parsed.Events.size(), 2u);
  // The log as the loader took it: every entry before the one logged after that.
  const std::string taken =
      WriteBytes("taken.log", Bytes(boot.LogBytes.begin(), boot.LogBytes.begin() + static_cast<std::ptrdiff_t>(boot.Parsed.Events.back().Offset)));
  const Result whole = BootSim({"log", "--full", boot.Log});
  ASSERT_EQ(whole.Exit, 0) << whole.Err;
  const struct {
    std::string Log;
    std::string Said;
  } cases[] = {
      {taken, "final events: " + boot.Final + ", 1 event, none already in the log"},
      {boot.Log, "final events: " + boot.Final + ", 1 event, the first 1 already in the log"},
  };
  for (const auto& c : cases) {
    const Result merged = BootSim({"log", "--full", "--final-events", boot.Final, c.Log});
    EXPECT_EQ(merged.Exit, 0) << merged.Err;
    EXPECT_NE(merged.Out.find(c.Said), std::string::npos) << merged.Out;
    EXPECT_NE(merged.Out.find(std::to_string(boot.Parsed.Events.size()) + " events"), std::string::npos) << merged.Out;
    EXPECT_EQ(EventsAndPcrs(merged.Out), EventsAndPcrs(whole.Out)) << c.Log;
  }
  // Without the table, the taken log misses the last action and replays PCR 7 to another value.
  const Result alone = BootSim({"log", "--full", taken});
  EXPECT_EQ(alone.Exit, 0);
  EXPECT_NE(PcrRows(alone.Out), PcrRows(whole.Out));

  // A table of three entries, the log already ending with the first: the other two are added,
  // and the merge reads as the log with them at its end.
  const eventlog::LoggedEvent& last = boot.Parsed.Events.back();
  Bytes three = {1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  Append(three, Bytes(boot.LogBytes.begin() + static_cast<std::ptrdiff_t>(last.Offset), boot.LogBytes.end()));
  Bytes longer = boot.LogBytes;
  for (const char* text : {"Exit Boot Services Invocation", "Exit Boot Services Returned with Success"}) {
    Append(three, Measured(5, 0x80000007, Text(text)));
    Append(longer, Measured(5, 0x80000007, Text(text)));
  }
  const Result onto = BootSim({"log", "--full", "--final-events", WriteBytes("three.final", three), boot.Log});
  EXPECT_EQ(onto.Exit, 0) << onto.Err;
  EXPECT_NE(onto.Out.find("3 events, the first 1 already in the log"), std::string::npos) << onto.Out;
  const Result longerRead = BootSim({"log", "--full", WriteBytes("longer.log", longer)});
  EXPECT_EQ(EventsAndPcrs(onto.Out), EventsAndPcrs(longerRead.Out));

  // An entry of the table changed after its measurement is named by its place in the table.
  Bytes changed = ReadBytes(boot.Final);
  changed.back() ^= 0x01;
  const Result tampered = BootSim({"log", "--final-events", WriteBytes("changed.final", changed), taken});
  EXPECT_EQ(tampered.Exit, 1);
  EXPECT_TRUE(std::regex_search(tampered.Out, std::regex("\n  " + std::to_string(boot.Parsed.Events.size() - 1) +
                                                         " +final-events 16 +the sha1, sha256, sha384, sha512 digests are not")))
      << tampered.Out;

  // A table that counts more entries than it holds.
  Bytes counted = ReadBytes(boot.Final);
  counted[8] = 2;
  const Result short_ = BootSim({"log", "--final-events", WriteBytes("short.final", counted), taken});
  EXPECT_EQ(short_.Exit, 1);
  EXPECT_NE(short_.Err.find("it holds 1 of the 2 entries its header counts"), std::string::npos) << short_.Err;
}

TEST(BootSimLogVerifier, FilesThatAreNoEventLogAreRefused) {
  const BootFiles& boot = OneBoot();
  const std::string sha1Log = PathIn("verifier-sha1.log");
  ASSERT_EQ(BootSim({"boot", "--mode", "sha1", "--log", sha1Log}).Exit, 0);
  const struct {
    Words Args;
    std::string Message;
  } cases[] = {
      {{"log", WriteBytes("empty.log", {})}, "empty.log is empty: no event log"},
      {{"log", BOOT_SIM_SOURCE_DIR "/README.md"}, "README.md is no event log: its first entry would extend PCR"},
      {{"log", WriteBytes("png.log", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0})}, "png.log is no event log"},
      {{"log", boot.Final}, "is a final-events table, not an event log: give it with --final-events"},
      {{"log", "--final-events", boot.Log, boot.Log}, boot.Log + " is no final-events table"},
      {{"log", "--final-events", boot.Final, sha1Log}, "--final-events goes with crypto-agile logs"},
      {{"log", "--pcrs", boot.Log, "--tpm", "swtpm:1", boot.Log}, "--pcrs, --tpm and --tcti exclude each other"},
      {{"log", "--tpm", "model", boot.Log}, "log --tpm takes swtpm:PORT[:CONTROLPORT], not 'model'"},
      {{"log", "--tpm", "swtpm:1", boot.Log}, "127.0.0.1:1"},
      {{"log", "--json", "--cel-json", boot.Log}, "--json and --cel-json exclude each other"},
      {{"log", "--pcrs", WriteBytes("bank.yaml", Text("  sha3:\n    0 : 0x00\n")), boot.Log}, "bank.yaml line 1: unknown bank 'sha3'"},
      {{"log", "--pcrs", WriteBytes("value.yaml", Text("sha1:\n  0 : 0x0000\n")), boot.Log},
       "value.yaml line 2: the value of PCR 0 is no 0x-prefixed sha1 digest"},
      {{"log", "--pcrs", WriteBytes("index.yaml", Text("sha1:\n  24 : 0x00\n")), boot.Log}, "index.yaml line 2: '24' is no PCR index"},
      {{"log", "--pcrs", WriteBytes("none.yaml", Text("\n")), boot.Log}, "none.yaml holds no PCR value"},
  };
  for (const auto& c : cases) {
    const Result r = BootSim(c.Args);
    EXPECT_EQ(r.Exit, 2) << c.Message << "\n" << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "") << c.Message;
  }
}

TEST(BootSimLogVerifier, EntriesAreCheckedAgainstTheirDataAndTheDeclaredBanks) {
  const BootFiles& boot = OneBoot();
  const Bytes& log = boot.LogBytes;
  // An entry of the boot whose data is changed after it was measured.
  auto tampered = [&boot, &log](uint32_t Type, size_t At) {
    for (const eventlog::LoggedEvent& e : boot.Parsed.Events) {
      if (e.Type != Type) continue;
      Bytes changed = log;
      changed[e.Offset + e.Size - e.Data.size() + At] ^= 0x01;
      return changed;
    }
    ADD_FAILURE() << "no event of type " << Type;
    return log;
  };
  auto appended = [&log](const Bytes& Entry) {
    Bytes out = log;
    Append(out, Entry);
    return out;
  };
  const std::vector<uint16_t> four = {0x0004, 0x000B, 0x000C, 0x000D};
  const Bytes action = Text("Calling EFI Application from Boot Option");
  const Bytes variable = VariableRecord(kGlobalVariable, "Boot0001", Bytes{1, 0, 0, 0, 4, 0, 'x', 0, 0, 0, 0x7F, 0xFF, 4, 0});
  const std::vector<std::pair<uint16_t, Bytes>> actionDigests = {{0x0004, OpensslDigest(0x0004, action)},
                                                                   {0x000B, OpensslDigest(0x000B, action)},
                                                                   {0x000C, OpensslDigest(0x000C, action)},
                                                                   {0x000D, OpensslDigest(0x000D, action)}};
  const size_t next = boot.Parsed.Events.size();
  const struct {
    const char* Name;
    Bytes Log;
    std::string Finding;  // empty: none
  } cases[] = {
      {"EV_EFI_ACTION text changed", tampered(0x80000007, 0),
       "the sha1, sha256, sha384, sha512 digests are not that of the event data: the data or the digest changed after the measurement"},
      {"EV_SEPARATOR value changed", tampered(0x00000004, 0), "digests are not that of the event data"},
      {"EV_S_CRTM_VERSION changed", tampered(0x00000008, 0), "digests are not that of the event data"},
      {"EV_EFI_VARIABLE_AUTHORITY changed", tampered(0x800000E0, 40), "digests are not that of the event data"},
      {"one digest of four wrong", appended(Entry2(7, 0x80000007, {actionDigests[0], actionDigests[1], {0x000C, Bytes(48, 0)}, actionDigests[3]}, action)),
       "the sha384 digest is not that of the event data"},
      {"no digest", appended(Entry2(7, 0x80000007, {}, action)), "carries no digest; the log declares sha1, sha256, sha384, sha512"},
      {"one bank of four", appended(Measured(7, 0x80000007, action, {0x000B})), "carries no sha1, sha384, sha512 digest, which the log declares"},
      {"a bank twice", appended(Entry2(7, 0x80000007, {actionDigests[0], actionDigests[1], actionDigests[1], actionDigests[2], actionDigests[3]}, action)),
       "lists sha256 more than once"},
      {"an undeclared bank", appended(Measured(7, 0x80000007, action, {0x0004, 0x000B, 0x000C, 0x000D, 0x0012})),
       "carries sm3_256 digests, which the log does not declare"},
      {"EV_NO_ACTION with a digest", appended(Entry2(0, 3, {{0x0004, Bytes(20, 1)}, {0x000B, Bytes(32, 0)}, {0x000C, Bytes(48, 0)}, {0x000D, Bytes(64, 0)}}, action)),
       "EV_NO_ACTION with non-zero sha1 digests"},
      {"a sound action", appended(Measured(7, 0x80000007, action, four)), ""},
      {"a boot variable measured whole", appended(Measured(1, 0x80000002, variable, four)), ""},
      {"a boot variable measured by its data alone", appended(Entry2(1, 0x80000002, [&] {
         std::vector<std::pair<uint16_t, Bytes>> d;
         const Bytes value(variable.end() - 14, variable.end());
         for (uint16_t alg : {0x0004, 0x000B, 0x000C, 0x000D}) d.emplace_back(alg, OpensslDigest(alg, value));
         return d;
       }(), variable)),
       ""},
      {"an image event (not measured over its data)", appended(Entry2(2, 0x80000004, actionDigests, Bytes(32, 0))), ""},
  };
  for (const auto& c : cases) {
    const Result r = BootSim({"log", WriteBytes("checked.log", c.Log)});
    if (c.Finding.empty()) {
      EXPECT_EQ(r.Exit, 0) << c.Name << "\n" << r.Out << r.Err;
      EXPECT_EQ(r.Out.find("Findings"), std::string::npos) << c.Name << "\n" << r.Out;
      continue;
    }
    EXPECT_EQ(r.Exit, 1) << c.Name << "\n" << r.Out << r.Err;
    EXPECT_NE(r.Out.find("\nFindings\n"), std::string::npos) << c.Name << "\n" << r.Out;
    EXPECT_NE(r.Out.find(c.Finding), std::string::npos) << c.Name << "\n" << r.Out;
    EXPECT_NE(r.Err.find("1 finding on its entries"), std::string::npos) << c.Name << "\n" << r.Err;
    if (c.Log.size() > log.size()) {
      // The appended entry is the one named, by its index and offset.
      EXPECT_NE(r.Out.find("\n  " + std::to_string(next) + "  " + std::to_string(log.size()) + " "), std::string::npos)
          << c.Name << "\n" << r.Out;
    }
  }
  // The findings are in the JSON document too.
  const Result json = BootSim({"log", "--json", WriteBytes("checked.log", cases[0].Log)});
  EXPECT_EQ(json.Exit, 1);
  EXPECT_NE(json.Out.find("\"finding\": \"the sha1, sha256, sha384, sha512 digests are not that of the event data"), std::string::npos)
      << json.Out;
}

TEST(BootSimLogVerifier, DigestSizesComeFromTheSpecIdEvent) {
  const Bytes action = Text("an action");
  // A bank this reader cannot hash, walked by its declared size; a declared size that
  // contradicts a known algorithm's.
  Bytes foreign = SpecIdEvent({{0x000B, 32}, {0x0027, 16}});
  Append(foreign, Entry2(7, 0x80000007, {{0x000B, OpensslDigest(0x000B, action)}, {0x0027, Bytes(16, 0xAB)}}, action));
  Append(foreign, Entry2(7, 0x80000007, {{0x000B, OpensslDigest(0x000B, action)}, {0x0027, Bytes(16, 0xCD)}}, action));
  const Result walked = BootSim({"log", "--full", WriteBytes("foreign-bank.log", foreign)});
  EXPECT_EQ(walked.Exit, 0) << walked.Out << walked.Err;
  EXPECT_NE(walked.Out.find("3 events"), std::string::npos) << walked.Out;
  EXPECT_TRUE(std::regex_search(walked.Out, std::regex("0x27 +abababababababababababababababab\n"))) << walked.Out;
  EXPECT_NE(walked.Out.find("Not replayed: 0x27 (an algorithm boot-sim cannot hash)"), std::string::npos) << walked.Out;
  EXPECT_EQ(BanksOf(PcrRows(walked.Out)), std::set<std::string>{"sha256"});

  std::vector<std::pair<uint16_t, size_t>> wrong = kFourSizes;
  wrong[0].second = 99;
  Bytes declared = SpecIdEvent(wrong);
  Append(declared, Measured(7, 0x80000007, action));
  const Result refused = BootSim({"log", WriteBytes("size-99.log", declared)});
  EXPECT_EQ(refused.Exit, 1);
  EXPECT_NE(refused.Err.find("parsing stopped at entry 0, at offset 0: the TCG Spec ID event declares sha1 digests of 99 bytes, not 20"),
            std::string::npos)
      << refused.Err;
}

TEST(BootSimLogVerifier, AStartupLocalityEventSetsPcrZerosStartValue) {
  // PCR 0's events of a log, and the same log with a StartupLocality event (locality 3) first.
  const Bytes crtm = Text("1.00"), separator(4, 0);
  Bytes plain = SpecIdEvent(kFourSizes), local = plain;
  const Bytes locality = {'S', 't', 'a', 'r', 't', 'u', 'p', 'L', 'o', 'c', 'a', 'l', 'i', 't', 'y', 0, 3};
  Append(local, Entry2(0, 3, {{0x0004, Bytes(20, 0)}, {0x000B, Bytes(32, 0)}, {0x000C, Bytes(48, 0)}, {0x000D, Bytes(64, 0)}}, locality));
  for (Bytes* log : {&plain, &local}) {
    Append(*log, Measured(0, 0x00000008, crtm));
    Append(*log, Measured(0, 0x00000004, separator));
  }
  // The expected PCR 0 per bank: extended from zeros, or from 3 in the last byte.
  auto expected = [&](uint16_t Alg, uint8_t Start) {
    Bytes pcr(OpensslDigest(Alg, {}).size(), 0);
    pcr.back() = Start;
    for (const Bytes* data : {&crtm, &separator}) {
      Bytes input = pcr;
      Append(input, OpensslDigest(Alg, *data));
      pcr = OpensslDigest(Alg, input);
    }
    return HexOf(pcr);
  };
  const struct {
    const char* Name;
    Bytes Log;
    uint8_t Start;
  } cases[] = {{"locality 0", plain, 0}, {"locality 3", local, 3}};
  for (const auto& c : cases) {
    const Result r = BootSim({"log", "--full", WriteBytes("locality.log", c.Log)});
    EXPECT_EQ(r.Exit, 0) << c.Name << "\n" << r.Out << r.Err;
    std::set<std::tuple<uint32_t, std::string, std::string>> want;
    for (const auto& [alg, name] : std::vector<std::pair<uint16_t, std::string>>{{0x0004, "sha1"}, {0x000B, "sha256"}, {0x000C, "sha384"}, {0x000D, "sha512"}}) {
      want.insert({0, name, expected(alg, c.Start)});
    }
    EXPECT_EQ(PcrRows(r.Out), want) << c.Name << "\n" << r.Out;
  }
  EXPECT_NE(BootSim({"log", WriteBytes("locality.log", local)}).Out.find("StartupLocality 3"), std::string::npos);
}

TEST(BootSimLogVerifier, EventDataIsDecoded) {
  const Bytes sha256Type = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40, 0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
  const Bytes x509Type = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A, 0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72};
  auto signatureList = [](const Bytes& Type, size_t Signatures, size_t SignatureSize) {
    Bytes list = Type;
    Append(list, 28 + Signatures * SignatureSize, 4);
    Append(list, 0, 4);
    Append(list, SignatureSize, 4);
    Append(list, Bytes(Signatures * SignatureSize, 0x5A));
    return list;
  };
  Bytes db = signatureList(sha256Type, 2, 48);
  Append(db, signatureList(x509Type, 1, 16 + 300));
  // Boot0001: active, a device path to a file on a GPT partition behind a PCI device.
  Bytes path = {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0x01, 0x01, 6, 0, 0, 0x1F};
  Bytes hd = {0x04, 0x01, 42, 0};
  Append(hd, 1, 4);
  Append(hd, 0x800, 8);
  Append(hd, 0x100000, 8);
  Append(hd, Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00});
  Append(hd, Bytes{0x02, 0x02});
  Append(path, hd);
  const std::string file = "\\EFI\\BOOT\\BOOTX64.EFI";
  Bytes fileNode = {0x04, 0x04};
  Append(fileNode, 4 + 2 * (file.size() + 1), 2);
  for (char c : file) Append(fileNode, static_cast<uint8_t>(c), 2);
  Append(fileNode, 0, 2);
  Append(path, fileNode);
  Append(path, Bytes{0x7F, 0xFF, 4, 0});
  Bytes option;
  Append(option, 1, 4);
  Append(option, path.size(), 2);
  for (char c : std::string("disk")) Append(option, static_cast<uint8_t>(c), 2);
  Append(option, 0, 2);
  Append(option, path);

  Bytes log = SpecIdEvent(kFourSizes);
  const struct {
    uint32_t Type;
    Bytes Data;
    std::string Shown;
  } cases[] = {
      {0x80000001, VariableRecord(kGlobalVariable, "SecureBoot", {1}), "\"SecureBoot\" 8be4df61-93ca-11d2-aa0d-00e098032b8c, value 1"},
      {0x80000001, VariableRecord(kImageSecurityDatabase, "db", db),
       "\"db\" d719b2cb-3d3a-4596-a3bc-dad00e67656f, 2 signature lists: sha256 x2, x509 x1"},
      {0x80000001, VariableRecord(kImageSecurityDatabase, "dbx", Bytes{1, 2, 3}), "\"dbx\" d719b2cb-3d3a-4596-a3bc-dad00e67656f, a truncated signature list at byte 0"},
      {0x80000002, VariableRecord(kGlobalVariable, "BootOrder", {1, 0, 0x80, 0}), "\"BootOrder\" 8be4df61-93ca-11d2-aa0d-00e098032b8c, order 0001,0080"},
      {0x80000002, VariableRecord(kGlobalVariable, "Boot0001", option),
       "load option \"disk\", PciRoot(0x0)/Pci(0x1F,0x0)/HD(1,GPT,44332211-6655-8877-99aa-bbccddeeff00,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI"},
      {0x80000003, [&] {
         Bytes load;
         Append(load, 0x1000, 8);
         Append(load, 0x2000, 8);
         Append(load, 0, 8);
         Append(load, path.size(), 8);
         Append(load, path);
         return load;
       }(),
       "image at 0x1000, 8192 bytes, PciRoot(0x0)/Pci(0x1F,0x0)/HD(1,GPT,"},
      {0x80000001, Bytes{1, 2}, "variable record of 2 bytes (too short)"},
  };
  for (const auto& c : cases) Append(log, Measured(1, c.Type, c.Data));
  const Result r = BootSim({"log", WriteBytes("decoded.log", log)});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  for (const auto& c : cases) EXPECT_NE(r.Out.find(c.Shown), std::string::npos) << c.Shown << "\n" << r.Out;
}

TEST(BootSimLogVerifier, CelJsonCarriesEveryEntry) {
  const BootFiles& boot = OneBoot();
  const Result cel = BootSim({"log", "--cel-json", boot.Log});
  ASSERT_EQ(cel.Exit, 0) << cel.Err;
  // A record per entry: its number, PCR, each digest by algorithm name, and the PC Client type
  // and data (base64, decoded here by OpenSSL).
  std::istringstream lines(cel.Out);
  size_t records = 0;
  for (std::string line; std::getline(lines, line);) records += line.find("\"recnum\": ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(records, boot.Parsed.Events.size());
  const eventlog::LoggedEvent& action = boot.Parsed.Events.back();
  const std::regex record(R"re("recnum": (\d+),\s*"pcr": (\d+),\s*"digests": \[\s*\{\s*"hashAlg": "sha1",\s*"digest": "([0-9a-f]+)"[^\]]*\],\s*"content_type": "pcclient_std",\s*"content": \{\s*"event_type": (\d+),\s*"event_data": "([A-Za-z0-9+/=]*)")re");
  std::smatch last;
  for (auto it = std::sregex_iterator(cel.Out.begin(), cel.Out.end(), record); it != std::sregex_iterator(); ++it) last = *it;
  ASSERT_FALSE(last.empty()) << cel.Out;
  EXPECT_EQ(std::stoul(last[1]), boot.Parsed.Events.size() - 1);
  EXPECT_EQ(std::stoul(last[2]), action.Pcr);
  EXPECT_EQ(std::stoul(last[4]), action.Type);
  const std::string base64 = last[5];
  Bytes decoded(base64.size());
  const int size = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  ASSERT_GE(size, 0);
  decoded.resize(static_cast<size_t>(size) - std::count(base64.begin(), base64.end(), '='));
  EXPECT_EQ(decoded, action.Data);
  EXPECT_EQ(last[3], HexOf(action.Digests.at(0x0004)));
}

// The replay compared with PCRs read from a TPM, live and as tpm2_pcrread prints them: a boot
// against swtpm, and a TPM whose SHA-1 bank alone was extended with a SHA-1 log's digests.
TEST(BootSimLogVerifier, ReplayIsComparedWithTheTpmAndActiveBanksMustBeExtended) {
  if (!OnPath("swtpm") || !OnPath("tpm2_pcrread") || !OnPath("tpm2_pcrextend")) {
    GTEST_SKIP() << "swtpm or tpm2-tools is not installed (scripts/setup-debian.sh installs them)";
  }
  auto startSwtpm = [](const std::string& Name) {
    const std::string state = PathIn(Name);
    std::filesystem::create_directories(state);
    return std::make_unique<Swtpm>(state);
  };
  auto logAgainst = [](const Words& Source, const std::string& Log) {
    Words args = {"log"};
    args.insert(args.end(), Source.begin(), Source.end());
    args.push_back(Log);
    return BootSim(args);
  };
  auto pcrread = [](uint16_t Port, const std::string& Name) {
    const Result r = Spawn("env", {"TPM2TOOLS_TCTI=swtpm:port=" + std::to_string(Port), "tpm2_pcrread"});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    return WriteBytes(Name, Bytes(r.Out.begin(), r.Out.end()));
  };

  // A whole boot against swtpm: the log replays to its PCRs in every bank.
  const auto booted = startSwtpm("verifier-swtpm");
  ASSERT_TRUE(booted->Started());
  const uint16_t port = booted->Port();
  const std::string log = PathIn("swtpm-boot.log");
  ExpectPassed(BootSim({"boot", "--tpm", "swtpm:" + std::to_string(port), "--log", log}));
  const std::string yaml = pcrread(port, "swtpm-boot.yaml");
  for (const Words& source : {Words{"--tpm", "swtpm:" + std::to_string(port)}, Words{"--tcti", "swtpm:port=" + std::to_string(port)},
                              Words{"--pcrs", yaml}}) {
    const Result r = logAgainst(source, log);
    EXPECT_EQ(r.Exit, 0) << source[0] << "\n" << r.Out << r.Err;
    EXPECT_NE(r.Out.find("pass    replay"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("pass    active banks  every active bank (4 banks) was extended"), std::string::npos) << r.Out;
  }
  // One value changed in the file: the replay differs there.
  std::string changed = ReadText(yaml);
  const size_t sha256 = changed.find("sha256:");
  const size_t value = changed.find("0x", sha256);
  changed[value + 2] = changed[value + 2] == '0' ? '1' : '0';
  const Result differs = BootSim({"log", "--pcrs", WriteBytes("changed.yaml", Bytes(changed.begin(), changed.end())), log});
  EXPECT_EQ(differs.Exit, 1);
  EXPECT_NE(differs.Out.find("FAIL    replay        the replay differs from the PCRs in " + PathIn("changed.yaml") + " in sha256/0"),
            std::string::npos)
      << differs.Out;

  // A TPM whose SHA-1 bank alone carries a SHA-1 log's measurements: the log replays, yet three
  // active banks still hold their start values in the PCRs the log extends.
  const std::string sha1Log = PathIn("sha1-only.log");
  ASSERT_EQ(BootSim({"boot", "--mode", "sha1", "--log", sha1Log}).Exit, 0);
  const Bytes sha1Bytes = ReadBytes(sha1Log);
  eventlog::ParseResult parsed = eventlog::ParseEventLog(sha1Bytes.data(), sha1Bytes.size(), false);
  ASSERT_TRUE(parsed.Log) << parsed.Error;
  const auto sha1Only = startSwtpm("sha1-only-swtpm");
  ASSERT_TRUE(sha1Only->Started());
  const uint16_t fresh = sha1Only->Port();
  for (const eventlog::LoggedEvent& e : parsed.Log->Events) {
    if (e.Type == 3) continue;
    const Result extend = Spawn("env", {"TPM2TOOLS_TCTI=swtpm:port=" + std::to_string(fresh), "tpm2_pcrextend",
                                        std::to_string(e.Pcr) + ":sha1=" + HexOf(e.Digests.at(0x0004))});
    ASSERT_EQ(extend.Exit, 0) << extend.Err;
  }
  const std::string sha1Yaml = pcrread(fresh, "sha1-only.yaml");
  for (const Words& source : {Words{"--tpm", "swtpm:" + std::to_string(fresh)}, Words{"--pcrs", sha1Yaml}}) {
    const Result r = logAgainst(source, sha1Log);
    EXPECT_EQ(r.Exit, 1) << source[0] << "\n" << r.Out << r.Err;
    EXPECT_NE(r.Out.find("pass    replay"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("FAIL    active banks  active banks left at their start value: sha256 in PCR 0-7; sha384 in PCR 0-7; "
                         "sha512 in PCR 0-7; the boot did not extend them"),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Err.find("boot-sim: active banks: "), std::string::npos) << r.Err;
  }
}

// A SHA-1 log shows one bank of four; the driver still extends every active bank, and the
// boot's check of active banks says so (a TPM whose banks other than SHA-1 stay at their start
// value fails the same check: ReplayIsComparedWithTheTpmAndActiveBanksMustBeExtended).
TEST(BootSimLogVerifier, ASha1ModeBootExtendsEveryActiveBank) {
  const Result boot = BootSim({"boot", "--mode", "sha1", "--full"});
  ExpectPassed(boot);
  const auto rows = PcrRows(boot.Out);
  EXPECT_EQ(BanksOf(rows), kFourBanks) << boot.Out;
  for (const auto& [pcr, bank, value] : rows) {
    EXPECT_NE(value.find_first_not_of('0'), std::string::npos) << bank << " PCR " << pcr << " at its start value";
  }
  EXPECT_NE(boot.Out.find("pass    active banks   every active bank (4 banks) was extended in the PCRs the log extends (0-7)"),
            std::string::npos)
      << boot.Out;
}

}  // namespace
