// The VM firmware's volume reader and dependency-expression evaluator on any bytes: whatever it
// accepts lies inside the input, every refusal says why, and no read leaves the input (ASan).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vm/dxe/firmware_volume.h"

namespace {

// A protocol counts as installed when the first byte of its GUID is odd.
BOOLEAN OddProtocols(const EFI_GUID* Protocol, VOID*) { return (Protocol->Data1 & 1) != 0 ? TRUE : FALSE; }

void Require(bool Condition) {
  if (!Condition) std::abort();
}

bool Inside(const UINT8* Begin, size_t Size, const UINT8* Data, UINT64 Length) {
  return Data >= Begin && Data <= Begin + Size && Length <= static_cast<UINT64>(Begin + Size - Data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // A copy of exactly Size bytes, so that a read past them is caught.
  std::vector<UINT8> volume(Data, Data + Size);
  const UINT8* base = volume.data();
  vm::FV_VOLUME fv;
  const char* error = nullptr;
  if (vm::FvOpen(base, volume.size(), &fv, &error) != EFI_SUCCESS) {
    Require(error != nullptr);
    return 0;
  }
  Require(fv.Length <= volume.size());
  UINT64 cursor = 0;
  vm::FV_FILE file;
  EFI_STATUS status;
  while ((status = vm::FvNextFile(fv, &cursor, &file, &error)) == EFI_SUCCESS) {
    Require(Inside(base, fv.Length, file.Data, file.DataSize));
    for (UINT8 type = EFI_SECTION_COMPRESSION; type <= EFI_SECTION_MM_DEPEX; ++type) {
      const UINT8* section = nullptr;
      UINT64 length = 0;
      const EFI_STATUS found = vm::FfsFindSection(file, type, &section, &length, &error);
      if (found != EFI_SUCCESS) {
        Require(found == EFI_NOT_FOUND || error != nullptr);
        continue;
      }
      Require(Inside(file.Data, file.DataSize, section, length));
      if (type != EFI_SECTION_DXE_DEPEX) continue;
      BOOLEAN satisfied = FALSE, hasMissing = FALSE;
      EFI_GUID missing{};
      if (vm::EvaluateDepex(section, length, OddProtocols, nullptr, &satisfied, &missing, &hasMissing, &error) ==
          EFI_SUCCESS) {
        // A protocol named as missing is one that is not installed, and only when it does not hold.
        Require(!hasMissing || (!satisfied && !OddProtocols(&missing, nullptr)));
      } else {
        Require(error != nullptr);
      }
    }
  }
  Require(status == EFI_NOT_FOUND || error != nullptr);
  return 0;
}
