// Image measurement through the simulated platform: tcg2-driver started on a real TPM behind the
// FIFO register model, images handed to its TCG2_IMAGE_MEASURE_PROTOCOL as the platform's image
// loader hands them, and the event log read back through EFI_TCG2_PROTOCOL, checked entry by
// entry and replayed against the TPM's PCRs. PE digests are checked against pesign and
// osslsigncode, every bank against OpenSSL over the Authenticode byte ranges. Each test runs the
// host build and, when the images are built, the shipped image too.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/eventlog/event_log_replay.h"
#include "sim/tpm/platform_power.h"
#include "sim/tpm/tpm_client.h"
#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/measure/authority.h"
#include "tests/support/builds.h"
#include "sim/machine/tcg2_machine.h"
#include "tests/tcg2/pe_fixtures.h"
#include "uefi/pe.h"
#include "uefi/tcg.h"

namespace tests {

using namespace eventlog;

namespace {

using Bytes = std::vector<uint8_t>;
using Digests = std::map<uint16_t, Bytes>;  // by TPM algorithm identifier

constexpr uint16_t kSha1 = TPM_ALG_SHA1;
constexpr uint16_t kSha256 = TPM_ALG_SHA256;
constexpr uint16_t kSm3 = TPM_ALG_SM3_256;
// The banks libtpms allocates, all active for the driver.
const std::vector<uint16_t> kLibtpmsBanks = {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512};

constexpr UINT16 kApplication = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
constexpr UINT16 kBootServiceDriver = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
constexpr UINT16 kRuntimeDriver = EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
constexpr UINT64 kLinkTimeBase = 0x180000000;

Digests DigestsOf(const Bytes& Message, const std::vector<uint16_t>& Algorithms) {
  Digests out;
  for (uint16_t alg : Algorithms) out[alg] = sim::SoftwareDigest(alg, Message);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes out;
  for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes [Offset, Offset + Length) of File, for each range in turn.
Bytes Ranges(const Bytes& File, const std::vector<std::pair<uint64_t, uint64_t>>& OffsetsAndLengths) {
  Bytes out;
  for (const auto& [offset, length] : OffsetsAndLengths) {
    out.insert(out.end(), File.begin() + offset, File.begin() + offset + length);
  }
  return out;
}

// The Authenticode image-hash message of a well-formed PE image, worked out here on its own with
// the offsets of the PE/COFF specification: the headers without CheckSum and without the
// certificate-table entry (when the image has one), the sections with raw data in PointerToRawData
// order (equal offsets in table order), then the rest of the file up to the certificate table.
Bytes AuthenticodeMessage(const Bytes& File) {
  const uint32_t pe = Get<uint32_t>(File, 0x3C);
  const bool pe32 = Get<uint16_t>(File, pe + 24) == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  const uint32_t sizeOfHeaders = Get<uint32_t>(File, pe + 84);
  const uint32_t directories = Get<uint32_t>(File, pe + (pe32 ? 116 : 132));
  const uint32_t certificateEntry = pe + (pe32 ? 152 : 168);
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, pe + 88}};
  uint64_t certificateSize = 0;
  if (directories > 4) {
    ranges.push_back({pe + 92, certificateEntry - (pe + 92)});
    ranges.push_back({certificateEntry + 8, sizeOfHeaders - (certificateEntry + 8)});
    certificateSize = Get<uint32_t>(File, certificateEntry + 4);
  } else {
    ranges.push_back({pe + 92, sizeOfHeaders - (pe + 92)});
  }
  const uint32_t table = pe + 24 + Get<uint16_t>(File, pe + 20);
  std::vector<FixtureSection> sections;
  for (uint16_t i = 0; i < Get<uint16_t>(File, pe + 6); ++i) {
    sections.push_back({Get<uint32_t>(File, table + 40 * i + 20), Get<uint32_t>(File, table + 40 * i + 16)});
  }
  std::stable_sort(sections.begin(), sections.end(), [](const FixtureSection& a, const FixtureSection& b) {
    return a.PointerToRawData < b.PointerToRawData;
  });
  uint64_t hashed = sizeOfHeaders;
  for (const FixtureSection& s : sections) {
    if (s.SizeOfRawData == 0) continue;
    ranges.push_back({s.PointerToRawData, s.SizeOfRawData});
    hashed += s.SizeOfRawData;
  }
  if (File.size() > hashed + certificateSize) ranges.push_back({hashed, File.size() - certificateSize - hashed});
  return Ranges(File, ranges);
}

// ---- Peers: pesign and osslsigncode, run as programs.

std::string Shell(const std::string& Command, int* ExitCode = nullptr) {
  std::string out;
  FILE* pipe = popen(Command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) out.append(chunk, n);
  const int status = pclose(pipe);
  if (ExitCode != nullptr) *ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

Bytes FromHex(const std::string& Hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < Hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(Hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The hex digits that follow Label in Text, or "" when Label is not there.
std::string HexAfter(const std::string& Text, const std::string& Label) {
  const size_t at = Text.find(Label);
  if (at == std::string::npos) return "";
  size_t begin = at + Label.size();
  while (begin < Text.size() && Text[begin] == ' ') ++begin;
  size_t end = begin;
  while (end < Text.size() && std::isxdigit(static_cast<unsigned char>(Text[end]))) ++end;
  return Text.substr(begin, end - begin);
}

// Files handed to the peers, in a directory of this run that goes when the run ends.
const std::string& WorkDir() {
  static const struct TemporaryDirectory {
    TemporaryDirectory() : Path(testing::TempDir() + "image-measure-XXXXXX") {
      if (mkdtemp(Path.data()) == nullptr) ADD_FAILURE() << "no temporary directory";
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(Path); }
    std::string Path;
  } dir;
  return dir.Path;
}

std::string WriteFile(const std::string& Name, const Bytes& Content) {
  const std::string path = WorkDir() + "/" + Name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(Content.data()), Content.size());
  return path;
}

Bytes ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// pesign -h: the Authenticode digest in SHA-1 and SHA-256.
Digests PesignDigests(const std::string& Path) {
  Digests out;
  for (const auto& [alg, name] : {std::pair{kSha1, "sha1"}, std::pair{kSha256, "sha256"}}) {
    out[alg] = FromHex(HexAfter(Shell(std::string(PESIGN) + " -i '" + Path + "' -h -d " + name + " 2>&1"), "hash: "));
  }
  return out;
}

// A signing key and certificate of no value, made once per run.
std::pair<std::string, std::string> SigningKey() {
  static const std::pair<std::string, std::string> files = [] {
    const std::string key = WorkDir() + "/key.pem", cert = WorkDir() + "/cert.pem";
    Shell(std::string(OPENSSL_PROGRAM) +
          " req -x509 -newkey rsa:2048 -nodes -subj /CN=image-measure-test -days 1 -keyout " + key + " -out " + cert +
          " 2>&1");
    return std::pair{key, cert};
  }();
  return files;
}

// Signs the image with osslsigncode; the signed file carries a real certificate table. Peer
// receives the digests osslsigncode calculates when it verifies the signed file, for an image
// signed with SHA-1 and one signed with SHA-256: both digest the same ranges.
Bytes SignWithOsslsigncode(const std::string& Name, const Bytes& Image, Digests* Peer) {
  const std::string unsigned_ = WriteFile(Name, Image);
  const auto [key, cert] = SigningKey();
  Bytes signedImage;
  for (const auto& [alg, name] : {std::pair{kSha1, "sha1"}, std::pair{kSha256, "sha256"}}) {
    const std::string out = WorkDir() + "/" + name + "-" + Name;
    std::remove(out.c_str());
    Shell(std::string(OSSLSIGNCODE) + " sign -h " + name + " -certs " + cert + " -key " + key + " -in " + unsigned_ +
          " -out " + out + " 2>&1");
    (*Peer)[alg] = FromHex(
        HexAfter(Shell(std::string(OSSLSIGNCODE) + " verify -in " + out + " 2>&1"), "Calculated message digest :"));
    if (alg == kSha256) signedImage = ReadFile(out);
  }
  return signedImage;
}

// ---- The machine under test.


// An image at the end of its own mapping, just before an inaccessible page: a read past its last
// byte faults at once.
class GuardedImage {
 public:
  explicit GuardedImage(const Bytes& Content) : size_(Content.size()) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (size_ + page - 1) / page * page + page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + span_ - page, page, PROT_NONE);
    data_ = base_ + span_ - page - size_;
    std::copy(Content.begin(), Content.end(), data_);
  }
  ~GuardedImage() { munmap(base_, span_); }
  GuardedImage(const GuardedImage&) = delete;
  GuardedImage& operator=(const GuardedImage&) = delete;
  EFI_PHYSICAL_ADDRESS Address() const { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data_); }
  UINT64 Size() const { return size_; }

 private:
  uint8_t* base_;
  uint8_t* data_;
  size_t span_;
  size_t size_;
};

// EFI_IMAGE_LOAD_EVENT as logged.
struct ImageLoadEvent {
  UINT64 Location, Length, LinkTime, PathLength;
  Bytes Path;
};
ImageLoadEvent ParseImageLoad(const Bytes& Data) {
  ImageLoadEvent e{};
  if (Data.size() < 32) return e;
  e.Location = Get<UINT64>(Data, 0);
  e.Length = Get<UINT64>(Data, 8);
  e.LinkTime = Get<UINT64>(Data, 16);
  e.PathLength = Get<UINT64>(Data, 24);
  e.Path.assign(Data.begin() + 32, Data.end());
  return e;
}

// tcg2-driver started on libtpms behind the FIFO model, or on a TPM engine of the test's own.
class MeasuringMachine {
 public:
  explicit MeasuringMachine(const BuildUnderTest& Build, std::function<void(sim::Tcg2MachineOptions&)> Configure = {},
                            sim::TpmEngine* OwnTpm = nullptr)
      : options_(MakeOptions(Build, Configure, OwnTpm)), machine_(options_) {}

  sim::Tcg2Machine& Machine() { return machine_; }
  sim::Platform& Platform() { return machine_.Platform(); }

  void Start() {
    const sim::BootOutcome out = machine_.Start();
    ASSERT_EQ(out.End, sim::BootEnd::Returned);
    ASSERT_EQ(out.Status, EFI_SUCCESS);
    ASSERT_NE(machine_.Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID), nullptr);
    logged_before_ = Parse(PreDxeLog()).Events.size();
  }

  EFI_STATUS Measure(const GuardedImage& Image, UINT16 Type, EFI_HANDLE Device = nullptr,
                     EFI_DEVICE_PATH_PROTOCOL* FilePath = nullptr) {
    auto* protocol = machine_.Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID);
    return Platform()
        .Run([&] {
          return protocol->MeasureLoadedImage(TRUE, Image.Address(), Image.Size(), kLinkTimeBase, Type, Device,
                                              FilePath);
        })
        .Status;
  }

  void SignalReadyToBoot() {
    Platform().Run([&] {
      Platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
      return EFI_SUCCESS;
    });
  }

  // The log as EFI_TCG2_PROTOCOL hands it out, up to the end of its last entry.
  Bytes Log() {
    const sim::Tcg2Machine::HandedOutLog log = machine_.EventLog(Agile());
    EXPECT_EQ(log.Status, EFI_SUCCESS);
    EXPECT_TRUE(log.Error.empty()) << log.Error;
    EXPECT_FALSE(log.Truncated);
    return log.Bytes;
  }

  // Every event logged since start-up, in order.
  std::vector<LoggedEvent> Events() {
    std::vector<LoggedEvent> events = Parse(Log()).Events;
    return std::vector<LoggedEvent>(events.begin() + static_cast<std::ptrdiff_t>(logged_before_), events.end());
  }

  // The log replays to the PCRs the TPM holds, in every bank it logs; tpm2_eventlog parses it.
  void ExpectLogReplays() {
    const Bytes log = Log();
    for (const auto& [alg, bank] : ReplayEventLog(Parse(log))) {
      for (const auto& [pcr, value] : bank) {
        EXPECT_EQ(machine_.PcrRead(alg, pcr), value) << "algorithm " << alg << " PCR " << pcr;
      }
    }
    if (Agile()) {
      int exit = -1;
      const std::string out = Shell(std::string(TPM2_EVENTLOG) + " " + WriteFile("log.bin", log) + " 2>&1", &exit);
      EXPECT_EQ(exit, 0) << out;
    }
  }

 private:
  static sim::Tcg2MachineOptions MakeOptions(const BuildUnderTest& Build,
                                        const std::function<void(sim::Tcg2MachineOptions&)>& Configure,
                                        sim::TpmEngine* OwnTpm) {
    sim::Tcg2MachineOptions o;
    o.ImagePath = Build.ImagePath;
    if (OwnTpm != nullptr) {
      // The test's engine, started by the test: the platform sends it nothing before the driver.
      o.Engine.Kind = sim::TpmKind::Given;
      o.Engine.Engine = OwnTpm;
      o.PreDxeOnEngine = false;
    }
    if (Configure) Configure(o);
    return o;
  }
  bool Agile() const { return options_.Tpm.TpmType == TPM_TYPE_CRYPTO_AGILE; }
  const Bytes& PreDxeLog() { return machine_.Inputs().PreDxeLog(); }
  ParsedLog Parse(const Bytes& Log) const {
    ParseResult r = ParseEventLog(Log.data(), Log.size(), Agile());
    EXPECT_TRUE(r.Log.has_value()) << r.Error;
    return r.Log.value_or(ParsedLog{});
  }
  sim::Tcg2MachineOptions options_;
  sim::Tcg2Machine machine_;
  size_t logged_before_ = 0;
};

// The event of Image: PCR, type, where the image lies, digests.
void ExpectImageEvent(const LoggedEvent& Event, const GuardedImage& Image, uint32_t Pcr, uint32_t Type,
                      const Digests& Expected) {
  EXPECT_EQ(Event.Pcr, Pcr);
  EXPECT_EQ(Event.Type, Type);
  const ImageLoadEvent data = ParseImageLoad(Event.Data);
  EXPECT_EQ(data.Location, Image.Address());
  EXPECT_EQ(data.Length, Image.Size());
  EXPECT_EQ(data.LinkTime, kLinkTimeBase);
  EXPECT_EQ(Event.Digests, Expected);
}

// A "db" of distinct entries and a location table the test moves from entry to entry.
class AuthorityDatabase {
 public:
  explicit AuthorityDatabase(size_t Entries) {
    for (size_t i = 0; i < Entries; ++i) {
      entries_.push_back(RandomBytes(48 + 16 * i, static_cast<uint32_t>(100 + i)));
      offsets_.push_back(static_cast<uint32_t>(data_.size()));
      data_.insert(data_.end(), entries_.back().begin(), entries_.back().end());
    }
  }
  const Bytes& Data() const { return data_; }
  const Bytes& Entry(size_t I) const { return entries_[I]; }
  void Install(sim::Platform& Platform) {
    Platform.Variables().Seed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, data_);
    Platform.ConfigurationTables().Install(&IMAGE_AUTHORITY_LOCATION_GUID, &location_);
  }
  void Select(size_t I) { location_ = {offsets_[I], static_cast<UINT32>(entries_[I].size())}; }

 private:
  Bytes data_;
  std::vector<Bytes> entries_;
  std::vector<uint32_t> offsets_;
  IMAGE_AUTHORITY_LOCATION location_{};
};

// UEFI_VARIABLE_DATA of an entry of "db", as the authority event carries it.
Bytes AuthorityEventData(const Bytes& Entry) {
  Bytes out(32);
  std::memcpy(out.data(), &EFI_IMAGE_SECURITY_DATABASE_GUID, sizeof(EFI_GUID));
  Put<UINT64>(out, 16, 2);
  Put<UINT64>(out, 24, Entry.size());
  return Concat({out, {'d', 0, 'b', 0}, Entry});
}

void ExpectAuthorityEvent(const LoggedEvent& Event, const Bytes& Entry) {
  EXPECT_EQ(Event.Pcr, 7u);
  EXPECT_EQ(Event.Type, EV_EFI_VARIABLE_AUTHORITY);
  EXPECT_EQ(Event.Data.size(), 36 + Entry.size());
  EXPECT_EQ(Event.Data, AuthorityEventData(Entry));
  EXPECT_EQ(Event.Digests, DigestsOf(Event.Data, kLibtpmsBanks));
}

class ImageMeasureTest : public testing::TestWithParam<BuildUnderTest> {};

// ---- PE digests against the peers.

enum class Peer { Pesign, Osslsigncode, None };

struct PeCase {
  std::string Name;
  Bytes Image;
  Peer Against;
};

void ExpectPeDigests(const BuildUnderTest& Build, const std::vector<PeCase>& Cases) {
  MeasuringMachine m(Build);
  m.Start();
  for (const PeCase& c : Cases) {
    SCOPED_TRACE(c.Name);
    Digests peer;
    Bytes file = c.Image;
    if (c.Against == Peer::Osslsigncode) file = SignWithOsslsigncode(c.Name, c.Image, &peer);
    if (c.Against == Peer::Pesign) peer = PesignDigests(WriteFile(c.Name, file));
    ASSERT_FALSE(file.empty());

    GuardedImage image(file);
    ASSERT_EQ(m.Measure(image, kBootServiceDriver), EFI_SUCCESS);
    const std::vector<LoggedEvent> events = m.Events();
    ASSERT_FALSE(events.empty());
    const Digests reference = DigestsOf(AuthenticodeMessage(file), kLibtpmsBanks);
    ExpectImageEvent(events.back(), image, 2, EV_EFI_BOOT_SERVICES_DRIVER, reference);
    for (const auto& [alg, digest] : peer) {
      EXPECT_EQ(digest, reference.at(alg)) << "the peer disagrees with the Authenticode ranges, algorithm " << alg;
    }
  }
  m.ExpectLogReplays();
}

TEST_P(ImageMeasureTest, PeDigestsEqualThePeersInEveryBank) {
  std::vector<PeCase> cases;
  auto fixture = [](auto Change) {
    PeFixture f;
    Change(f);
    return f.Build();
  };
  // Sections and trailing data longer than the pieces the driver hashes at once.
  cases.push_back({"pe32plus.efi", fixture([](PeFixture& f) {
                     f.Sections = {{0x400, 0x9000}, {0x9400, 0x200}};
                     f.TrailingBytes = 0x5230;
                   }),
                   Peer::Pesign});
  cases.push_back({"pe32.efi", fixture([](PeFixture& f) {
                     f.Pe32 = true;
                     f.TrailingBytes = 0x44;
                     f.CertificateBytes = 0x108;
                   }),
                   Peer::Pesign});
  cases.push_back({"trailing-before-certificate.efi", fixture([](PeFixture& f) {
                     f.TrailingBytes = 0x123;
                     f.CertificateBytes = 0x208;
                   }),
                   Peer::Pesign});
  // pesign hashes sections in table order; osslsigncode sorts them as Authenticode does.
  cases.push_back({"sections-out-of-file-order.efi", fixture([](PeFixture& f) {
                     f.Sections = {{0xC00, 0x200}, {0x400, 0x600}, {0xA00, 0x200}};
                     f.TrailingBytes = 0x88;
                   }),
                   Peer::Osslsigncode});
  cases.push_back({"signed.efi", fixture([](PeFixture& f) { f.TrailingBytes = 0x10; }), Peer::Osslsigncode});
  // No peer follows the rules here: with four data directories there is no certificate-table
  // entry to leave out (pesign leaves out the bytes where it would be; osslsigncode refuses the
  // image). A section without raw data may share its PointerToRawData with one that has data.
  cases.push_back({"empty-section-at-a-section-with-data.efi", fixture([](PeFixture& f) {
                     f.Sections = {{0x800, 0x200}, {0x400, 0x400}, {0x400, 0}};
                     f.TrailingBytes = 0x300;
                   }),
                   Peer::None});
  cases.push_back({"four-data-directories.efi", fixture([](PeFixture& f) {
                     f.NumberOfRvaAndSizes = 4;
                     f.TrailingBytes = 0x77;
                   }),
                   Peer::None});
#ifdef TCG2_DRIVER_EFI
  cases.push_back({"tcg2-driver.efi", ReadFile(TCG2_DRIVER_EFI), Peer::Pesign});
  cases.push_back({"board-config-driver.efi", ReadFile(BOARD_CONFIG_DRIVER_EFI), Peer::Pesign});
#endif
  ExpectPeDigests(GetParam(), cases);
}

// Section data that lies in the headers or under other section data is hashed as the table says,
// sorted by PointerToRawData with equal offsets in table order, as long as the headers and the
// sections add up to at most the image size (the bound on work; past it the image is measured over
// its raw bytes, below).
TEST_P(ImageMeasureTest, SectionsTakenTwiceWithinTheImageSizeAreHashedInTableOrder) {
  std::vector<PeCase> cases;
  auto fixture = [](std::vector<FixtureSection> Sections, uint32_t TrailingBytes, uint32_t CertificateBytes = 0) {
    PeFixture f;
    f.Sections = std::move(Sections);
    f.TrailingBytes = TrailingBytes;
    f.CertificateBytes = CertificateBytes;
    return f.Build();
  };
  // The data after the sections is hashed from where the bytes counted so far (headers and
  // sections) end, wherever the furthest section ends.
  cases.push_back({"two-sections-at-one-offset.efi", fixture({{0x400, 0x100}, {0x400, 0x400}}, 0x200, 0x108),
                   Peer::Pesign});
  cases.push_back({"section-inside-the-headers.efi", fixture({{0x300, 0x100}, {0x400, 0x600}}, 0x200, 0x108),
                   Peer::Pesign});
  cases.push_back({"section-running-into-the-headers.efi", fixture({{0x3F0, 0x20}, {0x400, 0x600}}, 0x80),
                   Peer::Pesign});
  cases.push_back({"section-running-into-the-next.efi", fixture({{0x400, 0x601}, {0xA00, 0x200}}, 0x80),
                   Peer::Pesign});
  // Headers and sections exactly the image size: nothing follows them.
  cases.push_back({"sections-adding-up-to-the-image-size.efi", fixture({{0x400, 0x300}, {0x400, 0x300}}, 0x300),
                   Peer::Pesign});
  // Listed against file order, three of them at 0x400 with different lengths: a sort that is
  // not stable (a Shell sort's first pass moves the fifth entry over the second) puts them in
  // another order. No peer: pesign hashes sections in table order, and osslsigncode's digest of
  // section data taken twice differs from the Authenticode ranges.
  cases.push_back({"sections-at-one-offset-against-file-order.efi",
                   fixture({{0xC00, 0x200}, {0x400, 0x100}, {0x800, 0x400}, {0x600, 0x200}, {0x400, 0x300},
                            {0x400, 0x80}},
                           0x300),
                   Peer::None});
  ExpectPeDigests(GetParam(), cases);
}

// Signed EFI binaries of Debian (shim, GRUB, systemd-boot), fetched by the set-up script.
TEST_P(ImageMeasureTest, RealSignedBinariesEqualPesign) {
  std::vector<PeCase> cases;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(EFI_SAMPLE_DIR, error)) {
    if (entry.is_regular_file()) cases.push_back({entry.path().filename(), ReadFile(entry.path()), Peer::Pesign});
  }
  if (cases.empty()) GTEST_SKIP() << "no EFI binaries in " << EFI_SAMPLE_DIR << " (scripts/fetch-efi-samples.sh)";
  std::sort(cases.begin(), cases.end(), [](const PeCase& a, const PeCase& b) { return a.Name < b.Name; });
  ExpectPeDigests(GetParam(), cases);
}

// ---- TE digests: the TE header and section table, the gap up to the first section's data, the
// sections with data in table order, then everything after the bytes counted so far.

TEST_P(ImageMeasureTest, TeDigestsFollowTheTeRules) {
  struct Case {
    const char* Name;
    TeFixture Image;
    std::vector<std::pair<uint64_t, uint64_t>> Hashed;  // offset, length
  } cases[] = {
      // Table ends at 0xA0; data of section 0 at 0x258 - 0x1C0 + 40 = 0xC0 (gap 0x20), of section
      // 2 at 0x200; counted 0xA0 + 0x20 + 0x100 + 0x80 = 0x240, so the rest starts there.
      {"zero-sized section between two with data, gap, trailing data",
       {0x1C0, {{0x258, 0x100}, {0, 0}, {0x398, 0x80}}, 0x300},
       {{0, 0xA0}, {0xA0, 0x20}, {0xC0, 0x100}, {0x200, 0x80}, {0x240, 0xC0}}},
      // Table ends at 0x78 where section 0's data starts (no gap); section 1 lies at 0x180.
      {"no gap, data after a hole",
       {0x2F0, {{0x340, 0x80}, {0x448, 0x80}}, 0x200},
       {{0, 0x78}, {0x78, 0x80}, {0x180, 0x80}, {0x178, 0x88}}},
      // Everything counted: nothing more is hashed.
      {"image ends with the last section", {0x100, {{0x128, 0x40}}, 0x90}, {{0, 0x50}, {0x50, 0x40}}},
      // Section data taken twice, in table order, while the bytes counted stay within the image
      // size. Two sections end their table at 0x78; data lies at PointerToRawData - 0x1C0 + 0x28.
      {"a section lying over an earlier one",
       {0x1C0, {{0x210, 0x80}, {0x230, 0x10}}, 0x200},
       {{0, 0x78}, {0x78, 0x80}, {0x98, 0x10}, {0x108, 0xF8}}},
      {"a section inside the gap before the first",
       {0x1C0, {{0x230, 0x40}, {0x218, 0x10}}, 0x200},
       {{0, 0x78}, {0x78, 0x20}, {0x98, 0x40}, {0x80, 0x10}, {0xE8, 0x118}}},
      {"a section inside the TE header and section table",
       {0x1C0, {{0x210, 0x40}, {0x1C0, 0x30}}, 0x200},
       {{0, 0x78}, {0x78, 0x40}, {0x28, 0x30}, {0xE8, 0x118}}},
      {"sections at one offset adding up to the image size",
       {0x1C0, {{0x210, 0xC4}, {0x210, 0xC4}}, 0x200},
       {{0, 0x78}, {0x78, 0xC4}, {0x78, 0xC4}}},
  };
  MeasuringMachine m(GetParam());
  m.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes file = c.Image.Build();
    GuardedImage image(file);
    ASSERT_EQ(m.Measure(image, kBootServiceDriver), EFI_SUCCESS);
    ExpectImageEvent(m.Events().back(), image, 2, EV_EFI_BOOT_SERVICES_DRIVER,
                     DigestsOf(Ranges(file, c.Hashed), kLibtpmsBanks));
  }
  m.ExpectLogReplays();
}

// ---- Images the rules cannot digest are measured over all of their bytes; nothing outside them
// is read (each lies just before an inaccessible page).

TEST_P(ImageMeasureTest, ImagesTheRulesCannotDigestAreMeasuredWhole) {
  PeFixture base;
  base.TrailingBytes = 0x40;
  base.CertificateBytes = 0x100;
  const Bytes pe = base.Build();
  using NT = EFI_IMAGE_NT_HEADERS64;
  const uint32_t nt = PeFixture::kPeOffset;
  const uint32_t sizeOfHeaders = nt + offsetof(NT, OptionalHeader.SizeOfHeaders);
  const uint32_t sections = nt + offsetof(NT, FileHeader.NumberOfSections);
  const uint32_t optionalSize = nt + offsetof(NT, FileHeader.SizeOfOptionalHeader);
  const uint32_t certificateSize = base.CertificateEntryOffset() + offsetof(EFI_IMAGE_DATA_DIRECTORY, Size);
  const uint32_t section1 = base.SectionTableOffset() + sizeof(EFI_IMAGE_SECTION_HEADER);
  auto spoil = [&](auto Change) {
    Bytes f = pe;
    Change(f);
    return f;
  };
  auto te = [](std::vector<FixtureSection> Sections, uint32_t Size) {
    return TeFixture{0x1C0, Sections, Size}.Build();
  };
  auto laidOut = [](std::vector<FixtureSection> Sections, uint32_t TrailingBytes = 0x80) {
    PeFixture f;
    f.Sections = Sections;
    f.TrailingBytes = TrailingBytes;
    return f.Build();
  };

  const struct Case {
    const char* Name;
    Bytes Image;
  } cases[] = {
      {"empty image", {}},
      {"\"MZ\" alone", {'M', 'Z'}},
      {"cut inside the DOS header", Bytes(pe.begin(), pe.begin() + 0x30)},
      {"cut inside the optional header", Bytes(pe.begin(), pe.begin() + sizeOfHeaders)},
      {"neither PE nor TE signature", RandomBytes(0x300, 9)},
      {"e_lfanew past the image", spoil([](Bytes& f) { Put<uint32_t>(f, 0x3C, 0xFFFFFFF0); })},
      {"SizeOfHeaders past the image",
       spoil([&](Bytes& f) { Put<uint32_t>(f, sizeOfHeaders, static_cast<uint32_t>(f.size() + 1)); })},
      {"SizeOfHeaders ending before the certificate-table entry",
       spoil([&](Bytes& f) { Put<uint32_t>(f, sizeOfHeaders, base.CertificateEntryOffset() - 8); })},
      {"section table past the image", spoil([&](Bytes& f) { Put<uint16_t>(f, sections, 0xFFFF); })},
      {"SizeOfOptionalHeader past the image", spoil([&](Bytes& f) { Put<uint16_t>(f, optionalSize, 0xFFFF); })},
      {"section data past the image", spoil([&](Bytes& f) {
         Put<uint32_t>(f, section1 + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData), 0xFFFFF000);
       })},
      {"section offset wrapping in 32 bits", spoil([&](Bytes& f) {
         Put<uint32_t>(f, section1 + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData), 0xFFFFFFF0);
       })},
      {"certificate table larger than the rest", spoil([&](Bytes& f) { Put<uint32_t>(f, certificateSize, 0x10000); })},
      // Headers and sections adding up to more than the image: the bound on work.
      {"sections sharing a PointerToRawData, 0x180 bytes past the image size",
       laidOut({{0x400, 0x400}, {0x800, 0x200}, {0x400, 0x200}})},
      {"a section inside the headers, 0x80 bytes past the image size", laidOut({{0x300, 0x100}, {0x400, 0x600}})},
      {"sections at one offset, one byte past the image size", laidOut({{0x400, 0x300}, {0x400, 0x301}}, 0x2FF)},
      {"TE header cut", spoil([&](Bytes& f) {
         f = te({{0x1E8, 0x10}}, 0x60);
         f.resize(20);
       })},
      {"TE header alone, without sections", te({}, 40)},
      {"TE section table past the image", spoil([](Bytes& f) {
         f = TeFixture{0x1C0, {{0x1E8, 0x10}}, 0x60}.Build();
         f[4] = 200;
       })},
      {"TE section data past the image", te({{0x1E8, 0x10}, {0x200, 0x1000}}, 0x200)},
      {"TE first section inside its own table", te({{0x1C0, 0x10}, {0x200, 0x10}}, 0x200)},
      // Two sections end their table at 0x78; data lies at PointerToRawData - 0x1C0 + 0x28.
      {"TE sections at one offset, one byte past the image size", te({{0x210, 0xC4}, {0x210, 0xC5}}, 0x200)},
  };
  MeasuringMachine m(GetParam());
  m.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    GuardedImage image(c.Image);
    const uint64_t pool = m.Platform().Memory().PoolMark();
    ASSERT_EQ(m.Measure(image, kBootServiceDriver), EFI_SUCCESS);
    ExpectImageEvent(m.Events().back(), image, 2, EV_EFI_BOOT_SERVICES_DRIVER, DigestsOf(c.Image, kLibtpmsBanks));
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(pool).empty());
  }
  m.ExpectLogReplays();
}

// ---- Which images are measured where, and when.

TEST_P(ImageMeasureTest, EventsFollowTheImageTypeAndTheBootPhase) {
  AuthorityDatabase db(1);
  db.Select(0);
  const struct Load {
    const char* What;
    UINT16 Type;
    bool ReadyToBootFirst;
    EFI_STATUS Status;
    std::vector<std::pair<uint32_t, uint32_t>> Events;  // PCR, event type
  } loads[] = {
      {"application: its authority first",
       kApplication,
       false,
       EFI_SUCCESS,
       {{7, EV_EFI_VARIABLE_AUTHORITY}, {4, EV_EFI_BOOT_SERVICES_APPLICATION}}},
      {"boot-service driver", kBootServiceDriver, false, EFI_SUCCESS, {{2, EV_EFI_BOOT_SERVICES_DRIVER}}},
      {"runtime driver before ready-to-boot", kRuntimeDriver, false, EFI_SUCCESS, {}},
      {"subsystem 13", 13, false, EFI_UNSUPPORTED, {}},
      {"runtime driver after ready-to-boot", kRuntimeDriver, true, EFI_SUCCESS, {{2, EV_EFI_RUNTIME_SERVICES_DRIVER}}},
      {"another application admitted by the same entry",
       kApplication,
       false,
       EFI_SUCCESS,
       {{4, EV_EFI_BOOT_SERVICES_APPLICATION}}},
  };
  MeasuringMachine m(GetParam());
  db.Install(m.Platform());
  m.Start();
  uint32_t seed = 20;
  for (const Load& load : loads) {
    SCOPED_TRACE(load.What);
    PeFixture fixture;
    fixture.Seed = seed++;
    const Bytes file = fixture.Build();
    GuardedImage image(file);
    if (load.ReadyToBootFirst) m.SignalReadyToBoot();
    const size_t before = m.Events().size();
    const uint64_t pool = m.Platform().Memory().PoolMark();
    EXPECT_EQ(m.Measure(image, load.Type), load.Status);
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(pool).empty());

    const std::vector<LoggedEvent> events = m.Events();
    ASSERT_EQ(events.size() - before, load.Events.size());
    for (size_t i = 0; i < load.Events.size(); ++i) {
      const LoggedEvent& e = events[before + i];
      EXPECT_EQ(std::pair(e.Pcr, e.Type), load.Events[i]);
      if (e.Type == EV_EFI_VARIABLE_AUTHORITY) {
        ExpectAuthorityEvent(e, db.Entry(0));
      } else {
        ExpectImageEvent(e, image, load.Events[i].first, load.Events[i].second,
                         DigestsOf(AuthenticodeMessage(file), kLibtpmsBanks));
        EXPECT_EQ(e.Data.size(), 32u) << "no device path";
      }
    }
  }
  m.ExpectLogReplays();
}

// ---- The authority of applications: each distinct "db" entry once, while the five slots last.

TEST_P(ImageMeasureTest, EachDistinctAuthorityIsLoggedOnceWhileSlotsLast) {
  AuthorityDatabase db(7);
  MeasuringMachine m(GetParam());
  db.Install(m.Platform());
  m.Start();
  // Entries 0 to 4 take the five slots; 5 and 6 find none and are logged every time.
  const struct Load {
    size_t Entry;
    bool Logged;
  } loads[] = {{0, true}, {0, false}, {1, true}, {2, true},  {3, true},  {4, true},
               {5, true}, {5, true},  {6, true}, {0, false}, {4, false}, {6, true}};
  uint32_t seed = 40;
  for (const Load& load : loads) {
    SCOPED_TRACE(testing::Message() << "entry " << load.Entry);
    db.Select(load.Entry);
    PeFixture fixture;
    fixture.Seed = seed++;
    GuardedImage image(fixture.Build());
    const size_t before = m.Events().size();
    ASSERT_EQ(m.Measure(image, kApplication), EFI_SUCCESS);
    const std::vector<LoggedEvent> events = m.Events();
    ASSERT_EQ(events.size() - before, load.Logged ? 2u : 1u);
    if (load.Logged) ExpectAuthorityEvent(events[before], db.Entry(load.Entry));
    EXPECT_EQ(events.back().Type, EV_EFI_BOOT_SERVICES_APPLICATION);
  }
  m.ExpectLogReplays();
}

TEST_P(ImageMeasureTest, NoAuthorityWithoutAnEntryInsideDb) {
  AuthorityDatabase db(2);
  const UINT32 dbSize = static_cast<UINT32>(db.Data().size());
  const struct Case {
    const char* What;
    bool Db;
    std::optional<IMAGE_AUTHORITY_LOCATION> Location;
    uint64_t FailingGetVariable;  // the Nth GetVariable from the measurement on fails; 0 none
    EFI_STATUS Status;            // of the authority measurement
  } cases[] = {
      {"no \"db\" variable", false, IMAGE_AUTHORITY_LOCATION{0, 16}, 0, EFI_NOT_FOUND},
      {"\"db\" unreadable", true, IMAGE_AUTHORITY_LOCATION{0, 16}, 1, EFI_NOT_FOUND},
      {"\"db\" unreadable the second time", true, IMAGE_AUTHORITY_LOCATION{0, 16}, 2, EFI_NOT_FOUND},
      {"no location table", true, std::nullopt, 0, EFI_NOT_FOUND},
      {"the table names no entry", true, IMAGE_AUTHORITY_LOCATION{0, 0}, 0, EFI_NOT_READY},
      {"entry running past the data", true, IMAGE_AUTHORITY_LOCATION{dbSize - 8, 16}, 0, EFI_NOT_FOUND},
      {"entry starting past the data", true, IMAGE_AUTHORITY_LOCATION{dbSize + 1, 1}, 0, EFI_NOT_FOUND},
      {"offset and size wrapping in 32 bits", true, IMAGE_AUTHORITY_LOCATION{0xFFFFFFF0, 0x20}, 0, EFI_NOT_FOUND},
      {"entry ending with the data", true, IMAGE_AUTHORITY_LOCATION{dbSize - 16, 16}, 0, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Through the protocol, as firmware measures an application; then, in the host build, the
    // authority measurement's own result on a machine set up alike.
    for (const bool direct : {false, true}) {
      if (direct && !HostBuild(GetParam())) continue;
      MeasuringMachine m(GetParam());
      if (c.Db) m.Platform().Variables().Seed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, db.Data());
      IMAGE_AUTHORITY_LOCATION location = c.Location.value_or(IMAGE_AUTHORITY_LOCATION{});
      if (c.Location) m.Platform().ConfigurationTables().Install(&IMAGE_AUTHORITY_LOCATION_GUID, &location);
      m.Start();
      if (c.FailingGetVariable != 0) {
        m.Platform().Faults().FailCall("GetVariable", c.FailingGetVariable, EFI_DEVICE_ERROR);
      }
      const uint64_t pool = m.Platform().Memory().PoolMark();
      if (direct) {
        EXPECT_EQ(m.Platform().Run([] { return MeasureDbAuthority(); }).Status, c.Status);
      } else {
        PeFixture fixture;
        GuardedImage image(fixture.Build());
        EXPECT_EQ(m.Measure(image, kApplication), EFI_SUCCESS);
      }
      EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(pool).empty());
      const std::vector<LoggedEvent> events = m.Events();
      const size_t authority = std::count_if(events.begin(), events.end(),
                                             [](const LoggedEvent& e) { return e.Type == EV_EFI_VARIABLE_AUTHORITY; });
      ASSERT_EQ(authority, c.Status == EFI_SUCCESS ? 1u : 0u);
      if (authority == 1) ExpectAuthorityEvent(events.front(), Bytes(db.Data().end() - 16, db.Data().end()));
      EXPECT_EQ(events.size() - authority, direct ? 0u : 1u) << "the application's own event";
      m.ExpectLogReplays();
    }
  }
}

// ---- Device paths of the event.

Bytes Node(uint8_t Type, uint8_t SubType, uint16_t Length) {
  Bytes node = RandomBytes(Length, Length);
  node[0] = Type;
  node[1] = SubType;
  Put<uint16_t>(node, 2, Length);
  return node;
}
const Bytes kEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

TEST_P(ImageMeasureTest, EventNamesTheJoinedDevicePath) {
  const Bytes acpi = Node(ACPI_DEVICE_PATH, 1, 6), pci = Node(HARDWARE_DEVICE_PATH, 1, 8);
  const Bytes file = Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 10);
  const Bytes endOfInstance = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
  const Bytes device = Concat({acpi, pci, kEnd});
  const Bytes none;
  const struct Case {
    const char* What;
    bool Handle;                      // a device handle is given
    std::optional<Bytes> HandlePath;  // its device path, if it has one
    std::optional<Bytes> FilePath;
    Bytes Logged;
  } cases[] = {
      {"neither handle nor file path", false, std::nullopt, std::nullopt, none},
      {"device path joined with the file path", true, device, Concat({file, kEnd}), Concat({acpi, pci, file, kEnd})},
      {"device path alone", true, device, std::nullopt, device},
      {"file path alone", false, std::nullopt, Concat({file, kEnd}), Concat({file, kEnd})},
      {"handle without a device path: the file path is not used", true, std::nullopt, Concat({file, kEnd}), none},
      {"end-of-instance node inside a path", true, Concat({acpi, endOfInstance, pci, kEnd}), Concat({file, kEnd}),
       Concat({acpi, endOfInstance, pci, file, kEnd})},
      {"node shorter than its header", true, device,
       Concat({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 10), {4, 4, 3, 0}, kEnd}), none},
      {"end node longer than 4 bytes", true,
       Concat({acpi, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 6, 0, 0, 0}}), Concat({file, kEnd}), none},
      {"malformed file path alone", false, std::nullopt, Bytes{4, 4, 2, 0, 0x7F, 0xFF, 4, 0}, none},
  };
  const bool host = HostBuild(GetParam());
  MeasuringMachine m(GetParam(), [&](sim::Tcg2MachineOptions& o) { o.StatusCodes = host; });
  m.Start();
  PeFixture fixture;
  GuardedImage image(fixture.Build());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes handlePath = c.HandlePath.value_or(Bytes{});
    Bytes filePath = c.FilePath.value_or(Bytes{});
    EFI_HANDLE handle = nullptr;
    if (c.HandlePath) {
      ASSERT_EQ(m.Platform().Protocols().Install(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                 handlePath.data()),
                EFI_SUCCESS);
    } else if (c.Handle) {
      static const EFI_GUID kOtherProtocol = {0x1D0E2B5C, 0x1111, 0x4222, {1, 2, 3, 4, 5, 6, 7, 8}};
      ASSERT_EQ(m.Platform().Protocols().Install(&handle, &kOtherProtocol, EFI_NATIVE_INTERFACE, &filePath),
                EFI_SUCCESS);
    }
    m.Machine().StatusCodes().Clear();
    const uint64_t pool = m.Platform().Memory().PoolMark();
    ASSERT_EQ(m.Measure(image, kBootServiceDriver, handle,
                        c.FilePath ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(filePath.data()) : nullptr),
              EFI_SUCCESS);
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(pool).empty());

    const LoggedEvent event = m.Events().back();
    const ImageLoadEvent data = ParseImageLoad(event.Data);
    EXPECT_EQ(event.Data.size(), 32 + c.Logged.size());
    EXPECT_EQ(data.PathLength, c.Logged.size());
    EXPECT_EQ(data.Path, c.Logged);

    // The progress report carries the path when there is one, then a plain report follows.
    if (host) {
      const std::vector<sim::StatusReport>& reports = m.Machine().StatusCodes().Reports();
      ASSERT_EQ(reports.size(), 2u);
      for (const sim::StatusReport& r : reports) {
        EXPECT_EQ(r.Type, STATUS_TYPE_PROGRESS);
        EXPECT_EQ(r.Value, STATUS_IMAGE_MEASURED);
      }
      EXPECT_EQ(reports[0].HasData, !c.Logged.empty());
      if (reports[0].HasData) {
        EXPECT_EQ(reports[0].Data, c.Logged);
      }
      EXPECT_FALSE(reports[1].HasData);
    }
  }
  m.ExpectLogReplays();
}

// A file path without an end node, its last node just before an inaccessible page: the walk
// stops within the size of the log area, which no longer path could fit in, and the image is
// logged without a path.
TEST_P(ImageMeasureTest, APathWithoutAnEndIsWalkedNoFurtherThanTheLogArea) {
  MeasuringMachine m(GetParam());
  m.Start();
  PeFixture fixture;
  GuardedImage image(fixture.Build());
  const Bytes node = Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0x400);
  Bytes nodes;
  for (int i = 0; i < 64; ++i) nodes.insert(nodes.end(), node.begin(), node.end());
  const GuardedImage path(nodes);
  ASSERT_EQ(m.Measure(image, kBootServiceDriver, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.Address())),
            EFI_SUCCESS);
  EXPECT_EQ(ParseImageLoad(m.Events().back().Data).PathLength, 0u);
  m.ExpectLogReplays();
}

// ---- Logging modes and banks.

TEST_P(ImageMeasureTest, Sha1OnlyModeLogsOneSha1Digest) {
  MeasuringMachine m(GetParam(), [](sim::Tcg2MachineOptions& o) { o.Tpm.TpmType = TPM_TYPE_SHA1_ONLY; });
  m.Start();
  PeFixture fixture;
  fixture.TrailingBytes = 0x20;
  const Bytes file = fixture.Build();
  GuardedImage image(file);
  ASSERT_EQ(m.Measure(image, kBootServiceDriver), EFI_SUCCESS);
  ExpectImageEvent(m.Events().back(), image, 2, EV_EFI_BOOT_SERVICES_DRIVER,
                   DigestsOf(AuthenticodeMessage(file), {kSha1}));
  m.ExpectLogReplays();
}

// A TPM with SHA-256 and SM3-256 banks (the simulator's TPM model): SM3 is digested by the TPM
// in a hash sequence. When the TPM cannot begin or finish the SM3 digest, the entry holds
// zeros, so the log still matches what was extended, and the call fails as a failed extend does.
uint32_t BigEndian32(const Bytes& Wire, size_t At) {
  return uint32_t{Wire[At]} << 24 | uint32_t{Wire[At + 1]} << 16 | uint32_t{Wire[At + 2]} << 8 | Wire[At + 3];
}
constexpr uint32_t kHashSequenceStart = 0x00000186, kSequenceUpdate = 0x0000015C, kSequenceComplete = 0x0000013E;

// The pre-DXE log of a platform whose TPM (the simulator's model, powered on here) has SHA-256 and
// SM3-256 banks, and the machine options that hand it over and ask for those banks.
std::function<void(sim::Tcg2MachineOptions&)> OnSm3Tpm(sim::TpmModel& Tpm) {
  EXPECT_EQ(sim::PowerOnPlatformTpm(Tpm), 0u);
  sim::TpmClient client(Tpm);
  const Bytes preDxe =
      sim::BuildPreDxeLog(sim::PreDxeLogFormat::CryptoAgile, {kSha256, kSm3}, sim::DefaultPreDxeEvents(), &client);
  return [preDxe](sim::Tcg2MachineOptions& o) {
    o.Tpm.RawPreDxeLog = preDxe;
    o.Tpm.RequestedPcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256;
  };
}

TEST_P(ImageMeasureTest, Sm3BankIsDigestedByTheTpm) {
  const struct Case {
    const char* What;
    std::optional<uint32_t> FailingCommand;
  } cases[] = {{"SM3 digested", std::nullopt},
               {"SM3 sequence cannot be begun", kHashSequenceStart},
               {"SM3 sequence cannot be finished", kSequenceComplete}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    sim::TpmModel tpm;
    MeasuringMachine m(GetParam(), OnSm3Tpm(tpm), &tpm);
    m.Start();
    if (c.FailingCommand) {
      // TPM_RC_FAILURE instead of the command's answer.
      tpm.ScriptResponse(*c.FailingCommand, {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x01});
    }
    PeFixture fixture;
    fixture.Sections = {{0x400, 0x4600}, {0x4A00, 0x200}};
    fixture.TrailingBytes = 0x2345;  // many TPM sequence updates, and bytes left for the completion
    const Bytes file = fixture.Build();
    GuardedImage image(file);
    const std::vector<sim::TpmExchange>& sentToTpm = m.Machine().TpmExchanges();
    const size_t sent = sentToTpm.size();
    // An SM3 digest the TPM did not deliver is logged and extended as zeros, and reported.
    ASSERT_EQ(m.Measure(image, kBootServiceDriver), c.FailingCommand ? EFI_DEVICE_ERROR : EFI_SUCCESS);

    // A sequence that was not begun is neither updated nor finished.
    std::map<uint32_t, size_t> sequenceCommands;
    for (size_t i = sent; i < sentToTpm.size(); ++i) {
      const Bytes& command = sentToTpm[i].Command;
      ++sequenceCommands[BigEndian32(command, 6)];
    }
    const bool begun = c.FailingCommand != kHashSequenceStart;
    EXPECT_EQ(sequenceCommands[kHashSequenceStart], 1u);
    EXPECT_EQ(sequenceCommands[kSequenceUpdate] != 0, begun);
    EXPECT_EQ(sequenceCommands[kSequenceComplete], begun ? 1u : 0u);

    const LoggedEvent event = m.Events().back();
    Digests expected = DigestsOf(AuthenticodeMessage(file), {kSha256, kSm3});
    if (c.FailingCommand) expected[kSm3] = Bytes(32, 0);
    ExpectImageEvent(event, image, 2, EV_EFI_BOOT_SERVICES_DRIVER, expected);
    // SHA-256 first, then SM3-256, in the entry itself.
    const Bytes log = m.Log();
    const size_t list = log.size() - event.Size + 8;
    EXPECT_EQ(Get<uint32_t>(log, list), 2u);
    EXPECT_EQ(Get<uint16_t>(log, list + 4), kSha256);
    EXPECT_EQ(Get<uint16_t>(log, list + 4 + 2 + 32), kSm3);
    m.ExpectLogReplays();
  }
}

// ---- Work bounded by the image. A section table may claim any amount of data, yet the bytes
// hashed add up to at most the image size; and however those bytes are cut into ranges, the TPM
// takes the SM3-256 bank in one command for each 1,024 bytes besides starting and completing the
// sequence, so 65,535 tiny sections cost no more commands than one section of their size. Counted
// in the TPM's hash-sequence commands: each range reaches every bank in the same pass.

// 65,535 sections of 1 to 16 bytes each, one after the other behind the headers.
PeFixture TinySections() {
  PeFixture f = SectionsCoveringTheFile();
  uint32_t at = f.SizeOfHeaders;
  for (uint32_t i = 0; i < kMostSections; ++i) {
    f.Sections[i] = {at, 1 + i * 7 % 16};
    at += f.Sections[i].SizeOfRawData;
  }
  f.TrailingBytes = 0x123;
  return f;
}

// A 4 MiB image with a certificate table, its sections at file alignment (0x200) rather than at
// multiples of 1,024 bytes.
PeFixture FourMebibytesSigned() {
  PeFixture f;
  f.Sections.clear();
  uint32_t at = f.SizeOfHeaders;
  for (uint32_t size : {0x1E0200u, 0x600u, 0x17F200u, 0x200u, 0x9EA00u}) {
    f.Sections.push_back({at, size});
    at += size;
  }
  f.CertificateBytes = 0x9F8;
  f.TrailingBytes = 0x400000 - at - f.CertificateBytes;
  return f;
}

// The hash-sequence commands (start, updates, completion) among the exchanges from From on, and
// the data bytes their buffers carry.
struct SequenceTraffic {
  uint64_t Commands = 0;
  uint64_t Bytes = 0;
};
SequenceTraffic SequenceTrafficSince(const std::vector<sim::TpmExchange>& Exchanges, size_t From) {
  SequenceTraffic traffic;
  for (size_t i = From; i < Exchanges.size(); ++i) {
    const Bytes& command = Exchanges[i].Command;
    const uint32_t code = BigEndian32(command, 6);
    if (code == kHashSequenceStart) ++traffic.Commands;
    if (code != kSequenceUpdate && code != kSequenceComplete) continue;
    ++traffic.Commands;
    // Header (10), sequence handle (4), authorization size and area, then the TPM2B_MAX_BUFFER.
    const uint64_t data = 18 + BigEndian32(command, 14);
    traffic.Bytes += uint64_t{command.at(data)} << 8 | command.at(data + 1);
  }
  return traffic;
}

TEST_P(ImageMeasureTest, MeasuringCostsNoMoreThanTheImageInBytesAndTpmCommands) {
  const struct Case {
    const char* What;
    PeFixture Image;
    bool RawBytes;
  } cases[] = {
      {"65,535 sections, each covering the whole file", SectionsCoveringTheFile(), true},
      {"65,535 one-byte sections against file order", OneByteSectionsAgainstFileOrder(), false},
      {"65,535 one-byte sections at one offset", OneByteSectionsAtOneOffset(), false},
      {"65,535 sections of 1 to 16 bytes", TinySections(), false},
      {"4 MiB with a certificate table", FourMebibytesSigned(), false},
  };
  sim::TpmModel tpm;
  MeasuringMachine m(GetParam(), OnSm3Tpm(tpm), &tpm);
  m.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const Bytes file = c.Image.Build();
    GuardedImage image(file);
    const size_t sent = m.Machine().TpmExchanges().size();
    ASSERT_EQ(m.Measure(image, kBootServiceDriver), EFI_SUCCESS);

    const SequenceTraffic sm3 = SequenceTrafficSince(m.Machine().TpmExchanges(), sent);
    const Bytes message = c.RawBytes ? file : AuthenticodeMessage(file);
    EXPECT_EQ(sm3.Bytes, message.size());
    EXPECT_LE(sm3.Bytes, file.size());
    EXPECT_LE(sm3.Commands, (sm3.Bytes + 1023) / 1024 + 2) << "for " << sm3.Bytes << " bytes";
    ExpectImageEvent(m.Events().back(), image, 2, EV_EFI_BOOT_SERVICES_DRIVER, DigestsOf(message, {kSha256, kSm3}));
  }
  m.ExpectLogReplays();
}

// ---- Missing services and failing allocations.

TEST_P(ImageMeasureTest, WithoutTheDriversServicesNothingIsLogged) {
  const struct Case {
    const char* What;
    const EFI_GUID* Removed;
    EFI_STATUS Status;
  } cases[] = {
      {"device-information protocol gone", &TPM_DEVICE_INFO_PROTOCOL_GUID, EFI_SUCCESS},
      {"log-extend protocol gone", &TCG2_LOG_EXTEND_PROTOCOL_GUID, EFI_NOT_FOUND},
      {"EFI_TCG2_PROTOCOL gone before the first measurement", &EFI_TCG2_PROTOCOL_GUID, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    AuthorityDatabase db(1);
    db.Select(0);
    MeasuringMachine m(GetParam());
    db.Install(m.Platform());
    m.Start();
    // The log is read before the protocol that hands it out may go.
    const Bytes log = m.Log();
    std::vector<EFI_HANDLE> handles;
    m.Platform().Protocols().Search(ByProtocol, c.Removed, nullptr, false, handles);
    ASSERT_EQ(handles.size(), 1u);
    ASSERT_EQ(m.Platform().Protocols().Uninstall(handles[0], c.Removed, m.Platform().Protocols().Find(*c.Removed)),
              EFI_SUCCESS);

    PeFixture fixture;
    GuardedImage image(fixture.Build());
    const uint64_t pool = m.Platform().Memory().PoolMark();
    EXPECT_EQ(m.Measure(image, kApplication), c.Status);
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(pool).empty());
    // Nothing was extended, the authority neither: the log as it was still replays, and the
    // PCRs of images and authorities are untouched.
    sim::TpmClient tpm(*m.Machine().Engine());
    const ParseResult parsed = ParseEventLog(log.data(), log.size(), true);
    ASSERT_TRUE(parsed.Log);
    for (const auto& [alg, bank] : ReplayEventLog(*parsed.Log)) {
      for (const auto& [pcr, value] : bank) EXPECT_EQ(tpm.PcrRead(alg, pcr), value);
    }
    for (uint32_t pcr : {2u, 4u, 7u}) EXPECT_EQ(tpm.PcrRead(kSha256, pcr), Bytes(32, 0)) << "PCR " << pcr;
  }
}

// An application with a joined device path and an authority entry, with the Nth allocation of
// its measurement failing: every buffer is released, the log still replays, and what can be
// logged is.
TEST_P(ImageMeasureTest, FailedAllocationsLeaveNoPoolBehind) {
  const Bytes device = Concat({Node(ACPI_DEVICE_PATH, 1, 12), kEnd});
  const Bytes file = Concat({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 20), kEnd});
  const size_t joined = device.size() + file.size() - 4;
  const struct Case {
    uint64_t Nth;
    const char* Fails;
    EFI_STATUS Status;
    bool Authority;
    bool Image;
    size_t PathLength;
    bool RawDigests;  // the image was digested over its raw bytes
  } cases[] = {
      {1, "joined device path", EFI_SUCCESS, true, true, 0, false},
      {2, "event data", EFI_OUT_OF_RESOURCES, false, false, 0, false},
      {3, "copy of the section table", EFI_SUCCESS, true, true, joined, true},
      {4, "\"db\" data", EFI_SUCCESS, false, true, joined, false},
      {5, "authority event record", EFI_SUCCESS, false, true, joined, false},
      {6, "authority variable data", EFI_SUCCESS, false, true, joined, false},
      {7, "nothing: six allocations in all", EFI_SUCCESS, true, true, joined, false},
  };
  AuthorityDatabase db(1);
  db.Select(0);
  PeFixture fixture;
  const Bytes pe = fixture.Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fails);
    MeasuringMachine m(GetParam());
    db.Install(m.Platform());
    m.Start();
    Bytes devicePath = device, filePath = file;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(m.Platform().Protocols().Install(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                               devicePath.data()),
              EFI_SUCCESS);
    GuardedImage image(pe);
    const uint64_t allocations = m.Platform().Faults().Calls(sim::Faults::kAllocation);
    m.Platform().Faults().FailCall(sim::Faults::kAllocation, c.Nth, EFI_OUT_OF_RESOURCES);
    const uint64_t pool = m.Platform().Memory().PoolMark();
    EXPECT_EQ(m.Measure(image, kApplication, handle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(filePath.data())),
              c.Status);
    EXPECT_TRUE(m.Platform().Memory().PoolLiveSince(pool).empty());
    if (c.Nth == 7) {
      EXPECT_EQ(m.Platform().Faults().Calls(sim::Faults::kAllocation) - allocations, 6u);
    }

    const std::vector<LoggedEvent> events = m.Events();
    ASSERT_EQ(events.size(), size_t{c.Authority} + size_t{c.Image});
    if (c.Authority) ExpectAuthorityEvent(events.front(), db.Entry(0));
    if (c.Image) {
      const LoggedEvent& e = events.back();
      EXPECT_EQ(ParseImageLoad(e.Data).PathLength, c.PathLength);
      Digests expected = DigestsOf(AuthenticodeMessage(pe), kLibtpmsBanks);
      if (c.RawDigests) expected = DigestsOf(pe, kLibtpmsBanks);
      ExpectImageEvent(e, image, 4, EV_EFI_BOOT_SERVICES_APPLICATION, expected);
    }
    m.ExpectLogReplays();
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ImageMeasureTest, testing::ValuesIn(kBuilds), BuildName);

}  // namespace
}  // namespace tests
