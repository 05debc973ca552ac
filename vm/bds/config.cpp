/*
 * Reads the host's line-based config into a VM_CONFIG. ParseVmConfig zeroes the struct, sets the
 * default banks, cuts the text at each newline and hands every line to ParseLine. ParseLine takes
 * the first word as the key. For image, loader and cmdline it passes the rest of the line to that
 * key's parser; for every other key it reads exactly one value word. Words, Is, Number and Name
 * split and check the words, and the first error ends the parse and is returned, with the config
 * left as far as it got.
 */
#include "vm/bds/config.h"

#include "tcg2-driver/lib/mem.h"
#include "uefi/pe.h"

namespace vm {

namespace {

// One line split into words at single spaces; the last word of an image line is the name.
class Words {
 public:
  Words(const char* Line, UINTN Length) : at_(Line), end_(Line + Length) {}
  // The next word, or an empty one at the end of the line.
  bool Next(const char** Word, UINTN* Length) {
    while (at_ < end_ && *at_ == ' ') ++at_;
    *Word = at_;
    while (at_ < end_ && *at_ != ' ') ++at_;
    *Length = static_cast<UINTN>(at_ - *Word);
    // An empty word means the line is used up, so Is, Number and Name refuse a missing value
    // without the caller testing this result.
    return *Length != 0;
  }
  bool AtEnd() {
    while (at_ < end_ && *at_ == ' ') ++at_;
    return at_ == end_;
  }

 private:
  // at_ only moves forward, from Line towards end_; Next and AtEnd both skip spaces first, so a
  // run of spaces acts as one separator.
  const char* at_;
  const char* end_;
};

// An exact match: all Length bytes must equal Text and Text must end right there, so "crb" matches
// "crb" but neither "cr" nor "crbx".
bool Is(const char* Word, UINTN Length, const char* Text) {
  UINTN i = 0;
  while (i < Length && Text[i] != '\0' && Word[i] == Text[i]) ++i;
  return i == Length && Text[i] == '\0';
}

// Decimal, or hexadecimal after 0x; at most 32 bits.
bool Number(const char* Word, UINTN Length, UINT32* Value) {
  UINT64 v = 0;
  UINTN i = 0;
  UINT32 base = 10;
  // The prefix counts only with a digit after it: "0x" alone has Length 2, stays decimal and fails
  // on the x.
  if (Length > 2 && Word[0] == '0' && (Word[1] == 'x' || Word[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // An empty word, or a bare prefix, is no number.
  if (i == Length) return false;
  for (; i < Length; ++i) {
    const char c = Word[i];
    UINT32 digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<UINT32>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<UINT32>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<UINT32>(c - 'A' + 10);
    } else {
      return false;
    }
    if (digit >= base) return false;
    v = v * base + digit;
    // Checked after each digit, so v never grows past 32 bits plus one digit and fits in UINT64;
    // "0x100000000" fails on its ninth digit.
    if (v > 0xFFFFFFFFu) return false;
  }
  *Value = static_cast<UINT32>(v);
  return true;
}

bool Name(const char* Word, UINTN Length, char* Out) {
  // The limit leaves room for the terminator, so a name has at most 55 characters; an empty word
  // counts as a missing name.
  if (Length == 0 || Length >= VM_NAME_SIZE) return false;
  CopyMem(Out, Word, Length);
  Out[Length] = '\0';
  return true;
}

const char* ParseImage(Words& Line, VM_CONFIG* Config) {
  if (Config->ImageCount == VM_MAX_IMAGES) return "too many image lines";
  // The next free slot is filled in place, but ImageCount moves only once every field has parsed,
  // so a bad line is never counted.
  VM_IMAGE& image = Config->Images[Config->ImageCount];
  const char* word;
  UINTN length;
  Line.Next(&word, &length);
  if (Is(word, length, "app")) {
    image.Type = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
  } else if (Is(word, length, "driver")) {
    image.Type = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  } else if (Is(word, length, "runtime")) {
    image.Type = EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
  } else {
    return "an image line names no kind app, driver or runtime";
  }
  Line.Next(&word, &length);
  if (!Name(word, length, image.File)) return "an image line names no file";
  Line.Next(&word, &length);
  // The offset and the size both go through Number, so each may be decimal or 0x hex.
  if (!Number(word, length, &image.DbOffset)) return "an image line has no db offset";
  Line.Next(&word, &length);
  if (!Number(word, length, &image.DbSize)) return "an image line has no db size";
  Line.Next(&word, &length);
  // AtEnd refuses a name that has a space in it, as in "two words".
  if (!Name(word, length, image.Name) || !Line.AtEnd()) return "an image line has no single-word name";
  ++Config->ImageCount;
  return nullptr;
}

const char* ParseLoader(Words& Line, VM_CONFIG* Config) {
  const char* word;
  UINTN length;
  Line.Next(&word, &length);
  if (!Name(word, length, Config->LoaderFile)) return "a loader line names no file";
  Line.Next(&word, &length);
  // A "-" stands for no initrd and leaves InitrdFile empty as zeroed; a missing second word is
  // neither "-" nor a name, so it is refused.
  if (!Is(word, length, "-") && !Name(word, length, Config->InitrdFile)) return "a loader line names no initrd or -";
  if (!Line.AtEnd()) return "a loader line has more than a file and an initrd";
  Config->BootLoader = TRUE;
  return nullptr;
}

// The rest of the line after "cmdline ", as it stands.
const char* ParseCmdline(const char* Text, UINTN Length, VM_CONFIG* Config) {
  // The value comes from the raw line rather than from Words, so inner runs of spaces survive; a
  // bare "cmdline" line gives size 0, an empty command line.
  constexpr UINTN skip = sizeof("cmdline ") - 1;
  const UINTN size = Length > skip ? Length - skip : 0;
  // One byte must stay free for the terminator, so 1023 characters fit and 1024 do not.
  if (size >= VM_CMDLINE_SIZE) return "cmdline is longer than 1023 characters";
  CopyMem(Config->Cmdline, Text + skip, size);
  Config->Cmdline[size] = '\0';
  return nullptr;
}

const char* ParseLine(const char* Text, UINTN Length, VM_CONFIG* Config) {
  Words line(Text, Length);
  const char* key;
  UINTN keyLength;
  if (!line.Next(&key, &keyLength)) return nullptr;  // blank line
  if (Is(key, keyLength, "image")) return ParseImage(line, Config);
  if (Is(key, keyLength, "loader")) return ParseLoader(line, Config);
  if (Is(key, keyLength, "cmdline")) return ParseCmdline(Text, Length, Config);
  const char* value;
  UINTN valueLength;
  // A missing value reads as an empty word, and each branch below refuses that.
  line.Next(&value, &valueLength);
  if (!line.AtEnd()) return "a config line has more than one value";
  if (Is(key, keyLength, "interface")) {
    if (!Is(value, valueLength, "fifo") && !Is(value, valueLength, "crb")) return "interface is neither fifo nor crb";
    // A repeated key is accepted; the last one wins.
    Config->Crb = Is(value, valueLength, "crb");
  } else if (Is(key, keyLength, "mode")) {
    if (!Is(value, valueLength, "agile") && !Is(value, valueLength, "sha1")) return "mode is neither agile nor sha1";
    Config->Sha1Log = Is(value, valueLength, "sha1");
  } else if (Is(key, keyLength, "banks")) {
    if (!Number(value, valueLength, &Config->RequestedBanks)) return "banks is no number";
  } else if (Is(key, keyLength, "withhold")) {
    if (!Is(value, valueLength, "tpm-device-info")) return "only tpm-device-info can be withheld";
    Config->WithholdDeviceInfo = TRUE;
  } else if (Is(key, keyLength, "pm-timer-start")) {
    // Bounded to 24 bits: 0xFFFFFF passes, 0x1000000 is refused.
    if (!Number(value, valueLength, &Config->PmTimerStart) || Config->PmTimerStart > 0xFFFFFF) {
      return "pm-timer-start is no 24-bit number";
    }
    Config->WaitForPmTimer = TRUE;
  } else if (Is(key, keyLength, "ramdisk")) {
    if (!Name(value, valueLength, Config->RamDiskFile)) return "ramdisk names no file";
  } else if (Is(key, keyLength, "get-event-log")) {
    if (!Is(value, valueLength, "early")) return "get-event-log is not early";
    Config->EarlyGetEventLog = TRUE;
  } else {
    return "the config has an unknown key";
  }
  return nullptr;
}

}  // namespace

const char* ParseVmConfig(const char* Text, UINTN Length, VM_CONFIG* Config) {
  // Zeroing first makes every absent key FALSE, zero or an empty string; only RequestedBanks gets
  // a nonzero default.
  ZeroMem(Config, sizeof(*Config));
  Config->RequestedBanks = 0x0F;
  UINTN start = 0;
  while (start < Length) {
    UINTN end = start;
    while (end < Length && Text[end] != '\n') ++end;
    if (const char* error = ParseLine(Text + start, end - start, Config)) return error;
    // Steps over the newline. A final line without a newline still ends at Length and is parsed,
    // and a trailing newline ends the loop without an extra empty line.
    start = end + 1;
  }
  return nullptr;
}

}  // namespace vm
