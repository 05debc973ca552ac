// The formatter is checked on a table of conversions (each through the unbounded, the exactly
// sized and a roomy bounded call), on a cut at every buffer size against the full output, and
// against the host's snprintf wherever the two define the same integer output. Every call
// writes into a buffer followed by guard characters that must survive.
#include "board-config-driver/text_format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr CHAR16 kGuard = 0xBEEF;
constexpr UINTN kAllOnes = ~UINTN{0};

template <typename T>
UINT64 Slot(T* Pointer) {
  return reinterpret_cast<UINT64>(Pointer);
}

const EFI_GUID kSioGuid = {0x560BF58A, 0x1E0D, 0x4D7E, {0x95, 0x3F, 0x29, 0x80, 0xA2, 0x61, 0xE0, 0x31}};
const EFI_GUID kSmallGuid = {0x00000001, 0x0002, 0x0003, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

struct FORMATTED {
  std::u16string Text;
  UINTN Result;
};

// Calls FormatText (or FormatTextUnbounded for Size 0) on a buffer of Room characters plus
// guards, checks the NUL and the guards, and returns the text before the NUL.
FORMATTED Format(UINTN Size, const CHAR16* Fmt, UINT64 A = 0, UINT64 B = 0, UINT64 C = 0) {
  constexpr UINTN kRoom = 256;
  std::vector<CHAR16> buffer(kRoom + 16, kGuard);
  const UINTN result = Size == 0 ? FormatTextUnbounded(buffer.data(), Fmt, A, B, C)
                                 : FormatText(buffer.data(), Size, Fmt, A, B, C);
  EXPECT_LT(result, Size == 0 ? kRoom : Size);
  if (result >= kRoom) return {u"", result};
  EXPECT_EQ(buffer[result], 0) << "no NUL after the text";
  const UINTN used = Size == 0 ? result + 1 : Size;
  for (UINTN i = used; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << "written past the buffer at " << i;
  return {std::u16string(buffer.data(), result), result};
}

std::string Narrow(const std::u16string& Text) {
  std::string out;
  for (char16_t c : Text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

struct FORMAT_CASE {
  const CHAR16* Format;
  UINT64 A, B, C;
  const CHAR16* Expected;
};

TEST(FormatText, ConversionTable) {
  const FORMAT_CASE cases[] = {
      // Text, percent signs, and letters that are no conversion.
      {u"plain text", 0, 0, 0, u"plain text"},
      {u"100%%", 0, 0, 0, u"100%"},
      {u"%%d", 5, 0, 0, u"%d"},
      {u"%u|%lu|%5k|%05%", 0, 0, 0, u"u|lu|k|%"},
      {u"%q%d", 7, 0, 0, u"q7"},  // an unknown letter takes no argument
      {u"end%", 0, 0, 0, u"end"},
      {u"end%05", 0, 0, 0, u"end"},
      {u"end%*", 3, 0, 0, u"end"},
      {u"end%l", 0, 0, 0, u"endl"},
      {u"\u263A%%\u00E9", 0, 0, 0, u"\u263A%\u00E9"},
      // Strings: no padding; ASCII bytes above 0x7F keep their value as code points.
      {u"<%s>", Slot(u"wide \u263A"), 0, 0, u"<wide \u263A>"},
      {u"%S|%a", Slot("ab"), Slot("cd"), 0, u"ab|cd"},
      {u"[%8s|%08a]", Slot(u"x"), Slot("y"), 0, u"[x|y]"},
      {u"[%s%a]", Slot(u""), Slot(""), 0, u"[]"},
      {u"%a", Slot("\x80\xE9\xFF"), 0, 0, u"\u0080\u00E9\u00FF"},
      {u"%S", Slot("caf\xE9"), 0, 0, u"caf\u00E9"},
      {u"%s|%S|%a", 0, 0, 0, u"(null)|(null)|(null)"},
      // Characters: the low 16 bits of the slot.
      {u"%c%c%5c", 'A', 0xFFFF0042, 'C', u"ABC"},
      {u"%c", 0x263A, 0, 0, u"\u263A"},
      // Integers.
      {u"%08x", 0x1F, 0, 0, u"0000001f"},
      {u"%8X", 0x1F, 0, 0, u"      1F"},
      {u"%x", static_cast<UINT64>(-1), 0, 0, u"ffffffff"},
      {u"%lx", static_cast<UINT64>(-1), 0, 0, u"ffffffffffffffff"},
      {u"%d", static_cast<UINT64>(-42), 0, 0, u"-42"},
      {u"%ld", 0, 0, 0, u"0"},
      {u"%05d|%5d|%05i", static_cast<UINT64>(-42), static_cast<UINT64>(-42), 42, u"00-42|  -42|00042"},
      {u"%d|%i", 0xFFFFFFFF0000002A, 0x80000000, 0, u"42|-2147483648"},  // 32-bit letters read the low half
      {u"%x|%X", 0x123456789ABCDEF0, 0x80000000, 0, u"9abcdef0|80000000"},
      {u"%lX|%li", 0xABCDEF0123456789, 0x8000000000000000, 0, u"ABCDEF0123456789|-9223372036854775808"},
      {u"%p|%p", 0xDEADBEEF, static_cast<UINT64>(-1), 0, u"DEADBEEF|FFFFFFFFFFFFFFFF"},
      {u"%012p", 0xabc, 0, 0, u"000000000ABC"},
      {u"%2d|%0d|%010lx", 12345, 7, 0xabc, u"12345|7|0000000abc"},
      // Widths from the argument list, and widths written with a sign (read as 0).
      {u"%*d", 6, 42, 0, u"    42"},
      {u"%0*x", 4, 0xa, 0, u"000a"},
      {u"%*d", 0xFFFFFFFF00000003, 7, 0, u"  7"},  // the low 32 bits of the width's slot
      {u"%*d|", static_cast<UINT64>(-5), 42, 0, u"42|"},
      {u"%-5d|%+5d|%0-5x", 42, 42, 0xa, u"42|42|a"},
      {u"% 5d", 42, 0, 0, u"   42"},  // blanks before the width digits are skipped
      // GUIDs.
      {u"%g", Slot(&kSioGuid), 0, 0, u"560bf58a-1e0d-4d7e-953f-2980a261e031"},
      {u"%G", Slot(&kSioGuid), 0, 0, u"560BF58A-1E0D-4D7E-953F-2980A261E031"},
      {u"{%40g}", Slot(&kSmallGuid), 0, 0, u"{00000001-0002-0003-0001-020304050607}"},
      {u"%g", 0, 0, 0, u"(null)"},
      // Status values.
      {u"%r", 0, 0, 0, u"EFI_SUCCESS"},
      {u"%r", 0x800000000000000E, 0, 0, u"EFI_NOT_FOUND"},
      {u"%r", 0xA000000000000002, 0, 0, u"EFI_NOT_AVAILABLE_YET"},
      {u"%r", 0x2000000000000001, 0, 0, u"EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {u"%r", 0x8000000000000021, 0, 0, u"EFI_COMPROMISED_DATA"},
      {u"%r", 4, 0, 0, u"EFI_WARN_BUFFER_TOO_SMALL"},
      {u"%r|%r", 0x8000000000000000, 0xC000000000000000, 0, u"Status Code(0)|Status Code(0)"},
      {u"%r", 0x8000000000000063, 0, 0, u"Status Code(63)"},
      {u"%r", 0x80000000FFFFFFFF, 0, 0, u"Status Code(FFFFFFFF)"},
      {u"<%10r>", 0x8000000000000003, 0, 0, u"<EFI_UNSUPPORTED>"},
      // The board's variable names.
      {u"NV_SIO%X_LD%X", 0, 3, 0, u"NV_SIO0_LD3"},
      {u"NV_SIO%X_LD%X", 1, 10, 0, u"NV_SIO1_LDA"},
  };
  for (const FORMAT_CASE& c : cases) {
    SCOPED_TRACE(Narrow(c.Format));
    const std::u16string expected = c.Expected;
    const FORMATTED unbounded = Format(0, c.Format, c.A, c.B, c.C);
    EXPECT_EQ(unbounded.Text, expected);
    EXPECT_EQ(unbounded.Result, expected.size());
    const FORMATTED exact = Format(expected.size() + 1, c.Format, c.A, c.B, c.C);
    EXPECT_EQ(exact.Text, expected);
    EXPECT_EQ(exact.Result, expected.size());
    EXPECT_EQ(Format(200, c.Format, c.A, c.B, c.C).Text, expected);
  }
}

// A cut falls wherever the buffer ends, also inside a string, the pad, a GUID or a status name:
// every size gives the leading part of the full output, NUL-terminated, and counts it.
TEST(FormatText, CutAtEveryBufferSize) {
  const FORMAT_CASE cases[] = {
      {u"ABCDEFG", 0, 0, 0, nullptr},
      {u"<%s>", Slot(u"wide"), 0, 0, nullptr},
      {u"%a|%S", Slot("ascii"), Slot("\xE9t\xE9"), 0, nullptr},
      {u"[%8X]", 0x1F, 0, 0, nullptr},
      {u"%05d;%lx", static_cast<UINT64>(-42), 0xFEDCBA9876543210, 0, nullptr},
      {u"%g/%G", Slot(&kSioGuid), Slot(&kSmallGuid), 0, nullptr},
      {u"%r %r", 0x800000000000000E, 0x8000000000000063, 0, nullptr},
      {u"%c%c%%", 'x', 'y', 0, nullptr},
      {u"NV_SIO%X_LD%X", 1, 10, 0, nullptr},
  };
  for (const FORMAT_CASE& c : cases) {
    SCOPED_TRACE(Narrow(c.Format));
    const std::u16string full = Format(0, c.Format, c.A, c.B, c.C).Text;
    for (UINTN size = 1; size <= full.size() + 2; ++size) {
      SCOPED_TRACE(size);
      const UINTN kept = size - 1 < full.size() ? size - 1 : full.size();
      const FORMATTED cut = Format(size, c.Format, c.A, c.B, c.C);
      EXPECT_EQ(cut.Text, full.substr(0, kept));
      EXPECT_EQ(cut.Result, kept);
    }
  }
  EXPECT_EQ(Format(6, u"ABCDEFG").Text, u"ABCDE");
}

TEST(FormatText, NullBufferOrFormatWritesNothing) {
  CHAR16 buffer[4] = {kGuard, kGuard, kGuard, kGuard};
  EXPECT_EQ(FormatText(nullptr, 4, u"x"), kAllOnes);
  EXPECT_EQ(FormatTextUnbounded(nullptr, u"x"), kAllOnes);
  EXPECT_EQ(FormatText(buffer, 4, nullptr), kAllOnes);
  EXPECT_EQ(FormatTextUnbounded(buffer, nullptr), kAllOnes);
  for (CHAR16 c : buffer) EXPECT_EQ(c, kGuard);

  const FORMATTED one = Format(1, u"%s", Slot(u"text"));
  EXPECT_EQ(one.Text, u"");
  EXPECT_EQ(one.Result, 0u);
}

// A caller's own variadic function that takes one argument for itself and hands the rest on.
UINTN EFIAPI PrefixedFormat(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...) {
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, Format);
  const UINT64 skipped = __builtin_va_arg(arguments, UINT64);
  const UINTN count = FormatTextV(Buffer, BufferSize, Format, arguments);
  __builtin_ms_va_end(arguments);
  return skipped == 99 ? count : 0;
}

TEST(FormatTextV, ContinuesTheCallersArgumentList) {
  CHAR16 buffer[32];
  EXPECT_EQ(PrefixedFormat(buffer, 32, u"%d-%a-%lx", UINT64{99}, UINT64{7}, "s", UINT64{0x10}), 6u);
  EXPECT_EQ(std::u16string(buffer), u"7-s-10");
}

// Integer conversions wherever snprintf has the same output: every letter, widths with both pad
// characters, over edge values and a spread of others. A zero-padded negative decimal is left
// out, as the formatter puts its pad before the sign (see the table above).
TEST(FormatText, IntegersMatchSnprintf) {
  struct LETTER {
    const char* Ours;
    const char* Host;
    bool Is64;
    bool Signed;
  };
  const LETTER letters[] = {
      {"d", "d", false, true},          {"i", "i", false, true},          {"x", "x", false, false},
      {"X", "X", false, false},         {"ld", PRId64, true, true},       {"li", PRIi64, true, true},
      {"lx", PRIx64, true, false},      {"lX", PRIX64, true, false},      {"p", PRIX64, true, false},
  };
  const char* widths[] = {"", "1", "7", "0", "012", "24", "09"};

  std::vector<UINT64> values = {0, 1, 9, 10, 15, 16, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000,
                                0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF};
  UINT64 lcg = 0x2545F4914F6CDD1D;
  for (int i = 0; i < 200; ++i) {
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    values.push_back(lcg >> (i % 64));
  }

  for (const LETTER& letter : letters) {
    for (const char* width : widths) {
      for (UINT64 v : values) {
        const bool negative = letter.Signed && (letter.Is64 ? static_cast<INT64>(v) < 0 : static_cast<INT32>(v) < 0);
        if (negative && width[0] == '0') continue;
        const std::string ours = std::string("%") + width + letter.Ours;
        const std::string host = std::string("%") + width + letter.Host;
        char expected[64];
        if (letter.Is64) {
          snprintf(expected, sizeof(expected), host.c_str(), v);
        } else if (letter.Signed) {
          snprintf(expected, sizeof(expected), host.c_str(), static_cast<int32_t>(v));
        } else {
          snprintf(expected, sizeof(expected), host.c_str(), static_cast<uint32_t>(v));
        }
        const std::u16string format(ours.begin(), ours.end());
        ASSERT_EQ(Narrow(Format(0, format.c_str(), v).Text), expected) << ours << " of " << std::hex << v;
      }
    }
  }
}

TEST(ValueToDigits, WritesDigitsBackwardsWithSignAndNul) {
  struct CASE {
    INT64 Value;
    UINTN Radix;
    BOOLEAN Is64;
    const char* Expected;  // most significant first
  };
  const CASE cases[] = {
      {0, 10, FALSE, "0"},
      {0, 16, TRUE, "0"},
      {7, 10, FALSE, "7"},
      {1234567890, 10, FALSE, "1234567890"},
      {-42, 10, FALSE, "-42"},
      {INT64_MIN, 10, TRUE, "-9223372036854775808"},
      {INT64_MAX, 10, TRUE, "9223372036854775807"},
      {-1, 16, FALSE, "ffffffff"},
      {-1, 16, TRUE, "ffffffffffffffff"},
      {INT64_MIN, 16, TRUE, "8000000000000000"},
      {INT64_MIN, 16, FALSE, "0"},  // the low 32 bits of the value
      {0x1234567890, 16, FALSE, "1234567890"},  // a value that is not negative prints whole
      {0xABCDEF, 16, FALSE, "abcdef"},
      // Only 16 selects hexadecimal; any other radix is decimal.
      {255, 8, FALSE, "255"},
      {255, 0, FALSE, "255"},
      {-5, 1, FALSE, "-5"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Expected);
    CHAR8 digits[24 + 8];
    memset(digits, '~', sizeof(digits));
    const CHAR8* last = ValueToDigits(c.Value, digits, c.Radix, c.Is64);
    const std::string expected = c.Expected;
    ASSERT_EQ(last, digits + expected.size() - 1);
    EXPECT_EQ(last[1], 0);
    EXPECT_EQ(std::string(expected.rbegin(), expected.rend()), std::string(digits, expected.size()));
    for (size_t i = expected.size() + 1; i < sizeof(digits); ++i) EXPECT_EQ(digits[i], '~') << i;
  }
}

TEST(ParseDecimal, ValueAndStopPosition) {
  struct CASE {
    const CHAR16* Text;
    INT32 Value;
    UINTN Stop;
  };
  const CASE cases[] = {
      {u"  12x", 12, 4},
      {u"\t 7", 7, 3},
      {u"", 0, 0},
      {u" \t ", 0, 3},
      {u"abc", 0, 0},
      {u"0042", 42, 4},
      {u"-17d", -17, 3},
      {u"+5", 5, 2},
      {u"-+5", -5, 3},
      {u"+-5", 0, 1},
      {u"- 5", 0, 1},
      {u"-", 0, 1},
      {u"2147483647", 2147483647, 10},
      {u"2147483648", 2147483647, 10},
      {u"99999999999", 2147483647, 11},
      {u"-2147483648", INT32_MIN, 11},
      {u"-2147483647", -2147483647, 11},
      {u"-2147483649", INT32_MIN, 11},
      // Past 2^64: a magnitude that wrapped would come out small.
      {u"18446744073709551617x", 2147483647, 20},
      {u"-18446744073709551616", INT32_MIN, 21},
      {u"-000000000000000000000000000000000001", -1, 37},
      // Only the low byte of a character is looked at.
      {u"\u0120\u0131\u0132", 12, 3},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(Narrow(c.Text));
    const CHAR16* end = nullptr;
    EXPECT_EQ(ParseDecimal(c.Text, &end), c.Value);
    EXPECT_EQ(end, c.Text + c.Stop);
  }
}

}  // namespace
