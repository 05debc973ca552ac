#include "tools/boot-sim/log_view.h"

#include <cstring>

#include "uefi/tcg.h"

namespace bootsim {

namespace {

using eventlog::LoggedEvent;
using eventlog::ParsedLog;

template <typename T>
T Read(const std::vector<uint8_t>& Data, size_t Offset) {
  T value;
  std::memcpy(&value, Data.data() + Offset, sizeof(T));
  return value;
}

bool Printable(const std::vector<uint8_t>& Data) {
  if (Data.empty()) return false;
  for (size_t i = 0; i < Data.size(); ++i) {
    const uint8_t c = Data[i];
    if (c == 0 && i + 1 == Data.size()) break;  // a terminating NUL
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string Quoted(const std::vector<uint8_t>& Data) {
  std::string text(Data.begin(), Data.end());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return "\"" + text + "\"";
}

// Count UCS-2 characters at Offset, printable ASCII ones as they are and others as '?'.
std::string Ucs2Text(const std::vector<uint8_t>& Data, size_t Offset, size_t Count) {
  std::string text;
  for (size_t i = 0; i < Count && Offset + 2 * i + 2 <= Data.size(); ++i) {
    const uint16_t c = Read<uint16_t>(Data, Offset + 2 * i);
    if (c == 0) break;
    text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return text;
}

std::string Bytes(size_t Size) { return std::to_string(Size) + (Size == 1 ? " byte" : " bytes"); }

// A device path: file-path nodes as their text, other nodes as (type,subtype).
std::string DevicePathText(const std::vector<uint8_t>& Data, size_t Offset, size_t Length) {
  std::string text;
  size_t at = Offset;
  const size_t end = Offset + Length;
  while (at + 4 <= end) {
    const uint8_t type = Data[at], subType = Data[at + 1];
    const uint16_t nodeLength = Read<uint16_t>(Data, at + 2);
    if (nodeLength < 4 || nodeLength > end - at) return text + "(malformed device path)";
    if (type == 0x7F && subType == 0xFF) return text;
    if (type == 0x04 && subType == 0x04) {
      text += Ucs2Text(Data, at + 4, (nodeLength - 4u) / 2);
    } else {
      text += "(" + std::to_string(type) + "," + std::to_string(subType) + ")";
    }
    at += nodeLength;
  }
  return text + "(device path without end node)";
}

std::string DescribeImageLoad(const std::vector<uint8_t>& Data) {
  if (Data.size() < 32) return "image load event of " + Bytes(Data.size()) + " (too short)";
  const uint64_t location = Read<uint64_t>(Data, 0), length = Read<uint64_t>(Data, 8);
  const uint64_t pathLength = Read<uint64_t>(Data, 24);
  std::string text = "image at " + HexNumber(location) + ", " + Bytes(length);
  if (pathLength == 0) return text;
  if (pathLength > Data.size() - 32) return text + ", device path past the data";
  return text + ", " + DevicePathText(Data, 32, pathLength);
}

std::string DescribeVariable(const std::vector<uint8_t>& Data) {
  if (Data.size() < 32) return "variable record of " + Bytes(Data.size()) + " (too short)";
  const uint64_t nameLength = Read<uint64_t>(Data, 16), dataLength = Read<uint64_t>(Data, 24);
  if (nameLength > (Data.size() - 32) / 2) return "variable record with a name past the data";
  return "\"" + Ucs2Text(Data, 32, nameLength) + "\", " + Bytes(dataLength) + " of data";
}

std::string DescribeNoAction(const ParsedLog& Log, size_t Index, const std::vector<uint8_t>& Data) {
  static const char kSpecId[] = "Spec ID Event03";
  static const char kStartupLocality[] = "StartupLocality";
  if (Index == 0 && Log.CryptoAgile && Data.size() >= sizeof(kSpecId) &&
      std::memcmp(Data.data(), kSpecId, sizeof(kSpecId)) == 0) {
    std::string text = "Spec ID Event03, banks";
    for (uint16_t alg : Log.Algorithms) text += " " + BankName(alg);
    return text;
  }
  if (Data.size() == sizeof(kStartupLocality) + 1 &&
      std::memcmp(Data.data(), kStartupLocality, sizeof(kStartupLocality)) == 0) {
    return "StartupLocality " + std::to_string(Data.back());
  }
  return Printable(Data) ? Quoted(Data) : Bytes(Data.size());
}

}  // namespace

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
      {0x80000010, "EV_EFI_HCRTM_EVENT"},
      {0x800000E0, "EV_EFI_VARIABLE_AUTHORITY"},
  };
  auto it = kNames.find(Type);
  return it != kNames.end() ? it->second : HexNumber(Type);
}

std::string BankName(uint16_t Algorithm) {
  const std::string name = eventlog::TpmAlgorithmName(Algorithm);
  return name != "unknown" ? name : HexNumber(Algorithm);
}

std::string DescribeEvent(const ParsedLog& Log, size_t Index) {
  const LoggedEvent& e = Log.Events[Index];
  const std::vector<uint8_t>& d = e.Data;
  switch (e.Type) {
    case EV_NO_ACTION: return DescribeNoAction(Log, Index, d);
    case EV_SEPARATOR:
      if (d.size() == 4 && Read<uint32_t>(d, 0) == 0xFFFFFFFF) return "error separator";
      return d.size() == 4 ? "separator " + Hex(d) : Bytes(d.size());
    case EV_S_CRTM_VERSION:
      if (d.size() >= 2 && d.size() % 2 == 0 && Read<uint16_t>(d, d.size() - 2) == 0) {
        return "\"" + Ucs2Text(d, 0, d.size() / 2) + "\"";
      }
      break;
    case EV_EFI_PLATFORM_FIRMWARE_BLOB:
      if (d.size() == 16) return "firmware at " + HexNumber(Read<uint64_t>(d, 0)) + ", " + Bytes(Read<uint64_t>(d, 8));
      break;
    case EV_EFI_BOOT_SERVICES_APPLICATION:
    case EV_EFI_BOOT_SERVICES_DRIVER:
    case EV_EFI_RUNTIME_SERVICES_DRIVER: return DescribeImageLoad(d);
    case EV_EFI_VARIABLE_DRIVER_CONFIG:
    case EV_EFI_VARIABLE_BOOT:
    case EV_EFI_VARIABLE_AUTHORITY: return DescribeVariable(d);
    default: break;
  }
  return Printable(d) ? Quoted(d) : Bytes(d.size());
}

void PrintEvents(std::ostream& Out, const ParsedLog& Log, bool Full) {
  // The digest shown in the short form: SHA-256 when the log has it, else the first bank.
  uint16_t shown = 0;
  for (const LoggedEvent& e : Log.Events) {
    if (e.Digests.count(TPM_ALG_SHA256) != 0) {
      shown = TPM_ALG_SHA256;
      break;
    }
    if (shown == 0 && !e.Digests.empty()) shown = e.Digests.begin()->first;
  }
  std::vector<std::string> headers = {"#", "PCR", "TYPE"};
  if (!Full) headers.push_back(shown != 0 ? BankName(shown) : "DIGEST");
  headers.push_back("DATA");
  Table table(headers);
  for (size_t i = 0; i < Log.Events.size(); ++i) {
    const LoggedEvent& e = Log.Events[i];
    std::vector<std::string> row = {std::to_string(i), std::to_string(e.Pcr), EventTypeName(e.Type)};
    if (!Full) {
      auto digest = e.Digests.find(shown);
      row.push_back(digest != e.Digests.end() ? DigestText(digest->second, false) : "-");
    }
    row.push_back(DescribeEvent(Log, i));
    table.AddRow(row);
    if (Full) {
      for (const auto& [alg, digest] : e.Digests) table.AddRow({"", "", "  " + BankName(alg), Hex(digest)});
    }
  }
  table.Print(Out);
}

Json EventsJson(const ParsedLog& Log) {
  Json events = Json::Array();
  for (size_t i = 0; i < Log.Events.size(); ++i) {
    const LoggedEvent& e = Log.Events[i];
    Json digests = Json::Object();
    for (const auto& [alg, digest] : e.Digests) digests.Set(BankName(alg), Hex(digest));
    Json event = Json::Object();
    event.Set("index", static_cast<uint64_t>(i))
        .Set("offset", static_cast<uint64_t>(e.Offset))
        .Set("pcr", e.Pcr)
        .Set("type", EventTypeName(e.Type))
        .Set("typeValue", e.Type)
        .Set("digests", std::move(digests))
        .Set("data", Hex(e.Data))
        .Set("description", DescribeEvent(Log, i));
    events.Add(std::move(event));
  }
  return events;
}

void PrintPcrs(std::ostream& Out, const PcrValues& Pcrs, const PcrValues* Replay, bool Full) {
  std::set<uint32_t> indexes;
  for (const auto& [alg, bank] : Pcrs) {
    for (const auto& [pcr, value] : bank) indexes.insert(pcr);
  }
  auto replayed = [Replay](uint16_t Alg, uint32_t Pcr, const std::vector<uint8_t>& Value) {
    auto bank = Replay->find(Alg);
    return bank != Replay->end() && bank->second.count(Pcr) != 0 && bank->second.at(Pcr) == Value;
  };
  auto valueOf = [&Pcrs](uint16_t Alg, uint32_t Pcr) -> const std::vector<uint8_t>* {
    auto value = Pcrs.at(Alg).find(Pcr);
    return value != Pcrs.at(Alg).end() ? &value->second : nullptr;
  };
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
