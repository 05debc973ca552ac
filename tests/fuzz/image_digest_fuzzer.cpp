// Loaded images as outside input: the PE/COFF and TE image digests over the fuzzed bytes, in a
// driver started on the simulator (its pool for the section table, its hash service and the TPM's
// SM3-256 sequences for the SM3 bank).
//
// Input: one byte choosing the TPM type (bits 5-6) and the banks (bit 7 set: the bitmap in bits
// 0-4; clear: the one bank that bits 0-4 count to, as hashing in one bank keeps runs short), then
// the image. The image lies in a buffer of exactly its size, so that any read past it is a report.
// As image measurement does, an image that the TE test accepts is digested as a TE image, any
// other as a PE image.
//
// Checked besides the sanitizers: the digest returns a status the operations name, fills the
// count as the TPM type asks, writes no digest field of a bank that was not asked for, and leaves
// no pool buffer behind.
#include <cstring>
#include <memory>
#include <vector>

#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/measure/pe_digest.h"
#include "tests/fuzz/fuzz_support.h"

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

// The digest fields of Digests outside Banks still hold the fill.
bool OthersUntouched(IMAGE_DIGESTS& Digests, UINT32 Banks) {
  for (const HASH_BANK& bank : HashBanks) {
    if ((Banks & bank.BankBit) != 0) continue;
    const UINT8* field = ImageDigestOfBank(&Digests, bank.BankBit);
    for (UINT16 i = 0; i < bank.DigestSize; ++i) {
      if (field[i] != kUntouched) return false;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const uint8_t choice = in.U8();
  const UINT32 banks =
      (choice & 0x80) != 0 ? choice & ALL_BANK_BITS : 1u << ((choice & ALL_BANK_BITS) % TPM_BANK_COUNT);
  const UINTN tpmType = (choice >> 5) & 3;
  // Exactly the image's bytes on the heap; a non-empty buffer even for an empty image, so that
  // the image has an address.
  const std::vector<uint8_t> rest = in.Rest();
  std::unique_ptr<uint8_t[]> image(new uint8_t[rest.empty() ? 1 : rest.size()]);
  if (!rest.empty()) std::memcpy(image.get(), rest.data(), rest.size());
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image.get());
  const UINTN size = rest.size();

  Harness& h = Current();
  fuzz::WatchedMachine& m = h.machine;
  const uint64_t pool = m.Platform().Memory().PoolMark();
  m.Run([&] {
    IMAGE_DIGESTS digests;
    std::memset(&digests, kUntouched, sizeof(digests));
    UINT64 count = 0xDEAD;
    if (IsTeImage(address, size)) {
      EFI_IMAGE_LOAD_EVENT load{};
      load.ImageLocationInMemory = address;
      load.ImageLengthInMemory = size;
      CheckDigest(DigestTeImage(&load, tpmType, banks, &digests, &count), digests, count, tpmType, banks, "TE digest");
    } else {
      CheckDigest(DigestPeImage(address, size, tpmType, banks, &digests, &count), digests, count, tpmType, banks,
                  "PE digest");
    }
    return EFI_SUCCESS;
  });
  FUZZ_CHECK(m.Platform().Memory().PoolLiveSince(pool).empty(), "pool left behind");
  return 0;
}
