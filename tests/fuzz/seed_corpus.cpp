// Writes the seed corpus of every fuzz target, each seed in the input layout of its target,
// from real inputs: PE and TE images (built ones, and the .efi files found in the directories
// named on the command line), pre-DXE logs as the platform builds them and a log the driver
// wrote, the DSDTs that iasl compiled for the tests, device paths as loaders pass them, TPM
// responses of libtpms and of the TPM model, the formats the board driver and its tests use,
// and Super I/O tables as the platform describes them.
//
// Usage: fuzz_seed_corpus OUTPUT_DIR AML_DIR [IMAGE_DIR...]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/platform/board_inputs.h"
#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/platform_power.h"
#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/policy/acpi_patch.h"
#include "sim/machine/boot_records.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/tcg2/pe_fixtures.h"
#include "tools/fv-pack/ffs_file.h"
#include "tools/fv-pack/volume.h"
#include "uefi/firmware_volume.h"
#include "uefi/device_path.h"
#include "uefi/hob.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxImageSeed = 128 * 1024;

void Put8(Bytes& B, uint8_t V) { B.push_back(V); }
void Put16(Bytes& B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V));
  B.push_back(static_cast<uint8_t>(V >> 8));
}
void Put32(Bytes& B, uint32_t V) {
  Put16(B, static_cast<uint16_t>(V));
  Put16(B, static_cast<uint16_t>(V >> 16));
}
void Put64(Bytes& B, uint64_t V) {
  Put32(B, static_cast<uint32_t>(V));
  Put32(B, static_cast<uint32_t>(V >> 32));
}
void Append(Bytes& B, const Bytes& More) { B.insert(B.end(), More.begin(), More.end()); }

Bytes ReadFile(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class Corpus {
 public:
  explicit Corpus(fs::path Root) : root_(std::move(Root)) {}
  void Add(const std::string& Target, const std::string& Name, const Bytes& Seed) {
    const fs::path dir = root_ / Target;
    fs::create_directories(dir);
    std::ofstream out(dir / Name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Seed.data()), static_cast<std::streamsize>(Seed.size()));
    if (!out) fuzz::Fail("cannot write the seed %s/%s", Target.c_str(), Name.c_str());
  }

 private:
  fs::path root_;
};

// Image seeds: a choice byte (TPM type 2 with SHA-256 alone, or with every bank; TPM type 1),
// then the image.
void ImageSeeds(Corpus& C, const std::vector<fs::path>& ImageDirs) {
  std::vector<std::pair<std::string, Bytes>> images;
  tests::PeFixture pe;
  images.emplace_back("pe32plus", pe.Build());
  pe.CertificateBytes = 0x100;
  pe.TrailingBytes = 0x40;
  images.emplace_back("pe32plus-signed", pe.Build());
  tests::PeFixture pe32;
  pe32.Pe32 = true;
  pe32.Sections = {{0xA00, 0x200}, {0x400, 0x600}, {0xC00, 0}};
  images.emplace_back("pe32-unordered", pe32.Build());
  tests::PeFixture few;
  few.NumberOfRvaAndSizes = 4;
  images.emplace_back("pe32plus-no-security-entry", few.Build());
  tests::TeFixture te;
  te.Sections = {{0x1E8, 0x200}, {0x3E8, 0x100}};
  images.emplace_back("te", te.Build());
  // Section data taken twice, hashed by the rules while the bytes counted stay within the image
  // size: sections at one offset listed against file order (hashed in table order among
  // themselves), a section inside the headers; and one byte past that bound (raw bytes).
  tests::PeFixture sharing;
  sharing.Sections = {{0xC00, 0x200}, {0x400, 0x100}, {0x800, 0x400}, {0x600, 0x200}, {0x400, 0x300}, {0x400, 0x80}};
  sharing.TrailingBytes = 0x300;
  images.emplace_back("pe32plus-sections-at-one-offset", sharing.Build());
  tests::PeFixture inHeaders;
  inHeaders.Sections = {{0x300, 0x100}, {0x400, 0x600}};
  inHeaders.TrailingBytes = 0x200;
  inHeaders.CertificateBytes = 0x108;
  images.emplace_back("pe32plus-section-in-headers", inHeaders.Build());
  tests::PeFixture pastTheSize;
  pastTheSize.Sections = {{0x400, 0x300}, {0x400, 0x301}};
  pastTheSize.TrailingBytes = 0x2FF;
  images.emplace_back("pe32plus-sections-past-the-size", pastTheSize.Build());
  const tests::TeFixture teOverlapping{0x1C0, {{0x238, 0x80}, {0x258, 0x10}, {0x1C0, 0x30}}, 0x200};
  images.emplace_back("te-sections-overlapping", teOverlapping.Build());
  for (const fs::path& dir : ImageDirs) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.find(".efi") == std::string::npos || entry.file_size() > kMaxImageSeed) continue;
      images.emplace_back(name, ReadFile(entry.path()));
    }
  }
  for (const auto& [name, image] : images) {
    for (const auto& [suffix, choice] : {std::pair<const char*, uint8_t>{"-sha256", 0x41}, {"-all-banks", 0xDF}, {"-sha1", 0x20}}) {
      Bytes seed = {choice};
      Append(seed, image);
      C.Add("image_digest_fuzzer", name + suffix, seed);
    }
  }
  // Images of several MiB, which libFuzzer does not grow to from small seeds: section tables that
  // claim far more data than the image holds, and a well-formed image with large sections. Each
  // with SHA-256 alone and with SM3-256 alone (digested by the TPM, where the bytes are counted).
  tests::PeFixture large;
  large.Sections = {{0x400, 0x180000}, {0x180400, 0x200}, {0x180600, 0x27FA00}};
  large.TrailingBytes = 0x1234;
  large.CertificateBytes = 0x800;
  for (const auto& [name, image] : {std::pair<const char*, Bytes>{"sections-covering-the-file", tests::SectionsCoveringTheFile().Build()},
                                    {"one-byte-sections", tests::OneByteSectionsAgainstFileOrder().Build()},
                                    {"one-byte-sections-at-one-offset", tests::OneByteSectionsAtOneOffset().Build()},
                                    {"four-mib-signed", large.Build()}}) {
    for (const auto& [suffix, choice] : {std::pair<const char*, uint8_t>{"-sha256", 0x41}, {"-sm3", 0x44}}) {
      Bytes seed = {choice};
      Append(seed, image);
      C.Add("image_digest_fuzzer", name + std::string(suffix), seed);
    }
  }
}

// A machine on the TPM model with the four SHA banks, for the seeds the driver itself produces.
struct ModelMachine {
  static sim::Tcg2MachineOptions MachineConfig() {
    return fuzz::CrbMachineOptions(sim::TpmDescription{}.RequestedPcrBanks, fuzz::DefaultPreDxeLog());
  }
  sim::TpmModel model{
      fuzz::ModelWithBanks({sim::kTpmAlgSha1, sim::kTpmAlgSha256, sim::kTpmAlgSha384, sim::kTpmAlgSha512})};
  fuzz::WatchedMachine machine{model, MachineConfig()};
};

// Log seeds: flags (crypto-agile, one event logged, the native log handed out first), the
// logged data length, then the log.
void LogSeeds(Corpus& C) {
  auto add = [&](const std::string& Name, uint8_t Flags, const Bytes& Log) {
    Bytes seed = {Flags};
    Put16(seed, 16);
    Append(seed, Log);
    C.Add("pre_dxe_log_fuzzer", Name, seed);
  };
  const std::vector<sim::PreDxeEvent> events = sim::DefaultPreDxeEvents();
  add("agile-four-banks", 0x16, fuzz::DefaultPreDxeLog());
  add("agile-sha256", 0x06, sim::BuildPreDxeLog(sim::PreDxeLogFormat::CryptoAgile, {TPM_ALG_SHA256}, events, nullptr));
  add("agile-sha1-sha256", 0x06,
      sim::BuildPreDxeLog(sim::PreDxeLogFormat::CryptoAgile, {TPM_ALG_SHA1, TPM_ALG_SHA256}, events, nullptr));
  add("sha1-only", 0x04, sim::BuildPreDxeLog(sim::PreDxeLogFormat::Sha1Only, {TPM_ALG_SHA1}, events, nullptr));
  add("empty", 0x06, {});

  // The log as the driver leaves it after a boot manager's logging.
  ModelMachine mm;
  fuzz::WatchedMachine& m = mm.machine;
  if (m.Boot().Status != EFI_SUCCESS) fuzz::Fail("start-up for the log seed");
  auto* tcg2 = m.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
  struct Logged {
    uint32_t Pcr, Type;
    std::string Text;
  };
  const Logged logged[] = {{4, EV_SEPARATOR, "separator"},
                           {7, EV_EFI_ACTION, "Calling EFI Application from Boot Option"},
                           {5, EV_SEPARATOR, "Exit Boot Services Invocation"}};
  for (const auto& [pcr, type, text] : logged) {
    const Bytes data(text.begin(), text.end());
    Bytes record = sim::Tcg2EventRecord(pcr, type, data);
    m.Run([&] {
      return tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data.data()), data.size(),
                                      reinterpret_cast<EFI_TCG2_EVENT*>(record.data()));
    });
  }
  add("driver-written", 0x16, Bytes(DriverState.LogArea, DriverState.LogNext));
}

// ACPI seeds: the FADT layout byte, per FADT its version bits, length and links, a name and a
// value, then the DSDT.
void AcpiSeeds(Corpus& C, const fs::path& AmlDir) {
  struct Fadt {
    uint32_t Version;
    uint16_t Length;
    uint8_t Links;
  };
  const std::vector<std::pair<std::string, std::vector<Fadt>>> layouts = {
      {"fadt6", {{0x1C, 276, 3}}},
      {"fadt1", {{0x02, 116, 1}}},
      {"fadt1-and-6", {{0x02, 116, 1}, {0x1C, 276, 2}}},
  };
  const std::vector<std::pair<const char*, uint64_t>> names = {{"TTDP", 1}, {"PPIV", 2}, {"TTPF", 0}, {"TCMF", 1}};
  if (!fs::is_directory(AmlDir)) fuzz::Fail("no AML directory %s", AmlDir.c_str());
  for (const auto& entry : fs::directory_iterator(AmlDir)) {
    if (entry.path().extension() != ".aml") continue;
    const Bytes dsdt = ReadFile(entry.path());
    for (const auto& [layoutName, fadts] : layouts) {
      for (const auto& [name, value] : names) {
        // Mask bits 2-7 of the layout byte: 0x01 admits either address.
        Bytes seed = {static_cast<uint8_t>(fadts.size() | DSDT_MASK_ANY << 2)};
        for (const Fadt& f : fadts) {
          Put32(seed, f.Version);
          Put16(seed, f.Length);
          Put8(seed, f.Links);
        }
        seed.insert(seed.end(), name, name + 4);
        Put64(seed, value);
        Append(seed, dsdt);
        C.Add("acpi_table_fuzzer", entry.path().stem().string() + "-" + layoutName + "-" + name, seed);
      }
    }
  }
}

Bytes Node(uint8_t Type, uint8_t SubType, const Bytes& Body) {
  Bytes node = {Type, SubType};
  Put16(node, static_cast<uint16_t>(4 + Body.size()));
  Append(node, Body);
  return node;
}

// Device path seeds: flags (image type, what the device handle carries, a file path passed),
// the device path's length, the device path, then the file path.
void DevicePathSeeds(Corpus& C) {
  const Bytes end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Bytes acpi;  // PciRoot(0): _HID PNP0A03, _UID 0
  Put32(acpi, 0x0A0341D0);
  Put32(acpi, 0);
  Bytes device = Node(2, 1, acpi);
  Append(device, Node(1, 1, {0x00, 0x1F}));  // Pci(0x1F, 0)
  Bytes partition(38, 0);                    // HD(1, GPT, ...)
  partition[0] = 1;
  partition[36] = 2;
  partition[37] = 2;
  Append(device, Node(4, 1, partition));
  Append(device, end);
  Bytes name;
  for (char16_t c : std::u16string(u"\\EFI\\BOOT\\BOOTX64.EFI")) Put16(name, c);
  Put16(name, 0);
  Bytes file = Node(4, 4, name);
  Append(file, end);
  Bytes instances = Node(1, 1, {0x00, 0x02});
  Append(instances, {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
  Append(instances, Node(1, 1, {0x00, 0x03}));
  Append(instances, end);

  auto add = [&](const std::string& Name, uint8_t Flags, const Bytes& Device, const Bytes& File) {
    Bytes seed = {Flags};
    Put16(seed, static_cast<uint16_t>(Device.size()));
    Append(seed, Device);
    Append(seed, File);
    C.Add("device_path_fuzzer", Name, seed);
  };
  add("application-joined", 0x04, device, file);
  add("driver-joined", 0x05, device, file);
  add("driver-file-only", 0x01, {}, file);
  add("driver-device-only", 0x15, device, {});
  add("application-end-of-instance", 0x04, instances, file);
  add("driver-handle-without-path", 0x09, device, file);
}

// Records every response the engine gives.
class RecordingEngine : public sim::TpmEngine {
 public:
  explicit RecordingEngine(sim::TpmEngine& Engine) : engine_(Engine) {}
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override {
    responses_.push_back(engine_.Execute(Command));
    return responses_.back();
  }
  void PowerCycle() override { engine_.PowerCycle(); }
  std::vector<Bytes>& Responses() { return responses_; }

 private:
  sim::TpmEngine& engine_;
  std::vector<Bytes> responses_;
};

// TPM response seeds: the operations byte, then every answer given as bytes of its own (selector
// 0xFF, length, response) as a TPM gave it for that plan: the model, and libtpms.
void TpmResponseSeeds(Corpus& C) {
  // The operations of the fuzzer's plan byte, run here on a TPM that answers for real.
  auto record = [&](sim::TpmEngine& Engine, bool Crb, UINT32 Banks) {
    RecordingEngine recorder(Engine);
    sim::Tcg2MachineOptions config;
    config.Registers = Crb ? sim::TpmInterface::Crb : sim::TpmInterface::Fifo;
    config.Tpm.InterfaceType = Crb ? 0 : TPM_INTERFACE_FIFO;
    config.Tpm.RequestedPcrBanks = Banks;
    config.Tpm.RawPreDxeLog = fuzz::DefaultPreDxeLog();
    config.PreDxeOnEngine = false;
    fuzz::WatchedMachine m(recorder, config);
    if (sim::PowerOnPlatformTpm(Engine) != 0) fuzz::Fail("TPM2_Startup for the response seeds");
    // Only the driver's own commands count from here.
    m.Platform().AddRebootHook([&] { recorder.Responses().clear(); });
    if (m.Boot().Status != EFI_SUCCESS) fuzz::Fail("start-up for the response seeds");
    auto* tcg2 = m.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
    auto* logExtend = m.Find<TCG2_LOG_EXTEND_PROTOCOL>(TCG2_LOG_EXTEND_PROTOCOL_GUID);
    static const uint8_t kData[] = {'f', 'u', 'z', 'z'};
    Bytes event = sim::Tcg2EventRecord(8, EV_SEPARATOR, kData);
    m.Run([&] {
      tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kData), sizeof(kData),
                               reinterpret_cast<EFI_TCG2_EVENT*>(event.data()));
      EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};
      capability.Size = sizeof(capability);
      tcg2->GetCapability(tcg2, &capability);
      UINT32 code = 0;
      logExtend->AllocatePcrBanks(Banks, Banks, ALL_BANK_BITS, &code);
      return EFI_SUCCESS;
    });
    Bytes answers;
    for (const Bytes& response : recorder.Responses()) {
      Put8(answers, 0xFF);
      Put16(answers, static_cast<uint16_t>(response.size()));
      Append(answers, response);
    }
    return answers;
  };
  for (bool crb : {false, true}) {
    // Plan: logging, capability query, allocation (bits 1-3), and the transport in bit 0; over
    // CRB the buffers stay where the driver sets them up (placement byte 0).
    const uint8_t plan = static_cast<uint8_t>(0x0E | (crb ? 1 : 0));
    const std::string transport = crb ? "crb" : "fifo";
    Bytes head = {plan};
    if (crb) Put8(head, 0);
    {
      sim::TpmModel model;
      Bytes seed = head;
      Append(seed, record(model, crb, EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256));
      C.Add("tpm_response_fuzzer", "model-" + transport, seed);
    }
    {
      sim::LibtpmsEngine libtpms;
      const Bytes answers = record(libtpms, crb, 0x0F);
      Bytes seed = head;
      Append(seed, answers);
      C.Add("tpm_response_fuzzer", "libtpms-" + transport, seed);
      if (!crb) continue;
      // The same answers with the buffers placed after start-up (placement byte, 16-bit offset,
      // 16-bit size): the window's data buffer, the start of the reserved range, boot-services
      // data (refused).
      const struct {
        const char* name;
        uint8_t where;
        uint16_t offset, size;
      } placements[] = {{"window", 4, 0x80, 0xF80}, {"reserved", 5, 0x1000, 0x1000}, {"boot-services", 6, 0, 0x500}};
      for (const auto& p : placements) {
        Bytes placed = {plan, p.where};
        Put16(placed, p.offset);
        Put16(placed, p.size);
        Append(placed, answers);
        C.Add("tpm_response_fuzzer", std::string("libtpms-crb-") + p.name, placed);
      }
    }
  }
  for (unsigned plan = 0; plan < 0x40; plan += 0x0B) C.Add("tpm_response_fuzzer", "plan-" + std::to_string(plan), {static_cast<uint8_t>(plan)});
}

// Format seeds: buffer size, sixteen argument slots, the NULL selector, the strings, the format.
void FormatSeeds(Corpus& C) {
  const std::vector<std::u16string> formats = {
      u"NV_SIO%X_LD%X",
      u"%08x|%8X|%x|%lx|%d|%ld|%i|%li|%lX|%p",
      u"%g %G",
      u"%r / %r",
      u"<%s> <%S> <%a> <%c>",
      u"%*d|%0*x|%-5d|%+3d|%05d",
      u"100%% %q %u %lu end%",
      u"%s%a%g%r%d%x%s%a%g%r%d%x%s%a%g%r%d",
  };
  int n = 0;
  for (const std::u16string& format : formats) {
    for (uint16_t size : {uint16_t{1023}, uint16_t{11}}) {
      Bytes seed;
      Put16(seed, size);
      const uint64_t values[16] = {0,  3, 0xA, 0x1F, ~0ull, 42, 0x800000000000000E, 0xA000000000000002,
                                   12, 5, 7,   8,    9,     10, 11,                  0x8000000000000021};
      for (uint64_t v : values) Put64(seed, v);
      Put8(seed, size == 11 ? 0x05 : 0);
      Put8(seed, 4);
      for (char16_t c : std::u16string(u"wide")) Put16(seed, c);
      Put8(seed, 5);
      for (char c : std::string("ascii")) Put8(seed, static_cast<uint8_t>(c));
      const uint8_t guid[16] = {0x8A, 0xF5, 0x0B, 0x56, 0x0D, 0x1E, 0x7E, 0x4D, 0x95, 0x3F, 0x29, 0x80, 0xA2, 0x61, 0xE0, 0x31};
      seed.insert(seed.end(), guid, guid + 16);
      for (char16_t c : format) Put16(seed, c);
      C.Add("format_text_fuzzer", "format-" + std::to_string(n++), seed);
    }
  }
}

// Super I/O seeds: identifiers, the sizes of the seeded variables, then the table as the
// platform builds it.
void SioSeeds(Corpus& C) {
  struct Table {
    std::string Name;
    uint32_t Chips;
    std::vector<std::pair<uint32_t, uint8_t>> Entries;  // kind, logical device
  };
  const std::vector<Table> tables = {
      {"devices-3-to-8", 1, {{6, 3}, {6, 4}, {6, 5}, {6, 6}, {6, 7}, {6, 8}}},
      {"mixed-kinds", 2, {{6, 5}, {4, 5}, {6, 5}, {6, 2}, {1, 9}}},
      {"no-entries", 1, {}},
  };
  for (const Table& t : tables) {
    for (uint8_t ids : {uint8_t{0x03}, uint8_t{0x02}}) {
      Bytes seed = {ids};
      for (int i = 0; i < 16; ++i) Put8(seed, static_cast<uint8_t>(i % 5 == 4 ? 4 : 2));
      Bytes table(168 + 32 * t.Entries.size(), 0xA5);
      std::memcpy(&table[24], &t.Chips, 4);
      const uint32_t count = static_cast<uint32_t>(t.Entries.size());
      std::memcpy(&table[164], &count, 4);
      for (size_t i = 0; i < t.Entries.size(); ++i) {
        std::memcpy(&table[168 + 32 * i], &t.Entries[i].first, 4);
        table[168 + 32 * i + 5] = t.Entries[i].second;
      }
      Append(seed, table);
      C.Add("sio_table_fuzzer", t.Name + "-" + std::to_string(ids), seed);
    }
  }
}

// A variable as the variable targets read it: presence and attributes (bit 7 present; NV,
// runtime access and the authenticated-write bits as in the attributes), the size less one, the
// bytes.
constexpr uint8_t kPresentNvBs = 0x81;
constexpr uint8_t kPresentNvBsRt = 0x85;
constexpr uint8_t kPresentVolatile = 0x80;
void PutVariable(Bytes& B, uint8_t Choice, const Bytes& Data) {
  Put8(B, Choice);
  Put16(B, static_cast<uint16_t>(Data.empty() ? 0 : Data.size() - 1));
  Append(B, Data);
}
void PutAbsent(Bytes& B) { PutVariable(B, 0, {}); }

// The variables of tcg2-driver as a platform and an operating system leave them: none; Setup
// (PPIV 2 at byte 32), a memory-clear request, a physical-presence result, "db" with the
// authority location inside it, on a TPM whose manufactured allocation differs from the request;
// and records pre-created with other attributes and sizes than the driver's own.
void Tcg2VariableSeeds(Corpus& C) {
  // Requested banks, manufactured banks, SetActivePcrBanks argument, authority location.
  auto header = [](uint8_t Requested, uint8_t Allocated, uint32_t SetActive, uint16_t Offset, uint16_t Size) {
    Bytes b = {Requested, Allocated};
    Put32(b, SetActive);
    Put16(b, Offset);
    Put16(b, Size);
    return b;
  };
  Bytes none = header(0x0F, 0x0F, 0x06, 0, 0);
  for (int i = 0; i < 7; ++i) PutAbsent(none);
  C.Add("tcg2_variables_fuzzer", "none", none);

  Bytes setup(SETUP_VARIABLE_SIZE, 0);
  setup[SETUP_PPI_VERSION_OFFSET] = 2;
  Bytes result(24, 0);
  result[4] = 23;  // LastRequest: set PCR banks
  Bytes db(64);
  for (size_t i = 0; i < db.size(); ++i) db[i] = static_cast<uint8_t>(i);
  Bytes platform = header(0x0F, 0x02, 0x03, 8, 16);
  PutAbsent(platform);                         // PCRBitmap
  PutAbsent(platform);                         // Tpm20PCRallocateReset
  PutVariable(platform, kPresentNvBsRt, result);  // QELTCGPPIVAR
  PutAbsent(platform);                         // QELTCGPPIVAR2
  PutVariable(platform, kPresentNvBsRt, {1});  // MemoryOverwriteRequestControl
  PutVariable(platform, kPresentNvBsRt, setup);
  PutVariable(platform, kPresentNvBsRt, db);
  C.Add("tcg2_variables_fuzzer", "platform", platform);

  Bytes precreated = header(0x1F, 0x0F, 0x10, 60, 8);
  PutVariable(precreated, kPresentNvBsRt, Bytes(20, 0xFF));
  PutVariable(precreated, kPresentVolatile, {1});
  PutVariable(precreated, kPresentNvBs, Bytes(30, 0x17));
  PutVariable(precreated, kPresentNvBsRt | 0x20, Bytes(24, 0));
  PutVariable(precreated, kPresentNvBs, {3, 0});
  PutVariable(precreated, kPresentNvBs, Bytes(SETUP_VARIABLE_SIZE + 1, 7));
  PutVariable(precreated, kPresentNvBs, Bytes(40, 0xDB));
  C.Add("tcg2_variables_fuzzer", "precreated", precreated);
}

// The board's variables: a changed identifier with Setup asking the Super I/O devices to follow
// it, a first boot without VarkaHwId, and variables of other attributes and sizes.
void BoardVariableSeeds(Corpus& C) {
  auto seed = [](uint8_t Id, uint8_t Follows, uint8_t SetupChoice, const Bytes& VarkaSetup, uint8_t HwIdChoice,
                 const Bytes& HwId, bool Sio) {
    Bytes b = {Id, Follows};
    PutVariable(b, SetupChoice, VarkaSetup);
    PutVariable(b, HwIdChoice, HwId);
    PutVariable(b, kPresentNvBsRt, Bytes(sim::kSetupSize, 1));
    for (int i = 0; i < 16; ++i) {
      if (Sio) {
        PutVariable(b, kPresentNvBs, {0, 0, 0});
      } else {
        PutAbsent(b);
      }
    }
    return b;
  };
  C.Add("board_variables_fuzzer", "changed-id", seed(2, 1, kPresentNvBs, {0, 1, 0, 0, 0, 0, 0}, kPresentNvBs, {1, 0, 0}, true));
  C.Add("board_variables_fuzzer", "first-boot", seed(1, 0, kPresentNvBs, {0, 0, 0, 0, 0, 0, 0}, 0, {}, false));
  C.Add("board_variables_fuzzer", "other-forms",
        seed(3, 1, kPresentNvBsRt, {0, 0, 0}, kPresentVolatile, {0, 0}, true));
}

// HOB lists: the platform's (the TPM information HOB and the log HOB with the default log),
// the same after a list of other HOBs, and a TPM information HOB too short for its record ahead
// of a whole one.
void HobListSeeds(Corpus& C) {
  const Bytes log = fuzz::DefaultPreDxeLog();
  auto tpmHob = [](Bytes& B, uint16_t Length) {
    Put8(B, 1);
    Put16(B, Length);
    Bytes record = {1, TPM_INTERFACE_FIFO, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    record.resize(Length - sizeof(EFI_HOB_GUID_TYPE), 0);
    Append(B, record);
  };
  auto logHob = [&](Bytes& B) {
    Put8(B, 5);  // LogLength names the log carried
    Put16(B, static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + sizeof(PEI_EVENT_LOG_HOB) + log.size()));
    Append(B, Bytes(sizeof(PEI_EVENT_LOG_HOB), 0));
  };
  Bytes platform = {0};
  tpmHob(platform, 40);
  logHob(platform);
  Put8(platform, 0);
  C.Add("hob_list_fuzzer", "platform", platform);

  Bytes two = {1};
  Put8(two, 3);  // another GUID HOB
  Put16(two, 32);
  Append(two, Bytes(8, 0x11));
  Put8(two, 4 | EFI_HOB_TYPE_MEMORY_ALLOCATION << 3);
  Put16(two, 48);
  Append(two, Bytes(40, 0x22));
  Put8(two, 0);
  tpmHob(two, 40);
  logHob(two);
  Put8(two, 0);
  C.Add("hob_list_fuzzer", "two-lists", two);

  Bytes shortRecord = {0};
  tpmHob(shortRecord, 28);
  tpmHob(shortRecord, 40);
  logHob(shortRecord);
  Put8(shortRecord, 0);
  C.Add("hob_list_fuzzer", "short-record", shortRecord);
}

// Device-information records: crypto-agile and SHA-1-only on all four banks, a request the
// manufactured allocation does not meet, a TPM not enabled and one not supported.
void DeviceInfoSeeds(Corpus& C) {
  auto seed = [](uint8_t Support, uint8_t Type, uint8_t Enabled, uint32_t Banks, uint8_t Allocated) {
    Bytes record(sizeof(TPM_DEVICE_INFO), 0);
    record[offsetof(TPM_DEVICE_INFO, TpmSupport)] = Support;
    record[offsetof(TPM_DEVICE_INFO, TpmType)] = Type;
    record[offsetof(TPM_DEVICE_INFO, TpmEnabled)] = Enabled;
    std::memcpy(&record[offsetof(TPM_DEVICE_INFO, PcrBanks)], &Banks, sizeof(Banks));
    record.push_back(0);  // UpdateDeviceInfo succeeds
    record.push_back(Allocated);
    return record;
  };
  C.Add("device_info_fuzzer", "crypto-agile", seed(1, TPM_TYPE_CRYPTO_AGILE, 1, 0x0F, 0x0F));
  C.Add("device_info_fuzzer", "sha1-only", seed(1, TPM_TYPE_SHA1_ONLY, 1, 0x01, 0x0F));
  C.Add("device_info_fuzzer", "allocate", seed(1, TPM_TYPE_CRYPTO_AGILE, 1, 0x06, 0x02));
  C.Add("device_info_fuzzer", "disabled", seed(1, TPM_TYPE_CRYPTO_AGILE, 0, 0x0F, 0x0F));
  C.Add("device_info_fuzzer", "unsupported", seed(0, TPM_TYPE_CRYPTO_AGILE, 1, 0x0F, 0x0F));
}

}  // namespace

// Volumes as fv-pack writes them: the two drivers' files with fake PE32 data (the reader does
// not look into it), one with an aligned image and its pad file, and one empty volume.
void VolumeSeeds(Corpus& C) {
  const EFI_GUID file = {0x872ADE14, 0xBD7F, 0x4AF6, {0xAF, 0x8D, 0xA8, 0xDC, 0x73, 0xCA, 0x1F, 0xBE}};
  const EFI_GUID other = {0x5D6140C0, 0x50BF, 0x4518, {0x8C, 0x97, 0xC4, 0xE3, 0x30, 0xC8, 0xE4, 0xC4}};
  const fvpack::Bytes depex = fvpack::ConjunctionDepex({EFI_VARIABLE_ARCH_PROTOCOL_GUID, EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID});
  auto driver = [&](const EFI_GUID& Name, uint32_t Alignment) {
    return fvpack::BuildFfsFile(Name, EFI_FV_FILETYPE_DRIVER,
                                {{EFI_SECTION_DXE_DEPEX, depex},
                                 {EFI_SECTION_PE32, fvpack::Bytes(96, 0x4D), Alignment},
                                 {EFI_SECTION_USER_INTERFACE, fvpack::Ucs2String("Driver")},
                                 {EFI_SECTION_VERSION, fvpack::VersionSectionData(1, "1.0")}});
  };
  C.Add("firmware_volume_fuzzer", "two-drivers", fvpack::BuildVolume({{"a", driver(file, 4)}, {"b", driver(other, 4)}}, 0x2000));
  C.Add("firmware_volume_fuzzer", "aligned", fvpack::BuildVolume({{"a", driver(file, 4096)}}, 0x3000));
  C.Add("firmware_volume_fuzzer", "empty", fvpack::BuildVolume({}, 0x1000));
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR AML_DIR [IMAGE_DIR...]\n", argv[0]);
    return 2;
  }
  Corpus corpus(argv[1]);
  ImageSeeds(corpus, std::vector<fs::path>(argv + 3, argv + argc));
  LogSeeds(corpus);
  AcpiSeeds(corpus, argv[2]);
  DevicePathSeeds(corpus);
  TpmResponseSeeds(corpus);
  FormatSeeds(corpus);
  SioSeeds(corpus);
  VolumeSeeds(corpus);
  Tcg2VariableSeeds(corpus);
  BoardVariableSeeds(corpus);
  HobListSeeds(corpus);
  DeviceInfoSeeds(corpus);
  return 0;
}
