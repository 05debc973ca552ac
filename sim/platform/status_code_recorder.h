// The platform's status-code receiver (EFI_STATUS_CODE_RUNTIME_PROTOCOL): it records every
// report with its extended data, so tests can see what a driver reported.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/firmware/platform.h"
#include "uefi/status_code.h"

namespace sim {

struct StatusReport {
  UINT32 Type;
  UINT32 Value;
  UINT32 Instance;
  EFI_GUID CallerId;
  bool HasData;
  EFI_STATUS_CODE_DATA DataHeader;  // valid when HasData
  std::vector<uint8_t> Data;        // the bytes after the header
};

class StatusCodeRecorder {
 public:
  // Installs the protocol now and at every reboot of Machine.
  explicit StatusCodeRecorder(Platform& Machine);
  ~StatusCodeRecorder();
  StatusCodeRecorder(const StatusCodeRecorder&) = delete;
  StatusCodeRecorder& operator=(const StatusCodeRecorder&) = delete;

  const std::vector<StatusReport>& Reports() const { return reports_; }
  void Clear() { reports_.clear(); }

 private:
  static EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                            const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
  void Install();

  Platform& machine_;
  EFI_STATUS_CODE_RUNTIME_PROTOCOL protocol_{};
  std::vector<StatusReport> reports_;
};

}  // namespace sim
