// Loaded images as outside input: the PE/COFF and TE image digests over the fuzzed bytes, in a
// driver started on the simulator (its pool for the section table and the TPM's SM3-256
// sequences for the SM3 bank).
//
// Input: one byte choosing the TPM type (bits 5-6) and the banks (bit 7 set: the bitmap in bits
// 0-4; clear: the one bank that bits 0-4 count to, as hashing in one bank keeps runs short), then
// the image. The image is read where libFuzzer hands it over, in a buffer of exactly the input's
// size, so that any read past it is a report. As image measurement does, an image that the TE
// test accepts is digested as a TE image, any other as a PE image.
//
// Checked besides the sanitizers: the digest returns a status the operations name, fills the
// count as the TPM type asks, writes no digest field of a bank that was not asked for, and leaves
// no pool buffer behind. Every digest it writes equals the one boot-sim's own reading of the file
// gives (the same rules, written apart from the driver), whose ranges lie in the image and add
// up to at most its size; the bytes the SM3 bank hands the TPM are exactly those ranges, in one
// sequence command for each 1,024 of them besides the start and the completion. Whatever a
// section table claims, the work stays bounded by the image.
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/measure/pe_digest.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/boot-sim/image_layout.h"

namespace {

// Runs share one boot; a fresh one now and then gives back the TPM's sequence slots, which a
// digest that fails half-way leaves open.
constexpr uint64_t kRunsPerBoot = 100000;
constexpr uint8_t kUntouched = 0x5A;

// The TPM's hash-sequence commands (start, updates, completion) and the bytes their buffers
// carry, counted on their way to the model.
class SequenceCounter : public sim::TpmEngine {
 public:
  explicit SequenceCounter(sim::TpmEngine& Tpm) : tpm_(Tpm) {}
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override {
    constexpr uint32_t kHashSequenceStart = 0x186, kSequenceUpdate = 0x15C, kSequenceComplete = 0x13E;
    const uint32_t code = Command.size() < 10 ? 0 : Big32(Command, 6);
    if (code == kHashSequenceStart) ++Commands;
    // Header (10), sequence handle (4), authorization size and area, then the data's size.
    if ((code == kSequenceUpdate || code == kSequenceComplete) && Command.size() >= 18) {
      ++Commands;
      const uint64_t data = 18 + uint64_t{Big32(Command, 14)};
      if (data + 2 <= Command.size()) Bytes += uint64_t{Command[data]} << 8 | Command[data + 1];
    }
    return tpm_.Execute(Command);
  }
  void PowerCycle() override { tpm_.PowerCycle(); }

  uint64_t Commands = 0;
  uint64_t Bytes = 0;

 private:
  static uint32_t Big32(const std::vector<uint8_t>& Wire, size_t At) {
    return uint32_t{Wire[At]} << 24 | uint32_t{Wire[At + 1]} << 16 | uint32_t{Wire[At + 2]} << 8 | Wire[At + 3];
  }
  sim::TpmEngine& tpm_;
};

struct Harness {
  Harness() : model(sim::TpmModelConfig{}), sm3(model), machine(sm3, MachineConfig()) {
    const sim::BootOutcome out = machine.Boot();
    FUZZ_CHECK(out.End == sim::BootEnd::Returned && out.Status == EFI_SUCCESS, "start-up");
  }
  static sim::Tcg2MachineOptions MachineConfig() {
    // The model's manufactured allocation: SHA-256 and SM3-256, which start-up keeps.
    return fuzz::CrbMachineOptions(EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256,
                                   fuzz::DefaultPreDxeLog());
  }
  sim::TpmModel model;
  SequenceCounter sm3;
  fuzz::WatchedMachine machine;
  uint64_t runs = 0;
};

std::unique_ptr<Harness> gHarness;

Harness& Current() {
  if (gHarness && gHarness->runs >= kRunsPerBoot) gHarness.reset();
  if (!gHarness) gHarness = std::make_unique<Harness>();
  ++gHarness->runs;
  return *gHarness;
}

bool Untouched(const UINT8* Field, UINT16 Size) {
  for (UINT16 i = 0; i < Size; ++i) {
    if (Field[i] != kUntouched) return false;
  }
  return true;
}

// The digest fields of Digests outside Banks still hold the fill.
bool OthersUntouched(IMAGE_DIGESTS& Digests, UINT32 Banks) {
  for (const HASH_BANK& bank : HashBanks) {
    if ((Banks & bank.BankBit) == 0 && !Untouched(ImageDigestOfBank(&Digests, bank.BankBit), bank.DigestSize)) {
      return false;
    }
  }
  return true;
}

void CheckDigest(EFI_STATUS Status, IMAGE_DIGESTS& Digests, UINT64 Count, UINTN TpmType, UINT32 Banks,
                 const char* Which) {
  FUZZ_CHECK(Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES || Status == EFI_DEVICE_ERROR, "%s: %llx", Which,
             static_cast<unsigned long long>(Status));
  if (TpmType == TPM_TYPE_SHA1_ONLY) {
    FUZZ_CHECK(Count == 0, "%s: count %llu in SHA-1-only mode", Which, static_cast<unsigned long long>(Count));
    FUZZ_CHECK(OthersUntouched(Digests, EFI_TCG2_BOOT_HASH_ALG_SHA1), "%s: a digest of a bank not asked for", Which);
  } else if (TpmType == TPM_TYPE_CRYPTO_AGILE) {
    FUZZ_CHECK(Status != EFI_SUCCESS || Count == CountBanks(Banks), "%s: count %llu for banks %x", Which,
               static_cast<unsigned long long>(Count), Banks);
    FUZZ_CHECK(OthersUntouched(Digests, Banks), "%s: a digest of a bank not asked for", Which);
  } else {
    FUZZ_CHECK(OthersUntouched(Digests, 0), "%s: a digest for TPM type %llu", Which, static_cast<unsigned long long>(TpmType));
  }
}

// Every digest written for Digested equals the independent reading's; the SM3 bank, when the TPM
// digested it, handed it exactly the reading's ranges in Sm3 (the sequence traffic of this digest).
void CheckAgainstOwnReading(std::span<const uint8_t> File, IMAGE_DIGESTS& Digests, UINT32 Digested,
                            const SequenceCounter& Sm3) {
  const bootsim::ImageLayout layout = bootsim::ReadImageLayout(File);
  uint64_t total = 0;
  for (const auto& range : layout.Ranges) {
    FUZZ_CHECK(range.first <= File.size() && range.second <= File.size() - range.first,
               "own reading: a range outside the image");
    total += range.second;
  }
  FUZZ_CHECK(total <= File.size(), "own reading: %llu bytes for an image of %zu",
             static_cast<unsigned long long>(total), File.size());
  for (const HASH_BANK& bank : HashBanks) {
    if ((Digested & bank.BankBit) == 0) continue;
    const UINT8* field = ImageDigestOfBank(&Digests, bank.BankBit);
    if (bank.BankBit == EFI_TCG2_BOOT_HASH_ALG_SM3_256) {
      // The TPM could not begin the sequence: nothing was handed to it and Sm3 is not written.
      if (Sm3.Bytes == 0 && Untouched(field, bank.DigestSize)) continue;
      FUZZ_CHECK(Sm3.Bytes == total, "SM3 bank handed %llu bytes, the image's ranges hold %llu",
                 static_cast<unsigned long long>(Sm3.Bytes), static_cast<unsigned long long>(total));
      FUZZ_CHECK(Sm3.Commands <= (Sm3.Bytes + 1023) / 1024 + 2, "%llu sequence commands for %llu bytes",
                 static_cast<unsigned long long>(Sm3.Commands), static_cast<unsigned long long>(Sm3.Bytes));
    }
    FUZZ_CHECK(std::memcmp(field, bootsim::ImageDigest(File, layout, bank.AlgorithmId).data(), bank.DigestSize) == 0,
               "bank %x differs from the own reading (%s)", bank.BankBit, bootsim::RuleName(layout).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const uint8_t choice = in.U8();
  const UINT32 banks =
      (choice & 0x80) != 0 ? choice & ALL_BANK_BITS : 1u << ((choice & ALL_BANK_BITS) % TPM_BANK_COUNT);
  const UINTN tpmType = (choice >> 5) & 3;
  // The image is the rest of libFuzzer's buffer, which ends where the input does; an empty image
  // still has an address.
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Data + (Size - in.Remaining()));
  const UINTN size = in.Remaining();

  Harness& h = Current();
  fuzz::WatchedMachine& m = h.machine;
  const uint64_t pool = m.Platform().Memory().PoolMark();
  h.sm3.Commands = 0;
  h.sm3.Bytes = 0;
  IMAGE_DIGESTS digests;
  std::memset(&digests, kUntouched, sizeof(digests));
  EFI_STATUS status = EFI_NOT_STARTED;
  m.Run([&] {
    UINT64 count = 0xDEAD;
    if (IsTeImage(address, size)) {
      EFI_IMAGE_LOAD_EVENT load{};
      load.ImageLocationInMemory = address;
      load.ImageLengthInMemory = size;
      status = DigestTeImage(&load, tpmType, banks, &digests, &count);
      CheckDigest(status, digests, count, tpmType, banks, "TE digest");
    } else {
      status = DigestPeImage(address, size, tpmType, banks, &digests, &count);
      CheckDigest(status, digests, count, tpmType, banks, "PE digest");
    }
    return EFI_SUCCESS;
  });
  FUZZ_CHECK(m.Platform().Memory().PoolLiveSince(pool).empty(), "pool left behind");
  if (status == EFI_SUCCESS && (tpmType == TPM_TYPE_SHA1_ONLY || tpmType == TPM_TYPE_CRYPTO_AGILE)) {
    CheckAgainstOwnReading({reinterpret_cast<const uint8_t*>(address), size}, digests,
                           tpmType == TPM_TYPE_SHA1_ONLY ? EFI_TCG2_BOOT_HASH_ALG_SHA1 : banks & ALL_BANK_BITS, h.sm3);
  }
  return 0;
}
