#include "tools/boot-sim/vm_report.h"

#include <cstdint>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace bootsim {

namespace {

// A known line that breaks the format.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// "0x" and one to sixteen hex digits, at most Max.
uint64_t HexField(const std::string& Field, uint64_t Max, const char* What) {
  const bool shaped = Field.size() > 2 && Field.size() <= 18 && Field[0] == '0' && Field[1] == 'x';
  uint64_t value = 0;
  for (size_t i = 2; shaped && i < Field.size(); ++i) {
    const int digit = HexDigit(Field[i]);
    if (digit < 0) throw Malformed(std::string(What) + " is no 0x hex number");
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  if (!shaped) throw Malformed(std::string(What) + " is no 0x hex number");
  if (value > Max) throw Malformed(std::string(What) + " is out of range");
  return value;
}

// Decimal digits, at most Max.
uint64_t DecimalField(const std::string& Field, uint64_t Max, const char* What) {
  if (Field.empty() || Field.size() > 20) throw Malformed(std::string(What) + " is no decimal number");
  uint64_t value = 0;
  for (char c : Field) {
    if (c < '0' || c > '9') throw Malformed(std::string(What) + " is no decimal number");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) throw Malformed(std::string(What) + " is out of range");
    value = value * 10 + digit;
  }
  if (value > Max) throw Malformed(std::string(What) + " is out of range");
  return value;
}

// Hex pairs, at least one.
std::vector<uint8_t> BytesField(const std::string& Field, const char* What) {
  if (Field.empty() || Field.size() % 2 != 0) throw Malformed(std::string(What) + " are no hex pairs");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < Field.size(); i += 2) {
    const int high = HexDigit(Field[i]), low = HexDigit(Field[i + 1]);
    if (high < 0 || low < 0) throw Malformed(std::string(What) + " are no hex pairs");
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

// The fields of Rest at single spaces: exactly Count of them, the last one taking the rest of the
// line when ToEnd.
std::vector<std::string> Fields(const std::string& Rest, size_t Count, bool ToEnd = false) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (fields.size() + 1 < Count) {
    const size_t space = Rest.find(' ', at);
    if (space == std::string::npos) break;
    fields.push_back(Rest.substr(at, space - at));
    at = space + 1;
  }
  fields.push_back(Rest.substr(at));
  if (fields.size() != Count || (!ToEnd && fields.back().find(' ') != std::string::npos)) {
    throw Malformed("it needs " + std::to_string(Count) + (Count == 1 ? " field" : " fields"));
  }
  for (const std::string& f : fields) {
    if (f.empty()) throw Malformed("it has an empty field");
  }
  return fields;
}

// A GUID in registry form: 8-4-4-4-12 hexadecimal digits.
std::string GuidField(const std::string& Text, const std::string& What) {
  static const std::regex kGuid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  if (!std::regex_match(Text, kGuid)) throw Malformed(What + " is no GUID");
  return Text;
}

constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

void ReadLine(VmConsole& C, const std::string& Key, const std::string& Rest) {
  if (Key == "vm-report") {
    if (Rest != "1") throw Malformed("it names a report format other than 1");
    // Only the last boot's report counts: a reset starts it again.
    std::vector<VmBoot> boots = std::move(C.Boots);
    C = VmConsole();
    C.Boots = std::move(boots);
    C.Boots.emplace_back();
    C.Boots.back().Number = C.Boots.size();
    return;
  }
  if (C.Boots.empty()) throw Malformed("it comes before the first vm-report line");
  VmBoot& boot = C.Boots.back();
  if (Key == "boot") {
    boot.Number = DecimalField(Fields(Rest, 1)[0], kMax64, "the boot number");
  } else if (Key == "banks") {
    boot.Banks = static_cast<uint32_t>(HexField(Fields(Rest, 1)[0], kMax32, "the banks"));
  } else if (Key == "pm-timer") {
    boot.PmTimer = static_cast<uint32_t>(HexField(Fields(Rest, 1)[0], kMax32, "the PM timer"));
  } else if (Key == "dispatch" || Key == "undispatched") {
    const std::vector<std::string> f = Fields(Rest, 3, true);
    VmDispatch driver;
    driver.File = GuidField(f[0], "the file");
    driver.Name = f[2];
    driver.Started = Key == "dispatch";
    if (driver.Started) {
      driver.Status = HexField(f[1], kMax64, "the status");
    } else if (f[1] != "-") {
      driver.WaitsFor = GuidField(f[1], "the protocol waited for");
    }
    boot.Dispatched.push_back(driver);
  } else if (Key == "acpi") {
    const std::vector<std::string> f = Fields(Rest, 2);
    C.AcpiObjects.push_back({f[0], HexField(f[1], kMax64, "the value")});
  } else if (Key == "dsdt-checksum") {
    const std::string state = Fields(Rest, 1)[0];
    if (state != "valid" && state != "invalid") throw Malformed("the checksum is neither valid nor invalid");
    C.DsdtChecksumValid = state == "valid";
  } else if (Key == "previous-shutdown") {
    const std::string state = Fields(Rest, 1)[0];
    if (state != "orderly" && state != "none") throw Malformed("the shutdown is neither orderly nor none");
    // After a boot's reset, the line comes from the start-up that follows the final reset.
    (boot.Reset ? C.ShutdownBeforeFinalReset : boot.PreviousShutdown) = state == "orderly";
  } else if (Key == "reset") {
    const auto type = static_cast<uint32_t>(DecimalField(Fields(Rest, 1)[0], kMax32, "the reset type"));
    if (!boot.Reset) boot.Reset = type;
  } else if (Key == "image") {
    // The name comes first and is the only field that could hold a space.
    const size_t sizeAt = Rest.rfind(' ');
    const size_t addressAt = sizeAt == std::string::npos || sizeAt == 0 ? std::string::npos : Rest.rfind(' ', sizeAt - 1);
    if (addressAt == std::string::npos || addressAt == 0) throw Malformed("it needs 3 fields");
    C.Images.push_back({Rest.substr(0, addressAt), HexField(Rest.substr(addressAt + 1, sizeAt - addressAt - 1), kMax64, "the address"),
                        DecimalField(Rest.substr(sizeAt + 1), kMax64, "the size")});
  } else if (Key == "call") {
    const std::vector<std::string> f = Fields(Rest, 3, true);
    C.Calls.push_back({HexField(f[0], kMax64, "the status"), f[1] == "-" ? "" : f[1], f[2]});
  } else if (Key == "handed-out") {
    C.HandedOut = DecimalField(Fields(Rest, 1)[0], kMax64, "the size");
  } else if (Key == "log") {
    const std::vector<uint8_t> bytes = BytesField(Fields(Rest, 1)[0], "the log bytes");
    C.Log.insert(C.Log.end(), bytes.begin(), bytes.end());
  } else if (Key == "log-truncated") {
    C.Truncated = DecimalField(Fields(Rest, 1)[0], 1, "the flag") == 1;
  } else if (Key == "final") {
    const std::vector<uint8_t> bytes = BytesField(Fields(Rest, 1)[0], "the table bytes");
    C.FinalEvents.insert(C.FinalEvents.end(), bytes.begin(), bytes.end());
  } else if (Key == "final-count") {
    C.FinalCount = DecimalField(Fields(Rest, 1)[0], kMax64, "the count");
  } else if (Key == "pcr") {
    const std::vector<std::string> f = Fields(Rest, 3);
    const auto alg = static_cast<uint16_t>(HexField(f[0], 0xFFFF, "the algorithm"));
    const auto index = static_cast<uint32_t>(DecimalField(f[1], kMax32, "the PCR index"));
    C.Pcrs[alg][index] = BytesField(f[2], "the PCR value's bytes");
  } else if (Key == "error") {
    C.Error = Rest;
  } else if (Key == "end") {
    if (!Rest.empty()) throw Malformed("it takes no field");
    C.Ended = true;
  }
}

}  // namespace

VmConsole ParseVmConsole(const std::string& Text) {
  VmConsole console;
  std::istringstream lines(Text);
  size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    try {
      ReadLine(console, key, rest);
    } catch (const Malformed& e) {
      constexpr size_t kShown = 80;
      console.Malformed = "console line " + std::to_string(number) + " '" +
                          (line.size() > kShown ? line.substr(0, kShown) + "..." : line) + "': " + e.what();
      break;
    }
  }
  return console;
}

}  // namespace bootsim
