#include "tcg2-driver/tpm/crb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "hwio/hwio.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/tpm/interface_id.h"
#include "tcg2-driver/tpm/tpm_registers.h"
#include "tests/support/tpm_window_test.h"

namespace {

using tpm_test::CrbFaults;
using tpm_test::TpmWindowTest;

constexpr UINT64 kBase = TPM_BASE_ADDRESS;

const std::vector<UINT8> kCommand = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x45, 0x00, 0x00};

// A response of exactly Size bytes that says so.
std::vector<UINT8> ResponseOfSize(size_t size) { return sim::BuildResponse(0, std::vector<UINT8>(size - 10, 0x3C)); }

// A command of exactly Size bytes that says so.
std::vector<UINT8> CommandOfSize(size_t size) {
  std::vector<UINT8> command(size, 0x11);
  std::copy(kCommand.begin(), kCommand.begin() + 10, command.begin());
  for (int i = 0; i < 4; ++i) command[2 + i] = static_cast<UINT8>(size >> (24 - 8 * i));
  return command;
}

// The firmware's memory map as the driver fetches it (descriptors 48 bytes apart, as real firmware
// may space them), and its pool, with every fetch and every buffer counted.
struct FirmwareMemory {
  static constexpr UINTN kStride = 48;
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  EFI_STATUS MapStatus = EFI_SUCCESS;   // what the second (sized) GetMemoryMap call returns
  EFI_STATUS PoolStatus = EFI_SUCCESS;  // what AllocatePool returns
  int Fetches = 0;                      // GetMemoryMap calls that could hand the map out
  int Allocated = 0;
  int Freed = 0;

  static FirmwareMemory*& Current() {
    static FirmwareMemory* current = nullptr;
    return current;
  }
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN* Size, EFI_MEMORY_DESCRIPTOR* Out, UINTN* Key, UINTN* DescriptorSize,
                                        UINT32* Version) {
    FirmwareMemory& m = *Current();
    const UINTN needed = m.Map.size() * kStride;
    *DescriptorSize = kStride;
    *Version = 1;
    if (*Size < needed) {
      *Size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    ++m.Fetches;
    if (m.MapStatus != EFI_SUCCESS) return m.MapStatus;
    auto* at = reinterpret_cast<UINT8*>(Out);
    for (const EFI_MEMORY_DESCRIPTOR& d : m.Map) {
      std::memset(at, 0xEE, kStride);
      std::memcpy(at, &d, sizeof(d));
      at += kStride;
    }
    *Size = needed;
    *Key = 7;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
    FirmwareMemory& m = *Current();
    if (m.PoolStatus != EFI_SUCCESS) return m.PoolStatus;
    ++m.Allocated;
    *Buffer = std::malloc(Size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
    ++Current()->Freed;
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  void Add(UINT32 Type, UINT64 Start, UINT64 Pages) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = Type;
    d.PhysicalStart = Start;
    d.NumberOfPages = Pages;
    Map.push_back(d);
  }
};

class CrbTest : public TpmWindowTest {
 public:
  void SetUp() override {
    TpmWindowTest::SetUp();
    memory.Add(EfiConventionalMemory, 0, 0x9F);  // the map is never empty
    FirmwareMemory::Current() = &memory;
    boot_services.GetMemoryMap = FirmwareMemory::GetMemoryMap;
    boot_services.AllocatePool = FirmwareMemory::AllocatePool;
    boot_services.FreePool = FirmwareMemory::FreePool;
  }
  void TearDown() override {
    EXPECT_EQ(memory.Allocated, memory.Freed) << "every pool buffer freed";
    TpmWindowTest::TearDown();
  }
  FirmwareMemory memory;

  EFI_STATUS Submit(const std::vector<UINT8>& command, std::vector<UINT8>& response, UINT32* stated = nullptr) {
    UINT32 size = static_cast<UINT32>(response.size());
    const EFI_STATUS status = CrbSubmit(command.data(), static_cast<UINT32>(command.size()), response.data(), &size);
    if (stated != nullptr) *stated = size;
    return status;
  }
  size_t CountWrites(UINT64 offset, UINT32 value) const {
    return std::count_if(bus.Trace().begin(), bus.Trace().end(), [&](const sim::BusAccess& a) {
      return a.IsWrite && a.Address == kBase + offset && a.Value == value;
    });
  }
  bool DataBufferWritten() const {
    return std::any_of(bus.Trace().begin(), bus.Trace().end(), [](const sim::BusAccess& a) {
      return a.IsWrite && a.Address >= kBase + TPM_CRB_DATA_BUFFER && a.Address < kBase + 0x1000;
    });
  }
};

TEST_F(CrbTest, InterfaceIdentifierPredicates) {
  struct Case {
    const char* what;
    std::optional<UINT64> id;  // nothing: no device decodes the window
    BOOLEAN valid;
    UINT8 type;
    UINT8 crb_capable;
    BOOLEAN crb_active;
  };
  const Case cases[] = {
      {"no device", std::nullopt, FALSE, 0, 0, FALSE},
      {"identifier all ones", 0xFFFFFFFF, FALSE, 0, 0, FALSE},
      {"no identifier register", 0, FALSE, 0, 0, FALSE},
      {"CRB active", sim::TpmCrb::kDefaultInterfaceId, TRUE, 1, 2, TRUE},
      {"FIFO active, CRB supported", 0x7800, TRUE, 0, 2, FALSE},
      {"FIFO only", 0x3800, TRUE, 0, 0, FALSE},
      {"CRB type without CapCRB", 0x0011, TRUE, 1, 0, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.reset();
    if (c.id) MapCrb(scripted).SetInterfaceId(*c.id);
    EXPECT_EQ(TpmInterfaceIdValid(), c.valid);
    EXPECT_EQ(TpmInterfaceType(), c.type);
    EXPECT_EQ(TpmCrbCapable(), c.crb_capable);
    EXPECT_EQ(TpmCrbActive(), c.crb_active);
  }
}

// Without a usable identifier the transport reads the identifier and nothing else.
TEST_F(CrbTest, UnusableIdentifierMakesEveryOperationUnsupportedBeforeTouchingAnythingElse) {
  const std::optional<UINT64> ids[] = {std::nullopt, 0xFFFFFFFF, 0, 0x3811};
  std::vector<UINT8> response(64);
  UINT32 size = 64;
  const std::function<EFI_STATUS()> operations[] = {
      [&] { return Submit(kCommand, response); },
      [&] { return CrbSend(kCommand.data(), static_cast<UINT32>(kCommand.size())); },
      [&] { return CrbReceive(response.data(), &size); },
  };
  for (const std::optional<UINT64>& id : ids) {
    window.reset();
    if (id) MapCrb(scripted).SetInterfaceId(*id);
    for (size_t op = 0; op < std::size(operations); ++op) {
      SCOPED_TRACE(testing::Message() << "identifier " << (id ? *id : ~0ULL) << ", operation " << op);
      bus.ClearTrace();
      bus.SetTracing(true);
      EXPECT_EQ(operations[op](), EFI_UNSUPPORTED);
      bus.SetTracing(false);
      ASSERT_FALSE(bus.Trace().empty());
      for (const sim::BusAccess& a : bus.Trace()) {
        EXPECT_FALSE(a.IsWrite);
        EXPECT_EQ(a.Address, kBase + TPM_INTERFACE_ID);
      }
    }
  }
}

TEST_F(CrbTest, BuffersAreProgrammedOnceWhenFoundUnset) {
  MapCrb(scripted);
  bus.SetTracing(true);
  std::vector<UINT8> response(64);
  UINT32 stated = 0;
  EXPECT_EQ(Submit(kCommand, response, &stated), EFI_SUCCESS);
  EXPECT_EQ(stated, 10u);
  EXPECT_EQ(scripted.Commands().back(), kCommand);
  EXPECT_EQ(std::vector<UINT8>(response.begin(), response.begin() + 10), sim::BuildResponse(0));
  EXPECT_EQ(MmioRead32(kBase + TPM_CRB_CTRL_CMD_LADDR), 0xFED40080u);
  EXPECT_EQ(MmioRead32(kBase + TPM_CRB_CTRL_CMD_SIZE), 0x500u);
  EXPECT_EQ(MmioRead64(kBase + TPM_CRB_CTRL_RSP_ADDR), 0xFED40080u);
  EXPECT_EQ(MmioRead32(kBase + TPM_CRB_CTRL_RSP_SIZE), 0x500u);
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_RSP_ADDR_HIGH, 0), 1u) << "the response address's high half too";
  EXPECT_EQ(CrbControlStatus(kBase), CRB_STATUS_IDLE) << "sent to idle after the response";

  bus.ClearTrace();
  EXPECT_EQ(Submit(kCommand, response), EFI_SUCCESS);
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_CMD_LADDR, 0xFED40080), 0u);
  EXPECT_EQ(scripted.Commands().size(), 2u);
}

TEST_F(CrbTest, ProgrammedBuffersAreUsedAsFound) {
  MapCrb(scripted).SetBufferRegisters(0xFED40200, 0x100, 0xFED40600, 0x40);
  scripted.QueueResponse(ResponseOfSize(0x40));
  bus.SetTracing(true);
  std::vector<UINT8> response(0x100);
  UINT32 stated = 0;
  EXPECT_EQ(Submit(kCommand, response, &stated), EFI_SUCCESS);
  EXPECT_EQ(stated, 0x40u);
  EXPECT_EQ(scripted.Commands().back(), kCommand);
  EXPECT_EQ(std::vector<UINT8>(response.begin(), response.begin() + 0x40), ResponseOfSize(0x40));
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_CMD_LADDR, 0xFED40080), 0u);
  EXPECT_EQ(MmioRead32(kBase + TPM_CRB_CTRL_RSP_SIZE), 0x40u);
}

TEST_F(CrbTest, CommandLongerThanTheCommandBufferIsRefusedWithNothingCopied) {
  MapCrb(scripted);
  std::vector<UINT8> response(64);
  EXPECT_EQ(Submit(CommandOfSize(0x500), response), EFI_SUCCESS);
  EXPECT_EQ(scripted.Commands().back(), CommandOfSize(0x500));

  bus.SetTracing(true);
  EXPECT_EQ(Submit(CommandOfSize(0x501), response), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(DataBufferWritten());
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_START, 1), 0u);
  EXPECT_EQ(scripted.Commands().size(), 1u);
}

// The size the response states against the response buffer (0x500) and the caller's capacity.
TEST_F(CrbTest, StatedResponseSizeIsCheckedBeforeAnythingIsCopied) {
  struct Case {
    const char* what;
    std::vector<UINT8> response;
    UINT32 capacity;
    EFI_STATUS status;
    UINT32 stated;
  };
  const Case cases[] = {
      {"a bare header", ResponseOfSize(10), 0x600, EFI_SUCCESS, 10},
      {"shorter than a header", {0x80, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00}, 0x600, EFI_DEVICE_ERROR, 9},
      {"as long as the response buffer", ResponseOfSize(0x500), 0x600, EFI_SUCCESS, 0x500},
      {"one byte more than the response buffer", ResponseOfSize(0x501), 0x600, EFI_BUFFER_TOO_SMALL, 0x501},
      {"as long as the caller's buffer", ResponseOfSize(0x20), 0x20, EFI_SUCCESS, 0x20},
      {"one byte more than the caller's buffer", ResponseOfSize(0x21), 0x20, EFI_BUFFER_TOO_SMALL, 0x21},
  };
  MapCrb(scripted);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted.QueueResponse(c.response);
    std::vector<UINT8> response(c.capacity, 0xEE);
    UINT32 stated = 0;
    EXPECT_EQ(Submit(kCommand, response, &stated), c.status);
    EXPECT_EQ(stated, c.stated);
    if (c.status == EFI_SUCCESS) {
      EXPECT_TRUE(std::equal(c.response.begin(), c.response.end(), response.begin()));
    } else {
      EXPECT_EQ(response, std::vector<UINT8>(c.capacity, 0xEE)) << "nothing copied";
    }
  }
}

// Every way a command fails through a misbehaving TPM, with the virtual time it takes.
TEST_F(CrbTest, FailingCommandsEndWithTheirStatusWithinTheirBound) {
  struct Case {
    const char* what;
    sim::TpmCrbFaults faults;
    EFI_STATUS status;
    double seconds;  // 0: at once
    bool response_copied;
  };
  const Case cases[] = {
      {"locality never granted", CrbFaults([](auto& f) { f.LocalityNeverGranted = true; }), EFI_DEVICE_ERROR, 0.75,
       false},
      {"TPM stays idle", CrbFaults([](auto& f) { f.CommandReadyIgnored = true; }), EFI_DEVICE_ERROR, 0.75, false},
      {"START not clear within 2 s", CrbFaults([](auto& f) { f.Response.DelayMicroseconds = 3000000; }),
       EFI_DEVICE_ERROR, 2.0, false},
      {"command address reads 0", CrbFaults([](auto& f) { f.BufferRegistersLocked = true; }), EFI_ABORTED, 0, false},
      {"response tag 0x00C4", CrbFaults([](auto& f) { f.Response.Tag = 0x00C4; }), EFI_DEVICE_ERROR, 0, false},
      {"TPM never idle after the response", CrbFaults([](auto& f) { f.GoIdleIgnored = true; }), EFI_DEVICE_ERROR, 0.75,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.reset();
    MapCrb(scripted).SetFaults(c.faults);
    std::vector<UINT8> response(64, 0xEE);
    Mark();
    EXPECT_EQ(Submit(kCommand, response), c.status);
    if (c.seconds == 0) {
      EXPECT_LT(Seconds(), 0.01);
    } else {
      ExpectWaited(c.seconds);
    }
    EXPECT_EQ(response[0] == 0x80, c.response_copied);
  }
}

// A buffer in the register window needs no memory map; its bounds are the window's first and last
// byte, and a range that would run past 2^64 is refused whatever the map says.
TEST_F(CrbTest, BuffersInTheWindowAreAcceptedWithoutTheMemoryMap) {
  memory.Add(EfiReservedMemoryType, 0xFFFFFFFFFFFF0000, 16);
  struct Case {
    UINT64 address, size;
    BOOLEAN allowed;
  };
  const Case cases[] = {
      {0xFED40080, 0xF80, TRUE},  {0xFED40000, 0x1000, TRUE},  {0xFED40FFF, 1, TRUE},
      {0xFED40080, 0xF81, FALSE}, {0xFED3FFFF, 0x10, FALSE},   {0xFED41000, 1, FALSE},
      {0x1FED40080, 0x500, FALSE},  // the window's low half with a high half: elsewhere
      {0xFFFFFFFFFFFFF000, 0x1000, FALSE}, {0xFFFFFFFFFFFFF000, 0x2000, FALSE}, {0xFED40080, ~0ULL, FALSE},
      {0xFFFFFFFFFFFFF000, 0xFFF, TRUE},  // reserved up to the last byte there is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " size " << c.size);
    EXPECT_EQ(CrbBufferAllowed(c.address, c.size), c.allowed);
  }
  EXPECT_EQ(memory.Fetches, 5) << "only for the ranges outside the window that do not wrap";
}

// Outside the window only memory the map types reserved or MMIO may hold a buffer, in one
// descriptor or several that follow one another; the map is read with its own stride.
TEST_F(CrbTest, BuffersOutsideTheWindowNeedReservedOrMmioMemory) {
  constexpr UINT64 kPage = EFI_PAGE_SIZE;
  constexpr UINT64 kAt = 0x80000000;
  memory.Add(EfiConventionalMemory, kAt, 1);
  memory.Add(EfiMemoryMappedIO, 0xE0000000, 0x10000);
  memory.Add(EfiReservedMemoryType, kAt + 4 * kPage, 1);  // listed before the run it continues
  memory.Add(EfiReservedMemoryType, kAt + kPage, 2);
  memory.Add(EfiMemoryMappedIO, kAt + 3 * kPage, 1);
  memory.Add(EfiBootServicesData, kAt + 5 * kPage, 1);
  memory.Add(EfiACPIMemoryNVS, kAt + 7 * kPage, 1);
  memory.Add(EfiReservedMemoryType, kAt + 8 * kPage, 1);
  struct Case {
    const char* what;
    UINT64 address, size;
    BOOLEAN allowed;
  };
  const Case cases[] = {
      {"conventional memory", kAt, 0x500, FALSE},
      {"boot-services data", kAt + 5 * kPage, 0x500, FALSE},
      {"ACPI NVS", kAt + 7 * kPage, 0x500, FALSE},
      {"unmapped", kAt + 6 * kPage, 0x500, FALSE},
      {"reserved", kAt + kPage, 0x500, TRUE},
      {"MMIO", 0xE0001000, 0x500, TRUE},
      {"reserved, MMIO and reserved again, end to end", kAt + kPage, 4 * kPage, TRUE},
      {"from conventional into reserved", kAt + kPage - 0x10, 0x500, FALSE},
      {"from reserved into boot-services data", kAt + 5 * kPage - 0x10, 0x500, FALSE},
      {"from ACPI NVS into reserved", kAt + 8 * kPage - 0x10, 0x500, FALSE},
      {"from reserved into unmapped", kAt + 9 * kPage - 0x10, 0x500, FALSE},
      {"to the last byte of a reserved range", kAt + 9 * kPage - 0x500, 0x500, TRUE},
      {"one byte past it", kAt + 9 * kPage - 0x500, 0x501, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverState.CrbBufferRegionStart = DriverState.CrbBufferRegionEnd = 0;
    EXPECT_EQ(CrbBufferAllowed(c.address, c.size), c.allowed);
  }
}

// A run of reserved memory that held a buffer is remembered: buffers inside it need no second
// fetch, those elsewhere do. Without a map (no pool for it, or the firmware fails to give it)
// nothing outside the window is accepted, and no pool buffer is kept.
TEST_F(CrbTest, ConfirmedRegionIsRememberedAndAMissingMapConfirmsNothing) {
  memory.Add(EfiReservedMemoryType, 0x80000000, 2);
  memory.Add(EfiReservedMemoryType, 0x90000000, 1);
  EXPECT_TRUE(CrbBufferAllowed(0x80000100, 0x500));
  EXPECT_TRUE(CrbBufferAllowed(0x80001000, 0x1000));
  EXPECT_EQ(memory.Fetches, 1);
  EXPECT_TRUE(CrbBufferAllowed(0x90000000, 0x100));
  EXPECT_FALSE(CrbBufferAllowed(0x80001000, 0x1001));
  EXPECT_EQ(memory.Fetches, 3);

  DriverState.CrbBufferRegionStart = DriverState.CrbBufferRegionEnd = 0;
  memory.PoolStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_FALSE(CrbBufferAllowed(0x80000100, 0x500));
  memory.PoolStatus = EFI_SUCCESS;
  memory.MapStatus = EFI_DEVICE_ERROR;
  EXPECT_FALSE(CrbBufferAllowed(0x80000100, 0x500));
  EXPECT_TRUE(CrbBufferAllowed(0xFED40080, 0x500));
  EXPECT_EQ(memory.Allocated, memory.Freed);
}

// The whole 64-bit address is used: a command buffer whose low half names the window's data
// buffer but whose high half is not 0 is elsewhere, and there is no reserved memory there.
// Nothing is written, START stays clear; the response buffer is refused alike, before it is read.
TEST_F(CrbTest, BuffersTheMapDoesNotConfirmAreNeitherWrittenNorRead) {
  memory.Add(EfiConventionalMemory, 0x100000000, 0x100000);
  MapCrb(scripted).SetBufferRegisters(0x1FED40080, 0x500, 0xFED40080, 0x500);
  bus.SetTracing(true);
  std::vector<UINT8> response(64, 0xEE);
  EXPECT_EQ(Submit(kCommand, response), EFI_DEVICE_ERROR);
  EXPECT_FALSE(DataBufferWritten());
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_START, 1), 0u);
  EXPECT_TRUE(scripted.Commands().empty());

  window.reset();
  MapCrb(scripted).SetBufferRegisters(0xFED40080, 0x500, 0x1FED40080, 0x500);
  bus.ClearTrace();
  EXPECT_EQ(Submit(kCommand, response), EFI_DEVICE_ERROR);
  EXPECT_TRUE(std::none_of(bus.Trace().begin(), bus.Trace().end(), [](const sim::BusAccess& a) {
    return !a.IsWrite && a.Address >= kBase + TPM_CRB_DATA_BUFFER && a.Address < kBase + 0x1000;
  })) << "no byte of the response read";
  EXPECT_EQ(response, std::vector<UINT8>(64, 0xEE));
  EXPECT_EQ(memory.Fetches, 2);
}

// A response buffer smaller than a response header is checked for the header the driver reads.
TEST_F(CrbTest, ResponseBufferIsCheckedForAtLeastAHeader) {
  MapCrb(scripted).SetBufferRegisters(0xFED40080, 0x500, 0xFED40FFA, 4);
  std::vector<UINT8> response(64, 0xEE);
  EXPECT_EQ(Submit(kCommand, response), EFI_DEVICE_ERROR);
  EXPECT_EQ(memory.Fetches, 1) << "[0xFED40FFA, +10) runs past the window";
}

TEST_F(CrbTest, ResponseAddressReadingZeroAborts) {
  MapCrb(scripted).SetBufferRegisters(0xFED40080, 0x500, 0, 0x500);
  std::vector<UINT8> response(64);
  EXPECT_EQ(Submit(kCommand, response), EFI_ABORTED);
}

// A command still running when the next one comes keeps START set: the next send gives up after
// its own 2 s wait, before it starts anything.
TEST_F(CrbTest, StartStillSetBeforeStartingFailsTheSend) {
  MapCrb(scripted).SetFaults(CrbFaults([](auto& f) { f.Response.DelayMicroseconds = 5000000; }));
  std::vector<UINT8> response(64);
  ASSERT_EQ(Submit(kCommand, response), EFI_DEVICE_ERROR);
  Mark();
  EXPECT_EQ(CrbSend(kCommand.data(), static_cast<UINT32>(kCommand.size())), EFI_DEVICE_ERROR);
  ExpectWaited(2.0);
  EXPECT_EQ(Crb().CommandsExecuted(), 1u);
}

// The fatal-error bit ends both the ready and the idle wait after a single request.
TEST_F(CrbTest, FatalErrorEndsTheReadyAndIdleWaitsAfterOneRequest) {
  MapCrb(scripted).SetFaults(CrbFaults([](auto& f) { f.FatalError = true; }));
  bus.SetTracing(true);
  std::vector<UINT8> response(64);
  EXPECT_EQ(Submit(kCommand, response), EFI_SUCCESS);
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_REQ, TPM_CRB_CTRL_REQ_CMD_READY), 1u);
  EXPECT_EQ(CountWrites(TPM_CRB_CTRL_REQ, TPM_CRB_CTRL_REQ_GO_IDLE), 1u);
  EXPECT_EQ(CrbControlStatus(kBase), CRB_STATUS_FATAL);
}

TEST_F(CrbTest, GoIdleOnAnIdleTpmWritesNothing) {
  MapCrb(scripted);
  bus.SetTracing(true);
  EXPECT_EQ(CrbGoIdle(kBase), EFI_SUCCESS);
  EXPECT_TRUE(std::none_of(bus.Trace().begin(), bus.Trace().end(), [](const sim::BusAccess& a) { return a.IsWrite; }));
}

TEST_F(CrbTest, MissingCommandOrResponseOrAnEmptyCommandIsInvalid) {
  MapCrb(scripted);
  UINT8 buffer[16] = {};
  UINT32 size = sizeof(buffer);
  EXPECT_EQ(CrbSubmit(nullptr, 12, buffer, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CrbSubmit(buffer, 12, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CrbSubmit(buffer, 0, buffer, &size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(scripted.Commands().empty());
}

}  // namespace
