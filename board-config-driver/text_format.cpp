#include "board-config-driver/text_format.h"

#include "board-config-driver/status_names.h"

namespace {

constexpr UINTN kUnbounded = ~UINTN{0};

// Where the formatter writes: Limit is the number of characters that fit before the terminating
// NUL (all ones for an unbounded buffer), Count the number written so far.
struct TEXT_OUTPUT {
  CHAR16* Buffer;
  UINTN Limit;
  UINTN Count;
};

bool IsFull(const TEXT_OUTPUT& Output) { return Output.Count >= Output.Limit; }

void PutChar(TEXT_OUTPUT& Output, CHAR16 Character) {
  if (!IsFull(Output)) Output.Buffer[Output.Count++] = Character;
}

constexpr CHAR8 kNullText[] = "(null)";

void PutAscii(TEXT_OUTPUT& Output, const CHAR8* String) {
  if (String == nullptr) String = kNullText;
  // Through UINT8, so that a byte above 0x7F becomes the code point of the same value.
  for (; *String != 0 && !IsFull(Output); ++String) PutChar(Output, static_cast<UINT8>(*String));
}

void PutUcs2(TEXT_OUTPUT& Output, const CHAR16* String) {
  if (String == nullptr) {
    PutAscii(Output, kNullText);
    return;
  }
  for (; *String != 0 && !IsFull(Output); ++String) PutChar(Output, *String);
}

// Integer conversions: Value is already sign-extended from 32 bits for the 32-bit letters.
void PutInteger(TEXT_OUTPUT& Output, INT64 Value, UINTN Radix, BOOLEAN Is64, bool UpperCase, CHAR16 Pad,
                UINTN Width) {
  CHAR8 digits[24];
  const CHAR8* last = ValueToDigits(Value, digits, Radix, Is64);
  const UINTN length = static_cast<UINTN>(last - digits) + 1;
  for (UINTN n = length; n < Width && !IsFull(Output); ++n) PutChar(Output, Pad);
  for (UINTN n = length; n > 0 && !IsFull(Output); --n) {
    CHAR16 c = static_cast<UINT8>(digits[n - 1]);
    if (UpperCase && c >= u'a' && c <= u'f') c = static_cast<CHAR16>(c - u'a' + u'A');
    PutChar(Output, c);
  }
}

// GUID and status texts are formatted by FormatText itself into the rest of the buffer; the
// room passed on keeps the cut where the whole output would have it.
UINTN RemainingRoom(const TEXT_OUTPUT& Output) {
  return Output.Limit == kUnbounded ? 0 : Output.Limit - Output.Count + 1;
}

void PutGuid(TEXT_OUTPUT& Output, const EFI_GUID* Guid, bool UpperCase) {
  if (Guid == nullptr) {
    PutAscii(Output, kNullText);
    return;
  }
  const CHAR16* format = UpperCase ? u"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                                   : u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
  const UINT8* d4 = Guid->Data4;
  Output.Count += FormatText(Output.Buffer + Output.Count, RemainingRoom(Output), format, UINT64{Guid->Data1},
                             UINT64{Guid->Data2}, UINT64{Guid->Data3}, UINT64{d4[0]}, UINT64{d4[1]}, UINT64{d4[2]},
                             UINT64{d4[3]}, UINT64{d4[4]}, UINT64{d4[5]}, UINT64{d4[6]}, UINT64{d4[7]});
}

void PutStatus(TEXT_OUTPUT& Output, EFI_STATUS Status) {
  const CHAR8* name = GetStatusName(Status);
  if (name != nullptr) {
    Output.Count += FormatText(Output.Buffer + Output.Count, RemainingRoom(Output), u"%a", name);
  } else {
    Output.Count +=
        FormatText(Output.Buffer + Output.Count, RemainingRoom(Output), u"%S(%X)", "Status Code", Status);
  }
}

bool IsIntegerLetter(CHAR16 Letter) { return Letter == u'd' || Letter == u'i' || Letter == u'x' || Letter == u'X'; }

// True when ParseDecimal took a sign somewhere in [Start, End).
bool HasSign(const CHAR16* Start, const CHAR16* End) {
  for (; Start < End; ++Start) {
    const UINT8 low = static_cast<UINT8>(*Start);
    if (low == '-' || low == '+') return true;
  }
  return false;
}

}  // namespace

UINTN EFIAPI FormatTextV(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, __builtin_ms_va_list Arguments) {
  if (Buffer == nullptr || Format == nullptr) return kUnbounded;
  TEXT_OUTPUT output = {Buffer, BufferSize == 0 ? kUnbounded : BufferSize - 1, 0};

  const CHAR16* f = Format;
  while (*f != 0 && !IsFull(output)) {
    if (*f != u'%') {
      PutChar(output, *f++);
      continue;
    }
    ++f;
    if (*f == u'%') {
      PutChar(output, u'%');
      ++f;
      continue;
    }

    CHAR16 pad = u' ';
    if (*f == u'0') {
      pad = u'0';
      ++f;
    }
    INT32 width;
    if (*f == u'*') {
      width = static_cast<INT32>(static_cast<UINT32>(__builtin_va_arg(Arguments, UINT64)));
      ++f;
    } else {
      const CHAR16* start = f;
      width = ParseDecimal(start, &f);
      if (HasSign(start, f)) width = 0;
    }
    if (width < 0) width = 0;

    // A format that ends inside a conversion ends the output there.
    CHAR16 letter = *f;
    if (letter == 0) break;
    ++f;
    BOOLEAN is64 = FALSE;
    if (letter == u'l' && IsIntegerLetter(*f)) {
      is64 = TRUE;
      letter = *f++;
    }

    switch (letter) {
      case u's':
        PutUcs2(output, reinterpret_cast<const CHAR16*>(__builtin_va_arg(Arguments, UINT64)));
        break;
      case u'S':
      case u'a':
        PutAscii(output, reinterpret_cast<const CHAR8*>(__builtin_va_arg(Arguments, UINT64)));
        break;
      case u'c':
        PutChar(output, static_cast<CHAR16>(__builtin_va_arg(Arguments, UINT64)));
        break;
      case u'g':
      case u'G':
        PutGuid(output, reinterpret_cast<const EFI_GUID*>(__builtin_va_arg(Arguments, UINT64)), letter == u'G');
        break;
      case u'r':
        PutStatus(output, __builtin_va_arg(Arguments, UINT64));
        break;
      case u'd':
      case u'i':
      case u'x':
      case u'X':
      case u'p': {
        if (letter == u'p') is64 = TRUE;
        const UINT64 slot = __builtin_va_arg(Arguments, UINT64);
        const INT64 value = is64 ? static_cast<INT64>(slot) : static_cast<INT64>(static_cast<INT32>(slot));
        const UINTN radix = (letter == u'd' || letter == u'i') ? 10 : 16;
        PutInteger(output, value, radix, is64, letter == u'X' || letter == u'p', pad, static_cast<UINTN>(width));
        break;
      }
      default:
        PutChar(output, letter);
        break;
    }
  }

  Buffer[output.Count] = 0;
  return output.Count;
}

UINTN EFIAPI FormatText(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...) {
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, Format);
  const UINTN count = FormatTextV(Buffer, BufferSize, Format, arguments);
  __builtin_ms_va_end(arguments);
  return count;
}

UINTN EFIAPI FormatTextUnbounded(CHAR16* Buffer, const CHAR16* Format, ...) {
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, Format);
  const UINTN count = FormatTextV(Buffer, 0, Format, arguments);
  __builtin_ms_va_end(arguments);
  return count;
}

CHAR8* ValueToDigits(INT64 Value, CHAR8* Digits, UINTN Radix, BOOLEAN Is64) {
  const bool negative = Value < 0;
  const UINT64 base = Radix == 16 ? 16 : 10;
  // Unsigned arithmetic, so that the most negative value has a magnitude too.
  UINT64 magnitude = static_cast<UINT64>(Value);
  if (negative) {
    if (base == 10) {
      magnitude = 0 - magnitude;
    } else if (!Is64) {
      magnitude &= 0xFFFFFFFFu;
    }
  }
  CHAR8* p = Digits;
  do {
    *p++ = "0123456789abcdef"[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  if (negative && base == 10) *p++ = '-';
  *p = 0;
  return p - 1;
}

INT32 ParseDecimal(const CHAR16* String, const CHAR16** End) {
  // Only the low byte of each character counts.
  auto low = [](const CHAR16* c) { return static_cast<UINT8>(*c); };
  const CHAR16* p = String;
  while (low(p) == ' ' || low(p) == '\t') ++p;

  bool negative = false;
  if (low(p) == '-') {
    negative = true;
    ++p;
  }
  if (low(p) == '+') ++p;

  // The magnitude saturates just above 2^31, which is enough to decide the clamp, while the
  // digits are still all taken.
  constexpr UINT64 kTwoTo31 = UINT64{1} << 31;
  UINT64 magnitude = 0;
  for (; low(p) >= '0' && low(p) <= '9'; ++p) {
    magnitude = magnitude * 10 + (low(p) - '0');
    if (magnitude > kTwoTo31) magnitude = kTwoTo31 + 1;
  }
  *End = p;

  if (negative) return magnitude >= kTwoTo31 ? INT32{-2147483647 - 1} : -static_cast<INT32>(magnitude);
  return magnitude >= kTwoTo31 ? INT32{2147483647} : static_cast<INT32>(magnitude);
}
