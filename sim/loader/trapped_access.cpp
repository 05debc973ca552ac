#include "sim/loader/trapped_access.h"

namespace sim {

namespace {

struct Form {
  uint8_t Bytes[kLongestTrappedInstruction];
  TrappedInstruction Instruction;
};

// 0x66 selects 16-bit operands, REX.W (0x48) 64-bit ones; ModRM 0x02 is "(%rdx)" with AL/AX/EAX/RAX
// as the register operand.
constexpr Form kForms[] = {
    {{0x8A, 0x02}, {HWIO_SPACE::Mmio, false, 1, 2}},        // movb (%rdx),%al
    {{0x66, 0x8B, 0x02}, {HWIO_SPACE::Mmio, false, 2, 3}},  // movw (%rdx),%ax
    {{0x8B, 0x02}, {HWIO_SPACE::Mmio, false, 4, 2}},        // movl (%rdx),%eax
    {{0x48, 0x8B, 0x02}, {HWIO_SPACE::Mmio, false, 8, 3}},  // movq (%rdx),%rax
    {{0x88, 0x02}, {HWIO_SPACE::Mmio, true, 1, 2}},         // movb %al,(%rdx)
    {{0x66, 0x89, 0x02}, {HWIO_SPACE::Mmio, true, 2, 3}},   // movw %ax,(%rdx)
    {{0x89, 0x02}, {HWIO_SPACE::Mmio, true, 4, 2}},         // movl %eax,(%rdx)
    {{0x48, 0x89, 0x02}, {HWIO_SPACE::Mmio, true, 8, 3}},   // movq %rax,(%rdx)
    {{0xEC}, {HWIO_SPACE::Io, false, 1, 1}},                // inb %dx,%al
    {{0x66, 0xED}, {HWIO_SPACE::Io, false, 2, 2}},          // inw %dx,%ax
    {{0xED}, {HWIO_SPACE::Io, false, 4, 1}},                // inl %dx,%eax
    {{0xEE}, {HWIO_SPACE::Io, true, 1, 1}},                 // outb %al,%dx
    {{0x66, 0xEF}, {HWIO_SPACE::Io, true, 2, 2}},           // outw %ax,%dx
    {{0xEF}, {HWIO_SPACE::Io, true, 4, 1}},                 // outl %eax,%dx
};

uint64_t WidthMask(uint8_t width) { return width == 8 ? ~0ULL : (1ULL << (8 * width)) - 1; }

}  // namespace

std::optional<TrappedInstruction> DecodeTrappedInstruction(std::span<const uint8_t> Code) {
  for (const Form& f : kForms) {
    const size_t length = f.Instruction.Length;
    if (Code.size() < length) continue;
    bool match = true;
    for (size_t i = 0; i < length && match; ++i) match = Code[i] == f.Bytes[i];
    if (match) return f.Instruction;
  }
  return std::nullopt;
}

void PerformTrappedAccess(const TrappedInstruction& Instruction, HostBus& Bus, uint64_t& Rax, uint64_t Rdx) {
  const uint64_t address = Instruction.Space == HWIO_SPACE::Io ? (Rdx & 0xFFFF) : Rdx;
  const uint64_t mask = WidthMask(Instruction.Width);
  if (Instruction.IsWrite) {
    Bus.Write(Instruction.Space, address, Instruction.Width, Rax & mask);
    return;
  }
  const uint64_t value = Bus.Read(Instruction.Space, address, Instruction.Width) & mask;
  Rax = Instruction.Width >= 4 ? value : (Rax & ~mask) | value;
}

}  // namespace sim
