// The board driver's own text formatter: CHAR16 output into a caller's buffer, with conversions
// for strings, characters, integers, GUIDs and EFI_STATUS values. Nothing is printed anywhere.
//
// Arguments follow the UEFI convention: the variadic forms are EFIAPI and every argument takes
// one 64-bit slot, read in order.
//
// Format syntax: %[0][width]letter, width being decimal digits or '*' (taken from the next
// argument's low 32 bits). A width written with a sign, or a negative '*' width, counts as 0.
// The width pads integer conversions only; with '0' the pad comes before any '-' (%05d of -42
// is 00-42).
//   %s  CHAR16 string            %S, %a  ASCII string (each byte widened to the same code point)
//   %c  character (low 16 bits)  %g, %G  EFI_GUID* in lower / upper case
//   %r  EFI_STATUS by name, or Status Code(<low 32 bits in upper-case hex>)
//   %d, %i  signed decimal       %x, %X  hexadecimal lower / upper case (32-bit two's complement)
//   %ld, %li, %lx, %lX  the same over 64 bits   %p  64 bits, upper-case hexadecimal
//   %%  a percent sign; any other letter is written as it stands (%u gives u).
// A NULL string or GUID pointer is written as (null).
#pragma once

#include "uefi/uefi_types.h"

// Formats into Buffer, which holds BufferSize characters including the terminating NUL; a
// BufferSize of 0 means the caller guarantees that the buffer is large enough. Output that does
// not fit is cut at BufferSize - 1 characters, always NUL-terminated. Returns the number of
// characters written before the NUL, or all ones (nothing written) when Buffer or Format is NULL.
UINTN EFIAPI FormatTextV(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, __builtin_ms_va_list Arguments);
UINTN EFIAPI FormatText(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...);
// FormatText with a buffer the caller guarantees to be large enough.
UINTN EFIAPI FormatTextUnbounded(CHAR16* Buffer, const CHAR16* Format, ...);

// Writes the digits of Value into Digits (at least 24 bytes) least significant first, then '-'
// for a negative value in radix 10, then a NUL; returns a pointer to the last digit or sign, from
// which the caller copies backwards. Radix 16 gives hexadecimal digits in lower case; a negative
// value then shows all 64 bits when Is64 is set, else its low 32 bits. Any other radix is 10.
CHAR8* ValueToDigits(INT64 Value, CHAR8* Digits, UINTN Radix, BOOLEAN Is64);

// Reads an optionally signed decimal number after leading spaces and tabs, looking only at the
// low byte of each character. *End receives the position of the first character not taken.
// Values beyond the INT32 range are clamped to 2147483647 or -2147483648.
INT32 ParseDecimal(const CHAR16* String, const CHAR16** End);
