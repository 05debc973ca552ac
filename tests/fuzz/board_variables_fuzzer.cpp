// The board's variables as an operating system can write or pre-create them: VarkaSetup,
// VarkaHwId, Setup and the Super I/O logical-device variables NV_SIO<chip>_LD<entry>, each
// present or not, with fuzzed attributes, size and contents, on a board whose hardware
// identifier the pads give. The board driver starts, resets the board when the identifier
// changed, and starts again.
//
// Input: a byte with the identifier (bits 0-1), a byte for Setup's Super I/O switch (byte 1727),
// then per variable a byte (bit 7: present; bits 0, 2, 4, 5 are attributes beside boot-service
// access), a 16-bit size (cut to the variable's range, at least one byte) and its bytes (zeros
// past the input).
//
// Checked besides the sanitizers: the driver returns by its third boot, with a status the
// variable services give; every write goes to VarkaSetup, VarkaHwId or a logical-device variable
// with the attributes and size the variable has (a VarkaSetup of one byte grows to two, to hold
// the copy of the identifier), or creates a missing VarkaHwId with attributes 3 and 3 bytes; Setup is never written; after a boot in which every write succeeded, readable board
// variables hold the identifier; no boot leaves a pool buffer behind.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/board_machine.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kChips = 2;
constexpr uint32_t kEntries = 8;
constexpr size_t kVarkaSetupSize = 7;
constexpr size_t kVarkaHwIdSize = 3;

struct FuzzedVariable {
  std::u16string Name;
  const EFI_GUID* Guid;
  size_t MaxSize;
};

std::vector<FuzzedVariable> Variables() {
  std::vector<FuzzedVariable> v = {{u"VarkaSetup", &sim::kBoardVariableGuid, 16},
                                   {u"VarkaHwId", &sim::kBoardVariableGuid, 8},
                                   {u"Setup", &sim::kSetupVariableGuid, 2048}};
  for (uint32_t c = 0; c < kChips; ++c) {
    for (uint32_t e = 0; e < kEntries; ++e) v.push_back({sim::BoardPlatformInputs::SioDeviceName(c, e), &sim::kSioVariableGuid, 8});
  }
  return v;
}
const std::vector<FuzzedVariable> kVariables = Variables();
constexpr size_t kVarkaSetup = 0, kVarkaHwId = 1, kSetup = 2;

// Two chips whose entries switch logical devices 1 to 8, every other one of a kind that is not
// switched.
sim::BoardDescription Board() {
  sim::BoardDescription d;
  d.SuperIo.ChipCount = kChips;
  for (uint32_t e = 0; e < kEntries; ++e) {
    d.SuperIo.Entries.push_back({e % 4 == 3 ? 2u : sim::kSioKindSwitchable, static_cast<uint8_t>(1 + e)});
  }
  return d;
}

struct Harness {
  sim::BoardMachine machine{Board()};
  fuzz::VariableWriteLog writes;
  uint64_t boots = 0;
};

std::unique_ptr<Harness> gHarness;

Harness& Current() {
  return fuzz::Renewed(gHarness, [](const Harness& H) { return H.boots; });
}

// What the variable services return (the store's statuses).
bool VariableStatus(EFI_STATUS Status) {
  for (EFI_STATUS s : {EFI_SUCCESS, EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES,
                       EFI_UNSUPPORTED}) {
    if (Status == s) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const uint8_t id = in.U8() & 3;
  const uint8_t sioFollows = in.U8();
  std::vector<fuzz::SeededVariable> seeded;
  for (const FuzzedVariable& v : kVariables) seeded.push_back(fuzz::ReadVariable(in, v.MaxSize));
  if (seeded[kSetup].Data.size() > sim::kSetupSioFollowsHwId) seeded[kSetup].Data[sim::kSetupSioFollowsHwId] = sioFollows;

  Harness& h = Current();
  sim::BoardMachine& m = h.machine;
  sim::Platform& p = m.Platform();
  fuzz::ClearVariables(p);
  m.Board().SetHardwareId(id);
  h.writes.Clear();

  auto stored = [&](size_t I) { return p.Variables().Find(kVariables[I].Name, *kVariables[I].Guid); };
  sim::BootOutcome out{};
  unsigned boots = 0;
  // A volatile VarkaHwId is gone after the reset its change asks for, and the driver creates it
  // anew (a second reset when the identifier is not 0): three boots at most.
  for (; boots < 3; ++boots) {
    m.Reboot();
    ++h.boots;
    h.writes.Attach(p);
    if (boots == 0) {
      for (size_t i = 0; i < kVariables.size(); ++i) {
        if (seeded[i].Present) p.Variables().Seed(kVariables[i].Name, *kVariables[i].Guid, seeded[i].Attributes, seeded[i].Data);
      }
    }
    // What the store holds as the boot starts, to judge the boot's writes by.
    std::vector<std::optional<sim::Variable>> before(kVariables.size());
    for (size_t i = 0; i < kVariables.size(); ++i) {
      if (const sim::Variable* v = stored(i)) before[i] = *v;
    }
    const size_t writesBefore = h.writes.Writes().size();
    out = m.Start();
    FUZZ_CHECK(m.PoolLeft() == 0, "pool left behind");

    bool writesSucceeded = true;
    for (size_t w = writesBefore; w < h.writes.Writes().size(); ++w) {
      const fuzz::VariableWrite& write = h.writes.Writes()[w];
      size_t i = 0;
      while (i < kVariables.size() && !(write.Name == kVariables[i].Name &&
                                        std::memcmp(&write.Guid, kVariables[i].Guid, sizeof(EFI_GUID)) == 0)) {
        ++i;
      }
      FUZZ_CHECK(i < kVariables.size() && i != kSetup, "a write to a variable that is not the board's");
      // VarkaSetup grows to hold byte 1 when it is shorter.
      const size_t size = before[i] ? before[i]->Data.size() : 0;
      const bool asStored = before[i] && write.Attributes == before[i]->Attributes &&
                            write.Size == (i == kVarkaSetup && size < 2 ? 2 : size);
      const bool created = i == kVarkaHwId && !before[i] && write.Attributes == sim::kNvBootAccess && write.Size == kVarkaHwIdSize;
      FUZZ_CHECK(asStored || created, "a write of %zu bytes with attributes %x to the board's variable %zu",
                 static_cast<size_t>(write.Size), write.Attributes, i);
      writesSucceeded = writesSucceeded && write.Status == EFI_SUCCESS;
    }

    const bool setupReadable = before[kVarkaSetup] && before[kVarkaSetup]->Data.size() <= kVarkaSetupSize;
    const bool hwIdUsable = !before[kVarkaHwId] || before[kVarkaHwId]->Data.size() <= kVarkaHwIdSize;
    if (setupReadable && hwIdUsable && writesSucceeded) {
      const sim::Variable* hwId = stored(kVarkaHwId);
      const sim::Variable* setup = stored(kVarkaSetup);
      FUZZ_CHECK(hwId != nullptr && hwId->Data[0] == id, "VarkaHwId does not hold identifier %u", id);
      FUZZ_CHECK(setup->Data.size() < 2 || setup->Data[1] == id, "VarkaSetup does not hold identifier %u", id);
    }
    if (out.End != sim::BootEnd::HardReset) break;
  }
  FUZZ_CHECK(out.End == sim::BootEnd::Returned, "still resetting after %u boots", boots);
  FUZZ_CHECK(VariableStatus(out.Status), "start-up: %llx", static_cast<unsigned long long>(out.Status));
  return 0;
}
