// The Super I/O description table as outside input: the board driver starts on a board whose
// hardware identifier has changed, with Setup asking the Super I/O devices to follow it, so that
// the policy walks the fuzzed table and switches the logical-device variables it names.
//
// Input: a byte with the new identifier (bits 0-1) and which other one the board variables
// remember (bits 2-3), a byte per seeded logical-device variable (its size, 1 to 8), then the table.
// A table covers its header and the entries its entry count names: the harness pads a short table
// to its header and cuts the entry count to the entries present, and keeps the chip count small
// (every chip walks the whole entry list); everything else is as fuzzed. The table lies in a
// heap buffer of exactly its size.
//
// Checked besides the sanitizers: the boot ends with the reset the changed identifier asks for,
// every seeded variable holds what the policy gives (byte 0 switched for a switchable entry of a
// logical device the identifier covers, on a chip the table counts, when the variable is at most
// three bytes long; untouched otherwise), and no pool buffer is left behind.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board-config-driver/board_state_host.h"
#include "board-config-driver/entry.h"
#include "sim/platform/board_inputs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kHeader = 168;
constexpr size_t kEntrySize = 32;
constexpr uint32_t kMaxChips = 4;
constexpr uint32_t kSeededChips = 2;
constexpr uint32_t kSeededEntries = 8;

uint32_t Read32(const std::vector<uint8_t>& Bytes, size_t At) {
  uint32_t v;
  std::memcpy(&v, &Bytes[At], 4);
  return v;
}
void Write32(std::vector<uint8_t>& Bytes, size_t At, uint32_t V) { std::memcpy(&Bytes[At], &V, 4); }

struct SuperIoInterface {
  uint8_t Unused[24];
  const uint8_t* Table;
};

struct Harness {
  Harness() : board(platform, Description()) {
    RestoreBoardLoadState();
    platform.AddRebootHook([this] {
      RestoreBoardLoadState();
      EFI_HANDLE handle = nullptr;
      platform.Protocols().Install(&handle, &sim::kSuperIoInfoProtocolGuid, EFI_NATIVE_INTERFACE, &superIo);
    });
  }
  static sim::BoardDescription Description() {
    sim::BoardDescription d;
    d.SuperIo.Protocol = false;  // the harness installs its own, with the fuzzed table
    return d;
  }
  sim::Platform platform;
  sim::BoardPlatformInputs board;
  SuperIoInterface superIo{};
  uint64_t boots = 0;
};

std::unique_ptr<Harness> gHarness;

Harness& Current() {
  Harness& h = fuzz::Renewed(gHarness, [](const Harness& H) { return H.boots; });
  ++h.boots;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const uint8_t ids = in.U8();
  const uint8_t id = ids & 3;
  // Always another identifier than the pads': without a change the policy does not run.
  const uint8_t remembered = static_cast<uint8_t>((id + 1 + ((ids >> 2) & 3) % 3) & 3);
  uint8_t sizes[kSeededChips][kSeededEntries];
  for (auto& chip : sizes) {
    for (uint8_t& size : chip) size = 1 + in.U8() % 8;
  }

  std::vector<uint8_t> table = in.Rest();
  if (table.size() < kHeader) table.resize(kHeader, 0);
  const uint32_t chips = Read32(table, 24) % (kMaxChips + 1);
  Write32(table, 24, chips);
  const size_t room = (table.size() - kHeader) / kEntrySize;
  const uint32_t entries = Read32(table, 164) < room ? Read32(table, 164) : static_cast<uint32_t>(room);
  Write32(table, 164, entries);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[table.size()]);
  std::memcpy(exact.get(), table.data(), table.size());

  Harness& h = Current();
  h.superIo.Table = exact.get();
  h.platform.Reboot();
  sim::BoardPlatformInputs& b = h.board;
  b.SetHardwareId(id);
  b.SeedSetup(1);
  b.SeedVarkaSetup({0, remembered, 0, 0, 0, 0, 0});
  b.SeedVarkaHwId({remembered, 0, 0});
  for (uint32_t c = 0; c < kSeededChips; ++c) {
    for (uint32_t e = 0; e < kSeededEntries; ++e) b.SeedSioDevice(c, e, std::vector<uint8_t>(sizes[c][e], 0x77));
  }

  const uint64_t pool = h.platform.Memory().PoolMark();
  const sim::BootOutcome out = h.platform.StartImage(BoardConfigDriverEntryPoint);
  FUZZ_CHECK(out.End == sim::BootEnd::HardReset, "the changed identifier did not reset the board");
  FUZZ_CHECK(h.platform.Memory().PoolLiveSince(pool).empty(), "pool left behind");

  // Identifiers 0 to 2 switch logical devices 2 to 8 on, identifier 3 switches 3 to 8 off.
  const uint8_t value = id <= 2 ? 1 : 0;
  const uint8_t first = id <= 2 ? 2 : 3;
  for (uint32_t c = 0; c < kSeededChips; ++c) {
    for (uint32_t e = 0; e < kSeededEntries; ++e) {
      bool switched = false;
      if (c < chips && e < entries && sizes[c][e] <= 3) {
        const size_t at = kHeader + kEntrySize * e;
        const uint8_t device = table[at + 5];
        switched = Read32(table, at) == sim::kSioKindSwitchable && device >= first && device <= 8;
      }
      std::vector<uint8_t> expected(sizes[c][e], 0x77);
      if (switched) expected[0] = value;
      const sim::Variable* v = b.SioDevice(c, e);
      FUZZ_CHECK(v != nullptr && v->Data == expected, "NV_SIO%X_LD%X holds what the policy does not give", c, e);
    }
  }
  return 0;
}
