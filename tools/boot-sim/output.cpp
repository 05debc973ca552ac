/*
 * Formats everything boot-sim prints: hex digests, counts, EFI status names, aligned tables, JSON
 * and a progress line. Table::Print measures every cell before printing any line, so all rows must
 * be added first. Json::Write recurses through arrays and objects, passing a depth that sets the
 * indentation. Progress runs a watch thread from construction to destruction; the mutex guards the
 * shared step text and flags between it and Step.
 */
#include "tools/boot-sim/output.h"

#include <algorithm>
#include <cstdio>

#include "board-config-driver/status_names.h"

namespace bootsim {

std::string Hex(const std::vector<uint8_t>& Bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(Bytes.size() * 2);
  for (uint8_t b : Bytes) {
    // High nibble first, so 0xA5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string DigestText(const std::vector<uint8_t>& Digest, bool Full) {
  // Twelve digits are six bytes: a 32-byte SHA-256 digest's 64 digits shrink to the first 12 plus
  // "..", while a digest of six bytes or fewer prints whole.
  constexpr size_t kShortDigits = 12;
  std::string hex = Hex(Digest);
  if (Full || hex.size() <= kShortDigits) return hex;
  return hex.substr(0, kShortDigits) + "..";
}

std::string HexNumber(uint64_t Value) {
  // "0x", at most 16 hex digits and the terminating null fit in 24 characters.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(Value));
  return text;
}

std::string HexByte(uint8_t Value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", Value);
  return text;
}

// Only exactly one takes the singular: Count(0, "event") gives "0 events".
std::string Count(uint64_t N, const std::string& Noun) { return std::to_string(N) + " " + Noun + (N == 1 ? "" : "s"); }

std::string StatusText(uint64_t Status) {
  // A null name means an unknown status, which falls back to its hex value.
  const CHAR8* name = GetStatusName(Status);
  return name != nullptr ? reinterpret_cast<const char*>(name) : HexNumber(Status);
}

void Table::Print(std::ostream& Out, const std::string& Indent) const {
  // Widths start at the header count but grow to the longest row, so a row with more cells than
  // headers is still measured.
  std::vector<size_t> widths(headers_.size());
  auto widen = [&widths](const std::vector<std::string>& Cells) {
    if (widths.size() < Cells.size()) widths.resize(Cells.size());
    for (size_t i = 0; i < Cells.size(); ++i) widths[i] = std::max(widths[i], Cells[i].size());
  };
  widen(headers_);
  for (const auto& row : rows_) widen(row);
  auto print = [&](const std::vector<std::string>& Cells) {
    std::string line = Indent;
    for (size_t i = 0; i < Cells.size(); ++i) {
      line += Cells[i];
      // Each cell but the last is padded to its column width plus two: a width of 5 and cell "ab"
      // get 5 - 2 + 2 = 5 spaces.
      if (i + 1 < Cells.size()) line += std::string(widths[i] - Cells[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    Out << line << '\n';
  };
  bool headed = false;
  // The header line is printed only if at least one header is non-empty.
  for (const std::string& h : headers_) headed = headed || !h.empty();
  if (headed) print(headers_);
  for (const auto& row : rows_) print(row);
}

Json::Json(Kind K) {
  if (K == Kind::Array) {
    value_ = std::vector<Json>();
  } else {
    value_ = Members();
  }
}

Json& Json::Add(Json Value) {
  // std::get throws std::bad_variant_access when the value is not an array, so Add suits only
  // Json::Array().
  std::get<std::vector<Json>>(value_).push_back(std::move(Value));
  return *this;
}

Json& Json::Set(const std::string& Key, Json Value) {
  // No check for a repeated key: a second Set with the same key appends another member.
  std::get<Members>(value_).emplace_back(Key, std::move(Value));
  return *this;
}

namespace {

// Control characters and every byte outside ASCII are escaped, so that the document is valid
// whatever bytes a string carries.
void WriteString(std::ostream& Out, const std::string& Text) {
  Out << '"';
  for (unsigned char c : Text) {
    if (c == '"' || c == '\\') {
      Out << '\\' << c;
    } else if (c == '\n') {
      Out << "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", c);
      Out << escape;
    } else {
      Out << c;
    }
  }
  Out << '"';
}

}  // namespace

void Json::Write(std::ostream& Out, int Depth) const {
  // Children sit one level deeper than the closing bracket: at depth 0 members are indented two
  // spaces and the bracket starts at column 0.
  const std::string indent(2 * (Depth + 1), ' ');
  const std::string close(2 * Depth, ' ');
  if (std::holds_alternative<std::nullptr_t>(value_)) {
    Out << "null";
  } else if (const bool* b = std::get_if<bool>(&value_)) {
    Out << (*b ? "true" : "false");
  } else if (const int64_t* i = std::get_if<int64_t>(&value_)) {
    Out << *i;
  } else if (const uint64_t* u = std::get_if<uint64_t>(&value_)) {
    Out << *u;
  } else if (const std::string* s = std::get_if<std::string>(&value_)) {
    WriteString(Out, *s);
  } else if (const auto* items = std::get_if<std::vector<Json>>(&value_)) {
    // Empty containers are written inline, with no newline or indentation.
    if (items->empty()) {
      Out << "[]";
      return;
    }
    Out << "[\n";
    for (size_t n = 0; n < items->size(); ++n) {
      Out << indent;
      (*items)[n].Write(Out, Depth + 1);
      Out << (n + 1 < items->size() ? ",\n" : "\n");
    }
    Out << close << ']';
  } else {
    const Members& members = std::get<Members>(value_);
    if (members.empty()) {
      Out << "{}";
      return;
    }
    Out << "{\n";
    for (size_t n = 0; n < members.size(); ++n) {
      Out << indent;
      WriteString(Out, members[n].first);
      Out << ": ";
      members[n].second.Write(Out, Depth + 1);
      Out << (n + 1 < members.size() ? ",\n" : "\n");
    }
    Out << close << '}';
  }
}

Progress::Progress(std::ostream& Out) : out_(Out), start_(std::chrono::steady_clock::now()) {
  // The thread waits until one second after start or until the destructor sets done_; the
  // predicate form returns true when done_ is set, and the thread then exits without printing.
  watch_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_.wait_until(lock, start_ + std::chrono::seconds(1), [this] { return done_; })) return;
    // Set under the lock, so each later Step prints itself; the step already under way at the
    // one-second mark is printed here.
    showing_ = true;
    if (!step_.empty()) PrintLocked();
  });
}

Progress::~Progress() {
  {
    // Setting done_ under the mutex before notifying means the waiting thread cannot miss it; join
    // must finish before the members the thread uses are destroyed.
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  ended_.notify_all();
  watch_.join();
}

void Progress::Step(const std::string& What) {
  const std::lock_guard<std::mutex> lock(mutex_);
  step_ = What;
  if (showing_) PrintLocked();
}

void Progress::PrintLocked() {
  // Whole tenths of a second: 1234 ms gives 12 tenths, printed as "1.2 s".
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count() / 100;
  out_ << "boot-sim: " << tenths / 10 << "." << tenths % 10 << " s: " << step_ << std::endl;
}

}  // namespace bootsim
