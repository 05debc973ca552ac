// The trap handler with real faults: code in an executable buffer, as a loaded image would run
// it, makes each of the backend's accesses against the current platform's bus; the routines of an
// image loaded to run under traps make the same accesses as when redirected; a reset from inside
// the handler ends the boot; every other fault aborts with its bytes.
#include "sim/loader/trap_handler.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/loader/image_loader.h"
#include "sim/loader/routine_redirect.h"
#include "sim/loader/test_pe_builder.h"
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

// A platform with traps installed and one device that answers both an MMIO window and ports,
// its accesses traced.
class TracedDevice : public ::testing::Test {
 protected:
  TracedDevice() {
    platform.Bus().MapMmio(0xFED40000, 0x1000, &device);
    platform.Bus().MapIo(0x600, 8, &device);
    platform.Bus().SetTracing(true);
  }
  Platform platform;
  HardwareTraps traps;
  Pattern device;
};

TEST_F(TracedDevice, EveryFormReachesThePlatformBusAndResumesAfterIt) {
  for (const std::vector<uint8_t>& form : kForms) {
    SCOPED_TRACE(::testing::PrintToString(form));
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

// Each access routine of a loaded image, called with an address and a value: what it returned
// and what the bus saw. PAUSE is left out: it runs as it is under traps.
std::vector<std::pair<uint64_t, BusAccess>> RoutineAccesses(Platform& Machine, HardwareAccess Access) {
  const std::vector<uint8_t> file = testing::RoutineImage(testing::FreeAddress(0x10000)).Build();
  LoadResult r = LoadImage(file, Access);
  EXPECT_NE(r.Image, nullptr) << r.Error;
  if (!r.Image) return {};
  std::string error;
  const PeLayout layout = *ReadPeLayout(file, error);
  const RoutineAddresses routines = *ReadRoutineTable({r.Image->Base(), r.Image->Size()}, layout, error);
  const PeSection& section = layout.Sections[1];
  if (Access == HardwareAccess::Trap) {
    EXPECT_EQ(0, std::memcmp(r.Image->Base() + section.VirtualAddress, file.data() + section.RawOffset, section.RawSize))
        << "the routines run as they are";
  }
  std::vector<std::pair<uint64_t, BusAccess>> seen;
  for (size_t i = 0; i + 1 < routines.size(); ++i) {
    Machine.Bus().ClearTrace();
    // An MMIO routine takes all of the address, a port routine its low 16 bits: port 0x604.
    const uint64_t result = reinterpret_cast<uint64_t(EFIAPI*)(uint64_t, uint64_t)>(r.Image->Base() + routines[i])(
        0xFED40604, 0xAAAAAAAAAAAAAAAA);
    EXPECT_EQ(Machine.Bus().Trace().size(), 1u) << "routine " << i;
    if (Machine.Bus().Trace().size() == 1) seen.emplace_back(result, Machine.Bus().Trace()[0]);
  }
  return seen;
}

TEST_F(TracedDevice, ImageRoutinesMakeTheSameAccessesTrappedAsRedirected) {
  const auto trapped = RoutineAccesses(platform, HardwareAccess::Trap);
  const auto redirected = RoutineAccesses(platform, HardwareAccess::Redirect);
  ASSERT_EQ(trapped.size(), HWIO_ROUTINE_COUNT - 1);
  ASSERT_EQ(redirected.size(), trapped.size());
  for (size_t i = 0; i < trapped.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "routine " << i);
    const BusAccess& want = redirected[i].second;
    const BusAccess& got = trapped[i].second;
    EXPECT_EQ(got.Space, want.Space);
    EXPECT_EQ(got.IsWrite, want.IsWrite);
    EXPECT_EQ(got.Address, want.Address);
    EXPECT_EQ(got.Width, want.Width);
    EXPECT_EQ(got.Value, want.Value);
    if (!want.IsWrite) {
      const uint64_t mask = want.Width == 8 ? ~0ULL : (1ULL << (8 * want.Width)) - 1;
      EXPECT_EQ(trapped[i].first & mask, redirected[i].first & mask);
    }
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
