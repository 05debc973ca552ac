// Decoding of the image backend's access instructions, and how each is carried out on a bus.
#include "sim/loader/trapped_access.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

// Answers every read with one pattern and keeps the last access.
class PatternBus : public HostBus {
 public:
  static constexpr uint64_t kPattern = 0x8877665544332211;
  UINT64 Read(HWIO_SPACE Space, UINT64 Address, UINT8 Width) override {
    last = {Space, false, Address, Width, 0};
    return kPattern;
  }
  VOID Write(HWIO_SPACE Space, UINT64 Address, UINT8 Width, UINT64 Value) override {
    last = {Space, true, Address, Width, Value};
  }
  struct Access {
    HWIO_SPACE space;
    bool write;
    uint64_t address;
    uint8_t width;
    uint64_t value;
  } last{};
};

struct FormCase {
  std::vector<uint8_t> bytes;
  HWIO_SPACE space;
  bool write;
  uint8_t width;
  uint64_t raxAfter;  // reads: RAX after a read of kPattern with RAX all 0xAA; writes: the value written
};

constexpr uint64_t kRaxBefore = 0xAAAAAAAAAAAAAAAA;

const FormCase kForms[] = {
    {{0x8A, 0x02}, HWIO_SPACE::Mmio, false, 1, 0xAAAAAAAAAAAAAA11},
    {{0x66, 0x8B, 0x02}, HWIO_SPACE::Mmio, false, 2, 0xAAAAAAAAAAAA2211},
    {{0x8B, 0x02}, HWIO_SPACE::Mmio, false, 4, 0x0000000044332211},
    {{0x48, 0x8B, 0x02}, HWIO_SPACE::Mmio, false, 8, 0x8877665544332211},
    {{0x88, 0x02}, HWIO_SPACE::Mmio, true, 1, 0xAA},
    {{0x66, 0x89, 0x02}, HWIO_SPACE::Mmio, true, 2, 0xAAAA},
    {{0x89, 0x02}, HWIO_SPACE::Mmio, true, 4, 0xAAAAAAAA},
    {{0x48, 0x89, 0x02}, HWIO_SPACE::Mmio, true, 8, 0xAAAAAAAAAAAAAAAA},
    {{0xEC}, HWIO_SPACE::Io, false, 1, 0xAAAAAAAAAAAAAA11},
    {{0x66, 0xED}, HWIO_SPACE::Io, false, 2, 0xAAAAAAAAAAAA2211},
    {{0xED}, HWIO_SPACE::Io, false, 4, 0x0000000044332211},
    {{0xEE}, HWIO_SPACE::Io, true, 1, 0xAA},
    {{0x66, 0xEF}, HWIO_SPACE::Io, true, 2, 0xAAAA},
    {{0xEF}, HWIO_SPACE::Io, true, 4, 0xAAAAAAAA},
};

TEST(TrappedAccess, EveryFormDecodesAndActsOnTheBus) {
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // What follows the instruction does not matter.
    std::vector<uint8_t> code = c.bytes;
    code.insert(code.end(), {0x90, 0xC3});
    const std::optional<TrappedInstruction> insn = DecodeTrappedInstruction(code);
    ASSERT_TRUE(insn.has_value());
    EXPECT_EQ(insn->Space, c.space);
    EXPECT_EQ(insn->IsWrite, c.write);
    EXPECT_EQ(insn->Width, c.width);
    EXPECT_EQ(insn->Length, c.bytes.size());

    PatternBus bus;
    uint64_t rax = kRaxBefore;
    // A port is DX alone: the upper bits of RDX do not reach the bus.
    PerformTrappedAccess(*insn, bus, rax, 0x12345678FED40018);
    EXPECT_EQ(bus.last.space, c.space);
    EXPECT_EQ(bus.last.write, c.write);
    EXPECT_EQ(bus.last.width, c.width);
    EXPECT_EQ(bus.last.address, c.space == HWIO_SPACE::Io ? 0x0018u : 0x12345678FED40018u);
    if (c.write) {
      EXPECT_EQ(bus.last.value, c.raxAfter);
      EXPECT_EQ(rax, kRaxBefore);
    } else {
      EXPECT_EQ(rax, c.raxAfter);
    }
  }
}

TEST(TrappedAccess, OtherInstructionsAreNotDecoded) {
  const std::vector<uint8_t> others[] = {
      {0x01, 0x02},              // add %eax,(%rdx)
      {0x8B, 0x0A},              // movl (%rdx),%ecx
      {0x8B, 0x42, 0x04},        // movl 4(%rdx),%eax
      {0x8B, 0x01},              // movl (%rcx),%eax
      {0x66, 0x8A, 0x02},        // a prefix the backend never emits
      {0x48, 0x8A, 0x02},
      {0xE4, 0x80},              // inb $0x80,%al
      {0xF3, 0x90},              // pause
      {0x66},                    // cut short
      {0x48, 0x8B},
      {},
  };
  for (const std::vector<uint8_t>& code : others) {
    EXPECT_FALSE(DecodeTrappedInstruction(code).has_value()) << testing::PrintToString(code);
  }
}

}  // namespace
}  // namespace sim
