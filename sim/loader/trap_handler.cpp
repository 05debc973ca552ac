#include "sim/loader/trap_handler.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim/firmware/fatal.h"
#include "sim/firmware/platform.h"
#include "sim/loader/trapped_access.h"

namespace sim {

namespace {

constexpr size_t kGuardSize = 4096;
// The longest x86 instruction; what a report shows of the code at RIP.
constexpr size_t kShownCodeBytes = 15;

bool gActive = false;

// Copies up to kShownCodeBytes from Address, stopping at the first byte that cannot be read
// (RIP may point anywhere when the fault is not ours). The kernel does the reading, so a bad
// address gives a short count instead of a second fault.
size_t ReadCode(uint64_t Address, uint8_t (&Code)[kShownCodeBytes]) {
  iovec local{Code, kShownCodeBytes};
  iovec remote[kShownCodeBytes];
  for (size_t i = 0; i < kShownCodeBytes; ++i) remote[i] = iovec{reinterpret_cast<void*>(Address + i), 1};
  const ssize_t n = process_vm_readv(getpid(), &local, 1, remote, kShownCodeBytes, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// A fault is one of ours when the instruction's kind matches how it faulted: a window access
// faults on its own operand, an in/out faults with no address at all.
bool IsTrappedAccess(const TrappedInstruction& Instruction, const siginfo_t& Info, uint64_t Rdx) {
  const auto address = reinterpret_cast<uint64_t>(Info.si_addr);
  if (Instruction.Space == HWIO_SPACE::Io) return Info.si_code == SI_KERNEL && address == 0;
  return Info.si_code == SEGV_ACCERR && address == Rdx && InHardwareWindow(address, Instruction.Width);
}

// Formatting by hand: the report is written from inside the handler.
class Report {
 public:
  Report& Text(const char* Text) {
    while (*Text != '\0' && used_ < sizeof(buffer_)) buffer_[used_++] = *Text++;
    return *this;
  }
  Report& Hex(uint64_t Value, int Digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 4 * (Digits - 1); shift >= 0 && used_ < sizeof(buffer_); shift -= 4) {
      buffer_[used_++] = kDigits[(Value >> shift) & 0xF];
    }
    return *this;
  }
  void Write() const {
    for (size_t done = 0; done < used_;) {
      const ssize_t n = write(STDERR_FILENO, buffer_ + done, used_ - done);
      if (n <= 0 && errno != EINTR) return;
      if (n > 0) done += static_cast<size_t>(n);
    }
  }

 private:
  char buffer_[256];
  size_t used_ = 0;
};

[[noreturn]] void AbortUnexpected(const siginfo_t& Info, uint64_t Rip, const uint8_t* Code, size_t Length) {
  Report r;
  r.Text("sim: unexpected fault at address 0x").Hex(reinterpret_cast<uint64_t>(Info.si_addr), 16);
  r.Text(", rip 0x").Hex(Rip, 16).Text(", instruction bytes:");
  for (size_t i = 0; i < Length; ++i) r.Text(" ").Hex(Code[i], 2);
  if (Length == 0) r.Text(" (unreadable)");
  r.Text("\n").Write();
  std::abort();
}

void OnSegv(int, siginfo_t* Info, void* Context) {
  greg_t* regs = static_cast<ucontext_t*>(Context)->uc_mcontext.gregs;
  const auto rip = static_cast<uint64_t>(regs[REG_RIP]);
  const auto rdx = static_cast<uint64_t>(regs[REG_RDX]);
  uint8_t code[kShownCodeBytes];
  const size_t length = ReadCode(rip, code);
  const std::optional<TrappedInstruction> instruction = DecodeTrappedInstruction({code, length});
  if (!instruction || !IsTrappedAccess(*instruction, *Info, rdx)) AbortUnexpected(*Info, rip, code, length);

  // The instruction is completed before the access: a write that resets the machine leaves the
  // handler for good, and a read puts its value into RAX below.
  regs[REG_RIP] = static_cast<greg_t>(rip + instruction->Length);
  auto rax = static_cast<uint64_t>(regs[REG_RAX]);
  PerformTrappedAccess(*instruction, Platform::Current().Bus(), rax, rdx);
  regs[REG_RAX] = static_cast<greg_t>(rax);
}

}  // namespace

HardwareTraps::HardwareTraps() {
  if (gActive) Fatal("hardware traps are already set up");
  void* mapping = mmap(nullptr, kGuardSize + kAlternateStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) Fatal("no memory for the trap handler's stack: %s", std::strerror(errno));
  // The lowest page stays inaccessible, so an overflow of the stack faults instead of corrupting.
  mprotect(mapping, kGuardSize, PROT_NONE);
  stack_mapping_ = mapping;

  stack_t stack{};
  stack.ss_sp = static_cast<uint8_t*>(mapping) + kGuardSize;
  stack.ss_size = kAlternateStackSize;
  if (sigaltstack(&stack, &previous_stack_) != 0) Fatal("sigaltstack: %s", std::strerror(errno));

  struct sigaction action {};
  action.sa_sigaction = OnSegv;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &previous_action_) != 0) Fatal("sigaction: %s", std::strerror(errno));
  gActive = true;
}

HardwareTraps::~HardwareTraps() {
  sigaction(SIGSEGV, &previous_action_, nullptr);
  sigaltstack(&previous_stack_, nullptr);
  munmap(stack_mapping_, kGuardSize + kAlternateStackSize);
  gActive = false;
}

}  // namespace sim
