// Text forms of what a simulated platform holds, for comparing two runs line by line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/firmware/variables.h"
#include "uefi/uefi_types.h"

namespace tests {

// Upper-case digits after 0x, e.g. 255 gives "0xFF". The widest 64-bit value needs 18 characters
// plus the terminator, within 24.
inline std::string Hex(uint64_t Value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(Value));
  return text;
}

// Two lower-case digits per byte with no separator, e.g. {0x0A, 0xFF} gives "0aff". A Size of 0
// gives an empty string.
inline std::string Bytes(const void* Data, size_t Size) {
  std::string out;
  const auto* p = static_cast<const uint8_t*>(Data);
  for (size_t i = 0; i < Size; ++i) {
    char text[4];
    std::snprintf(text, sizeof(text), "%02x", p[i]);
    out += text;
  }
  return out;
}

// Registry form: Data4 is split into its first two bytes and its last six.
inline std::string Guid(const EFI_GUID& G) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return text;
}

// Every variable in the store's order: GUID, name, attributes and bytes.
inline std::vector<std::string> Variables(const sim::VariableStore& Store) {
  std::vector<std::string> out;
  // An empty name (a lone terminator), as with GetNextVariableName, asks for the first variable.
  // Each later call passes back the name just returned.
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    const EFI_STATUS status = Store.GetNextName(&size, name.data(), &guid);
    // On EFI_BUFFER_TOO_SMALL, size holds the bytes needed. resize keeps the current name, so the
    // retry asks again from the same place.
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / sizeof(CHAR16));
      continue;
    }
    // Any other status, the end of the list included, stops the walk.
    if (status != EFI_SUCCESS) break;
    const std::u16string_view text(name.data());
    const sim::Variable* v = Store.Find(text, guid);
    // Building a std::string from the char16_t range narrows each UTF-16 unit to one char.
    out.push_back(Guid(guid) + " " + std::string(text.begin(), text.end()) + " attributes " + Hex(v->Attributes) + " " +
                  Bytes(v->Data.data(), v->Data.size()));
  }
  return out;
}

}  // namespace tests
