// boot-sim digest-image: the digests tcg2-driver measures an image by, in all five banks. The
// driver runs on the SM3-capable TPM model with every bank active and measures each file as a
// boot-service driver; the digests are taken from the events it logs and checked against
// boot-sim's own reading of the file, which also tells whether the raw-bytes rule applied.
#include <iostream>

#include "sim/eventlog/event_log_replay.h"
#include "sim/machine/tcg2_machine.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/commands.h"
#include "tools/boot-sim/image_layout.h"
#include "tools/boot-sim/log_view.h"
#include "tools/boot-sim/output.h"
#include "uefi/pe.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

// Printed unchanged for --help. The exit status it describes matches RunDigestImage's returns:
// kExitPassed only when every image's driver digests equal boot-sim's own, kExitFailed when one
// differs or the driver fails to start, and UsageError (kExitUsage) for bad arguments or files.
constexpr char kHelp[] = R"(usage: boot-sim digest-image [options] FILE...

Prints the digests tcg2-driver measures each image by, in the SHA-1, SHA-256, SHA-384, SHA-512
and SM3-256 banks: the PE/COFF image hash (CheckSum, the certificate-table entry and the
certificate table left out, sections in file order), its TE counterpart, or, for an image those
rules cannot digest (a range outside the file, headers and sections adding up to more than the
file, ...), all of its bytes: the bytes digested never add up to more than the file. The driver
computes them on the simulated platform; each is checked against boot-sim's own reading of the
file.

options:
  --driver FILE   the tcg2-driver image to run (default: the one built next to boot-sim)
  --host          run the host build of the driver instead of an image
  --full          whole digests instead of short ones
  --json          print one JSON document instead of a table

exit status: 0 when every digest agrees, 1 when one does not, 2 for a bad command line or file.
)";

// Only --driver takes a value; the other three are plain flags, and --help comes from Arguments
// for every subcommand.
const std::vector<CommandOption> kOptions = {{"driver", true}, {"host"}, {"full"}, {"json"}};

// One list serves three uses: the banks the TPM model supports and allocates, the own digests
// taken per image, and the row order of the table.
const std::vector<uint16_t> kAllBanks = {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512, TPM_ALG_SM3_256};
// All five bits of the TCG2 protocol's hash-algorithm bitmap are set, one per entry of kAllBanks,
// from SHA-1 (0x1) to SM3-256 (0x10).
constexpr UINT32 kAllBankBits = 0x1F;

// One FILE's state: it is filled before the machine starts, except Status and Driver, which the
// measurement loop fills.
struct Digested {
  std::string Path;
  std::vector<uint8_t> Bytes;  // never empty, so that its address is real
  // The file's true length, read before Bytes may be padded; this is the length MeasureImage is
  // given.
  uint64_t Size;
  ImageLayout Layout;
  // Each MeasureImage call overwrites it, and the table shows it when a bank has no driver digest.
  EFI_STATUS Status = EFI_NOT_STARTED;
  // Stays empty when the measurement fails or its event is not found, so it cannot equal Own,
  // which always holds all five banks.
  std::map<uint16_t, std::vector<uint8_t>> Driver;  // the digests of the driver's event
  std::map<uint16_t, std::vector<uint8_t>> Own;     // boot-sim's reading
};

}  // namespace

// All files are read and digested before the simulated platform is built, so an unusable FILE ends
// the run with UsageError before any simulation. The driver is then started once, each image is
// measured in command-line order, and the results go out as JSON or as a table.
int RunDigestImage(const std::vector<std::string>& Words) {
  const Arguments args(Words, kOptions, "digest-image");
  if (args.Help()) {
    std::cout << kHelp;
    return kExitPassed;
  }
  if (args.Positionals().empty()) throw UsageError("digest-image needs at least one FILE; see boot-sim digest-image --help");
  if (args.Has("host") && args.Has("driver")) throw UsageError("--host and --driver exclude each other");
  const bool full = args.Has("full");

  std::vector<Digested> images;
  for (const std::string& path : args.Positionals()) {
    Digested d;
    d.Path = path;
    // Throws UsageError naming the file for a directory, a device, a file that is too large or a
    // read error.
    d.Bytes = ReadInputFile(path);
    d.Size = d.Bytes.size();
    d.Layout = ReadImageLayout(d.Bytes);
    // ImageDigest throws for an algorithm it does not know, so after this loop Own holds one entry
    // per bank.
    for (uint16_t alg : kAllBanks) d.Own[alg] = ImageDigest(d.Bytes, d.Layout, alg);
    // An empty file gets one zero byte so that data() is a real pointer. Size and the own digests
    // were taken before this, over the true empty content.
    if (d.Bytes.empty()) d.Bytes.resize(1);
    images.push_back(std::move(d));
  }

  sim::Tcg2MachineOptions setup;
  if (!args.Has("host")) {
    // BuiltImage returns an empty string when this build made no driver image, and that case is
    // caught on the next line.
    setup.ImagePath = args.Value("driver").value_or(BuiltImage("tcg2-driver.efi"));
    if (setup.ImagePath.empty()) throw UsageError("this build made no driver image: use --host or --driver FILE");
    // The driver file is read only so that a missing or unusable file fails here with UsageError;
    // the bytes are discarded.
    ReadInputFile(setup.ImagePath);
  }
  setup.Engine.Kind = sim::TpmKind::Model;
  setup.Engine.Model.Banks = kAllBanks;
  setup.Engine.Model.AllocatedBanks = kAllBanks;
  setup.Tpm.RequestedPcrBanks = kAllBankBits;
  sim::Tcg2Machine machine(setup);
  // Only the outcome of the last boot returned decides whether the driver is running.
  const std::vector<sim::DriverBoot> boots = machine.BootUntilReturned(1);
  const sim::BootOutcome& start = boots.back().Outcome;
  // The driver must have returned EFI_SUCCESS. A reset is reported in words, since a reset has no
  // status to print.
  if (start.End != sim::BootEnd::Returned || start.Status != EFI_SUCCESS) {
    std::cerr << "boot-sim: the driver did not start: " << (start.End == sim::BootEnd::Returned ? StatusText(start.Status) : "it reset the platform")
              << "\n";
    return kExitFailed;
  }

  // Each image's event is the last one of the log once it is measured.
  bool agree = true;
  for (Digested& d : images) {
    // The subsystem is always boot-service driver, so the event this image adds is expected to be
    // EV_EFI_BOOT_SERVICES_DRIVER. ImageBase comes from boot-sim's own reading; it may hold the
    // header's value even when the raw-bytes rule applies.
    d.Status = machine.MeasureImage(d.Bytes.data(), d.Size, d.Layout.ImageBase, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
                                    BaseName(d.Path));
    // The log is fetched and parsed again after each image, so its last event is the one this
    // image just added.
    const std::vector<uint8_t> log = machine.EventLog(true).Bytes;
    const eventlog::ParseResult parsed = eventlog::ParseEventLog(log.data(), log.size(), true);
    if (d.Status == EFI_SUCCESS && parsed.Log && parsed.Log->Events.back().Type == EV_EFI_BOOT_SERVICES_DRIVER) {
      d.Driver = parsed.Log->Events.back().Digests;
    }
    // The result keeps accumulating, and every image is still measured after one disagrees.
    agree = agree && d.Driver == d.Own;
  }

  if (args.Has("json")) {
    Json doc = Json::Object();
    doc.Set("command", "digest-image");
    Json list = Json::Array();
    for (const Digested& d : images) {
      Json digests = Json::Object();
      // Only the driver's digests are printed, so an image that was not measured shows an empty
      // digests object.
      for (const auto& [alg, digest] : d.Driver) digests.Set(BankName(alg), Hex(digest));
      Json entry = Json::Object();
      entry.Set("file", d.Path)
          .Set("size", d.Size)
          .Set("format", FormatName(d.Layout.Format))
          .Set("rule", RuleName(d.Layout))
          .Set("rawBytes", d.Layout.RawBytes)
          .Set("status", StatusText(d.Status))
          .Set("digests", std::move(digests))
          .Set("agreesWithOwnReading", d.Driver == d.Own);
      list.Add(std::move(entry));
    }
    doc.Set("images", std::move(list));
    doc.Write(std::cout);
    std::cout << "\n";
    return agree ? kExitPassed : kExitFailed;
  }

  Table table({"FILE", "SIZE", "FORMAT", "RULE", "BANK", "DIGEST", "CHECK"});
  for (const Digested& d : images) {
    bool first = true;
    for (uint16_t alg : kAllBanks) {
      auto digest = d.Driver.find(alg);
      // Own.at cannot throw, because Own holds every bank of kAllBanks. A bank missing from Driver
      // counts as differing.
      const bool same = digest != d.Driver.end() && digest->second == d.Own.at(alg);
      const std::string value =
          digest != d.Driver.end() ? DigestText(digest->second, full) : "not measured (" + StatusText(d.Status) + ")";
      // Each image fills five rows, one per bank. Only the first row repeats the file columns, and
      // later rows leave them blank.
      table.AddRow({first ? BaseName(d.Path) : "", first ? std::to_string(d.Size) : "", first ? FormatName(d.Layout.Format) : "",
                    first ? RuleName(d.Layout) : "", BankName(alg), value, same ? "agrees" : "DIFFERS from own reading"});
      first = false;
    }
  }
  table.Print(std::cout);
  std::cout << "\n"
            << (agree ? "every digest agrees with boot-sim's own reading of the file"
                      : "some digests differ from boot-sim's own reading of the file")
            << "\n";
  return agree ? kExitPassed : kExitFailed;
}

}  // namespace bootsim
