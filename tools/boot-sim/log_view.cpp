/*
 * Turns event log entries into text and JSON for boot-sim's output: names for event types and
 * banks, a one-line description of each entry's data chosen by its type, table rows, and tables of
 * PCR values. Describing data walks nested structures (device paths, load options, variable
 * records, signature lists), checking lengths against the bytes at hand before reading, so a
 * malformed entry gives a text saying where it broke. Entries arrive either as an EventView of a
 * log walked in place or from a ParsedLog, viewed through ViewOf with a LogShape built from the
 * log; both paths share the same row and JSON builders. ColumnLayout is fed every row by Widen in
 * one pass and prints them in a second, matching the log command's two walks.
 */
#include "tools/boot-sim/log_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "uefi/system_table.h"
#include "uefi/tcg.h"

namespace bootsim {

namespace {

using eventlog::EventView;
using eventlog::LoggedEvent;
using eventlog::ParsedLog;
using Span = std::span<const uint8_t>;

constexpr uint32_t kEvEfiVariableBoot2 = 0x8000000C;
constexpr uint32_t kEvIpl = 0x0000000D;
constexpr uint32_t kEvEventTag = 0x00000006;

// Copies with memcpy so that an unaligned offset inside an entry can be read; the caller must have
// checked that Offset plus sizeof(T) lies within Data.
template <typename T>
T Read(Span Data, size_t Offset) {
  T value;
  std::memcpy(&value, Data.data() + Offset, sizeof(T));
  return value;
}

// An empty Data is not printable, so it is shown as "0 bytes" rather than as an empty quoted
// string.
bool Printable(Span Data) {
  if (Data.empty()) return false;
  for (size_t i = 0; i < Data.size(); ++i) {
    const uint8_t c = Data[i];
    // A NUL is accepted only as the last byte: "abc" followed by NUL passes and Quoted drops the
    // NUL, while a NUL in the middle fails at the check below.
    if (c == 0 && i + 1 == Data.size()) break;  // a terminating NUL
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Only one trailing NUL is dropped, and the text is not escaped, which Printable's range of 0x20
// to 0x7E makes unnecessary for the callers here.
std::string Quoted(Span Data) {
  std::string text(Data.begin(), Data.end());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return "\"" + text + "\"";
}

// Count UCS-2 characters at Offset, printable ASCII ones as they are and others as '?'.
std::string Ucs2Text(Span Data, size_t Offset, size_t Count) {
  std::string text;
  // The loop stops at Count characters, at a NUL character, or when the next two bytes would pass
  // the end, so a Count larger than the data only shortens the text.
  for (size_t i = 0; i < Count && Offset + 2 * i + 2 <= Data.size(); ++i) {
    const uint16_t c = Read<uint16_t>(Data, Offset + 2 * i);
    if (c == 0) break;
    text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return text;
}

// "1 byte" for one, "N bytes" for any other size, zero included.
std::string Bytes(size_t Size) { return std::to_string(Size) + (Size == 1 ? " byte" : " bytes"); }

// A GUID in registry form, from its 16 bytes at Offset (the caller checked they are there).
std::string GuidText(Span Data, size_t Offset) {
  // The 36 characters and the NUL fit in 40; the first three fields are read as integers in host
  // order, the last eight bytes one by one in their stored order.
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Read<uint32_t>(Data, Offset),
                Read<uint16_t>(Data, Offset + 4), Read<uint16_t>(Data, Offset + 6), Data[Offset + 8], Data[Offset + 9],
                Data[Offset + 10], Data[Offset + 11], Data[Offset + 12], Data[Offset + 13], Data[Offset + 14], Data[Offset + 15]);
  return text;
}

// One node of a device path as its text; Node holds the whole node, its header included.
std::string DevicePathNodeText(Span Node) {
  // The caller guarantees at least the 4-byte header; each known form is matched only at its exact
  // length so its field reads stay inside Node, and any other node prints as its type and subtype
  // in decimal.
  const uint8_t type = Node[0], subType = Node[1];
  const size_t length = Node.size();
  auto hex = [](uint64_t Value) { return HexNumber(Value); };
  // Device, from byte 5, is printed before function, from byte 4.
  if (type == 0x01 && subType == 0x01 && length == 6) return "Pci(" + hex(Node[5]) + "," + hex(Node[4]) + ")";
  if (type == 0x01 && subType == 0x03 && length == 24) {
    return "MemoryMapped(" + hex(Read<uint32_t>(Node, 4)) + "," + hex(Read<uint64_t>(Node, 8)) + "," + hex(Read<uint64_t>(Node, 16)) + ")";
  }
  if (type == 0x02 && subType == 0x01 && length == 12) {
    const uint32_t hid = Read<uint32_t>(Node, 4), uid = Read<uint32_t>(Node, 8);
    if (hid == 0x0A0341D0) return "PciRoot(" + hex(uid) + ")";  // PNP0A03
    if (hid == 0x0A0841D0) return "PcieRoot(" + hex(uid) + ")";  // PNP0A08
    return "Acpi(" + hex(hid) + "," + hex(uid) + ")";
  }
  if (type == 0x04 && subType == 0x01 && length == 42) {
    const uint8_t format = Node[40];
    const std::string signature = format == 0x02 ? "GPT," + GuidText(Node, 24) : format == 0x01 ? "MBR," + hex(Read<uint32_t>(Node, 24)) : "?";
    return "HD(" + std::to_string(Read<uint32_t>(Node, 4)) + "," + signature + "," + hex(Read<uint64_t>(Node, 8)) + "," +
           hex(Read<uint64_t>(Node, 16)) + ")";
  }
  // A file path node's text is (length - 4) / 2 characters, so an odd last byte is ignored and the
  // text ends at its first NUL.
  if (type == 0x04 && subType == 0x04) return Ucs2Text(Node, 4, (length - 4) / 2);
  if (type == 0x04 && subType == 0x06 && length == 20) return "FvFile(" + GuidText(Node, 4) + ")";
  if (type == 0x04 && subType == 0x07 && length == 20) return "Fv(" + GuidText(Node, 4) + ")";
  return "(" + std::to_string(type) + "," + std::to_string(subType) + ")";
}

// A device path: its nodes as text, '/' between them.
std::string DevicePathText(Span Data, size_t Offset, size_t Length) {
  std::string text;
  size_t at = Offset;
  const size_t end = Offset + Length;
  // Nodes are read while a whole 4-byte header still fits before the end of the path.
  while (at + 4 <= end) {
    const uint8_t type = Data[at], subType = Data[at + 1];
    const uint16_t nodeLength = Read<uint16_t>(Data, at + 2);
    // A length below 4 would leave the walk stuck or overlapping the header, and one past the end
    // would make the subspan read outside the path.
    if (nodeLength < 4 || nodeLength > end - at) return text + "(malformed device path)";
    // The end-of-path node is not printed and ends the walk at once, leaving any bytes after it
    // unread.
    if (type == 0x7F && subType == 0xFF) return text;
    if (!text.empty()) text += "/";
    text += DevicePathNodeText(Data.subspan(at, nodeLength));
    at += nodeLength;
  }
  return text + "(device path without end node)";
}

std::string DescribeImageLoad(Span Data) {
  // Location at 0, length at 8 and the device path's length at 24 are read; the path itself starts
  // at byte 32.
  if (Data.size() < 32) return "image load event of " + Bytes(Data.size()) + " (too short)";
  const uint64_t location = Read<uint64_t>(Data, 0), length = Read<uint64_t>(Data, 8);
  const uint64_t pathLength = Read<uint64_t>(Data, 24);
  std::string text = "image at " + HexNumber(location) + ", " + Bytes(length);
  if (pathLength == 0) return text;
  // Comparing with Data.size() - 32, which cannot underflow after the check above, keeps a huge
  // pathLength from overflowing an addition.
  if (pathLength > Data.size() - 32) return text + ", device path past the data";
  return text + ", " + DevicePathText(Data, 32, pathLength);
}

// The signature types of EFI_SIGNATURE_LIST headers, by the names of what they hold.
std::string SignatureTypeName(Span Data, size_t Offset) {
  // Matched by comparing the raw EFI_GUID layout with the 16 bytes at Offset; a type not in the
  // table is shown as its GUID text.
  static const std::pair<EFI_GUID, const char*> kTypes[] = {
      {{0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}}, "sha256"},
      {{0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}}, "sha1"},
      {{0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}}, "x509"},
  };
  for (const auto& [guid, name] : kTypes) {
    if (std::memcmp(&guid, Data.data() + Offset, sizeof(guid)) == 0) return name;
  }
  return GuidText(Data, Offset);
}

// EFI_SIGNATURE_LISTs: SignatureType, SignatureListSize, SignatureHeaderSize, SignatureSize, the
// header, then signatures of SignatureSize bytes each (the owner's GUID, then the signature).
std::string DescribeSignatureLists(Span Data) {
  // A list's fixed part is 28 bytes: the 16-byte type and three 32-bit sizes. For example listSize
  // 76, headerSize 0 and signatureSize 48 give (76 - 28 - 0) / 48 = 1 signature.
  std::string types;
  size_t at = 0, lists = 0;
  auto summary = [&lists, &types] {
    return std::to_string(lists) + (lists == 1 ? " signature list: " : " signature lists: ") + types;
  };
  while (at < Data.size()) {
    const std::string where = " signature list at byte " + std::to_string(at);
    // On a truncated or malformed list the lists already read are still summarized before it.
    if (Data.size() - at < 28) return lists == 0 ? "a truncated" + where : summary() + ", then a truncated" + where;
    const uint32_t listSize = Read<uint32_t>(Data, at + 16), headerSize = Read<uint32_t>(Data, at + 20),
                   signatureSize = Read<uint32_t>(Data, at + 24);
    // The conditions are ordered so that listSize - 28 is taken only once listSize >= 28 holds;
    // signatureSize >= 16 rules out a division by zero and entries too short for the owner's GUID.
    if (listSize < 28 || listSize > Data.size() - at || headerSize > listSize - 28 || signatureSize < 16 ||
        (listSize - 28 - headerSize) % signatureSize != 0) {
      return lists == 0 ? "a malformed" + where : summary() + ", then a malformed" + where;
    }
    types += (types.empty() ? "" : ", ") + SignatureTypeName(Data, at) + " x" + std::to_string((listSize - 28 - headerSize) / signatureSize);
    // listSize has been checked to fit in the bytes left, so at reaches Data.size() exactly after
    // the last whole list.
    at += listSize;
    ++lists;
  }
  return summary();
}

// What a variable's data holds, for the variables whose layout UEFI defines.
std::string DescribeVariableData(const std::string& Name, bool Global, bool ImageSecurity, Span Value) {
  // Signature databases are recognized by name together with the vendor flag, so a variable named
  // "db" under another GUID is not parsed as signature lists.
  if ((Global && (Name == "PK" || Name == "KEK")) || (ImageSecurity && (Name == "db" || Name == "dbx" || Name == "dbt" || Name == "dbr"))) {
    return Value.empty() ? "empty" : DescribeSignatureLists(Value);
  }
  // Any one-byte global variable prints as its number; this test comes before the BootOrder one,
  // so a one-byte BootOrder also reads as a value.
  if (Global && Value.size() == 1) return "value " + std::to_string(Value[0]);
  // A BootOrder of odd size fails this test and is shown as its size.
  if (Global && Name == "BootOrder" && Value.size() % 2 == 0) {
    std::string order;
    for (size_t i = 0; i < Value.size(); i += 2) {
      char entry[8];
      // A comma, four hex digits and the NUL need 6 of the 8 bytes; a uint16_t never takes more
      // than four digits.
      std::snprintf(entry, sizeof(entry), "%s%04X", i == 0 ? "" : ",", Read<uint16_t>(Value, i));
      order += entry;
    }
    return "order " + order;
  }
  // EFI_LOAD_OPTION: Attributes, FilePathListLength, Description (UCS-2, NUL-terminated), FilePathList.
  if (Global && Name.size() == 8 && Name.compare(0, 4, "Boot") == 0 && Value.size() >= 6) {
    // The description starts at byte 6 and is scanned two bytes at a time for its UCS-2 NUL.
    const uint16_t pathLength = Read<uint16_t>(Value, 4);
    size_t end = 6;
    while (end + 2 <= Value.size() && Read<uint16_t>(Value, end) != 0) end += 2;
    // Reached when no NUL character is found before the data ends.
    if (end + 2 > Value.size()) return "load option without a description's end";
    const std::string description = Ucs2Text(Value, 6, (end - 6) / 2);
    if (pathLength > Value.size() - end - 2) return "load option \"" + description + "\", device path past the data";
    return "load option \"" + description + "\", " + DevicePathText(Value, end + 2, pathLength);
  }
  return Bytes(Value.size());
}

// UEFI_VARIABLE_DATA: the variable's GUID and name, then its data.
std::string DescribeVariable(Span Data, bool Authority) {
  // The 32-byte header: the vendor GUID, the name's length in UCS-2 characters at 16, and the
  // data's length at 24.
  if (Data.size() < 32) return "variable record of " + Bytes(Data.size()) + " (too short)";
  const uint64_t nameLength = Read<uint64_t>(Data, 16), dataLength = Read<uint64_t>(Data, 24);
  // Dividing the remaining bytes by 2 avoids overflowing 2 * nameLength on a huge length.
  if (nameLength > (Data.size() - 32) / 2) return "variable record with a name past the data";
  const size_t dataAt = 32 + 2 * nameLength;
  const std::string name = Ucs2Text(Data, 32, nameLength);
  std::string text = "\"" + name + "\" " + GuidText(Data, 0) + ", ";
  // dataAt is at most Data.size() after the name check, so this comparison cannot underflow.
  if (dataLength > Data.size() - dataAt) return text + Bytes(dataLength) + " of data past the record";
  const Span value = Data.subspan(dataAt, dataLength);
  // An authority event's data is read as EFI_SIGNATURE_DATA whatever the variable's name.
  if (Authority) {
    // The EFI_SIGNATURE_DATA that admitted an image: its owner, then the signature.
    if (value.size() < 16) return text + Bytes(value.size()) + " of signature data (too short)";
    return text + "signature of " + Bytes(value.size() - 16) + " owned by " + GuidText(value, 0);
  }
  // A variable under any other vendor GUID is shown by DescribeVariableData as its size, unless it
  // is a one-byte value.
  const bool global = std::memcmp(Data.data(), &EFI_GLOBAL_VARIABLE_GUID, 16) == 0;
  const bool imageSecurity = std::memcmp(Data.data(), &EFI_IMAGE_SECURITY_DATABASE_GUID, 16) == 0;
  return text + DescribeVariableData(name, global, imageSecurity, value);
}

std::string DescribeNoAction(const EventView& E, size_t Index, const LogShape& Shape) {
  // sizeof counts the terminating NUL, so 16 bytes are compared and the NUL after the text must be
  // present too.
  static const char kSpecId[] = "Spec ID Event03";
  const Span d = E.Data;
  // The Spec ID form applies only to the first entry of a crypto-agile log; the same bytes
  // elsewhere are described by the rules below.
  if (Index == 0 && Shape.CryptoAgile && d.size() >= sizeof(kSpecId) && std::memcmp(d.data(), kSpecId, sizeof(kSpecId)) == 0) {
    std::string text = "Spec ID Event03, banks";
    for (uint16_t alg : Shape.Algorithms) text += " " + BankName(alg);
    return text;
  }
  if (const auto locality = eventlog::StartupLocality(d)) return "StartupLocality " + std::to_string(*locality);
  return Printable(d) ? Quoted(d) : Bytes(d.size());
}

}  // namespace

// Log_command's RefuseForeign accepts a SHA-1 log's first entry only when this name starts with
// "EV_", so adding a type here widens what it accepts; unknown types come back as hex.
std::string EventTypeName(uint32_t Type) {
  static const std::map<uint32_t, const char*> kNames = {
      {0x00000000, "EV_PREBOOT_CERT"},
      {0x00000001, "EV_POST_CODE"},
      {0x00000003, "EV_NO_ACTION"},
      {0x00000004, "EV_SEPARATOR"},
      {0x00000005, "EV_ACTION"},
      {0x00000006, "EV_EVENT_TAG"},
      {0x00000007, "EV_S_CRTM_CONTENTS"},
      {0x00000008, "EV_S_CRTM_VERSION"},
      {0x00000009, "EV_CPU_MICROCODE"},
      {0x0000000A, "EV_PLATFORM_CONFIG_FLAGS"},
      {0x0000000B, "EV_TABLE_OF_DEVICES"},
      {0x0000000C, "EV_COMPACT_HASH"},
      {0x0000000D, "EV_IPL"},
      {0x0000000E, "EV_IPL_PARTITION_DATA"},
      {0x0000000F, "EV_NONHOST_CODE"},
      {0x00000010, "EV_NONHOST_CONFIG"},
      {0x00000011, "EV_NONHOST_INFO"},
      {0x00000012, "EV_OMIT_BOOT_DEVICE_EVENTS"},
      {0x80000001, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
      {0x80000002, "EV_EFI_VARIABLE_BOOT"},
      {0x80000003, "EV_EFI_BOOT_SERVICES_APPLICATION"},
      {0x80000004, "EV_EFI_BOOT_SERVICES_DRIVER"},
      {0x80000005, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
      {0x80000006, "EV_EFI_GPT_EVENT"},
      {0x80000007, "EV_EFI_ACTION"},
      {0x80000008, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
      {0x80000009, "EV_EFI_HANDOFF_TABLES"},
      {0x8000000A, "EV_EFI_PLATFORM_FIRMWARE_BLOB2"},
      {0x8000000B, "EV_EFI_HANDOFF_TABLES2"},
      {0x8000000C, "EV_EFI_VARIABLE_BOOT2"},
      {0x80000010, "EV_EFI_HCRTM_EVENT"},
      {0x800000E0, "EV_EFI_VARIABLE_AUTHORITY"},
  };
  auto it = kNames.find(Type);
  return it != kNames.end() ? it->second : HexNumber(Type);
}

// Falls back to the algorithm's number in hex when eventlog has no name for it.
std::string BankName(uint16_t Algorithm) {
  const std::string name = eventlog::TpmAlgorithmName(Algorithm);
  return name != "unknown" ? name : HexNumber(Algorithm);
}

// "sm3" is accepted as a second name for SM3-256; any other name, case included, gives 0.
uint16_t BankAlgorithm(const std::string& Name) {
  static const std::pair<const char*, uint16_t> kNames[] = {
      {"sha1", TPM_ALG_SHA1}, {"sha256", TPM_ALG_SHA256}, {"sha384", TPM_ALG_SHA384},
      {"sha512", TPM_ALG_SHA512}, {"sm3_256", TPM_ALG_SM3_256}, {"sm3", TPM_ALG_SM3_256},
  };
  for (const auto& [name, alg] : kNames) {
    if (Name == name) return alg;
  }
  return 0;
}

// Accepts only data of even size that ends in a UCS-2 NUL with printable ASCII before it, giving
// "" otherwise; data holding just the NUL also gives "". For example the bytes 'A', 0, 0, 0 give
// "A".
std::string Ucs2EventText(std::span<const uint8_t> Data) {
  if (Data.size() < 2 || Data.size() % 2 != 0 || Read<uint16_t>(Data, Data.size() - 2) != 0) return "";
  std::string text;
  // i + 2 < size stops before the final NUL character.
  for (size_t i = 0; i + 2 < Data.size(); i += 2) {
    const uint16_t c = Read<uint16_t>(Data, i);
    if (c < 0x20 || c > 0x7E) return "";
    text.push_back(static_cast<char>(c));
  }
  return text;
}

// The cases that break fall through to the printable-or-size fallback at the end.
std::string DescribeEvent(const EventView& E, size_t Index, const LogShape& Shape) {
  const Span d = E.Data;
  switch (E.Type) {
    case EV_NO_ACTION: return DescribeNoAction(E, Index, Shape);
    case EV_SEPARATOR:
      // Four bytes all set mark an error separator; other 4-byte data prints as hex.
      if (d.size() == 4 && Read<uint32_t>(d, 0) == 0xFFFFFFFF) return "error separator";
      return d.size() == 4 ? "separator " + Hex(std::vector<uint8_t>(d.begin(), d.end())) : Bytes(d.size());
    case EV_S_CRTM_VERSION:
      // Only a NUL-terminated UCS-2 string is quoted here; other data falls back.
      if (d.size() >= 2 && d.size() % 2 == 0 && Read<uint16_t>(d, d.size() - 2) == 0) return "\"" + Ucs2Text(d, 0, d.size() / 2) + "\"";
      break;
    // A tagged event is shown as text only when its size field equals the bytes after the 8-byte
    // header and those bytes are printable.
    case kEvEventTag:
      // TCG_PCClientTaggedEvent: an ID, the size of the data, then the data.
      if (d.size() >= 8 && Read<uint32_t>(d, 4) == d.size() - 8 && Printable(d.subspan(8))) {
        return "tag " + HexNumber(Read<uint32_t>(d, 0)) + " " + Quoted(d.subspan(8));
      }
      break;
    // Only the UCS-2 form is recognized here; ASCII text falls through to the Printable fallback
    // below.
    case kEvIpl:
      // A boot loader's text: ASCII (GRUB) or UCS-2 (systemd's stub names the section it measured).
      if (const std::string text = Ucs2EventText(d); !text.empty()) return "\"" + text + "\" (UCS-2)";
      break;
    case EV_EFI_PLATFORM_FIRMWARE_BLOB:
      // Exactly 16 bytes: the blob's base address, then its length.
      if (d.size() == 16) return "firmware at " + HexNumber(Read<uint64_t>(d, 0)) + ", " + Bytes(Read<uint64_t>(d, 8));
      break;
    case EV_EFI_BOOT_SERVICES_APPLICATION:
    case EV_EFI_BOOT_SERVICES_DRIVER:
    case EV_EFI_RUNTIME_SERVICES_DRIVER: return DescribeImageLoad(d);
    case EV_EFI_VARIABLE_DRIVER_CONFIG:
    case EV_EFI_VARIABLE_BOOT:
    case kEvEfiVariableBoot2: return DescribeVariable(d, false);
    case EV_EFI_VARIABLE_AUTHORITY: return DescribeVariable(d, true);
    default: break;
  }
  return Printable(d) ? Quoted(d) : Bytes(d.size());
}

// Builds the LogShape from the parsed log so that this overload describes entries just as a walk
// in place does.
std::string DescribeEvent(const ParsedLog& Log, size_t Index) {
  return DescribeEvent(eventlog::ViewOf(Log.Events[Index]), Index, {Log.CryptoAgile, Log.Algorithms});
}

// The short form has one digest column for the shown bank, or "DIGEST" when no bank is known; the
// full form gives each digest its own row instead.
std::vector<std::string> EventHeaders(uint16_t Shown, bool Full) {
  std::vector<std::string> headers = {"#", "PCR", "TYPE"};
  if (!Full) headers.push_back(Shown != 0 ? BankName(Shown) : "DIGEST");
  headers.push_back("DATA");
  return headers;
}

// In the short form, when a bank is listed twice the last of its digests is shown; "-" when the
// entry has none of the shown bank.
std::vector<std::vector<std::string>> EventRows(const EventView& E, size_t Index, const LogShape& Shape, uint16_t Shown, bool Full) {
  std::vector<std::string> row = {std::to_string(Index), std::to_string(E.Pcr), EventTypeName(E.Type)};
  if (!Full) {
    std::string digest = "-";
    for (const auto& [alg, value] : E.Digests) {
      if (alg == Shown) digest = DigestText(std::vector<uint8_t>(value.begin(), value.end()), false);
    }
    row.push_back(digest);
  }
  row.push_back(DescribeEvent(E, Index, Shape));
  std::vector<std::vector<std::string>> rows = {row};
  if (Full) {
    // Each full digest row has four cells, putting the bank under TYPE and the digest under the
    // DATA column.
    for (const auto& [alg, value] : E.Digests) rows.push_back({"", "", "  " + BankName(alg), Hex(std::vector<uint8_t>(value.begin(), value.end()))});
  }
  return rows;
}

// The digest shown in the short form: SHA-256 when the log has it, else the first bank.
uint16_t ShownBank(const ParsedLog& Log) {
  // SHA-256 as soon as any event carries it; otherwise the first bank of the first event with any
  // digest, or 0 for a log without digests.
  uint16_t shown = 0;
  for (const LoggedEvent& e : Log.Events) {
    if (e.Digests.count(TPM_ALG_SHA256) != 0) return TPM_ALG_SHA256;
    if (shown == 0 && !e.Digests.empty()) shown = e.Digests.begin()->first;
  }
  return shown;
}

void PrintEvents(std::ostream& Out, const ParsedLog& Log, bool Full) {
  const uint16_t shown = ShownBank(Log);
  Table table(EventHeaders(shown, Full));
  for (size_t i = 0; i < Log.Events.size(); ++i) {
    for (std::vector<std::string>& row : EventRows(eventlog::ViewOf(Log.Events[i]), i, {Log.CryptoAgile, Log.Algorithms}, shown, Full)) {
      table.AddRow(std::move(row));
    }
  }
  table.Print(Out);
}

Json EventJson(const EventView& E, size_t Index, const LogShape& Shape) {
  // A bank listed twice keeps its first digest here; the verifier reports the repetition.
  Json digests = Json::Object();
  // The set keeps only the first digest of each bank, unlike the short table row, which shows the
  // last.
  std::set<uint16_t> listed;
  for (const auto& [alg, digest] : E.Digests) {
    if (listed.insert(alg).second) digests.Set(BankName(alg), Hex(std::vector<uint8_t>(digest.begin(), digest.end())));
  }
  Json event = Json::Object();
  event.Set("index", static_cast<uint64_t>(Index))
      .Set("offset", static_cast<uint64_t>(E.Offset))
      .Set("pcr", E.Pcr)
      .Set("type", EventTypeName(E.Type))
      .Set("typeValue", E.Type)
      .Set("digests", std::move(digests))
      .Set("data", Hex(std::vector<uint8_t>(E.Data.begin(), E.Data.end())))
      .Set("description", DescribeEvent(E, Index, Shape));
  return event;
}

Json EventsJson(const ParsedLog& Log) {
  Json events = Json::Array();
  for (size_t i = 0; i < Log.Events.size(); ++i) events.Add(EventJson(eventlog::ViewOf(Log.Events[i]), i, {Log.CryptoAgile, Log.Algorithms}));
  return events;
}

// Widths only grow, and a row with more cells than seen before adds columns.
void ColumnLayout::Widen(const std::vector<std::string>& Cells) {
  if (widths_.size() < Cells.size()) widths_.resize(Cells.size());
  for (size_t i = 0; i < Cells.size(); ++i) widths_[i] = std::max(widths_[i], Cells[i].size());
}

// Every row printed must have been passed to Widen first, so that widths_ covers its cells and is
// at least each cell's size; columns are indented by two spaces and separated by at least two.
void ColumnLayout::Print(std::ostream& Out, const std::vector<std::string>& Cells) const {
  std::string line = "  ";
  for (size_t i = 0; i < Cells.size(); ++i) {
    line += Cells[i];
    if (i + 1 < Cells.size()) line += std::string(widths_[i] - Cells[i].size() + 2, ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  Out << line << '\n';
}

void PrintPcrs(std::ostream& Out, const PcrValues& Pcrs, const PcrValues* Replay, bool Full) {
  // A row is printed for each index that any bank holds, and banks lacking it show "-" or are
  // skipped.
  std::set<uint32_t> indexes;
  for (const auto& [alg, bank] : Pcrs) {
    for (const auto& [pcr, value] : bank) indexes.insert(pcr);
  }
  // A replay missing the bank or the PCR counts as a mismatch, so it shows as DIFFERS.
  auto replayed = [Replay](uint16_t Alg, uint32_t Pcr, const std::vector<uint8_t>& Value) {
    auto bank = Replay->find(Alg);
    return bank != Replay->end() && bank->second.count(Pcr) != 0 && bank->second.at(Pcr) == Value;
  };
  // at(Alg) cannot throw, since every Alg passed in comes from iterating Pcrs itself.
  auto valueOf = [&Pcrs](uint16_t Alg, uint32_t Pcr) -> const std::vector<uint8_t>* {
    auto value = Pcrs.at(Alg).find(Pcr);
    return value != Pcrs.at(Alg).end() ? &value->second : nullptr;
  };
  // The full form gives one row per PCR and bank that has a value, each with its whole digest.
  if (Full) {
    std::vector<std::string> headers = {"PCR", "BANK", "VALUE"};
    if (Replay != nullptr) headers.push_back("REPLAY");
    Table table(headers);
    for (uint32_t pcr : indexes) {
      for (const auto& [alg, bank] : Pcrs) {
        const std::vector<uint8_t>* value = valueOf(alg, pcr);
        if (value == nullptr) continue;
        std::vector<std::string> row = {std::to_string(pcr), BankName(alg), Hex(*value)};
        if (Replay != nullptr) row.push_back(replayed(alg, pcr, *value) ? "match" : "DIFFERS");
        table.AddRow(row);
      }
    }
    table.Print(Out);
    return;
  }
  // The short form has one column per bank and a single REPLAY column naming the banks that
  // differ.
  std::vector<std::string> headers = {"PCR"};
  for (const auto& [alg, bank] : Pcrs) headers.push_back(BankName(alg));
  if (Replay != nullptr) headers.push_back("REPLAY");
  Table table(headers);
  for (uint32_t pcr : indexes) {
    std::vector<std::string> row = {std::to_string(pcr)};
    std::string differs;
    for (const auto& [alg, bank] : Pcrs) {
      const std::vector<uint8_t>* value = valueOf(alg, pcr);
      row.push_back(value != nullptr ? DigestText(*value, false) : "-");
      if (Replay != nullptr && value != nullptr && !replayed(alg, pcr, *value)) differs += " " + BankName(alg);
    }
    if (Replay != nullptr) row.push_back(differs.empty() ? "match" : "DIFFERS:" + differs);
    table.AddRow(row);
  }
  table.Print(Out);
}

Json PcrsJson(const PcrValues& Pcrs) {
  Json banks = Json::Object();
  for (const auto& [alg, bank] : Pcrs) {
    Json values = Json::Object();
    for (const auto& [pcr, value] : bank) values.Set(std::to_string(pcr), Hex(value));
    banks.Set(BankName(alg), std::move(values));
  }
  return banks;
}

// For every bank in Banks and every index, the replayed value when the replay extended that PCR,
// else the value the PCR starts with, so PCRs the log never touched still get a row.
PcrValues ReplayedValues(const std::map<uint16_t, eventlog::PcrBank>& Replay, const std::vector<uint16_t>& Banks,
                         const std::set<uint32_t>& Indexes) {
  PcrValues values;
  for (uint16_t alg : Banks) {
    auto bank = Replay.find(alg);
    for (uint32_t pcr : Indexes) {
      const bool touched = bank != Replay.end() && bank->second.count(pcr) != 0;
      values[alg][pcr] = touched ? bank->second.at(pcr) : eventlog::InitialPcrValue(alg, pcr);
    }
  }
  return values;
}

}  // namespace bootsim
