/*
 * Turns one replayed event-log entry into a JSON record. Each digest is listed under its bank name
 * as hex text, the event data is base64-encoded, and type and data are wrapped as pcclient_std
 * content under the record number the caller chooses.
 */
#include "tools/boot-sim/cel_json.h"

#include <string>

#include "tools/boot-sim/log_view.h"

namespace bootsim {

namespace {

// Standard padded base64: each 3-byte group gives four characters, and a short last group is
// padded with '='. For example, bytes 0x01 0x02 form group 0x010200, which yields "AQI=".
std::string Base64(std::span<const uint8_t> Data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((Data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < Data.size(); i += 3) {
    const size_t left = Data.size() - i;
    const uint32_t group = (uint32_t{Data[i]} << 16) | (left > 1 ? uint32_t{Data[i + 1]} << 8 : 0) | (left > 2 ? Data[i + 2] : 0);
    text.push_back(kAlphabet[(group >> 18) & 0x3F]);
    text.push_back(kAlphabet[(group >> 12) & 0x3F]);
    text.push_back(left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    text.push_back(left > 2 ? kAlphabet[group & 0x3F] : '=');
  }
  return text;
}

}  // namespace

Json CelRecord(const eventlog::EventView& E, uint64_t RecordNumber) {
  Json digests = Json::Array();
  for (const auto& [alg, digest] : E.Digests) {
    Json entry = Json::Object();
    // The digest bytes are copied into a vector so that Hex can take them.
    entry.Set("hashAlg", BankName(alg)).Set("digest", Hex(std::vector<uint8_t>(digest.begin(), digest.end())));
    digests.Add(std::move(entry));
  }
  Json content = Json::Object();
  content.Set("event_type", E.Type).Set("event_data", Base64(E.Data));
  Json record = Json::Object();
  record.Set("recnum", RecordNumber)
      .Set("pcr", E.Pcr)
      .Set("digests", std::move(digests))
      .Set("content_type", "pcclient_std")
      .Set("content", std::move(content));
  return record;
}

}  // namespace bootsim
