/*
 * Serves ConOut and StdErr from one output protocol that turns CHAR16 text into bytes for the sink
 * given at install. ConIn comes from an input protocol that never has a key. Every protocol
 * function shares State: the sink, plus the mode record that the output protocol points at, whose
 * cursor Track moves as characters pass. DxeInstallConsole must run before any output call, since
 * it sets the sink and the mode. It installs both protocols on one handle, points the system table
 * at them and recomputes the table's CRC.
 */
#include "vm/dxe/console.h"

#include "vm/dxe/crc32.h"
#include "vm/dxe/events.h"
#include "vm/dxe/protocols.h"

namespace vm {

namespace {

constexpr UINTN COLUMNS = 80;
constexpr UINTN ROWS = 25;
constexpr UINTN ATTRIBUTE_DEFAULT = 0x07;  // light grey on black
// OutputString buffers this many bytes per sink call, so a 300-character string reaches the sink
// as 128, 128 and 44 bytes.
constexpr UINTN CHUNK = 128;

struct CONSOLE_STATE {
  CONSOLE_WRITE Write;
  EFI_SIMPLE_TEXT_OUTPUT_MODE Mode;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In;
};
// Callers reading Out's Mode see State.Mode, so cursor and attribute changes made here are what
// they read.
CONSOLE_STATE State;

// Only these characters pass unchanged; every other CHAR16, including anything above 0x7E, is
// written as '?' and makes TestString fail.
bool Printable(CHAR16 C) { return (C >= 0x20 && C < 0x7F) || C == u'\r' || C == u'\n' || C == u'\t' || C == u'\b'; }

// The cursor follows what was written, as far as a stream of bytes lets it be known.
void Track(char C) {
  if (C == '\r') {
    State.Mode.CursorColumn = 0;
  } else if (C == '\n') {
    // The row stops at 24; a newline on the last row leaves the cursor where it is.
    if (State.Mode.CursorRow + 1 < static_cast<INT32>(ROWS)) ++State.Mode.CursorRow;
  } else if (C == '\b') {
    if (State.Mode.CursorColumn > 0) --State.Mode.CursorColumn;
  } else if (++State.Mode.CursorColumn == static_cast<INT32>(COLUMNS)) {
    State.Mode.CursorColumn = 0;
    if (State.Mode.CursorRow + 1 < static_cast<INT32>(ROWS)) ++State.Mode.CursorRow;
  }
}

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) {
  State.Mode.Attribute = ATTRIBUTE_DEFAULT;
  State.Mode.CursorColumn = 0;
  State.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

// Text that is not all ASCII is still written, with '?' for what cannot be shown, and reported
// as EFI_WARN_UNKNOWN_GLYPH.
EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  bool unknown = false;
  char chunk[CHUNK];
  UINTN used = 0;
  for (const CHAR16* c = String; *c != 0; ++c) {
    const bool printable = Printable(*c);
    unknown |= !printable;
    chunk[used] = printable ? static_cast<char>(*c) : '?';
    // The byte actually written is tracked, so a '?' replacing an unknown character also advances
    // one column.
    Track(chunk[used]);
    if (++used == CHUNK) {
      State.Write(chunk, used);
      used = 0;
    }
  }
  // Flushes the rest; an empty string writes nothing and returns EFI_SUCCESS.
  if (used != 0) State.Write(chunk, used);
  return unknown ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  for (const CHAR16* c = String; *c != 0; ++c) {
    if (!Printable(*c)) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN ModeNumber, UINTN* Columns, UINTN* Rows) {
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  // Mode 0 is the only mode, matching MaxMode 1 set at install.
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  *Columns = COLUMNS;
  *Rows = ROWS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  return OutReset(This, FALSE);
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN Attribute) {
  // The attribute is stored for callers to read; OutputString ignores it and sends no colour to
  // the sink.
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  State.Mode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

// Nothing reaches the sink; only the tracked cursor returns to 0,0.
EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
  State.Mode.CursorColumn = 0;
  State.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN Column, UINTN Row) {
  if (Column >= COLUMNS || Row >= ROWS) return EFI_UNSUPPORTED;
  State.Mode.CursorColumn = static_cast<INT32>(Column);
  State.Mode.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN Visible) {
  State.Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* Key) {
  return Key == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_READY;
}

// WaitForKey's notify function does nothing and never signals the event.
VOID EFIAPI NoKey(EFI_EVENT, VOID*) {}

}  // namespace

EFI_STATUS DxeInstallConsole(EFI_SYSTEM_TABLE* SystemTable, CONSOLE_WRITE Write) {
  if (SystemTable == nullptr || Write == nullptr) return EFI_INVALID_PARAMETER;
  State.Write = Write;
  // MaxMode 1, mode 0, the default attribute, cursor at 0,0 and visible.
  State.Mode = EFI_SIMPLE_TEXT_OUTPUT_MODE{1, 0, ATTRIBUTE_DEFAULT, 0, 0, TRUE};
  State.Out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{OutReset,   OutputString,      TestString,   QueryMode,
                                              SetMode,    SetAttribute,      ClearScreen,  SetCursorPosition,
                                              EnableCursor, &State.Mode};
  State.In = EFI_SIMPLE_TEXT_INPUT_PROTOCOL{InReset, ReadKeyStroke, nullptr};
  // The event must exist before installation, because the input protocol carries it in WaitForKey.
  EFI_STATUS status = dxe::CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, NoKey, nullptr, &State.In.WaitForKey);
  if (status != EFI_SUCCESS) return status;
  EFI_HANDLE handle = nullptr;
  status = dxe::InstallMultipleProtocolInterfaces(&handle, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &State.In,
                                                  &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &State.Out, nullptr);
  // On failure the system table is left as it was.
  if (status != EFI_SUCCESS) return status;
  SystemTable->ConsoleInHandle = handle;
  SystemTable->ConIn = &State.In;
  SystemTable->ConsoleOutHandle = handle;
  SystemTable->ConOut = &State.Out;
  SystemTable->StandardErrorHandle = handle;
  SystemTable->StdErr = &State.Out;
  // The CRC covers the header including its own field, so the field is zeroed before the sum over
  // HeaderSize bytes.
  SystemTable->Hdr.CRC32 = 0;
  SystemTable->Hdr.CRC32 = dxe::Crc32(SystemTable, SystemTable->Hdr.HeaderSize);
  return EFI_SUCCESS;
}

}  // namespace vm
