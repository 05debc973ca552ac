// Where a CRB TPM may make the driver write its commands and read its responses: the TPM's own
// register window, or memory the memory map types reserved or MMIO (firmware TPMs keep their
// buffers in reserved DRAM). The CRB model places its buffers where each test says, and the
// driver runs in the host build and as the shipped image alike; every check reads what the
// platform sees: statuses, the bytes of the memory the buffers were placed in, the bus accesses,
// the commands that reached the TPM and the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/support/logging_machine.h"

namespace tests {
namespace {

constexpr uint64_t kWindow = 0xFED40000;
constexpr uint64_t kDataBuffer = kWindow + 0x80;
constexpr uint64_t kWindowEnd = kWindow + 0x1000;
constexpr uint8_t kGuard = 0x5A;

// TPM2_PCR_Read of PCR 0 in the SHA-256 bank.
const std::vector<UINT8> kPcrRead = {0x80, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x01, 0x7E,
                                     0x00, 0x00, 0x00, 0x01, 0x00, 0x0B, 0x03, 0x01, 0x00, 0x00};

sim::Tcg2MachineOptions CrbOptions() {
  sim::Tcg2MachineOptions o;
  o.Registers = sim::TpmInterface::Crb;
  o.Tpm.InterfaceType = 2;
  o.Tpm.RequestedPcrBanks = 0x0F;  // the banks libtpms has: start-up allocates nothing and does not reset
  return o;
}

class CrbBuffer : public testing::TestWithParam<BuildUnderTest> {
 protected:
  CrbBuffer() : L(GetParam(), CrbOptions()) {}

  sim::TpmCrb& Crb() { return L.Window()->Crb(); }
  sim::Memory& Memory() { return L.Platform().Memory(); }
  // Places command and response buffer at [Address, Address + Size), at once.
  void Place(uint64_t Address, uint32_t Size) {
    sim::TpmCrbFaults f;
    f.BufferAddress = Address;
    f.BufferSize = Size;
    Crb().SetFaults(f);
  }
  struct Answer {
    EFI_STATUS Status;
    std::vector<UINT8> Response;
  };
  // A caller's TPM2_PCR_Read through EFI_TCG2_PROTOCOL.SubmitCommand.
  Answer Submit() {
    EFI_TCG2_PROTOCOL* tcg2 = L.Tcg2();
    std::vector<UINT8> command = kPcrRead;
    Answer a{EFI_SUCCESS, std::vector<UINT8>(128, 0xEE)};
    L.Run([&] {
      return a.Status = tcg2->SubmitCommand(tcg2, static_cast<UINT32>(command.size()), command.data(),
                                            static_cast<UINT32>(a.Response.size()), a.Response.data());
    });
    return a;
  }
  void ExpectPcrReadAnswered(const Answer& A) {
    EXPECT_EQ(A.Status, EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(A.Response.begin() + 6, A.Response.begin() + 10), std::vector<UINT8>(4, 0))
        << "TPM_RC_SUCCESS";
    ASSERT_FALSE(L.TpmExchanges().empty());
    EXPECT_EQ(L.TpmExchanges().back().Command, kPcrRead);
  }
  size_t WindowDataBufferAccesses() {
    return std::count_if(L.Platform().Bus().Trace().begin(), L.Platform().Bus().Trace().end(),
                         [](const sim::BusAccess& a) {
                           return a.Space == HWIO_SPACE::Mmio && a.Address >= kDataBuffer && a.Address < kWindowEnd;
                         });
  }
  // A free page of the memory map, with a free page after it; both get the guard bytes.
  uint64_t FreePagePair() {
    for (const sim::MemoryRange& r : Memory().Map()) {
      if (r.Type == EfiConventionalMemory && r.Pages >= 2) {
        std::memset(reinterpret_cast<void*>(r.Start), kGuard, 2 * EFI_PAGE_SIZE);
        return r.Start;
      }
    }
    ADD_FAILURE() << "no two free pages";
    return 0;
  }
  static bool Untouched(uint64_t Address, size_t Size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(Address);
    return std::all_of(bytes, bytes + Size, [](uint8_t b) { return b == kGuard; });
  }
  // A buffer the driver must refuse: the caller gets EFI_DEVICE_ERROR, the TPM no command, the
  // guarded bytes keep their value and no pool buffer is left.
  void ExpectRefused(uint64_t Guarded, size_t GuardSize) {
    const size_t commands = L.TpmExchanges().size();
    const uint64_t pool = Memory().PoolMark();
    L.Platform().Bus().ClearTrace();
    const Answer a = Submit();
    EXPECT_EQ(a.Status, EFI_DEVICE_ERROR);
    EXPECT_EQ(a.Response, std::vector<UINT8>(128, 0xEE));
    EXPECT_EQ(L.TpmExchanges().size(), commands) << "nothing reached the TPM";
    EXPECT_EQ(Crb().PlacedBufferAccesses(), 0u) << "no access to the placed buffer";
    EXPECT_EQ(WindowDataBufferAccesses(), 0u) << "nor to the window's data buffer";
    if (GuardSize != 0) {
      EXPECT_TRUE(Untouched(Guarded, GuardSize));
    }
    EXPECT_TRUE(Memory().PoolLiveSince(pool).empty()) << "no pool buffer left";
  }

  LoggingMachine L;
};

// QEMU's tpm-crb and the model keep both buffers in the window: commands go there without the
// memory map being fetched once.
TEST_P(CrbBuffer, InTheWindowWorkWithoutTheMemoryMap) {
  L.Boot();
  ExpectPcrReadAnswered(Submit());
  EXPECT_EQ(L.Platform().Faults().Calls("GetMemoryMap"), 0u);
  EXPECT_EQ(L.Platform().Bus().Read(HWIO_SPACE::Mmio, kWindow + 0x5C, 4), kDataBuffer) << "the driver set them up";

  // Buffers the TPM itself placed elsewhere in the window, up to its last byte.
  Place(kWindowEnd - 0x800, 0x800);
  ExpectPcrReadAnswered(Submit());
  EXPECT_EQ(L.Platform().Faults().Calls("GetMemoryMap"), 0u);
}

// A firmware TPM with its buffers in reserved memory: start-up and a caller's command run through
// them. The memory map is fetched once for the region and remembered; a buffer in another region
// fetches it again, with its pool buffer freed.
TEST_P(CrbBuffer, InReservedMemoryCarryEveryCommand) {
  const uint64_t reserved = Memory().AddRange(EfiReservedMemoryType, 1);
  Place(reserved, EFI_PAGE_SIZE);
  L.Platform().Bus().SetTracing(true);
  L.Boot();
  EXPECT_EQ(L.TpmExchanges().size(), 1u) << "start-up's capability query";
  const Answer a = Submit();
  ExpectPcrReadAnswered(a);
  EXPECT_GT(Crb().PlacedBufferAccesses(), 0u);
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(reserved), a.Response.data(), 10)) << "the answer came from there";
  EXPECT_EQ(WindowDataBufferAccesses(), 0u);
  EXPECT_EQ(L.Platform().Faults().Calls("GetMemoryMap"), 2u) << "sized once, fetched once";

  const uint64_t other = Memory().AddRange(EfiReservedMemoryType, 1);
  Place(other, 0x800);
  const uint64_t pool = Memory().PoolMark();
  ExpectPcrReadAnswered(Submit());
  EXPECT_EQ(L.Platform().Faults().Calls("GetMemoryMap"), 4u);
  EXPECT_TRUE(Memory().PoolLiveSince(pool).empty());
}

// Buffers at 0x2000_FED40080: the address's low half is the window's data buffer, so a driver
// that dropped the high half would write there. The whole address is used.
TEST_P(CrbBuffer, HighHalfOfTheAddressIsUsed) {
  constexpr uint64_t kHigh = 0x2000FED40000;
  ASSERT_EQ(Memory().AddRange(EfiReservedMemoryType, 1, kHigh), kHigh);
  Place(kHigh + 0x80, 0xF80);
  L.Platform().Bus().SetTracing(true);
  L.Boot();
  ExpectPcrReadAnswered(Submit());
  EXPECT_EQ(WindowDataBufferAccesses(), 0u);
  EXPECT_GT(Crb().PlacedBufferAccesses(), 0u);
}

// Boot-services data, free memory and ACPI NVS are memory a hostile TPM must not make the driver
// overwrite: refused, every byte left as it was.
TEST_P(CrbBuffer, InOtherMemoryAreRefusedAndLeftUntouched) {
  L.Boot();
  L.Platform().Bus().SetTracing(true);
  struct Case {
    const char* what;
    EFI_MEMORY_TYPE type;  // EfiConventionalMemory: a free page
  };
  for (const Case& c : {Case{"boot-services data", EfiBootServicesData}, Case{"free memory", EfiConventionalMemory},
                        Case{"ACPI NVS", EfiACPIMemoryNVS}}) {
    SCOPED_TRACE(c.what);
    EFI_PHYSICAL_ADDRESS page = 0;
    if (c.type == EfiConventionalMemory) {
      page = FreePagePair();
    } else {
      ASSERT_EQ(Memory().AllocatePages(AllocateAnyPages, c.type, 1, &page), EFI_SUCCESS);
      std::memset(reinterpret_cast<void*>(page), kGuard, EFI_PAGE_SIZE);
    }
    Place(page, EFI_PAGE_SIZE);
    ExpectRefused(page, EFI_PAGE_SIZE);
  }
}

// A buffer that starts in reserved memory or in the window but runs past its end is refused.
TEST_P(CrbBuffer, RunningPastReservedMemoryOrTheWindowAreRefused) {
  L.Boot();
  L.Platform().Bus().SetTracing(true);
  EFI_PHYSICAL_ADDRESS reserved = FreePagePair();
  ASSERT_EQ(Memory().AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &reserved), EFI_SUCCESS);
  {
    SCOPED_TRACE("reserved page, then a free one");
    Place(reserved + EFI_PAGE_SIZE - 0x100, 0x200);
    ExpectRefused(reserved, 2 * EFI_PAGE_SIZE);
  }
  {
    SCOPED_TRACE("window, then past its end");
    Place(kWindowEnd - 0x100, 0x200);
    ExpectRefused(0, 0);
  }
  // The same reserved page alone is fine.
  Place(reserved + EFI_PAGE_SIZE - 0x200, 0x200);
  ExpectPcrReadAnswered(Submit());
  EXPECT_TRUE(Untouched(reserved + EFI_PAGE_SIZE, EFI_PAGE_SIZE)) << "the free page after it";
}

INSTANTIATE_TEST_SUITE_P(Builds, CrbBuffer, testing::ValuesIn(kBuilds), BuildName);

}  // namespace
}  // namespace tests
