/*
 * Tests the tables DxeCoreStart builds, through the fixture's st_, bs_ and rt_. It covers headers
 * and CRCs, that no service slot is empty, the configuration table list and its group signals, and
 * the small memory and counter services. Stall and timer events are timed by FAKE_PM_TIMER,
 * attached with AttachHostBus and detached after use, so their timing is exact. Console output is
 * captured through a plain function, and ResetSystem is ended by a reset handler that throws. That
 * lets the test check the order of notifications.
 */
#include <cstring>
#include <string>

#include "hwio/host/host_bus.h"
#include "vm/dxe/dxe_test_fixture.h"
#include "vm/dxe/console.h"
#include "vm/dxe/misc_services.h"

namespace vm::dxe {
namespace {

using TablesTest = DxeCoreTest;

// Copies the HeaderSize bytes, which is the whole table, and zeroes the CRC field in the copy,
// leaving the table untouched. It then compares the CalculateCrc32 result with the stored CRC.
bool CrcValid(EFI_BOOT_SERVICES* Bs, const EFI_TABLE_HEADER* Header) {
  std::vector<UINT8> copy(reinterpret_cast<const UINT8*>(Header),
                          reinterpret_cast<const UINT8*>(Header) + Header->HeaderSize);
  reinterpret_cast<EFI_TABLE_HEADER*>(copy.data())->CRC32 = 0;
  UINT32 crc = 0;
  return Bs->CalculateCrc32(copy.data(), copy.size(), &crc) == EFI_SUCCESS && crc == Header->CRC32;
}

TEST_F(TablesTest, HeadersCarrySignatureRevisionSizeAndCrc) {
  struct CASE {
    const EFI_TABLE_HEADER* Header;
    UINT64 Signature;
    UINT32 Size;
  };
  const CASE cases[] = {
      {&st_->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE)},
      {&bs_->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES)},
      {&rt_->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES)},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Size);
    EXPECT_EQ(c.Header->Signature, c.Signature);
    EXPECT_EQ(c.Header->Revision, EFI_2_70_SYSTEM_TABLE_REVISION);
    EXPECT_EQ(c.Header->HeaderSize, c.Size);
    // Guards against a table whose CRC was never computed and still holds zero.
    EXPECT_NE(c.Header->CRC32, 0u);
    EXPECT_TRUE(CrcValid(bs_, c.Header));
  }
  EXPECT_EQ(std::u16string(st_->FirmwareVendor), u"VM firmware");
  // TypeAt reports the memory type of the region holding an address: the system and runtime tables
  // must be in runtime memory, and boot services need not be.
  EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(st_)), EfiRuntimeServicesData);
  EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(rt_)), EfiRuntimeServicesData);
  EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(bs_)), EfiBootServicesData);
}

// Every service slot holds a function; those the core does not offer answer EFI_UNSUPPORTED.
TEST_F(TablesTest, NoServiceSlotIsEmpty) {
  // Treats everything after the header as an array of pointer-sized slots. The Reserved slot is
  // skipped because FillBootServices leaves it null on purpose.
  const auto* bsSlots = reinterpret_cast<VOID* const*>(reinterpret_cast<const UINT8*>(bs_) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID*); ++i) {
    if (&bsSlots[i] == &bs_->Reserved) continue;
    EXPECT_NE(bsSlots[i], nullptr) << "boot services slot " << i;
  }
  const auto* rtSlots = reinterpret_cast<VOID* const*>(reinterpret_cast<const UINT8*>(rt_) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID*); ++i) {
    EXPECT_NE(rtSlots[i], nullptr) << "runtime services slot " << i;
  }
  EXPECT_EQ(bs_->ConnectController(nullptr, nullptr, nullptr, FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(rt_->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(rt_->SetVirtualAddressMap(0, 0, 0, nullptr), EFI_UNSUPPORTED);
}

// Counts the notifications of one event group.
VOID EFIAPI Count(EFI_EVENT, VOID* Context) { ++*static_cast<int*>(Context); }

// Only the event in group kFirst counts signals, so installing kSecond must leave the count
// unchanged.
TEST_F(TablesTest, ConfigurationTablesAreAddedReplacedAndRemovedAndSignalTheirGroup) {
  static constexpr EFI_GUID kFirst = {0x11111111, 0, 0, {0}};
  static constexpr EFI_GUID kSecond = {0x22222222, 0, 0, {0}};
  int signals = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &signals, &kFirst, &event), EFI_SUCCESS);
  int one = 1, two = 2, three = 3;

  // Each snapshot also checks that the system table CRC was updated after the latest change.
  const auto entries = [&] {
    std::vector<std::pair<UINT32, VOID*>> list;
    for (UINTN i = 0; i < st_->NumberOfTableEntries; ++i) {
      list.emplace_back(st_->ConfigurationTable[i].VendorGuid.Data1, st_->ConfigurationTable[i].VendorTable);
    }
    EXPECT_TRUE(CrcValid(bs_, &st_->Hdr));
    return list;
  };
  using LIST = std::vector<std::pair<UINT32, VOID*>>;

  ASSERT_EQ(bs_->InstallConfigurationTable(&kFirst, &one), EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallConfigurationTable(&kSecond, &two), EFI_SUCCESS);
  EXPECT_EQ(entries(), (LIST{{0x11111111, &one}, {0x22222222, &two}}));
  EXPECT_EQ(signals, 1);

  ASSERT_EQ(bs_->InstallConfigurationTable(&kFirst, &three), EFI_SUCCESS);
  EXPECT_EQ(entries(), (LIST{{0x11111111, &three}, {0x22222222, &two}}));
  EXPECT_EQ(signals, 2);

  ASSERT_EQ(bs_->InstallConfigurationTable(&kFirst, nullptr), EFI_SUCCESS);
  EXPECT_EQ(entries(), (LIST{{0x22222222, &two}}));
  EXPECT_EQ(signals, 3);
  // Removing a GUID that is no longer present fails and does not signal the group.
  EXPECT_EQ(bs_->InstallConfigurationTable(&kFirst, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(signals, 3);
  EXPECT_EQ(bs_->InstallConfigurationTable(nullptr, &one), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(st_->ConfigurationTable)), EfiRuntimeServicesData);

  // Growing the array keeps what was there.
  std::vector<EFI_GUID> guids(20, kFirst);
  for (UINT32 i = 0; i < guids.size(); ++i) {
    guids[i].Data2 = static_cast<UINT16>(i + 1);
    ASSERT_EQ(bs_->InstallConfigurationTable(&guids[i], &guids[i]), EFI_SUCCESS);
  }
  ASSERT_EQ(st_->NumberOfTableEntries, 21u);
  // kSecond's entry, left over from above, stays at the front after both growths.
  EXPECT_EQ(st_->ConfigurationTable[0].VendorTable, &two);
  for (UINT32 i = 0; i < guids.size(); ++i) EXPECT_EQ(st_->ConfigurationTable[i + 1].VendorTable, &guids[i]);
}

TEST_F(TablesTest, SmallServices) {
  const char check[] = "123456789";
  UINT32 crc = 0;
  ASSERT_EQ(bs_->CalculateCrc32(check, 9, &crc), EFI_SUCCESS);
  // The standard CRC-32 check value for the nine ASCII digits.
  EXPECT_EQ(crc, 0xCBF43926u);
  // A zero length is refused along with null data or a null result pointer.
  EXPECT_EQ(bs_->CalculateCrc32(check, 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CalculateCrc32(check, 9, nullptr), EFI_INVALID_PARAMETER);

  UINT8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Overlapping copies must behave like memmove: source bytes 1..5 land at indexes 2..6 intact,
  // not as a repeated 1, 2 pattern.
  bs_->CopyMem(bytes + 2, bytes, 5);  // overlapping
  EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x01\x02\x03\x04\x05\x08", 8), 0);
  bs_->SetMem(bytes, 3, 0xAB);
  EXPECT_EQ(std::memcmp(bytes, "\xAB\xAB\xAB\x02\x03\x04\x05\x08", 8), 0);

  UINT64 first = 0, second = 0;
  ASSERT_EQ(bs_->GetNextMonotonicCount(&first), EFI_SUCCESS);
  ASSERT_EQ(bs_->GetNextMonotonicCount(&second), EFI_SUCCESS);
  // Each call returns the count one higher than the call before.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(bs_->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
}

// A PM timer that moves on by Step ticks at every read, modulo its width.
class FAKE_PM_TIMER : public HostBus {
 public:
  // For example, with Bits = 24 the mask is 0xFFFFFF, so 0xFFFF00 plus 0x400 wraps to 0x300.
  FAKE_PM_TIMER(UINT32 Start, int Bits, UINT32 Step) : value_(Start), mask_((1ULL << Bits) - 1), step_(Step) {}
  UINT64 Read(HWIO_SPACE Space, UINT64 Address, UINT8) override {
    // Any other space or port reads as all ones, so only the PM timer port advances the counter.
    if (Space != HWIO_SPACE::Io || Address != PM_TIMER_PORT) return ~0ULL;
    // Returns the value before stepping, so the first read sees Start.
    const UINT64 v = value_;
    value_ = (value_ + step_) & mask_;
    ++reads_;
    return v;
  }
  VOID Write(HWIO_SPACE, UINT64, UINT8, UINT64) override {}
  // Ticks between the first and the last read.
  UINT64 Elapsed() const { return reads_ == 0 ? 0 : (reads_ - 1) * step_; }

 private:
  UINT64 value_;
  UINT64 mask_;
  UINT64 step_;
  UINT64 reads_ = 0;
};

// Stall must wait at least the requested time, converted to ticks and rounded up. It must stop on
// the first read at or past that point, even when the counter wraps or moves up to almost half its
// range per read.
TEST_F(TablesTest, StallWaitsAtLeastTheDelayAcrossEitherCounterWrap) {
  struct CASE {
    const char* Name;
    UINT32 Start;
    int Bits;
    UINT32 Step;
    UINTN Microseconds;
  };
  const CASE cases[] = {
      {"24-bit, wraps", 0xFFFF00, 24, 0x400, 20000},
      {"24-bit, large steps", 0x800000, 24, 0x7FFFFF, 10000000},
      {"32-bit, wraps", 0xFFFFFF00u, 32, 0x400, 20000},
      {"32-bit, crosses 24 bits", 0x00FFFF00, 32, 0x400, 20000},
      {"over a second", 0, 24, 0x10000, 3500000},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    FAKE_PM_TIMER timer(c.Start, c.Bits, c.Step);
    AttachHostBus(&timer);
    EXPECT_EQ(bs_->Stall(c.Microseconds), EFI_SUCCESS);
    AttachHostBus(nullptr);
    // Rounds the tick count up: needed = ceil(Microseconds x PM_TIMER_FREQUENCY / 1000000).
    const UINT64 needed = (UINT64{c.Microseconds} * PM_TIMER_FREQUENCY + 999999) / 1000000;
    EXPECT_GE(timer.Elapsed(), needed);
    // Elapsed must stay below needed + Step, so Stall stops on the first read that covers the
    // delay.
    EXPECT_LT(timer.Elapsed(), needed + c.Step);
  }
  FAKE_PM_TIMER timer(0, 24, 1);
  AttachHostBus(&timer);
  // A zero delay may read the timer at most once, so Elapsed stays 0.
  EXPECT_EQ(bs_->Stall(0), EFI_SUCCESS);
  AttachHostBus(nullptr);
  EXPECT_EQ(timer.Elapsed(), 0u);
}

// Timer events signal when the PM timer has moved on far enough: a relative one once, a periodic
// one again each period; WaitForEvent returns the first signalled of its events.
TEST_F(TablesTest, TimerEventsFollowThePmTimer) {
  // Starting at 0xFFF000 with steps of 0x100, the counter wraps after 16 reads.
  FAKE_PM_TIMER timer(0xFFF000, 24, 0x100);  // wraps on the way
  AttachHostBus(&timer);
  EFI_EVENT oneShot = nullptr, periodic = nullptr, never = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &oneShot), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &periodic), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  constexpr UINT64 kTenMs = 100000;  // in 100 ns units
  // Reads made while creating the events are excluded from the measurement.
  const UINT64 start = timer.Elapsed();
  ASSERT_EQ(bs_->SetTimer(oneShot, TimerRelative, 3 * kTenMs), EFI_SUCCESS);
  ASSERT_EQ(bs_->SetTimer(periodic, TimerPeriodic, kTenMs), EFI_SUCCESS);
  ASSERT_EQ(bs_->SetTimer(never, TimerRelative, kTenMs), EFI_SUCCESS);
  // Cancelling after arming must keep never from ever signalling.
  ASSERT_EQ(bs_->SetTimer(never, TimerCancel, 0), EFI_SUCCESS);

  EFI_EVENT both[] = {oneShot, periodic};
  std::vector<UINTN> order;
  for (int i = 0; i < 4; ++i) {
    UINTN index = 9;
    // index starts at 9 so each result shows WaitForEvent wrote it.
    ASSERT_EQ(bs_->WaitForEvent(2, both, &index), EFI_SUCCESS);
    order.push_back(index);
  }
  const UINT64 ticks = timer.Elapsed() - start;
  // The periodic timer fires at 10 and 20 ms. At 30 ms both timers are due, and the one-shot wins
  // as the earlier array entry. The periodic timer fires again at 40 ms.
  EXPECT_EQ(order, (std::vector<UINTN>{1, 1, 0, 1})) << "the 30 ms timer fires between the periodic ones";
  EXPECT_GE(ticks, 3 * PM_TIMER_FREQUENCY / 100);
  // The upper bound allows two read steps past the 40 ms point.
  EXPECT_LT(ticks, 4 * PM_TIMER_FREQUENCY / 100 + 0x200);
  EXPECT_EQ(bs_->CheckEvent(oneShot), EFI_NOT_READY) << "a relative timer fires once";
  EXPECT_EQ(bs_->CheckEvent(never), EFI_NOT_READY) << "cancelled";
  AttachHostBus(nullptr);

  UINTN index = 0;
  EFI_EVENT signal = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &index, &signal), EFI_SUCCESS);
  // An event with a notify function cannot be waited on.
  EXPECT_EQ(bs_->WaitForEvent(1, &signal, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->WaitForEvent(0, both, &index), EFI_INVALID_PARAMETER);
  const EFI_TPL old = bs_->RaiseTPL(TPL_CALLBACK);
  // WaitForEvent is refused above TPL_APPLICATION.
  EXPECT_EQ(bs_->WaitForEvent(2, both, &index), EFI_UNSUPPORTED) << "only at TPL_APPLICATION";
  bs_->RestoreTPL(old);
  // The value 3 is not a timer delay kind, so SetTimer refuses it.
  EXPECT_EQ(bs_->SetTimer(oneShot, static_cast<EFI_TIMER_DELAY>(3), 0), EFI_INVALID_PARAMETER);
}

// Capture is a plain function with no context, so the captured text has to live in a global,
// cleared at the start of the test.
std::string gConsoleText;
void Capture(const char* Bytes, UINTN Length) { gConsoleText.append(Bytes, Length); }

// ConOut and StdErr write to the console's sink; ConIn never has a key.
TEST_F(TablesTest, ConsoleWritesTextAndHasNoInput) {
  gConsoleText.clear();
  // Installing the console rewrites system table fields, so its CRC is checked again right after.
  ASSERT_EQ(DxeInstallConsole(st_, Capture), EFI_SUCCESS);
  EXPECT_TRUE(CrcValid(bs_, &st_->Hdr));
  auto* out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(st_->ConOut);
  auto* in = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(st_->ConIn);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(st_->StdErr, st_->ConOut);
  VOID* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(st_->ConsoleOutHandle, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &found), EFI_SUCCESS);
  EXPECT_EQ(found, out);

  EXPECT_EQ(out->OutputString(out, u"EFI stub: loaded\r\n"), EFI_SUCCESS);
  // A character the sink cannot show is written as '?' and the call returns a warning instead of
  // failing.
  EXPECT_EQ(out->OutputString(out, u"caf\u00e9"), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(gConsoleText, "EFI stub: loaded\r\ncaf?");
  // The CR LF reset the column, so after "caf?" the cursor is at column 4.
  EXPECT_EQ(out->Mode->CursorColumn, 4);
  EXPECT_EQ(out->TestString(out, u"\u00e9"), EFI_UNSUPPORTED);
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(out->QueryMode(out, 0, &columns, &rows), EFI_SUCCESS);
  // Mode 0 must be 80 columns by 25 rows, packed as columns x 100 + rows.
  EXPECT_EQ(columns * 100 + rows, 8025u);
  EXPECT_EQ(out->QueryMode(out, 1, &columns, &rows), EFI_UNSUPPORTED);
  // Columns run 0..79, so column 80 is out of range.
  EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);

  EFI_INPUT_KEY key{};
  // No key is ever queued, so both the read and the WaitForKey event report not ready.
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  EXPECT_EQ(bs_->CheckEvent(in->WaitForKey), EFI_NOT_READY);
}

// The reset handler ends the "boot" by throwing, as the machine would by resetting.
struct RESET_DONE {
  // Reset type the throw carries back to the test.
  EFI_RESET_TYPE Type;
};
// ThrowingResetHandler has no context parameter, so it reaches the test's log through this global.
std::vector<std::string>* gResetLog = nullptr;

// Throwing keeps ResetSystem from reaching ResetPlatform and hands control back to the test's
// catch block.
[[noreturn]] void ThrowingResetHandler(EFI_RESET_TYPE Type) {
  gResetLog->push_back("handler");
  throw RESET_DONE{Type};
}

struct LOGGED {
  std::vector<std::string>* Log;
  const char* Name;
};
// Appends the event's name, so the log records the order in which notifications ran.
VOID EFIAPI Log(EFI_EVENT, VOID* Context) {
  auto* logged = static_cast<LOGGED*>(Context);
  logged->Log->push_back(logged->Name);
}

TEST_F(TablesTest, ResetSystemRunsTheResetGroupAtOnceThenTheHandler) {
  std::vector<std::string> log;
  gResetLog = &log;
  // other is a plain event outside the reset group; its notification must not run inside
  // ResetSystem.
  LOGGED callback{&log, "callback"}, notify{&log, "notify"}, other{&log, "other"};
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Log, &callback, &EFI_EVENT_GROUP_RESET_SYSTEM, &e),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Log, &notify, &EFI_EVENT_GROUP_RESET_SYSTEM, &e),
            EFI_SUCCESS);
  EFI_EVENT pending = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Log, &other, &pending), EFI_SUCCESS);

  DxeSetResetHandler(ThrowingResetHandler);
  // At TPL_NOTIFY the signal on pending is queued. The reset group must still run before the
  // handler.
  const EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs_->SignalEvent(pending), EFI_SUCCESS);
  EFI_RESET_TYPE seen = EfiResetCold;
  try {
    rt_->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
    ADD_FAILURE() << "ResetSystem returned";
  } catch (const RESET_DONE& done) {
    seen = done.Type;
  }
  // The handler is cleared so later tests that reset do not throw through this test's handler.
  DxeSetResetHandler(nullptr);
  EXPECT_EQ(seen, EfiResetWarm);
  // Group members run highest TPL first: the TPL_NOTIFY one, then the TPL_CALLBACK one, and the
  // handler last.
  EXPECT_EQ(log, (std::vector<std::string>{"notify", "callback", "handler"}))
      << "the reset group ran despite the raised level, highest first; other notifications stayed queued";
  bs_->RestoreTPL(old);
  // Restoring the TPL lets pending's queued notification run, so "other" lands at the end of the
  // log.
  EXPECT_EQ(log.back(), "other");
}

}  // namespace
}  // namespace vm::dxe
