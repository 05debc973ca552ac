// boot-sim board: board-config-driver on the simulated board, boot after boot until a boot
// passes through without a reset. Shows the identifier the pads give, every variable the driver
// writes (through a recording SetVariable), the POST codes and the resets.
#include <iostream>
#include <optional>

#include "sim/firmware/crc32.h"
#include "sim/machine/board_machine.h"
#include "tools/boot-sim/cli.h"
#include "tools/boot-sim/commands.h"
#include "tools/boot-sim/output.h"

namespace bootsim {

namespace {

constexpr char kHelp[] = R"(usage: boot-sim board --hwid N [options]

Runs board-config-driver on the simulated board whose GPIO pads give hardware identifier N,
rebooting after every reset, until a boot passes through without one. The board has one Super I/O
chip with switchable logical devices 2 to 8 (variables NV_SIO0_LD0 to NV_SIO0_LD6).

options:
  --hwid N           the identifier the pads give, 0 to 3 (required)
  --previous N       the identifier the board's variables recorded on earlier boots, 0 to 3
                     (default: none, the first boot with the driver: VarkaHwId does not exist)
  --sio-follows 0|1  Setup byte 1727: whether the Super I/O devices follow the identifier
                     (default 1)
  --driver FILE      the board-config-driver image to run (default: the one built next to boot-sim)
  --host             run the host build of the driver instead of an image
  --json             print one JSON document instead of tables

exit status: 0 when the board settles, 1 when it still resets after 4 boots or the driver fails,
2 for a bad command line or file.
)";

const std::vector<CommandOption> kOptions = {{"hwid", true}, {"previous", true}, {"sio-follows", true},
                                          {"driver", true}, {"host"},          {"json"}};

constexpr unsigned kMaxBoots = 4;
constexpr uint8_t kFirstSwitchableDevice = 2;
constexpr uint8_t kLastSwitchableDevice = 8;

// One SetVariable call of the driver.
struct VariableWrite {
  uint64_t Boot;
  std::string Name;
  UINT32 Attributes;
  std::optional<std::vector<uint8_t>> Before;  // absent: the variable did not exist
  std::vector<uint8_t> Data;
  EFI_STATUS Status;
};

struct BoardBoot {
  uint64_t Boot;
  sim::BootOutcome Outcome;
  std::vector<uint8_t> PostCodes;
  std::optional<uint8_t> Identifier;  // VarkaHwId byte 0 after the boot
};

// The board machine, and the record of what the driver wrote through SetVariable.
class BoardRun {
 public:
  // Hooks the current runtime-services table at once, for the first boot, and again from the
  // reboot hook, because each reboot brings a table whose SetVariable is the platform's own again.
  BoardRun(const std::string& DriverImage, const sim::BoardDescription& Description) : machine_(Description, DriverImage) {
    RecordVariables();
    machine_.Platform().AddRebootHook([this] { RecordVariables(); });
  }
  // Clears the static pointer so that it does not keep naming a run that no longer exists.
  ~BoardRun() { current_ = nullptr; }
  BoardRun(const BoardRun&) = delete;
  BoardRun& operator=(const BoardRun&) = delete;

  sim::BoardPlatformInputs& Board() { return machine_.Board(); }
  std::vector<BoardBoot> Boot();
  const std::vector<VariableWrite>& Writes() const { return writes_; }

 private:
  // Static because it takes the place of a plain function pointer in the services table, which
  // carries no object; it finds its run through current_.
  static EFI_STATUS EFIAPI RecordSetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, const VOID* Data);
  void RecordVariables();

  // The run whose table was hooked last: one BoardRun at a time records writes.
  static BoardRun* current_;
  sim::BoardMachine machine_;
  // The service the table held before it was hooked; RecordSetVariable forwards every call to it.
  decltype(EFI_RUNTIME_SERVICES::SetVariable) set_variable_ = nullptr;  // this boot's service
  std::vector<VariableWrite> writes_;
};

BoardRun* BoardRun::current_ = nullptr;

std::string Ascii(const CHAR16* Name) {
  std::string text;
  for (; *Name != 0; ++Name) text.push_back(*Name < 0x7F ? static_cast<char>(*Name) : '?');
  return text;
}

EFI_STATUS EFIAPI BoardRun::RecordSetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                              UINTN DataSize, const VOID* Data) {
  // Reads the old value before forwarding, so that Before shows the variable as this write found
  // it, not as it left it.
  BoardRun& run = *current_;
  sim::Platform& platform = run.machine_.Platform();
  std::optional<std::vector<uint8_t>> before;
  // With a null name or GUID there is nothing to look up, and Before stays absent as for a missing
  // variable.
  if (VariableName != nullptr && VendorGuid != nullptr) {
    const std::u16string_view name(VariableName);
    if (const sim::Variable* v = platform.Variables().Find(name, *VendorGuid)) before = v->Data;
  }
  const EFI_STATUS status = run.set_variable_(VariableName, VendorGuid, Attributes, DataSize, Data);
  const auto* bytes = static_cast<const uint8_t*>(Data);
  // Recorded whatever the status, so failed writes show too; Data copies DataSize bytes from the
  // caller, or nothing when the pointer is null.
  run.writes_.push_back({platform.BootNumber(), VariableName != nullptr ? Ascii(VariableName) : "(null)", Attributes,
                         before, bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + DataSize) : std::vector<uint8_t>{},
                         status});
  return status;
}

// Every boot: SetVariable of the new runtime-services table recorded.
void BoardRun::RecordVariables() {
  // Set on each boot so that the static callback reaches this run.
  current_ = this;
  EFI_RUNTIME_SERVICES* rt = machine_.Platform().RuntimeServices();
  // Saved before the table is overwritten; otherwise the recorder would have nothing to forward to
  // and would call itself.
  set_variable_ = rt->SetVariable;
  rt->SetVariable = RecordSetVariable;
  // The table header's CRC32 covers the table, so it is recomputed after the pointer changes.
  sim::UpdateTableCrc(rt->Hdr);
}

std::vector<BoardBoot> BoardRun::Boot() {
  std::vector<BoardBoot> boots;
  // A reference into the platform's POST code log, which grows across boots; codesSeen marks where
  // the previous boot's codes ended, starting at whatever the log held before the first boot.
  const std::vector<uint8_t>& codes = machine_.Platform().PostCodes().Codes();
  size_t codesSeen = codes.size();
  machine_.AfterStart = [&](const sim::BootOutcome&) {
    BoardBoot& boot = boots.emplace_back();
    // Takes only this boot's codes: with 5 codes seen and 9 in the log, the boot gets entries 5 to
    // 8.
    boot.PostCodes.assign(codes.begin() + static_cast<std::ptrdiff_t>(codesSeen), codes.end());
    codesSeen = codes.size();
    // Identifier stays absent when VarkaHwId does not exist or holds no bytes.
    if (const sim::Variable* id = Board().VarkaHwId(); id != nullptr && !id->Data.empty()) boot.Identifier = id->Data[0];
  };
  // Boots until one returns without a reset, or kMaxBoots boots have run.
  const std::vector<sim::DriverBoot> driverBoots = machine_.BootUntilReturned(kMaxBoots);
  // Cleared because the callback captures locals of this call by reference.
  machine_.AfterStart = nullptr;
  // The i-th record made after a start and the i-th entry BootUntilReturned reports belong to the
  // same boot.
  for (size_t i = 0; i < boots.size(); ++i) {
    boots[i].Boot = driverBoots[i].Boot;
    boots[i].Outcome = driverBoots[i].Outcome;
  }
  return boots;
}

// Keeps an absent variable and an empty one apart: "(absent)" versus "(empty)"; otherwise the
// bytes are joined by spaces.
std::string BytesText(const std::optional<std::vector<uint8_t>>& Bytes) {
  if (!Bytes) return "(absent)";
  std::string text;
  for (uint8_t b : *Bytes) text += (text.empty() ? "" : " ") + Hex({b});
  return text.empty() ? "(empty)" : text;
}

std::string EndText(const BoardBoot& B) {
  switch (B.Outcome.End) {
    case sim::BootEnd::Returned: return "returned " + StatusText(B.Outcome.Status);
    // ResetControl is the byte the boot wrote to the reset control port.
    case sim::BootEnd::HardReset: return "hard reset (" + HexByte(B.Outcome.ResetControl) + " to port 0xCF9)";
    case sim::BootEnd::Reset: return "reset";
  }
  return "?";
}

std::string CodesText(const std::vector<uint8_t>& Codes) {
  std::string text;
  for (uint8_t c : Codes) text += (text.empty() ? "" : " ") + HexByte(c);
  return text.empty() ? "-" : text;
}

}  // namespace

// Checks the command line, seeds the board's variables as earlier boots would have left them,
// boots until the board settles, then prints tables or JSON; the exit status is kExitPassed only
// when the last boot returned EFI_SUCCESS.
int RunBoard(const std::vector<std::string>& Words) {
  const Arguments args(Words, kOptions, "board");
  // Help is answered before any other check, so "--help" works without --hwid.
  if (args.Help()) {
    std::cout << kHelp;
    return kExitPassed;
  }
  if (!args.Positionals().empty()) throw UsageError("board takes no file '" + args.Positionals()[0] + "'; see boot-sim board --help");
  if (!args.Has("hwid")) throw UsageError("board needs --hwid N; see boot-sim board --help");
  if (args.Has("host") && args.Has("driver")) throw UsageError("--host and --driver exclude each other");
  // The bound of 3 matches the range the help gives for identifiers.
  const uint8_t id = static_cast<uint8_t>(ParseNumber(*args.Value("hwid"), "--hwid", 3));
  std::optional<uint8_t> previous;
  if (args.Has("previous")) previous = static_cast<uint8_t>(ParseNumber(*args.Value("previous"), "--previous", 3));
  // Without the option, the default "1" goes through the same parser and range.
  const uint8_t follows = static_cast<uint8_t>(ParseNumber(args.Value("sio-follows").value_or("1"), "--sio-follows", 1));
  std::string image;
  // With --host the image stays empty; that empty path is handed to BoardRun and is printed as
  // "host build".
  if (!args.Has("host")) {
    image = args.Value("driver").value_or(BuiltImage("board-config-driver.efi"));
    if (image.empty()) throw UsageError("this build made no board driver image: use --host or --driver FILE");
    ReadInputFile(image);
  }

  sim::BoardDescription description;
  description.HardwareId = id;
  // Seven entries, devices 2 to 8, one for each NV_SIO0_LD variable.
  for (uint8_t device = kFirstSwitchableDevice; device <= kLastSwitchableDevice; ++device) {
    description.SuperIo.Entries.push_back({sim::kSioKindSwitchable, device});
  }
  BoardRun run(image, description);
  // The variables as earlier boots left them: the devices as the previous identifier set them.
  const uint8_t recorded = previous.value_or(0);
  run.Board().SeedSetup(follows);
  run.Board().SeedVarkaSetup({0x00, recorded, 0x00, 0x00, 0x00, 0x00, 0x00});
  if (previous) run.Board().SeedVarkaHwId({recorded, 0x00, 0x00});
  for (uint8_t device = kFirstSwitchableDevice; device <= kLastSwitchableDevice; ++device) {
    // Identifier 3 leaves only device 2 on; any other previous identifier, or none, leaves all
    // seven on. For previous 3, device 2 gets index 0 and is on, while devices 3 to 8 get indices
    // 1 to 6 and are off.
    const bool enabled = !previous || *previous != 3 || device == kFirstSwitchableDevice;
    run.Board().SeedSioDevice(0, device - kFirstSwitchableDevice, {static_cast<uint8_t>(enabled ? 1 : 0), 0x00, 0x00});
  }

  const std::vector<BoardBoot> boots = run.Boot();
  const BoardBoot& last = boots.back();
  // Settled means the last boot returned rather than reset; success also needs EFI_SUCCESS from
  // the driver.
  const bool settled = last.Outcome.End == sim::BootEnd::Returned;
  const bool succeeded = settled && last.Outcome.Status == EFI_SUCCESS;
  const std::string outcome = !settled ? "the board still resets after " + std::to_string(boots.size()) + " boots"
                              : succeeded ? "the board settled after " + Count(boots.size() - 1, "reset")
                                          : "the driver failed: " + StatusText(last.Outcome.Status);

  // The JSON path writes one document and returns early, with the same exit status as the text
  // path.
  if (args.Has("json")) {
    Json doc = Json::Object();
    doc.Set("command", "board");
    doc.Set("driver", image.empty() ? Json("host build") : Json(image));
    doc.Set("hwid", unsigned{id});
    // Null, not 0, when no identifier was recorded, so that case stays distinct from identifier 0.
    doc.Set("previous", previous ? Json(unsigned{*previous}) : Json());
    doc.Set("sioFollows", unsigned{follows});
    Json list = Json::Array();
    for (const BoardBoot& b : boots) {
      Json boot = Json::Object();
      Json codes = Json::Array();
      for (uint8_t c : b.PostCodes) codes.Add(unsigned{c});
      boot.Set("boot", b.Boot)
          .Set("end", EndText(b))
          .Set("postCodes", std::move(codes))
          .Set("identifier", b.Identifier ? Json(unsigned{*b.Identifier}) : Json());
      list.Add(std::move(boot));
    }
    doc.Set("boots", std::move(list));
    Json writes = Json::Array();
    for (const VariableWrite& w : run.Writes()) {
      Json write = Json::Object();
      write.Set("boot", w.Boot)
          .Set("name", w.Name)
          .Set("attributes", w.Attributes)
          .Set("before", w.Before ? Json(Hex(*w.Before)) : Json())
          .Set("data", Hex(w.Data))
          .Set("status", StatusText(w.Status));
      writes.Add(std::move(write));
    }
    doc.Set("writes", std::move(writes));
    doc.Set("outcome", outcome);
    doc.Write(std::cout);
    std::cout << "\n";
    return succeeded ? kExitPassed : kExitFailed;
  }

  std::cout << "boot-sim board\n";
  Table config({"", ""});
  config.AddRow({"driver", image.empty() ? "host build" : "image " + DisplayPath(image)});
  config.AddRow({"pads", "identifier " + std::to_string(id)});
  config.AddRow({"recorded", previous ? "identifier " + std::to_string(*previous) : "nothing (first boot with the driver)"});
  config.AddRow({"Setup", std::string("byte 1727 = ") + std::to_string(follows) +
                              (follows == 1 ? " (Super I/O devices follow the identifier)" : " (they do not)")});
  config.Print(std::cout);

  std::cout << "\nBoots\n";
  Table table({"BOOT", "END", "POST CODES", "VarkaHwId[0]"});
  for (const BoardBoot& b : boots) {
    table.AddRow({std::to_string(b.Boot), EndText(b), CodesText(b.PostCodes),
                  b.Identifier ? std::to_string(*b.Identifier) : "(absent)"});
  }
  table.Print(std::cout);

  std::cout << "\nVariables written\n";
  // Prints "none" rather than a table with no rows when the driver wrote no variables.
  if (run.Writes().empty()) {
    std::cout << "  none\n";
  } else {
    Table writes({"BOOT", "VARIABLE", "ATTRIBUTES", "BEFORE", "WRITTEN", "STATUS"});
    for (const VariableWrite& w : run.Writes()) {
      writes.AddRow({std::to_string(w.Boot), w.Name, HexNumber(w.Attributes), BytesText(w.Before), BytesText(w.Data),
                     StatusText(w.Status)});
    }
    writes.Print(std::cout);
  }
  std::cout << "\n" << outcome << "\n";
  return succeeded ? kExitPassed : kExitFailed;
}

}  // namespace bootsim
