/*
 * Parses the line records that the VM firmware writes on its debug console and that the init
 * writes on the serial line, into VmConsole and LinuxConsole. ReadRecords splits each line into a
 * key and the rest and hands them to ReadLine or ReadLinuxLine. Those check each field with the
 * strict readers below and fill the console. The first malformed line of a known key stops the
 * reading and is named in the console's Malformed text; what was read before it stays. Hex chunks
 * of the logs and tables are appended in the order of their lines. A vm-report line starts a boot,
 * and a begin line starts Linux's report afresh.
 */
#include "tools/boot-sim/vm_report.h"

#include <cstdint>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "sim/eventlog/event_log_replay.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

// A known line that breaks the format.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// -1 marks a character that is not a hex digit; every caller treats it as malformed.
int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// "0x" and one to sixteen hex digits, at most Max.
uint64_t HexField(const std::string& Field, uint64_t Max, const char* What) {
  // Three to eighteen characters means one to sixteen digits, so the shifts cannot overflow 64
  // bits. E.g. "0x1F" gives 31, while "0x" and "1F" are not shaped. A bad digit is thrown inside
  // the loop, and a bad shape after it.
  const bool shaped = Field.size() > 2 && Field.size() <= 18 && Field[0] == '0' && Field[1] == 'x';
  uint64_t value = 0;
  for (size_t i = 2; shaped && i < Field.size(); ++i) {
    const int digit = HexDigit(Field[i]);
    if (digit < 0) throw Malformed(std::string(What) + " is no 0x hex number");
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  if (!shaped) throw Malformed(std::string(What) + " is no 0x hex number");
  // Max bounds the field's type, e.g. 0xFFFF for an algorithm ID or 0xFF for a memory-overwrite
  // request.
  if (value > Max) throw Malformed(std::string(What) + " is out of range");
  return value;
}

// Decimal digits, at most Max.
uint64_t DecimalField(const std::string& Field, uint64_t Max, const char* What) {
  // Twenty digits is the longest 64-bit number. Overflow is checked before each step, so
  // 18446744073709551616 fails as out of range. Leading zeros are accepted.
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
  // An empty field or an odd count is malformed. "0aFF" gives 0A FF; both cases of hex digits are
  // accepted.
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
  // Rest is split at the first Count-1 single spaces, and the remainder is the last field. E.g. "a
  // b c d" with Count 3 gives {"a", "b", "c d"} with ToEnd and throws without it. Too few fields
  // throw, and two spaces in a row make an empty field, which throws too.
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
  // The whole text must match, built once on the first call. The GUID is returned in the case it
  // was given in.
  static const std::regex kGuid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  if (!std::regex_match(Text, kGuid)) throw Malformed(What + " is no GUID");
  return Text;
}

// Hands each line that begins with Prefix (every line for an empty one) to Read as its key and
// the rest, without the prefix and a CR before the line end; the first line Read finds malformed
// ends the reading, named in Stopped with its number.
template <typename Reader>
void ReadRecords(const std::string& Text, const char* Where, const std::string& Prefix, Reader&& Read, std::string& Stopped) {
  std::istringstream lines(Text);
  size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // The CR is dropped so lines ending in CRLF read the same as lines ending in LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind at 0 is a starts-with test. Lines without the prefix, such as other output on the same
    // console, are passed over.
    if (line.rfind(Prefix, 0) != 0) continue;
    const std::string record = line.substr(Prefix.size());
    // The key ends at the first space. With no space the whole record is the key and the rest is
    // empty.
    const size_t space = record.find(' ');
    try {
      Read(record.substr(0, space), space == std::string::npos ? "" : record.substr(space + 1));
    } catch (const Malformed& e) {
      // The offending line is quoted, cut to 80 characters. Reading stops here, and the fields
      // already read stay in the console.
      constexpr size_t kShown = 80;
      Stopped = std::string(Where) + " line " + std::to_string(number) + " '" +
                  (line.size() > kShown ? line.substr(0, kShown) + "..." : line) + "': " + e.what();
      return;
    }
  }
}

constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

void ReadLine(VmConsole& C, const std::string& Key, const std::string& Rest) {
  // Only report format "1" is accepted.
  if (Key == "vm-report") {
    if (Rest != "1") throw Malformed("it names a report format other than 1");
    // Once the loader has started, a new report comes from the OS's reset. The console's data
    // stays, a boot is added, and Ended is cleared so that the new boot's own end line is awaited.
    if (C.LoaderStarted) {
      // The OS's own reset: the loader's boot stays the report; the new boot adds its check.
      C.Boots.emplace_back();
      C.Boots.back().Number = C.Boots.size();
      C.Ended = false;
      return;
    }
    // Only the last boot's report counts: a reset starts it again.
    std::vector<VmBoot> boots = std::move(C.Boots);
    C = VmConsole();
    C.Boots = std::move(boots);
    C.Boots.emplace_back();
    C.Boots.back().Number = C.Boots.size();
    return;
  }
  // Every other known key needs a vm-report line first. Keys matching no branch below fall through
  // and are ignored.
  if (C.Boots.empty()) throw Malformed("it comes before the first vm-report line");
  VmBoot& boot = C.Boots.back();
  if (Key == "boot") {
    boot.Number = DecimalField(Fields(Rest, 1)[0], kMax64, "the boot number");
  } else if (Key == "banks") {
    boot.Banks = static_cast<uint32_t>(HexField(Fields(Rest, 1)[0], kMax32, "the banks"));
  } else if (Key == "pm-timer") {
    boot.PmTimer = static_cast<uint32_t>(HexField(Fields(Rest, 1)[0], kMax32, "the PM timer"));
  } else if (Key == "dispatch" || Key == "undispatched") {
    // f[1] is the status of a started driver. For an undispatched driver it is "-" or the GUID of
    // the protocol it waits for. The name takes the rest of the line and may hold spaces.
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
    // Only the first reset line of a boot is kept.
    if (!boot.Reset) boot.Reset = type;
  } else if (Key == "image") {
    // The name comes first and is the only field that could hold a space.
    const size_t sizeAt = Rest.rfind(' ');
    // The fields are read from the right: the size follows the last space, the address comes
    // before it, and the name is everything before that. E.g. "shell app 0x7E000000 4096" gives
    // name "shell app", address 0x7E000000 and size 4096. An empty name is malformed.
    const size_t addressAt = sizeAt == std::string::npos || sizeAt == 0 ? std::string::npos : Rest.rfind(' ', sizeAt - 1);
    if (addressAt == std::string::npos || addressAt == 0) throw Malformed("it needs 3 fields");
    C.Images.push_back({Rest.substr(0, addressAt), HexField(Rest.substr(addressAt + 1, sizeAt - addressAt - 1), kMax64, "the address"),
                        DecimalField(Rest.substr(sizeAt + 1), kMax64, "the size")});
  } else if (Key == "call") {
    const std::vector<std::string> f = Fields(Rest, 3, true);
    // "-" stands for no GUID and is stored as empty text.
    C.Calls.push_back({HexField(f[0], kMax64, "the status"), f[1] == "-" ? "" : f[1], f[2]});
  } else if (Key == "handed-out") {
    C.HandedOut = DecimalField(Fields(Rest, 1)[0], kMax64, "the size");
  } else if (Key == "log") {
    const std::vector<uint8_t> bytes = BytesField(Fields(Rest, 1)[0], "the log bytes");
    // The log comes in several lines, each appended in the order of the lines.
    C.Log.insert(C.Log.end(), bytes.begin(), bytes.end());
  } else if (Key == "log-truncated") {
    // With a Max of 1 the flag can only be 0 or 1.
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
    // A repeated line for the same bank and index replaces the earlier value.
    C.Pcrs[alg][index] = BytesField(f[2], "the PCR value's bytes");
  } else if (Key == "platform-hierarchy-off" || Key == "allocate-after-lock") {
    (Key == "platform-hierarchy-off" ? C.PlatformHierarchyOff : C.AllocateAfterLock) =
        static_cast<uint32_t>(HexField(Fields(Rest, 1)[0], kMax32, "the response code"));
  } else if (Key == "mor") {
    const std::string value = Fields(Rest, 1)[0];
    // The value is checked as hex up to 0xFF but kept as text, so that "none" survives.
    // MemoryOverwriteCheck reads it back.
    if (value != "none") HexField(value, 0xFF, "the request");
    boot.MemoryOverwriteRequest = value;
  } else if (Key == "marker-before" || Key == "marker-after") {
    (Key == "marker-before" ? boot.MarkerBefore : boot.MarkerAfter) = DecimalField(Fields(Rest, 1)[0], kMax64, "the pages");
  } else if (Key == "start-loader") {
    C.LoaderStarted = Fields(Rest, 1)[0];
  } else if (Key == "loader-handed-out") {
    // Each GetEventLog the loader makes opens a new log, and loader-log lines extend the latest
    // one.
    C.LoaderLogs.push_back({DecimalField(Fields(Rest, 1)[0], kMax64, "the size"), {}, false});
  } else if (Key == "loader-log" || Key == "loader-log-truncated") {
    if (C.LoaderLogs.empty()) throw Malformed("it comes before loader-handed-out");
    VmLoaderLog& log = C.LoaderLogs.back();
    if (Key == "loader-log-truncated") {
      log.Truncated = DecimalField(Fields(Rest, 1)[0], 1, "the flag") == 1;
    } else {
      const std::vector<uint8_t> bytes = BytesField(Fields(Rest, 1)[0], "the log bytes");
      log.Bytes.insert(log.Bytes.end(), bytes.begin(), bytes.end());
    }
  } else if (Key == "exit-boot-services") {
    C.ExitBootServices = true;
  } else if (Key == "handover") {
    C.HandedOver = true;
  } else if (Key == "exception") {
    // The line must hold exactly four fields; it is only checked, and the line is stored whole.
    Fields(Rest, 4);
    C.Exception = Rest;
  } else if (Key == "error") {
    C.Error = Rest;
  } else if (Key == "end") {
    // end takes no field at all; a line "end " with only a trailing space has an empty rest and is
    // also accepted.
    if (!Rest.empty()) throw Malformed("it takes no field");
    C.Ended = true;
  }
}

}  // namespace

VmConsole ParseVmConsole(const std::string& Text) {
  VmConsole console;
  // With an empty prefix, every console line's first word is a key. Lines that are not records
  // pass, because their first word matches no key.
  ReadRecords(Text, "console", "", [&console](const std::string& Key, const std::string& Rest) { ReadLine(console, Key, Rest); },
              console.Malformed);
  return console;
}

namespace {

// A bank by the name Linux gives its PCR directory (pcr-sha256): the names are tpm2-tools' ones.
uint16_t LinuxBank(const std::string& Name) {
  // Only these five banks are known. The name must equal what TpmAlgorithmName gives for one of
  // them, or the line is malformed.
  for (uint16_t alg : {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512, TPM_ALG_SM3_256}) {
    if (eventlog::TpmAlgorithmName(alg) == Name) return alg;
  }
  throw Malformed("the bank '" + Name + "' is none boot-sim knows");
}

void ReadLinuxLine(LinuxConsole& L, const std::string& Key, const std::string& Rest) {
  if (Key == "begin") {
    // begin starts the report afresh and drops anything an earlier begin collected.
    L = LinuxConsole();
    L.Begun = true;
    return;
  }
  if (!L.Begun) throw Malformed("it comes before the begin line");
  if (Key == "tpm-major") {
    L.TpmMajor = Fields(Rest, 1)[0];
  } else if (Key == "tpm-driver") {
    L.TpmDriver = Fields(Rest, 1)[0];
  } else if (Key == "log-size") {
    const std::string size = Fields(Rest, 1)[0];
    // "none" leaves LogSize unset, which OsLogCheck reads as no log exposed.
    if (size != "none") L.LogSize = DecimalField(size, kMax32, "the log's size");
  } else if (Key == "log") {
    const std::vector<uint8_t> bytes = BytesField(Fields(Rest, 1)[0], "the log bytes");
    L.Log.insert(L.Log.end(), bytes.begin(), bytes.end());
  } else if (Key == "pcr") {
    const std::vector<std::string> f = Fields(Rest, 3);
    // PCR indexes here are at most 23.
    const auto index = static_cast<uint32_t>(DecimalField(f[1], 23, "the PCR index"));
    L.Pcrs[LinuxBank(f[0])][index] = BytesField(f[2], "the PCR value's bytes");
  } else if (Key == "cmdline") {
    L.Cmdline = Rest;
  } else if (Key == "kmsg") {
    L.Kernel.push_back(Rest);
  } else if (Key == "marker") {
    L.Marker = DecimalField(Fields(Rest, 1)[0], kMax64, "the pages");
  } else if (Key == "end") {
    const std::string action = Fields(Rest, 1)[0];
    if (action != "reboot" && action != "poweroff") throw Malformed("the end is neither reboot nor poweroff");
    // At the end, the log lines must add up to the size reported, so a short or long log makes the
    // end line malformed.
    if (L.LogSize && *L.LogSize != L.Log.size()) throw Malformed("the log lines hold " + std::to_string(L.Log.size()) + " bytes, not the log's size");
    L.End = action;
  }
}

}  // namespace

// The serial console carries the firmware's console, the kernel's messages and the init's
// report; only the report's lines, "bootsim-linux KEY ...", are read.
LinuxConsole ParseLinuxConsole(const std::string& Text) {
  LinuxConsole console;
  // The prefix includes its trailing space, so the key starts right after it.
  ReadRecords(Text, "serial", "bootsim-linux ",
              [&console](const std::string& Key, const std::string& Rest) { ReadLinuxLine(console, Key, Rest); },
              console.Malformed);
  return console;
}

}  // namespace bootsim
