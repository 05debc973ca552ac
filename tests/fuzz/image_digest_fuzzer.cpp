// Loaded images as outside input: the PE/COFF and TE image digests over the fuzzed bytes, in a
// driver started on the simulator (its pool for the section table, its hash service and the TPM's
// SM3-256 sequences for the SM3 bank).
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
// up to at most its size; the bytes the SM3 bank is handed, counted at the hash service, are
// exactly those ranges. Whatever a section table claims, the work stays bounded by the image.
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/digest/hash_service.h"
#include "tcg2-driver/measure/pe_digest.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/boot-sim/image_layout.h"

namespace {

// Runs share one boot; a fresh one now and then gives back the TPM's sequence slots, which a
// digest that fails half-way leaves open.
constexpr uint64_t kRunsPerBoot = 100000;
constexpr uint8_t kUntouched = 0x5A;

struct Harness {
  Harness() : model(sim::TpmModelConfig{}), machine(model, MachineConfig()) {
    const sim::BootOutcome out = machine.Boot();
    FUZZ_CHECK(out.End == sim::BootEnd::Returned && out.Status == EFI_SUCCESS, "start-up");
  }
  static sim::Tcg2MachineOptions MachineConfig() {
    // The model's manufactured allocation: SHA-256 and SM3-256, which start-up keeps.
    return fuzz::CrbMachineOptions(EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SM3_256,
                                   fuzz::DefaultPreDxeLog());
  }
  sim::TpmModel model;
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

// The bytes the driver's hash service is handed for SM3-256 sequences, on their way to the TPM.
uint64_t gSm3Bytes = 0;
EFI_STATUS EFIAPI CountingDigestAppend(EFI_TCG2_PROTOCOL* Tcg2, UINT8* Data, UINTN DataLength, UINT32 HashAlgBit,
                                       VOID* Context) {
  gSm3Bytes += DataLength;
  return DigestAppend(Tcg2, Data, DataLength, HashAlgBit, Context);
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
// digested it, was handed exactly the reading's ranges.
void CheckAgainstOwnReading(std::span<const uint8_t> File, IMAGE_DIGESTS& Digests, UINT32 Digested) {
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
      if (gSm3Bytes == 0 && Untouched(field, bank.DigestSize)) continue;
      FUZZ_CHECK(gSm3Bytes == total, "SM3 bank handed %llu bytes, the image's ranges hold %llu",
                 static_cast<unsigned long long>(gSm3Bytes), static_cast<unsigned long long>(total));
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
  HashProtocolInstance.DigestAppend = CountingDigestAppend;
  gSm3Bytes = 0;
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
                           tpmType == TPM_TYPE_SHA1_ONLY ? EFI_TCG2_BOOT_HASH_ALG_SHA1 : banks & ALL_BANK_BITS);
  }
  return 0;
}
