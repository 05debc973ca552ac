// The hardware accesses an image can make, as the image backend of the hardware facade compiles
// them: each is one instruction with the address in RDX (the port in DX) and the value in
// AL/AX/EAX/RAX. The trap handler recognises exactly these forms and carries them out on a bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hwio/host/host_bus.h"

namespace sim {

struct TrappedInstruction {
  HWIO_SPACE Space;
  bool IsWrite;
  uint8_t Width;   // 1, 2, 4 or 8 bytes
  uint8_t Length;  // bytes of the instruction
};

// The longest of the forms.
inline constexpr size_t kLongestTrappedInstruction = 3;

// The form the bytes at the start of Code encode, or nothing when they are none of them.
std::optional<TrappedInstruction> DecodeTrappedInstruction(std::span<const uint8_t> Code);

// Carries the access out on Bus: a write sends the low Width bytes of Rax to the address in Rdx
// (MMIO) or the port in its low 16 bits (I/O); a read puts the value into Rax as the instruction
// would: AL and AX keep the bits above them, EAX clears the upper half, RAX takes all 64 bits.
void PerformTrappedAccess(const TrappedInstruction& Instruction, HostBus& Bus, uint64_t& Rax, uint64_t Rdx);

}  // namespace sim
