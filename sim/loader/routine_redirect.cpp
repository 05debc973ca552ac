/*
 * Finds the routine table at the end of the image's routine section, checks that each listed
 * routine has room for an absolute jump, and writes at each routine's entry a jump to a host-side
 * wrapper. ReadRoutineTable runs on the mapped image first; RedirectRoutines writes to the
 * addresses it returns without checking them again.
 */
#include "sim/loader/routine_redirect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hwio/hwio.h"

namespace sim {

namespace {

// The host backend's routine under the image's calling convention.
template <auto Routine>
struct MicrosoftAbi;
// The specialization takes the signature from the function pointer, so Call has the same
// parameters and result but the EFIAPI convention the image calls with.
template <typename Result, typename... Arguments, Result (*Routine)(Arguments...)>
struct MicrosoftAbi<Routine> {
  static Result EFIAPI Call(Arguments... Values) { return Routine(Values...); }
};

#define HOST_ROUTINE(Name) reinterpret_cast<uint64_t>(&MicrosoftAbi<&::Name>::Call),
// Built in HWIO_ROUTINES order, so entry i is the jump target for table entry i.
const uint64_t kHostRoutines[HWIO_ROUTINE_COUNT] = {HWIO_ROUTINES(HOST_ROUTINE)};
#undef HOST_ROUTINE

// FF 25 with a zero displacement jumps through the eight bytes right after the instruction, where
// RedirectRoutines puts the target.
constexpr uint8_t kJumpOpcode[] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
static_assert(sizeof(kJumpOpcode) + sizeof(uint64_t) == kRoutineJumpSize);
static_assert(kRoutineJumpSize <= HWIO_ROUTINE_ALIGNMENT);

std::string Refusal(const char* Reason, uint32_t Address) {
  char text[160];
  std::snprintf(text, sizeof(text), "section " HWIO_ROUTINE_SECTION ": %s (at 0x%x)", Reason, Address);
  return text;
}

}  // namespace

std::optional<RoutineAddresses> ReadRoutineTable(std::span<const uint8_t> Image, const PeLayout& Layout,
                                                 std::string& Error) {
  const auto section = std::find_if(Layout.Sections.begin(), Layout.Sections.end(),
                                    [](const PeSection& S) { return S.Name == HWIO_ROUTINE_SECTION; });
  if (section == Layout.Sections.end()) return std::nullopt;
  HWIO_ROUTINE_TABLE table;
  // This also keeps the subtraction below from underflowing.
  if (section->VirtualSize < sizeof(table)) {
    Error = Refusal("too small for the routine table", section->VirtualAddress);
    return std::nullopt;
  }
  // The table closes the section: at 0x2000 with size 0x100, a table of 0x40 bytes would start at
  // 0x20C0.
  const uint32_t tableAddress = section->VirtualAddress + section->VirtualSize - sizeof(table);
  // The copy ends at VirtualAddress + VirtualSize, which ReadPeLayout kept within SizeOfImage.
  std::memcpy(&table, Image.data() + tableAddress, sizeof(table));
  if (std::memcmp(table.Signature, HWIO_ROUTINE_TABLE_SIGNATURE, sizeof(table.Signature)) != 0) {
    Error = Refusal("does not end with the routine table", tableAddress);
    return std::nullopt;
  }

  RoutineAddresses routines;
  std::copy(std::begin(table.Routine), std::end(table.Routine), routines.begin());
  RoutineAddresses ordered = routines;
  // Once sorted, each routine needs checking only against the next higher one; a duplicate gives a
  // gap of 0 and is refused.
  std::sort(ordered.begin(), ordered.end());
  for (size_t i = 0; i < ordered.size(); ++i) {
    const uint64_t next = i + 1 < ordered.size() ? ordered[i + 1] : tableAddress;
    if (ordered[i] < section->VirtualAddress || ordered[i] > tableAddress) {
      Error = Refusal("a routine lies outside the section", ordered[i]);
      return std::nullopt;
    }
    // Sorting and the bound above make next at least ordered[i]; routines at 0x2000 and 0x2008
    // leave 8 bytes, fewer than the 14-byte jump.
    if (next - ordered[i] < kRoutineJumpSize) {
      Error = Refusal("a routine has no room for a jump", ordered[i]);
      return std::nullopt;
    }
  }
  return routines;
}

void RedirectRoutines(std::span<uint8_t> Image, const RoutineAddresses& Routines) {
  for (size_t i = 0; i < Routines.size(); ++i) {
    // Routines hold image-relative addresses, so each jump is written at the image's start plus
    // that address.
    uint8_t* entry = Image.data() + Routines[i];
    std::memcpy(entry, kJumpOpcode, sizeof(kJumpOpcode));
    std::memcpy(entry + sizeof(kJumpOpcode), &kHostRoutines[i], sizeof(uint64_t));
  }
}

}  // namespace sim
