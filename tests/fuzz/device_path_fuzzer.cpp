// Device paths as outside input: the path on the device handle of a loaded image and the file
// path the loader passes, through MeasureLoadedImage (which joins them, logs the result in the
// image event and reports it with the image-measured status code).
//
// Input: a flags byte (image type, what the device handle carries, whether a file path is
// passed), the device path's length as a 16-bit value, the device path, then the file path.
//
// A device path has no length of its own: whoever hands one over guarantees that a walk by node
// lengths reaches an end-of-entire-path node inside it. The harness gives the fuzzed bytes that
// property (a node running past the buffer is cut to end there, and an end node closes a buffer
// the walk leaves without one); everything else about the nodes stays as fuzzed. Each path lies
// in a heap buffer of exactly its size.
//
// Checked besides the sanitizers: the operation returns the status its table names, releases
// every pool buffer, and a logged image event carries exactly the joined path the rules give:
// the device path's nodes followed by the whole file path when both are well formed, a path
// alone when the other is absent, no path when a path in use is malformed.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "sim/tpm/tpm_model.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/protocols.h"
#include "tests/fuzz/fuzz_support.h"
#include "uefi/device_path.h"
#include "uefi/pe.h"

namespace {

// A reboot now and then keeps the log from filling up.
constexpr uint64_t kRunsPerBoot = 256;
constexpr size_t kNodeHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr uint8_t kEndNode[kNodeHeader] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, kNodeHeader, 0};
constexpr EFI_GUID kOtherProtocolGuid = {0x2C2F5A7E, 0x4C1B, 0x4B9A, {0x9E, 0x33, 0x41, 0x8C, 0x0D, 0x6B, 0x11, 0x70}};

uint16_t NodeLength(const std::vector<uint8_t>& Path, size_t At) {
  return static_cast<uint16_t>(Path[At + 2] | Path[At + 3] << 8);
}
bool IsEnd(const std::vector<uint8_t>& Path, size_t At) {
  return Path[At] == END_DEVICE_PATH_TYPE && Path[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// The fuzzed bytes made into a path whose walk stays inside it.
std::vector<uint8_t> WalkablePath(std::vector<uint8_t> Path) {
  size_t at = 0;
  for (;;) {
    if (Path.size() - at < kNodeHeader) {
      Path.resize(at);
      Path.insert(Path.end(), kEndNode, kEndNode + kNodeHeader);
      return Path;
    }
    if (IsEnd(Path, at)) return Path;
    const uint16_t length = NodeLength(Path, at);
    if (length < kNodeHeader) return Path;
    if (length > Path.size() - at) {
      const size_t cut = Path.size() - at;
      Path[at + 2] = static_cast<uint8_t>(cut);
      Path[at + 3] = static_cast<uint8_t>(cut >> 8);
      at += cut;
      continue;
    }
    at += length;
  }
}

// Length up to and including the end node of a well-formed path; 0 for a malformed one.
// A path longer than the log area could never be logged, and counts as malformed.
size_t WellFormedLength(const std::vector<uint8_t>& Path) {
  constexpr size_t kLogArea = 0x10000;
  for (size_t at = 0;;) {
    if (kLogArea - at < kNodeHeader) return 0;
    const uint16_t length = NodeLength(Path, at);
    if (IsEnd(Path, at)) return length == kNodeHeader ? at + kNodeHeader : 0;
    if (length < kNodeHeader || length > kLogArea - at) return 0;
    at += length;
  }
}

struct Harness {
  Harness()
      : model(fuzz::ModelWithBanks({sim::kTpmAlgSha1, sim::kTpmAlgSha256})), machine(model, MachineConfig()) {}
  static sim::Tcg2MachineOptions MachineConfig() {
    sim::Tcg2MachineOptions c =
        fuzz::CrbMachineOptions(EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256, {});
    // The image-measured report carries the path as extended data.
    c.StatusCodes = true;
    return c;
  }
  void BootIfDue() {
    if (runs++ % kRunsPerBoot != 0) return;
    const sim::BootOutcome out = machine.Boot();
    FUZZ_CHECK(out.End == sim::BootEnd::Returned && out.Status == EFI_SUCCESS, "start-up");
    measure = machine.Find<TCG2_IMAGE_MEASURE_PROTOCOL>(TCG2_IMAGE_MEASURE_PROTOCOL_GUID);
    FUZZ_CHECK(measure != nullptr);
  }
  sim::TpmModel model;
  fuzz::WatchedMachine machine;
  TCG2_IMAGE_MEASURE_PROTOCOL* measure = nullptr;
  uint64_t runs = 0;
};

std::unique_ptr<Harness> gHarness;

Harness& Current() {
  Harness& h = fuzz::Renewed(gHarness, [](const Harness& H) { return H.machine.Boots(); });
  h.BootIfDue();
  return h;
}

// The image event's device path bytes, from the entry at Entry (crypto-agile layout).
std::vector<uint8_t> LoggedPath(const UINT8* Entry) {
  const UINT8* p = Entry + 8;
  UINT32 count;
  std::memcpy(&count, p, 4);
  p += 4;
  for (UINT32 i = 0; i < count; ++i) {
    UINT16 algorithm;
    std::memcpy(&algorithm, p, 2);
    const HASH_BANK* bank = FindBankByAlgorithm(algorithm);
    FUZZ_CHECK(bank != nullptr, "the image event lists algorithm %04x", algorithm);
    p += 2 + bank->DigestSize;
  }
  UINT32 eventSize;
  std::memcpy(&eventSize, p, 4);
  p += 4;
  FUZZ_CHECK(eventSize >= sizeof(EFI_IMAGE_LOAD_EVENT), "image event of %u bytes", eventSize);
  UINT64 pathLength;
  std::memcpy(&pathLength, p + offsetof(EFI_IMAGE_LOAD_EVENT, LengthOfDevicePath), 8);
  FUZZ_CHECK(eventSize == sizeof(EFI_IMAGE_LOAD_EVENT) + pathLength, "event size %u for a path of %llu bytes", eventSize,
             static_cast<unsigned long long>(pathLength));
  p += sizeof(EFI_IMAGE_LOAD_EVENT);
  return std::vector<uint8_t>(p, p + pathLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::InputReader in(Data, Size);
  const uint8_t flags = in.U8();
  static const UINT16 kTypes[] = {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
                                  EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, 13};
  const UINT16 imageType = kTypes[flags & 3];
  const unsigned handleKind = (flags >> 2) & 3;  // 0: no handle, 1: with the device path, else without one
  const bool filePathGiven = (flags & 0x10) == 0;
  const uint16_t deviceLength = in.U16();
  const std::vector<uint8_t> device = WalkablePath(in.Bytes(deviceLength));
  const std::vector<uint8_t> file = WalkablePath(in.Rest());

  // Exactly sized copies, so that a read past a path is a report.
  std::unique_ptr<uint8_t[]> devicePath(new uint8_t[device.size()]);
  std::memcpy(devicePath.get(), device.data(), device.size());
  std::unique_ptr<uint8_t[]> filePath(new uint8_t[file.size()]);
  std::memcpy(filePath.get(), file.data(), file.size());
  static uint8_t image[64] = {};

  Harness& h = Current();
  fuzz::WatchedMachine& m = h.machine;
  EFI_HANDLE handle = nullptr;
  if (handleKind == 1) {
    m.Platform().Protocols().Install(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, devicePath.get());
  } else if (handleKind != 0) {
    m.Platform().Protocols().Install(&handle, &kOtherProtocolGuid, EFI_NATIVE_INTERFACE, devicePath.get());
  }

  const UINT8* lastBefore = DriverState.LastEntry;
  const uint64_t pool = m.Platform().Memory().PoolMark();
  EFI_STATUS status = EFI_SUCCESS;
  m.Run([&] {
    status = h.measure->MeasureLoadedImage(FALSE, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image), sizeof(image),
                                           0x10000, imageType, handle,
                                           filePathGiven ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(filePath.get())
                                                         : nullptr);
    return status;
  });
  if (handleKind == 1) {
    m.Platform().Protocols().Uninstall(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, devicePath.get());
  } else if (handleKind != 0) {
    m.Platform().Protocols().Uninstall(handle, &kOtherProtocolGuid, devicePath.get());
  }
  m.StatusCodes().Clear();

  // A measured image succeeds, also once the log is full (GetEventLog reports the truncation).
  FUZZ_CHECK(status == (imageType == 13 ? EFI_UNSUPPORTED : EFI_SUCCESS), "MeasureLoadedImage: %llx",
             static_cast<unsigned long long>(status));
  FUZZ_CHECK(m.Platform().Memory().PoolLiveSince(pool).empty(), "pool left behind");
  if (DriverState.LastEntry == lastBefore) return 0;  // nothing logged: a full log, or no event

  // The path the rules give.
  std::vector<uint8_t> expected;
  const size_t fileLength = filePathGiven ? WellFormedLength(file) : 0;
  if (handleKind == 0) {
    expected.assign(file.begin(), file.begin() + static_cast<ptrdiff_t>(fileLength));
  } else if (handleKind == 1) {
    const size_t deviceWellFormed = WellFormedLength(device);
    if (!filePathGiven) {
      expected.assign(device.begin(), device.begin() + static_cast<ptrdiff_t>(deviceWellFormed));
    } else if (deviceWellFormed != 0 && fileLength != 0) {
      expected.assign(device.begin(), device.begin() + static_cast<ptrdiff_t>(deviceWellFormed - kNodeHeader));
      expected.insert(expected.end(), file.begin(), file.begin() + static_cast<ptrdiff_t>(fileLength));
    }
  }
  FUZZ_CHECK(LoggedPath(DriverState.LastEntry) == expected, "the image event's path is not the joined path");
  return 0;
}
