// Throughput of the digest engines against OpenSSL's EVP digests on the same buffers, and of the
// image digest over all four SHA banks in one pass against the four banks digested one by one.
// Not part of the tests: run it by hand on an optimised build (scripts/bench.sh runs it with the
// other benchmarks and prints the comparisons).
//
// Benchmarks, per algorithm and size: "<digest>/engine/<bytes>" (the path the engine chooses on
// this processor), "<digest>/noavx/<bytes>" (the path it chooses when the AVX register state is
// not enabled, as in a driver started with CR4.OSXSAVE clear), "<digest>/portable/<bytes>" (the
// portable code, forced) and "<digest>/openssl/<bytes>". "ImageDigest/<banks>" and
// "ImageDigest/<banks>/noavx" digest a 16 MiB PE32+ image with DigestPeImage for the bank bitmap
// <banks>, in the two configurations; "ImageDigest/0x0F/offset:<bytes>" digests the same image in
// the four banks loaded at that offset into a page-aligned buffer, to show whether the speed
// depends on where the image lies. "Chunk/<kernel>" runs one block function, alone or with
// others beside it, over 128 KiB and counts core clock cycles per 128-byte chunk (two SHA-1 or
// SHA-256 blocks, one SHA-384/512 block): comparing a fused kernel with the kernels alone shows
// whether the processor overlaps them or one unit is saturated.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/loader/test_pe_builder.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/digest/cpu_features.h"
#include "tcg2-driver/digest/sha1.h"
#include "tcg2-driver/digest/sha256.h"
#include "tcg2-driver/digest/sha512.h"
#include "tcg2-driver/digest/sha_accelerated.h"
#include "tcg2-driver/measure/pe_digest.h"

namespace {

const size_t SIZES[] = {1024, 64 * 1024, 1024 * 1024};

struct Algorithm {
  const char* Name;
  const EVP_MD* (*Reference)();
  // One whole digest of Length bytes with our engine.
  void (*Digest)(const UINT8* Data, UINT32 Length, UINT8* Out);
};

const Algorithm ALGORITHMS[] = {
    {"SHA-1", EVP_sha1,
     [](const UINT8* d, UINT32 n, UINT8* out) {
       SHA1_STATE s;
       Sha1Begin(&s);
       Sha1Append(&s, d, n);
       Sha1End(out, &s);
     }},
    {"SHA-256", EVP_sha256,
     [](const UINT8* d, UINT32 n, UINT8* out) {
       SHA256_STATE s;
       Sha256Begin(&s);
       Sha256Append(&s, d, n);
       Sha256End(&s, out);
     }},
    {"SHA-384", EVP_sha384,
     [](const UINT8* d, UINT32 n, UINT8* out) {
       SHA512_STATE s;
       Sha384Begin(&s);
       Sha512Append(&s, d, n);
       Sha384End(&s, out);
     }},
    {"SHA-512", EVP_sha512,
     [](const UINT8* d, UINT32 n, UINT8* out) {
       SHA512_STATE s;
       Sha512Begin(&s);
       Sha512Append(&s, d, n);
       Sha512End(&s, out);
     }},
};

std::vector<UINT8> Buffer(size_t Length) {
  std::vector<UINT8> b(Length);
  for (size_t i = 0; i < Length; ++i) b[i] = static_cast<UINT8>(i * 131 + 7);
  return b;
}

std::string RunName(const Algorithm& A, const char* Who, size_t Size) {
  return std::string(A.Name) + "/" + Who + "/" + std::to_string(Size);
}

// The extensions the engines may use in each configuration.
struct Configuration {
  const char* Name;
  UINT32 Allowed;
};
const Configuration ALL_EXTENSIONS = {"engine", ~0u};
const Configuration NO_AVX = {"noavx", ~CPU_AVX_STATE_FEATURES};
const Configuration PORTABLE = {"portable", 0};

void EngineDigests(benchmark::State& State, const Algorithm& A, size_t Size, Configuration C) {
  const std::vector<UINT8> data = Buffer(Size);
  UINT8 out[64];
  LimitDigestCpuFeatures(C.Allowed);
  for (auto _ : State) {
    A.Digest(data.data(), static_cast<UINT32>(Size), out);
    benchmark::DoNotOptimize(out);
  }
  LimitDigestCpuFeatures(~0u);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
}

void OpenSslDigests(benchmark::State& State, const Algorithm& A, size_t Size) {
  const std::vector<UINT8> data = Buffer(Size);
  UINT8 out[64];
  unsigned int outSize = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : State) {
    EVP_DigestInit_ex(ctx, A.Reference(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), Size);
    EVP_DigestFinal_ex(ctx, out, &outSize);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
}

// A 16 MiB PE32+ image laid out as a linker lays one out: headers, then code, read-only data and
// data sections, every byte of it hashed.
constexpr size_t IMAGE_SIZE = 16 * 1024 * 1024;

const std::vector<UINT8>& BenchImage() {
  static const std::vector<UINT8> image = [] {
    const size_t data = IMAGE_SIZE - sim::testing::kHeadersSize - 12 * 1024 * 1024;
    sim::testing::TestImage t;
    t.Sections = {{".text", sim::testing::kCode, Buffer(8 * 1024 * 1024)},
                  {".rdata", sim::testing::kReadOnly, Buffer(4 * 1024 * 1024)},
                  {".data", sim::testing::kData, Buffer(data)}};
    return t.Build();
  }();
  return image;
}

// DigestPeImage allocates its copy of the section table from the simulated boot services.
void UseSimulatedBootServices() {
  static sim::Platform* platform = [] {
    auto* p = new sim::Platform();
    RestoreDriverLoadState();
    DriverState.SystemTable = p->SystemTable();
    DriverState.BootServices = p->BootServices();
    DriverState.RuntimeServices = p->RuntimeServices();
    return p;
  }();
  (void)platform;
}

// DigestPeImage of the Size bytes at Image in the banks Banks, once per iteration.
void DigestImageAt(benchmark::State& State, const UINT8* Image, size_t Size, UINT32 Banks) {
  UseSimulatedBootServices();
  IMAGE_DIGESTS digests;
  UINT64 count = 0;
  for (auto _ : State) {
    if (DigestPeImage(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Image), Size, TPM_TYPE_CRYPTO_AGILE, Banks, &digests,
                      &count) != EFI_SUCCESS) {
      State.SkipWithError("DigestPeImage failed");
    }
    benchmark::DoNotOptimize(digests);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
}

void ImageDigest(benchmark::State& State, UINT32 Banks, Configuration C) {
  const std::vector<UINT8>& image = BenchImage();
  LimitDigestCpuFeatures(C.Allowed);
  DigestImageAt(State, image.data(), image.size(), Banks);
  LimitDigestCpuFeatures(~0u);
}

// Where ImageDigestAtOffset loads the image in a page-aligned buffer: page and cache-line
// aligned; 4, where the section data the digest reads straight from the image is 16-byte aligned
// (at 0 it is 12 bytes past, the headers less the fields left out); mid-page; 64 bytes before a
// page boundary; one page on.
const size_t IMAGE_OFFSETS[] = {0, 4, 64, 2048, 4032, 4096 + 64};
constexpr size_t PAGE_SIZE = 4096;

std::string OffsetRunName(size_t Offset) { return "ImageDigest/0x0F/offset:" + std::to_string(Offset); }

void ImageDigestAtOffset(benchmark::State& State, size_t Offset) {
  const std::vector<UINT8>& image = BenchImage();
  static UINT8* const pages = static_cast<UINT8*>(
      std::aligned_alloc(PAGE_SIZE, (image.size() + 2 * PAGE_SIZE + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE));
  std::memcpy(pages + Offset, image.data(), image.size());
  DigestImageAt(State, pages + Offset, image.size(), 0x0F);
}

const UINT32 IMAGE_BANKS[] = {0x0F, 0x01, 0x02, 0x04, 0x08};

std::string ImageRunName(UINT32 Banks, Configuration C) {
  char name[40];
  std::snprintf(name, sizeof(name), "ImageDigest/0x%02X%s", Banks, C.Allowed == ~0u ? "" : "/noavx");
  return name;
}

// Core clock cycles per time-stamp counter tick: the fastest of a few runs of dependent
// additions, one cycle each.
double CoreCyclesPerTick() {
  static const double ratio = [] {
    double best = 0;
    for (int run = 0; run < 20; ++run) {
      UINT64 x = static_cast<UINT64>(run);
      const UINT64 start = __rdtsc();
      for (int i = 0; i < 25000; ++i) __asm__ volatile("add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0" : "+r"(x));
      best = std::max(best, 100000.0 / static_cast<double>(__rdtsc() - start));
    }
    return best;
  }();
  return ratio;
}

// OpenSSL's digest of Chunks chunks, for reference.
template <const EVP_MD* (*MD)()>
void OpenSslChunks(const UINT8* Data, UINTN Chunks) {
  UINT8 out[64];
  unsigned int size = 0;
  EVP_Digest(Data, Chunks * 128, out, &size, MD(), nullptr);
  benchmark::DoNotOptimize(out);
}

// A block function over Chunks consecutive 128-byte chunks, with the extensions it needs.
struct Kernel {
  const char* Name;
  UINT32 Needs;
  void (*Run)(const UINT8* Data, UINTN Chunks);
};

// Chaining values the kernels work on; their values do not matter.
UINT32 KernelSha1[5];
UINT32 KernelSha256[8];
UINT64 KernelSha512[8];

const Kernel KERNELS[] = {
    {"sha1-extensions", CPU_SHA_EXTENSIONS, [](const UINT8* d, UINTN n) { Sha1BlocksShaExtensions(KernelSha1, d, 2 * n); }},
    {"sha256-extensions", CPU_SHA_EXTENSIONS,
     [](const UINT8* d, UINTN n) { Sha256BlocksShaExtensions(KernelSha256, d, 2 * n); }},
    {"sha512-bmi2", CPU_BMI2, [](const UINT8* d, UINTN n) { Sha512BlocksBmi2(KernelSha512, d, n); }},
    {"sha512-bmi2+sha1-extensions", CPU_BMI2 | CPU_SHA_EXTENSIONS,
     [](const UINT8* d, UINTN n) { Sha512AndSha1Blocks(KernelSha512, KernelSha1, d, n); }},
    {"sha512-bmi2+sha256-extensions", CPU_BMI2 | CPU_SHA_EXTENSIONS,
     [](const UINT8* d, UINTN n) { Sha512AndSha256Blocks(KernelSha512, KernelSha256, d, n); }},
    {"openssl-sha1", 0, OpenSslChunks<EVP_sha1>},
    {"openssl-sha256", 0, OpenSslChunks<EVP_sha256>},
    {"openssl-sha512", 0, OpenSslChunks<EVP_sha512>},
    {"sha512-portable", 0,
     [](const UINT8* d, UINTN n) {
       LimitDigestCpuFeatures(0);
       Sha512Blocks(KernelSha512, d, n);
       LimitDigestCpuFeatures(~0u);
     }},
};

void KernelCycles(benchmark::State& State, const Kernel& K) {
  if ((DigestCpuFeatures() & K.Needs) != K.Needs) {
    State.SkipWithError("the processor lacks what this kernel needs");
    return;
  }
  constexpr UINTN CHUNKS = 1024;
  const std::vector<UINT8> data = Buffer(CHUNKS * 128);
  double fewest = 1e30;
  for (auto _ : State) {
    const UINT64 start = __rdtsc();
    K.Run(data.data(), CHUNKS);
    fewest = std::min(fewest, static_cast<double>(__rdtsc() - start));
  }
  State.counters["cycles_per_chunk"] = fewest * CoreCyclesPerTick() / CHUNKS;
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * data.size()));
}

// Prints the usual table and keeps each benchmark's best CPU time per iteration, in seconds, for
// the ratios (with --benchmark_repetitions=N, the fastest repetition: the least disturbed by
// other load).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}
  std::map<std::string, double> Times;
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& run : Runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const auto known = Times.find(run.benchmark_name());
      const double time = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (known == Times.end() || time < known->second) Times[run.benchmark_name()] = time;
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  const double* Find(const std::string& Name) const {
    const auto found = Times.find(Name);
    return found == Times.end() ? nullptr : &found->second;
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Algorithm& a : ALGORITHMS) {
    for (size_t size : SIZES) {
      for (Configuration c : {ALL_EXTENSIONS, NO_AVX, PORTABLE}) {
        benchmark::RegisterBenchmark(RunName(a, c.Name, size).c_str(), EngineDigests, a, size, c);
      }
      benchmark::RegisterBenchmark(RunName(a, "openssl", size).c_str(), OpenSslDigests, a, size);
    }
  }
  for (const Kernel& k : KERNELS) {
    benchmark::RegisterBenchmark((std::string("Chunk/") + k.Name).c_str(), KernelCycles, k);
  }
  for (UINT32 banks : IMAGE_BANKS) {
    for (Configuration c : {ALL_EXTENSIONS, NO_AVX}) {
      benchmark::RegisterBenchmark(ImageRunName(banks, c).c_str(), ImageDigest, banks, c)->Unit(benchmark::kMillisecond);
    }
  }
  for (size_t offset : IMAGE_OFFSETS) {
    benchmark::RegisterBenchmark(OffsetRunName(offset).c_str(), ImageDigestAtOffset, offset)->Unit(benchmark::kMillisecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-8s %10s %12s %12s %12s %8s %8s\n", "digest", "bytes", "engine MB/s", "portable", "OpenSSL",
              "engine", "portable");
  for (const Algorithm& a : ALGORITHMS) {
    for (size_t size : SIZES) {
      const double* engine = reporter.Find(RunName(a, "engine", size));
      const double* portable = reporter.Find(RunName(a, "portable", size));
      const double* reference = reporter.Find(RunName(a, "openssl", size));
      if (engine == nullptr || portable == nullptr || reference == nullptr) continue;
      // Seconds per digest of `size` bytes; ratios above 1: faster than OpenSSL.
      std::printf("%-8s %10zu %12.1f %12.1f %12.1f %7.2fx %7.2fx\n", a.Name, size, size / *engine / 1e6,
                  size / *portable / 1e6, size / *reference / 1e6, *reference / *engine, *reference / *portable);
    }
  }
  for (Configuration c : {ALL_EXTENSIONS, NO_AVX}) {
    const double* all = reporter.Find(ImageRunName(0x0F, c));
    double oneByOne = 0;
    for (UINT32 banks : IMAGE_BANKS) {
      const double* single = reporter.Find(ImageRunName(banks, c));
      if (banks != 0x0F && single != nullptr) oneByOne += *single;
    }
    if (all != nullptr && oneByOne > 0) {
      std::printf("\n16 MiB image (%s), four banks in one pass: %.1f ms; the four banks one by one: %.1f ms; ratio %.2fx\n",
                  c.Name, *all * 1e3, oneByOne * 1e3, oneByOne / *all);
    }
  }
  double fastest = 0;
  double slowest = 0;
  std::string byOffset;
  for (size_t offset : IMAGE_OFFSETS) {
    const double* time = reporter.Find(OffsetRunName(offset));
    if (time == nullptr) continue;
    fastest = fastest == 0 ? *time : std::min(fastest, *time);
    slowest = std::max(slowest, *time);
    char one[40];
    std::snprintf(one, sizeof(one), " %zu: %.1f;", offset, *time * 1e3);
    byOffset += one;
  }
  if (fastest > 0) {
    std::printf("16 MiB image, four banks, ms by offset in a page:%s slowest against fastest %.2fx\n", byOffset.c_str(),
                slowest / fastest);
  }
  return 0;
}
