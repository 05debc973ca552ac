// TPM responses as outside input: every command the driver sends during a start-up, a logging
// sequence (PCR extends and, for the SM3-256 bank, hash sequences), a capability query, a bank
// allocation, the hash service, a caller's SubmitCommand and the shutdown at reset is answered
// from the fuzz input, over the FIFO or the CRB register model.
//
// Input: a byte choosing the transport (bit 0) and the operations after start-up (bits 1-7); over
// CRB, a byte placing the TPM's command and response buffer for the operations after start-up
// (start-up itself runs on the buffers the driver sets up in the window), by its low three bits:
// 0 to 3 leave them there; 4 puts them in the window, 5 in a two-page reserved range of the memory
// map at 0x2000FED40000 (its address's low half is the window's), 6 in a page of boot-services
// data, each at a 16-bit offset (reserved: from a page before the range to a page past it) with a
// 16-bit size; 7 at a 64-bit address with a 32-bit size. Then one answer per command in the order
// the commands come. An answer starts with a selector:
// 0 takes the TPM model's own response; 1 the model's response with one byte changed (16-bit
// offset, XOR value); 2 the model's response cut or zero-extended to a 16-bit length; 3 the
// model's response with its size field replaced (32-bit); anything else a response of its own (a
// 16-bit length and the bytes). The model runs every command, so its state follows the driver's;
// once the input is used up it answers alone.
//
// Checked besides the sanitizers (every command and response buffer of the driver is on its
// stack; the caller's buffers are exactly sized heap blocks; the boot-services page is poisoned):
// each operation returns a status it names within the virtual-time watchdog, no pool buffer is
// left behind, and a placed buffer that is neither wholly in the window nor wholly in the
// reserved range gets no access from the driver.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "sim/machine/boot_records.h"
#include "sim/tpm/platform_power.h"
#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/measure/event_log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxResponse = 4096;
constexpr uint64_t kWindow = 0xFED40000;
constexpr uint64_t kWindowSize = 0x1000;
constexpr uint64_t kReservedAt = 0x2000FED40000;
constexpr uint64_t kReservedSize = 2 * EFI_PAGE_SIZE;

// Answers every command from the fuzz input, with the model behind it.
class FuzzedTpmEngine : public sim::TpmEngine {
 public:
  explicit FuzzedTpmEngine(sim::TpmEngine& Model) : model_(Model) {}
  void SetInput(fuzz::InputReader* Input) { input_ = Input; }

  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override {
    std::vector<uint8_t> response = model_.Execute(Command);
    if (input_ == nullptr || input_->Remaining() == 0) return response;
    switch (input_->U8()) {
      case 0:
        break;
      case 1: {
        const uint16_t at = input_->U16();
        const uint8_t flip = input_->U8();
        if (!response.empty()) response[at % response.size()] ^= flip;
        break;
      }
      case 2:
        response.resize(input_->U16() % (kMaxResponse + 1), 0);
        break;
      case 3: {
        const uint32_t size = input_->U32();
        if (response.size() >= 6) {
          for (int i = 0; i < 4; ++i) response[2 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
        }
        break;
      }
      default:
        response = input_->Bytes(input_->U16() % (kMaxResponse + 1));
        break;
    }
    return response;
  }
  void PowerCycle() override { model_.PowerCycle(); }

 private:
  sim::TpmEngine& model_;
  fuzz::InputReader* input_ = nullptr;
};

// The TPM window serves the FIFO or the CRB model, whichever the boot uses.
struct Harness {
  Harness() : engine(model), machine(engine, MachineOptions()) {
    // As the pre-DXE phase leaves it: reset and started, without any command from the input.
    machine.Platform().AddRebootHook(
        [this] { FUZZ_CHECK(sim::PowerOnPlatformTpm(model) == 0, "TPM2_Startup refused by the model"); });
    reserved = machine.Platform().Memory().AddRange(EfiReservedMemoryType, kReservedSize / EFI_PAGE_SIZE, kReservedAt);
    if (reserved == 0) reserved = machine.Platform().Memory().AddRange(EfiReservedMemoryType, kReservedSize / EFI_PAGE_SIZE);
  }
  static sim::Tcg2MachineOptions MachineOptions() {
    sim::Tcg2MachineOptions c;
    c.PreDxeOnEngine = false;
    c.Tpm.RawPreDxeLog = fuzz::DefaultPreDxeLog();
    // The model's manufactured allocation, SHA-256 and SM3-256: logging runs hash sequences.
    c.Tpm.RequestedPcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256;
    return c;
  }
  sim::TpmModel model;
  FuzzedTpmEngine engine;
  fuzz::WatchedMachine machine;
  uint64_t reserved = 0;
};

// [Address, Address + Size) lies wholly inside [Start, Start + Length).
bool Inside(uint64_t Address, uint64_t Size, uint64_t Start, uint64_t Length) {
  return Address >= Start && Address - Start <= Length && Size <= Length - (Address - Start);
}

// Where the input places the CRB buffers after start-up (see the input format above).
struct Placement {
  uint64_t Address = 0;  // 0: left where the driver set them up
  uint32_t Size = 0;
  bool Allowed = true;  // wholly in the window or in the reserved range
  std::optional<fuzz::FencePage> Fence;
};

void ReadPlacement(fuzz::InputReader& In, Harness& H, Placement& P) {
  const uint8_t where = In.U8();
  if ((where & 7) < 4) return;
  switch (where & 7) {
    case 4:
      P.Address = kWindow + In.U16() % (kWindowSize + 0x100);
      P.Size = In.U16();
      break;
    case 5:
      P.Address = H.reserved - EFI_PAGE_SIZE + In.U16() % (kReservedSize + 2 * EFI_PAGE_SIZE);
      P.Size = In.U16();
      break;
    case 6:
      P.Fence.emplace(H.machine.Platform());
      P.Address = reinterpret_cast<uint64_t>(P.Fence->Start()) + In.U16() % EFI_PAGE_SIZE;
      P.Size = In.U16();
      break;
    default:
      P.Address = In.U64();
      P.Size = In.U32();
      break;
  }
  P.Allowed = Inside(P.Address, P.Size, kWindow, kWindowSize) || Inside(P.Address, P.Size, H.reserved, kReservedSize);
}

std::unique_ptr<Harness> gHarness;

Harness& Current() {
  // One machine for the whole campaign, renewed for every input.
  if (!gHarness) gHarness = std::make_unique<Harness>();
  return *gHarness;
}

bool OneOf(EFI_STATUS Status, std::initializer_list<EFI_STATUS> Allowed) {
  for (EFI_STATUS s : Allowed) {
    if (Status == s) return true;
  }
  return false;
}

// What the transports and the command builders return for a TPM that misbehaves.
const std::initializer_list<EFI_STATUS> kTransportStatuses = {
    EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_TIMEOUT, EFI_ABORTED, EFI_NOT_READY,
    EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};

#define CHECK_STATUS(what, status, ...) \
  FUZZ_CHECK(OneOf(status, __VA_ARGS__), "%s: %llx", what, static_cast<unsigned long long>(status))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const uint8_t plan = in.U8();
  const bool crb = (plan & 1) != 0;

  Harness& h = Current();
  fuzz::WatchedMachine& m = h.machine;
  sim::TpmDescription description = m.Options().Tpm;
  description.InterfaceType = crb ? 0 : TPM_INTERFACE_FIFO;
  m.Window()->Select(crb ? sim::TpmInterface::Crb : sim::TpmInterface::Fifo);
  h.model.Manufacture({});
  m.Renew(description);
  sim::TpmCrb& crbModel = m.Window()->Crb();
  // Placement bytes come before the answers; the buffers move once start-up is done.
  Placement placement;
  if (crb) ReadPlacement(in, h, placement);
  h.engine.SetInput(&in);
  struct Detach {
    Harness& H;
    ~Detach() {
      H.engine.SetInput(nullptr);
      H.machine.Window()->Crb().SetFaults({});
    }
  } detach{h};

  const sim::BootOutcome start = m.Boot();
  // A bank allocation that the answers make necessary ends the boot with a reset.
  if (start.End == sim::BootEnd::Reset) return 0;
  FUZZ_CHECK(start.End == sim::BootEnd::Returned, "start-up ended with a hard reset");
  CHECK_STATUS("start-up", start.Status, {EFI_SUCCESS});

  auto* tcg2 = m.Find<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
  auto* logExtend = m.Find<TCG2_LOG_EXTEND_PROTOCOL>(TCG2_LOG_EXTEND_PROTOCOL_GUID);
  auto* hash = m.Find<TCG2_HASH_PROTOCOL>(TCG2_HASH_PROTOCOL_GUID);
  FUZZ_CHECK(tcg2 != nullptr && logExtend != nullptr && hash != nullptr);
  const uint64_t pool = m.Platform().Memory().PoolMark();
  if (placement.Address != 0) {
    sim::TpmCrbFaults faults;
    faults.BufferAddress = placement.Address;
    faults.BufferSize = placement.Size;
    crbModel.SetFaults(faults);
  }

  if ((plan & 0x02) != 0) {
    static const uint8_t kData[] = {'f', 'u', 'z', 'z'};
    std::vector<uint8_t> record = sim::Tcg2EventRecord(8, EV_SEPARATOR, kData);
    for (UINT64 flags : {UINT64{0}, EFI_TCG2_EXTEND_ONLY}) {
      EFI_STATUS status = EFI_SUCCESS;
      m.Run([&] {
        status = tcg2->HashLogExtendEvent(tcg2, flags, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kData), sizeof(kData),
                                          reinterpret_cast<EFI_TCG2_EVENT*>(record.data()));
        return status;
      });
      // Logging reports a failed extend as EFI_DEVICE_ERROR; extend-only calls give its status.
      if (flags == 0) {
        CHECK_STATUS("logging", status, {EFI_SUCCESS, EFI_VOLUME_FULL, EFI_DEVICE_ERROR});
      } else {
        CHECK_STATUS("extend-only logging", status, kTransportStatuses);
      }
    }
  }
  if ((plan & 0x04) != 0) {
    std::unique_ptr<EFI_TCG2_BOOT_SERVICE_CAPABILITY> capability(new EFI_TCG2_BOOT_SERVICE_CAPABILITY{});
    capability->Size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
    EFI_STATUS status = EFI_SUCCESS;
    m.Run([&] { return status = tcg2->GetCapability(tcg2, capability.get()); });
    CHECK_STATUS("GetCapability", status, kTransportStatuses);
  }
  if ((plan & 0x08) != 0) {
    UINT32 code = 0;
    EFI_STATUS status = EFI_SUCCESS;
    m.Run([&] {
      return status = logExtend->AllocatePcrBanks(EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256,
                                                  EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256,
                                                  ALL_BANK_BITS, &code);
    });
    CHECK_STATUS("AllocatePcrBanks", status, {EFI_SUCCESS, EFI_DEVICE_ERROR});
  }
  if ((plan & 0x10) != 0) {
    // The hash service's SM3-256 digest: begin, two chunks of data, end.
    std::unique_ptr<UINT32> context(new UINT32(0));
    std::unique_ptr<UINT8[]> digest(new UINT8[SM3_256_DIGEST_SIZE]);
    static UINT8 data[1500] = {};
    m.Run([&] {
      UINTN contextSize = sizeof(UINT32);
      EFI_STATUS status = hash->DigestBegin(tcg2, EFI_TCG2_BOOT_HASH_ALG_SM3_256, context.get(), &contextSize);
      CHECK_STATUS("DigestBegin", status, kTransportStatuses);
      if (EFI_ERROR(status)) return status;
      status = hash->DigestAppend(tcg2, data, sizeof(data), EFI_TCG2_BOOT_HASH_ALG_SM3_256, context.get());
      CHECK_STATUS("DigestAppend", status, {EFI_SUCCESS, EFI_DEVICE_ERROR});
      UINTN digestSize = SM3_256_DIGEST_SIZE;
      status = hash->DigestEnd(tcg2, context.get(), EFI_TCG2_BOOT_HASH_ALG_SM3_256, digest.get(), &digestSize);
      CHECK_STATUS("DigestEnd", status, {EFI_SUCCESS, EFI_DEVICE_ERROR});
      FUZZ_CHECK(digestSize <= SM3_256_DIGEST_SIZE, "digest size %zu", static_cast<size_t>(digestSize));
      return status;
    });
  }
  if ((plan & 0x20) != 0) {
    // A caller's command with a response buffer of exactly the size it names.
    static const UINT8 kCommand[] = {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7A,
                                     0, 0, 0, 6, 0, 0, 0x01, 0x05, 0, 0, 0, 1};
    const UINT32 outputSize = 1 + (plan >> 6) * 24;
    std::unique_ptr<UINT8[]> output(new UINT8[outputSize]);
    UINT8 command[sizeof(kCommand)];
    std::memcpy(command, kCommand, sizeof(command));
    EFI_STATUS status = EFI_SUCCESS;
    m.Run([&] { return status = tcg2->SubmitCommand(tcg2, sizeof(command), command, outputSize, output.get()); });
    CHECK_STATUS("SubmitCommand", status, kTransportStatuses);
  }
  FUZZ_CHECK(m.Platform().Memory().PoolLiveSince(pool).empty(), "pool left behind");

  // The shutdown at reset: the boot ends with the reset, whatever the TPM answers.
  const sim::BootOutcome reset = m.Run([&] {
    m.Platform().RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  });
  FUZZ_CHECK(reset.End == sim::BootEnd::Reset, "ResetSystem returned");
  FUZZ_CHECK(placement.Allowed || crbModel.PlacedBufferAccesses() == 0,
             "the driver reached a buffer at %llx (%u bytes) outside the window and reserved memory",
             static_cast<unsigned long long>(placement.Address), placement.Size);
  return 0;
}
