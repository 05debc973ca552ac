// The board driver's text formatter with fuzzed formats and arguments.
//
// Input: the bounded call's buffer size (16-bit), the sixteen argument slots (64-bit each), a
// selector byte (which pointer arguments are NULL), a CHAR16 string, an ASCII string and a GUID
// (each string a length byte and its characters), then the format as CHAR16 characters.
//
// Arguments follow the format: the harness reads the format the way the formatter's syntax
// defines it (%[0][width]letter, '*' taking the width from an argument, l before d, i, x, X) and
// gives every string or GUID conversion a pointer to one of the fuzzed strings, or NULL; the
// other conversions get the fuzzed 64-bit values. A format that would need more than sixteen
// arguments is cut before the conversion that needs the seventeenth.
//
// Checked besides the sanitizers (output, strings and GUID are exactly sized heap blocks): a
// bounded call writes at most its buffer and is NUL-terminated, and returns what it wrote; when
// the whole output is small enough to be made with the unbounded form, the bounded output is
// exactly its first BufferSize - 1 characters.
#include <cstring>
#include <memory>
#include <vector>

#include "board-config-driver/text_format.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kSlots = 16;
constexpr size_t kMaxUnbounded = 1 << 16;

enum class Kind { Integer, Wide, Ascii, Guid };

UINT8 Low(CHAR16 C) { return static_cast<UINT8>(C); }

struct Conversions {
  std::vector<Kind> Arguments;  // in the order the formatter takes them
  size_t Bound = 0;             // most characters the whole output can have
};

// Reads Format as the formatter does; cuts it before a conversion that needs a seventeenth
// argument. Lengths of the string arguments bound the output.
Conversions Scan(std::vector<CHAR16>& Format, const UINT64 (&Values)[kSlots], size_t WideLength, size_t AsciiLength) {
  Conversions c;
  size_t i = 0;
  auto take = [&](Kind K) { c.Arguments.push_back(K); };
  while (Format[i] != 0) {
    const size_t start = i;
    if (Format[i] != u'%') {
      ++i;
      ++c.Bound;
      continue;
    }
    ++i;
    if (Format[i] == u'%') {
      ++i;
      ++c.Bound;
      continue;
    }
    if (Format[i] == u'0') ++i;
    UINT64 width = 0;
    if (Format[i] == u'*') {
      // The width argument is taken even when the format ends right after the '*'.
      if (c.Arguments.size() + 1 > kSlots) {
        Format[start] = 0;
        break;
      }
      const auto value = static_cast<INT32>(static_cast<UINT32>(Values[c.Arguments.size()]));
      width = value < 0 ? 0 : static_cast<UINT64>(value);
      take(Kind::Integer);
      ++i;
    } else {
      while (Low(Format[i]) == ' ' || Low(Format[i]) == '\t') ++i;
      if (Low(Format[i]) == '-') ++i;
      if (Low(Format[i]) == '+') ++i;
      for (; Low(Format[i]) >= '0' && Low(Format[i]) <= '9'; ++i) {
        width = width * 10 + (Low(Format[i]) - '0');
        if (width > kMaxUnbounded) width = kMaxUnbounded + 1;
      }
    }
    CHAR16 letter = Format[i];
    if (letter == 0) break;
    ++i;
    if (letter == u'l' && (Format[i] == u'd' || Format[i] == u'i' || Format[i] == u'x' || Format[i] == u'X')) {
      letter = Format[i++];
    }
    Kind kind = Kind::Integer;
    size_t length = 0;
    bool argument = true;
    switch (letter) {
      case u's': kind = Kind::Wide; length = WideLength; break;
      case u'S':
      case u'a': kind = Kind::Ascii; length = AsciiLength; break;
      case u'g':
      case u'G': kind = Kind::Guid; length = 36; break;
      case u'r': length = 64; break;
      case u'c': length = 1; break;
      case u'd':
      case u'i':
      case u'x':
      case u'X':
      case u'p': length = 21; break;
      default: argument = false; length = 1; break;
    }
    if (argument && c.Arguments.size() + 1 > kSlots) {
      Format[start] = 0;
      break;
    }
    if (argument) take(kind);
    c.Bound += (length > width ? length : width) + 6;  // "(null)" for a NULL pointer
  }
  return c;
}

template <typename T>
std::unique_ptr<T[]> Exact(const std::vector<T>& Values) {
  std::unique_ptr<T[]> copy(new T[Values.size()]);
  std::memcpy(copy.get(), Values.data(), Values.size() * sizeof(T));
  return copy;
}

UINTN Call(CHAR16* Buffer, UINTN Size, const CHAR16* Format, const UINT64 (&A)[kSlots]) {
  if (Size == 0) {
    return FormatTextUnbounded(Buffer, Format, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10],
                               A[11], A[12], A[13], A[14], A[15]);
  }
  return FormatText(Buffer, Size, Format, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11],
                    A[12], A[13], A[14], A[15]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const UINTN bufferSize = 1 + in.U16() % 1024;
  UINT64 values[kSlots];
  for (UINT64& v : values) v = in.U64();
  const uint8_t nulls = in.U8();

  std::vector<CHAR16> wide(in.U8());
  for (CHAR16& c : wide) c = static_cast<CHAR16>(in.U16() | 1);  // no NUL inside
  wide.push_back(0);
  std::vector<CHAR8> ascii(in.U8());
  for (CHAR8& c : ascii) c = static_cast<CHAR8>(in.U8() | 1);
  ascii.push_back(0);
  std::vector<uint8_t> guidBytes = in.Bytes(sizeof(EFI_GUID));
  guidBytes.resize(sizeof(EFI_GUID), 0);

  std::vector<CHAR16> format;
  while (in.Remaining() >= 2) format.push_back(in.U16());
  format.push_back(0);
  const Conversions conversions = Scan(format, values, wide.size() - 1, ascii.size() - 1);

  const auto wideCopy = Exact(wide);
  const auto asciiCopy = Exact(ascii);
  const auto guidCopy = Exact(guidBytes);
  const auto formatCopy = Exact(format);
  UINT64 arguments[kSlots] = {};
  for (size_t i = 0; i < conversions.Arguments.size(); ++i) {
    const bool null = ((nulls >> (i % 8)) & 1) != 0;
    switch (conversions.Arguments[i]) {
      case Kind::Integer: arguments[i] = values[i]; break;
      case Kind::Wide: arguments[i] = null ? 0 : reinterpret_cast<UINT64>(wideCopy.get()); break;
      case Kind::Ascii: arguments[i] = null ? 0 : reinterpret_cast<UINT64>(asciiCopy.get()); break;
      case Kind::Guid: arguments[i] = null ? 0 : reinterpret_cast<UINT64>(guidCopy.get()); break;
    }
  }

  std::unique_ptr<CHAR16[]> bounded(new CHAR16[bufferSize]);
  const UINTN written = Call(bounded.get(), bufferSize, formatCopy.get(), arguments);
  FUZZ_CHECK(written < bufferSize, "%zu characters written into %zu", static_cast<size_t>(written),
             static_cast<size_t>(bufferSize));
  FUZZ_CHECK(bounded[written] == 0, "no NUL after the output");

  if (conversions.Bound < kMaxUnbounded) {
    std::unique_ptr<CHAR16[]> whole(new CHAR16[conversions.Bound + 1]);
    const UINTN all = Call(whole.get(), 0, formatCopy.get(), arguments);
    FUZZ_CHECK(all <= conversions.Bound, "unbounded output of %zu characters", static_cast<size_t>(all));
    FUZZ_CHECK(whole[all] == 0, "no NUL after the unbounded output");
    const UINTN expected = all < bufferSize - 1 ? all : bufferSize - 1;
    FUZZ_CHECK(written == expected && std::memcmp(bounded.get(), whole.get(), written * sizeof(CHAR16)) == 0,
               "the bounded output is not the start of the whole output");
  }
  return 0;
}
