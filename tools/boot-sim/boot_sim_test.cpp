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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "tests/tcg2/pe_fixtures.h"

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

// An swtpm socket process on two free loopback ports, stopped at the end of the test.
class Swtpm {
 public:
  Swtpm(const std::string& StateDir, uint16_t Port, uint16_t ControlPort) {
    const std::string server = "type=tcp,port=" + std::to_string(Port), control = "type=tcp,port=" + std::to_string(ControlPort);
    const std::string state = "dir=" + StateDir;
    std::vector<const char*> argv = {"swtpm", "socket", "--tpm2", "--server", server.c_str(), "--ctrl", control.c_str(),
                                     "--tpmstate", state.c_str(), "--flags", "not-need-init,startup-clear", nullptr};
    if (posix_spawnp(&pid_, "swtpm", nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
  }
  ~Swtpm() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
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
  const uint16_t port = FreePort(), control = FreePort();
  Swtpm swtpm(state, port, control);
  ASSERT_TRUE(swtpm.Started());
  for (int i = 0; i < 100 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Accepts(port)) << "swtpm does not listen on " << port;

  const std::string tpm = "swtpm:" + std::to_string(port) + ":" + std::to_string(control);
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
      {path, {"--tpm-banks", "sha1"}, "--tpm-banks goes with --vm"},
      {path, {"--vm-timeout", "10"}, "--vm-timeout goes with --vm"},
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

// Running out of memory is an internal error: exit 2 and a sentence, not the exception's name.
TEST(BootSimInput, RunningOutOfMemoryIsSaidInWords) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit this test sets";
#endif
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

}  // namespace
