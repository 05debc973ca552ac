// What boot-sim prints: aligned text tables, digests in hex (shortened unless full ones are
// asked for), and a small JSON document model for --json.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace bootsim {

std::string Hex(const std::vector<uint8_t>& Bytes);
// The first 12 hex digits and "..", or all of them when Full (or when there are no more).
std::string DigestText(const std::vector<uint8_t>& Digest, bool Full);
std::string HexNumber(uint64_t Value);  // 0x1A2B
std::string HexByte(uint8_t Value);     // 0x0A
// "1 event", "2 events".
std::string Count(uint64_t N, const std::string& Noun);
// The name of an EFI_STATUS ("EFI_SUCCESS", ...), or its value in hex.
std::string StatusText(uint64_t Status);

// Columns left-aligned to their widest cell, two spaces apart, the last one unpadded. A table
// whose headers are all empty prints no header line.
class Table {
 public:
  explicit Table(std::vector<std::string> Headers) : headers_(std::move(Headers)) {}
  void AddRow(std::vector<std::string> Cells) { rows_.push_back(std::move(Cells)); }
  bool Empty() const { return rows_.empty(); }
  void Print(std::ostream& Out, const std::string& Indent = "  ") const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

// A JSON value; objects keep their keys in insertion order.
class Json {
 public:
  Json() : value_(nullptr) {}
  Json(bool Value) : value_(Value) {}
  Json(int Value) : value_(static_cast<int64_t>(Value)) {}
  Json(int64_t Value) : value_(Value) {}
  Json(uint64_t Value) : value_(Value) {}
  Json(unsigned Value) : value_(static_cast<uint64_t>(Value)) {}
  Json(const char* Value) : value_(std::string(Value)) {}
  Json(std::string Value) : value_(std::move(Value)) {}
  static Json Array() { return Json(Kind::Array); }
  static Json Object() { return Json(Kind::Object); }

  // Add appends to an array; Set appends a member to an object (each key once).
  Json& Add(Json Value);
  Json& Set(const std::string& Key, Json Value);

  void Write(std::ostream& Out, int Depth = 0) const;

 private:
  enum class Kind { Array, Object };
  using Members = std::vector<std::pair<std::string, Json>>;
  explicit Json(Kind K);

  std::variant<std::nullptr_t, bool, int64_t, uint64_t, std::string, std::vector<Json>, Members> value_;
};

// What a run is doing, on standard error, once it has taken longer than a second: the step under
// way then, and each later step as it begins, with the time since the start. A run done within a
// second prints nothing.
class Progress {
 public:
  explicit Progress(std::ostream& Out);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Step(const std::string& What);

 private:
  void PrintLocked();

  std::ostream& out_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool showing_ = false;  // past the first second
  std::string step_;
  std::thread watch_;
};

}  // namespace bootsim
