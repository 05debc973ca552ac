// The trap handler with real faults: code in an executable buffer, as a loaded image would run
// it, makes each of the backend's accesses against the current platform's bus; a reset from
// inside the handler ends the boot; every other fault aborts with its bytes.
#include "sim/loader/trap_handler.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/loader/trapped_access.h"

namespace sim {
namespace {

// Code called as an EFIAPI function (Address, Value): RAX takes Value, RDX Address, then the
// instruction under test runs and RAX is returned.
class Snippet {
 public:
  explicit Snippet(const std::vector<uint8_t>& Instruction) {
    std::vector<uint8_t> code = {0x48, 0x89, 0xD0, 0x48, 0x89, 0xCA};  // mov %rdx,%rax; mov %rcx,%rdx
    code.insert(code.end(), Instruction.begin(), Instruction.end());
    code.push_back(0xC3);  // ret
    page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memcpy(page_, code.data(), code.size());
    mprotect(page_, 4096, PROT_READ | PROT_EXEC);
  }
  ~Snippet() { munmap(page_, 4096); }
  uint64_t operator()(uint64_t Address, uint64_t Value) const {
    return reinterpret_cast<uint64_t(EFIAPI*)(uint64_t, uint64_t)>(page_)(Address, Value);
  }

 private:
  void* page_;
};

class Pattern : public BusDevice {
 public:
  uint64_t Read(uint64_t, uint8_t) override { return 0x8877665544332211; }
  void Write(uint64_t, uint8_t, uint64_t) override {}
};

const std::vector<uint8_t> kForms[] = {
    {0x8A, 0x02}, {0x66, 0x8B, 0x02}, {0x8B, 0x02}, {0x48, 0x8B, 0x02}, {0x88, 0x02}, {0x66, 0x89, 0x02}, {0x89, 0x02},
    {0x48, 0x89, 0x02}, {0xEC}, {0x66, 0xED}, {0xED}, {0xEE}, {0x66, 0xEF}, {0xEF},
};

TEST(TrapHandler, EveryFormReachesThePlatformBusAndResumesAfterIt) {
  Platform platform;
  HardwareTraps traps;
  Pattern device;
  platform.Bus().MapMmio(0xFED40000, 0x1000, &device);
  platform.Bus().MapIo(0x600, 8, &device);
  platform.Bus().SetTracing(true);
  for (const std::vector<uint8_t>& form : kForms) {
    SCOPED_TRACE(testing::PrintToString(form));
    const TrappedInstruction insn = *DecodeTrappedInstruction(form);
    const uint64_t address = insn.Space == HWIO_SPACE::Io ? 0x604 : 0xFED40010;
    const uint64_t value = 0xAAAAAAAAAAAAAAAA;
    platform.Bus().ClearTrace();
    const uint64_t rax = Snippet(form)(address, value);

    // The same access straight on the bus, for comparison.
    uint64_t expected = value;
    Bus reference;
    reference.MapMmio(0xFED40000, 0x1000, &device);
    reference.MapIo(0x600, 8, &device);
    reference.SetTracing(true);
    PerformTrappedAccess(insn, reference, expected, address);
    EXPECT_EQ(rax, expected);
    ASSERT_EQ(platform.Bus().Trace().size(), 1u);
    const BusAccess& got = platform.Bus().Trace()[0];
    const BusAccess& want = reference.Trace()[0];
    EXPECT_EQ(got.Space, want.Space);
    EXPECT_EQ(got.IsWrite, want.IsWrite);
    EXPECT_EQ(got.Address, want.Address);
    EXPECT_EQ(got.Width, want.Width);
    EXPECT_EQ(got.Value, want.Value);
  }
}

TEST(TrapHandler, HardResetFromInsideTheHandlerEndsTheBoot) {
  Platform platform;
  HardwareTraps traps;
  const Snippet outb({0xEE});
  const BootOutcome out = platform.Run([&] { return static_cast<EFI_STATUS>(outb(0xCF9, 0x06)); });
  EXPECT_EQ(out.End, BootEnd::HardReset);
  EXPECT_EQ(out.ResetControl, 0x06);

  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGSEGV)) << "the unwinding left SIGSEGV blocked";
  // The next boot traps as before.
  platform.Reboot();
  platform.PmTimer().SetCounter(0x12345678);
  EXPECT_EQ(Snippet({0xED})(0x408, 0), 0x12345678u);
}

TEST(TrapHandlerDeathTest, AnyOtherFaultAbortsWithAddressAndBytes) {
  Platform platform;
  HardwareTraps traps;
  // An instruction of another form on the TPM window.
  EXPECT_DEATH(Snippet({0x01, 0x02})(0xFED40000, 1),
               "unexpected fault at address 0x00000000fed40000, rip 0x[0-9a-f]+, instruction bytes: 01 02 c3 00");
  EXPECT_DEATH(Snippet({0x8B, 0x0A})(0xFED40000, 0), "fault at address 0x00000000fed40000.*bytes: 8b 0a c3");
  // One of the forms, but outside every window: a fault of the code, not a register access.
  EXPECT_DEATH(Snippet({0x8B, 0x02})(0x1000, 0), "fault at address 0x0000000000001000.*bytes: 8b 02 c3");
  // A jump to nowhere: nothing to show at RIP.
  EXPECT_DEATH(reinterpret_cast<void(EFIAPI*)()>(0x1000)(), "fault at address 0x0000000000001000, rip 0x0000000000001000, instruction bytes: \\(unreadable\\)");
}

void IgnoreSignal(int) {}

TEST(TrapHandler, PutsBackWhatWasThereBefore) {
  struct sigaction mine {};
  mine.sa_handler = IgnoreSignal;
  struct sigaction saved {};
  sigaction(SIGSEGV, &mine, &saved);
  stack_t before{};
  sigaltstack(nullptr, &before);
  auto windowFree = [] {
    void* p = mmap(reinterpret_cast<void*>(0xFED40000), 0x1000, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, 0x1000);
    return p == reinterpret_cast<void*>(0xFED40000);
  };
  {
    HardwareTraps traps;
    EXPECT_FALSE(windowFree());
  }
  struct sigaction now {};
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_EQ(now.sa_handler, IgnoreSignal);
  stack_t after{};
  sigaltstack(nullptr, &after);
  EXPECT_EQ(after.ss_sp, before.ss_sp);
  EXPECT_EQ(after.ss_flags, before.ss_flags);
  EXPECT_TRUE(windowFree());
  sigaction(SIGSEGV, &saved, nullptr);
}

}  // namespace
}  // namespace sim
