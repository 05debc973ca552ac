/*
 * Records status-code reports for tests. Only one recorder may exist at a time, and the
 * constructor throws if another is alive. It is kept in a file-level pointer because
 * ReportStatusCode is a plain function with no context argument. The protocol is installed now and
 * again at each reboot, through a hook that first checks this recorder is still the current one.
 * Each report keeps its type, value and instance, the caller GUID (zeroed when null) and, when
 * data is given, the header and the Size bytes that start at HeaderSize.
 */
#include "sim/platform/status_code_recorder.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
StatusCodeRecorder* gRecorder = nullptr;
}

StatusCodeRecorder::StatusCodeRecorder(Platform& Machine) : machine_(Machine) {
  if (gRecorder != nullptr) throw std::logic_error("one status-code recorder at a time");
  gRecorder = this;
  protocol_.ReportStatusCode = ReportStatusCode;
  Install();
  machine_.AddRebootHook([this] {
    if (gRecorder == this) Install();
  });
}

StatusCodeRecorder::~StatusCodeRecorder() { gRecorder = nullptr; }

void StatusCodeRecorder::Install() {
  EFI_HANDLE handle = nullptr;
  machine_.Protocols().Install(&handle, &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &protocol_);
}

EFI_STATUS EFIAPI StatusCodeRecorder::ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, const EFI_GUID* CallerId,
                                                       EFI_STATUS_CODE_DATA* Data) {
  StatusReport report{Type, Value, Instance, CallerId != nullptr ? *CallerId : EFI_GUID{}, Data != nullptr, {}, {}};
  if (Data != nullptr) {
    std::memcpy(&report.DataHeader, Data, sizeof(EFI_STATUS_CODE_DATA));
    const auto* bytes = reinterpret_cast<const uint8_t*>(Data) + Data->HeaderSize;
    report.Data.assign(bytes, bytes + Data->Size);
  }
  gRecorder->reports_.push_back(std::move(report));
  return EFI_SUCCESS;
}

}  // namespace sim
