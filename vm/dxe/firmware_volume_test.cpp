/*
 * Tests the FFS reader against volumes written by the packaging tool. A clean two-file volume is
 * walked file by file, with section lookups on each file. Damaged copies of the same volume must
 * stop FvOpen or FvNextFile with EFI_VOLUME_CORRUPTED and a reason. A table of dependency
 * expressions is evaluated against a callback that reports only kProtocolA as installed. The
 * damage cases first find the first file's header by a clean walk, because a pad file may come
 * before it.
 */
#include "vm/dxe/firmware_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/fv-pack/ffs_file.h"
#include "tools/fv-pack/volume.h"

namespace {

using fvpack::Bytes;

// Fixed GUIDs with distinct bytes, so SameGuid can tell the two files and the two protocols apart.
constexpr EFI_GUID kFirst = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kSecond = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
constexpr EFI_GUID kProtocolA = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kProtocolB = {0x0A0B0C0D, 0x0E0F, 0x1011, {9, 10, 11, 12, 13, 14, 15, 16}};

// Written by the packaging tool, so that reader and writer meet on the same bytes.
Bytes TwoFileVolume() {
  // A driver whose depex needs kProtocolA, a 300-byte PE32 section that asks for 4096-byte
  // alignment, and a UI name, so FfsFindSection has to skip sections on both sides of the one it
  // finds.
  const Bytes first = fvpack::BuildFfsFile(kFirst, EFI_FV_FILETYPE_DRIVER,
                                           {{EFI_SECTION_DXE_DEPEX, fvpack::ConjunctionDepex({kProtocolA})},
                                            {EFI_SECTION_PE32, Bytes(300, 0x5A), 4096},
                                            {EFI_SECTION_USER_INTERFACE, fvpack::Ucs2String("First")}});
  const Bytes second = fvpack::BuildFfsFile(kSecond, EFI_FV_FILETYPE_RAW, {{EFI_SECTION_RAW, Bytes(17, 0xC3)}});
  // The damage case that hands the reader only 0x3000 bytes relies on this volume claiming more
  // than that.
  return fvpack::BuildVolume({{"first", first}, {"second", second}}, 0x4000);
}

// EFI_GUID has no equality operator, so the GUIDs are compared byte for byte.
bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

TEST(FirmwareVolumeTest, WalksTheFilesAndFindsTheirSections) {
  const Bytes volume = TwoFileVolume();
  vm::FV_VOLUME fv;
  const char* error = nullptr;
  ASSERT_EQ(vm::FvOpen(volume.data(), volume.size(), &fv, &error), EFI_SUCCESS) << error;
  // The packer's volume sets the erase polarity, so erased bytes read as 0xFF.
  EXPECT_EQ(fv.Erased, 0xFF);

  UINT64 cursor = 0;
  vm::FV_FILE file;
  ASSERT_EQ(vm::FvNextFile(fv, &cursor, &file, &error), EFI_SUCCESS) << error;
  EXPECT_TRUE(SameGuid(file.Name, kFirst));
  EXPECT_EQ(file.Type, EFI_FV_FILETYPE_DRIVER);
  const UINT8* data = nullptr;
  UINT64 size = 0;
  ASSERT_EQ(vm::FfsFindSection(file, EFI_SECTION_PE32, &data, &size, &error), EFI_SUCCESS);
  EXPECT_EQ(Bytes(data, data + size), Bytes(300, 0x5A));
  // The alignment is measured from the start of the volume buffer, not from an absolute address.
  EXPECT_EQ(static_cast<size_t>(data - volume.data()) % 4096, 0u);  // the alignment it asked for
  ASSERT_EQ(vm::FfsFindSection(file, EFI_SECTION_DXE_DEPEX, &data, &size, &error), EFI_SUCCESS);
  EXPECT_EQ(Bytes(data, data + size), fvpack::ConjunctionDepex({kProtocolA}));
  EXPECT_EQ(vm::FfsFindSection(file, EFI_SECTION_VERSION, &data, &size, &error), EFI_NOT_FOUND);

  ASSERT_EQ(vm::FvNextFile(fv, &cursor, &file, &error), EFI_SUCCESS) << error;
  EXPECT_TRUE(SameGuid(file.Name, kSecond));
  ASSERT_EQ(vm::FfsFindSection(file, EFI_SECTION_RAW, &data, &size, &error), EFI_SUCCESS);
  EXPECT_EQ(size, 17u);
  // A third call reaches free space or the end, which is reported as EFI_NOT_FOUND rather than as
  // an error.
  EXPECT_EQ(vm::FvNextFile(fv, &cursor, &file, &error), EFI_NOT_FOUND);
}

// Every damage is refused with a reason; the reader stays inside the bytes it is given (the
// sanitizer build would catch a read past them).
TEST(FirmwareVolumeTest, RefusesDamagedVolumesFilesAndSections) {
  const Bytes good = TwoFileVolume();
  // Where the first file's header lies (a pad file may come before it).
  vm::FV_VOLUME fv;
  const char* error = nullptr;
  ASSERT_EQ(vm::FvOpen(good.data(), good.size(), &fv, &error), EFI_SUCCESS);
  UINT64 cursor = 0;
  vm::FV_FILE file;
  ASSERT_EQ(vm::FvNextFile(fv, &cursor, &file, &error), EFI_SUCCESS);
  // Subtracting the standard header size from the data offset assumes the first file uses the
  // short header form.
  const UINT64 header = static_cast<UINT64>(file.Data - good.data()) - sizeof(EFI_FFS_FILE_HEADER);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    UINT64 size;  // bytes given to the reader; 0: all
  };
  const Case cases[] = {
      {"header checksum", [](Bytes& v) { v[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)] ^= 1; }, 0},
      {"signature", [](Bytes& v) { v[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)] = 'X'; }, 0},
      {"volume longer than the bytes", [](Bytes&) {}, 0x3000},
      {"shorter than a header", [](Bytes&) {}, 40},
      {"file header checksum", [&](Bytes& v) { v[header + offsetof(EFI_FFS_FILE_HEADER, Type)] ^= 0x80; }, 0},
      {"file data checksum", [&](Bytes& v) { v[header + sizeof(EFI_FFS_FILE_HEADER) + 8] ^= 1; }, 0},
      {"file size past the volume",
       [&](Bytes& v) {
         // The third byte of the 24-bit Size field. Setting it to 0x7F makes the size at least
         // 0x7F0000, far past the volume.
         const UINT64 top = header + offsetof(EFI_FFS_FILE_HEADER, Size) + 2;
         const UINT64 checksum = header + offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum);
         // HeaderChecksum absorbs the change. For example, if top held 0x00, the checksum gains
         // 0x81 (that is, minus 0x7F mod 256) while Size gains 0x7F, so the byte sum is unchanged
         // and only the size check can refuse the file.
         v[checksum] = static_cast<UINT8>(v[checksum] + v[top] - 0x7F);  // the header still sums to zero
         v[top] = 0x7F;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes volume = good;
    c.damage(volume);
    // A size of 0 means the whole buffer; otherwise the reader sees a prefix of it.
    const UINT64 size = c.size == 0 ? volume.size() : c.size;
    error = nullptr;
    EFI_STATUS status = vm::FvOpen(volume.data(), size, &fv, &error);
    cursor = 0;
    while (status == EFI_SUCCESS) status = vm::FvNextFile(fv, &cursor, &file, &error);
    EXPECT_EQ(status, EFI_VOLUME_CORRUPTED);
    ASSERT_NE(error, nullptr);
  }

  // A section whose size runs past its file.
  ASSERT_EQ(vm::FvOpen(good.data(), good.size(), &fv, &error), EFI_SUCCESS);
  cursor = 0;
  ASSERT_EQ(vm::FvNextFile(fv, &cursor, &file, &error), EFI_SUCCESS);
  // The file's data is patched in a copy, and FfsFindSection gets the FV_FILE directly, so no file
  // checksum has to be recomputed.
  Bytes data(file.Data, file.Data + file.DataSize);
  // The low two bytes of the first section's 24-bit size become 0xFF. That gives a size of at
  // least 0xFFFF, more than this file's data holds.
  data[0] = 0xFF;
  data[1] = 0xFF;
  file.Data = data.data();
  const UINT8* section = nullptr;
  UINT64 size = 0;
  EXPECT_EQ(vm::FfsFindSection(file, EFI_SECTION_PE32, &section, &size, &error), EFI_VOLUME_CORRUPTED);
}

// The Installed callback: only kProtocolA counts as installed, and Context is ignored.
BOOLEAN OnlyA(const EFI_GUID* Protocol, VOID*) { return SameGuid(*Protocol, kProtocolA) ? TRUE : FALSE; }

// A PUSH opcode followed by the 16 raw bytes of the GUID.
Bytes Push(const EFI_GUID& Guid) {
  Bytes b(1 + sizeof(EFI_GUID));
  b[0] = EFI_DEP_PUSH;
  std::memcpy(b.data() + 1, &Guid, sizeof(EFI_GUID));
  return b;
}

Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes all;
  for (const Bytes& p : Parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(FirmwareVolumeTest, DependencyExpressions) {
  const Bytes A = Push(kProtocolA), B = Push(kProtocolB);
  const Bytes And = {EFI_DEP_AND}, Or = {EFI_DEP_OR}, Not = {EFI_DEP_NOT}, End = {EFI_DEP_END};
  const Bytes True = {EFI_DEP_TRUE}, False = {EFI_DEP_FALSE};
  // Zeros fills the 16-byte GUID operand that BEFORE takes, so that case fails on the opcode, not
  // on length.
  const Bytes Before = {EFI_DEP_BEFORE}, Sor = {EFI_DEP_SOR}, Unknown = {0x42}, Zeros(16, 0);
  struct Case {
    const char* what;
    Bytes expression;
    EFI_STATUS status;
    bool satisfied;
    const EFI_GUID* missing;
  };
  // For AND of A and B, B is the first pushed protocol that is not installed, so it is the one
  // reported. A satisfied expression such as OR or NOT reports no missing protocol, even when one
  // was pushed.
  const Case cases[] = {
      {"installed", Join({A, End}), EFI_SUCCESS, true, nullptr},
      {"missing", Join({B, End}), EFI_SUCCESS, false, &kProtocolB},
      {"and", Join({A, B, And, End}), EFI_SUCCESS, false, &kProtocolB},
      {"or", Join({B, A, Or, End}), EFI_SUCCESS, true, nullptr},
      {"not", Join({B, Not, End}), EFI_SUCCESS, true, nullptr},
      {"true and not false", Join({True, False, Not, And, End}), EFI_SUCCESS, true, nullptr},
      {"no end", Join({A}), EFI_INVALID_PARAMETER, false, nullptr},
      {"empty", {}, EFI_INVALID_PARAMETER, false, nullptr},
      {"underflow", Join({A, And, End}), EFI_INVALID_PARAMETER, false, nullptr},
      {"two values left", Join({A, B, End}), EFI_INVALID_PARAMETER, false, nullptr},
      {"end before the last byte", Join({A, End, Not}), EFI_INVALID_PARAMETER, false, nullptr},
      {"cut-off guid", Bytes(A.begin(), A.begin() + 9), EFI_INVALID_PARAMETER, false, nullptr},
      {"unknown opcode", Join({A, Unknown, End}), EFI_INVALID_PARAMETER, false, nullptr},
      {"before", Join({Before, Zeros, End}), EFI_UNSUPPORTED, false, nullptr},
      {"sor", Join({Sor, A, End}), EFI_UNSUPPORTED, false, nullptr},
      {"stack overflow", Join({Bytes(65, EFI_DEP_TRUE), End}), EFI_INVALID_PARAMETER, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BOOLEAN satisfied = FALSE, hasMissing = FALSE;
    EFI_GUID missing{};
    const char* error = nullptr;
    ASSERT_EQ(vm::EvaluateDepex(c.expression.data(), c.expression.size(), OnlyA, nullptr, &satisfied, &missing, &hasMissing,
                                &error),
              c.status);
    // Every failing status, EFI_UNSUPPORTED included, must come with a reason.
    if (c.status != EFI_SUCCESS) {
      EXPECT_NE(error, nullptr);
      continue;
    }
    EXPECT_EQ(satisfied != FALSE, c.satisfied);
    EXPECT_EQ(hasMissing != FALSE, c.missing != nullptr);
    // The GUID is compared only when both the evaluator and the case name a missing protocol; the
    // line above already checks that they agree on whether there is one.
    if (hasMissing && c.missing != nullptr) {
      EXPECT_TRUE(SameGuid(missing, *c.missing));
    }
  }
}

}  // namespace
