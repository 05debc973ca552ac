// For the tests of the command builders and of what digests through them: an EFI_TCG2_PROTOCOL
// whose SubmitCommand hands every command straight to a TPM engine (libtpms or the simulator's
// TPM model) and keeps a copy, and a platform on which it is the installed EFI_TCG2_PROTOCOL.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/firmware/platform.h"
#include "sim/tpm/tpm_engine.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/core/protocols.h"

namespace tpm_test {

inline uint32_t Big32(const std::vector<uint8_t>& Bytes, size_t At) {
  return uint32_t{Bytes.at(At)} << 24 | uint32_t{Bytes.at(At + 1)} << 16 | uint32_t{Bytes.at(At + 2)} << 8 |
         Bytes.at(At + 3);
}
inline uint16_t Big16(const std::vector<uint8_t>& Bytes, size_t At) {
  return static_cast<uint16_t>(Bytes.at(At) << 8 | Bytes.at(At + 1));
}
inline uint32_t CommandCode(const std::vector<uint8_t>& Command) { return Big32(Command, 6); }

// The engine's answer goes back as far as the caller's buffer holds, with success: a response
// longer than the buffer is left to the caller's own check of responseSize. With SubmitStatus set
// to an error, commands are kept but not sent, and that status is returned.
class EngineTcg2 {
 public:
  explicit EngineTcg2(sim::TpmEngine& Engine) : engine_(&Engine) {
    instance_.Protocol.SubmitCommand = Submit;
    instance_.Owner = this;
  }
  EngineTcg2(const EngineTcg2&) = delete;
  EngineTcg2& operator=(const EngineTcg2&) = delete;

  EFI_TCG2_PROTOCOL* Protocol() { return &instance_.Protocol; }
  const std::vector<std::vector<uint8_t>>& Commands() const { return commands_; }
  // The codes of the commands received, in order.
  std::vector<uint32_t> CommandCodes() const {
    std::vector<uint32_t> codes;
    for (const auto& c : commands_) codes.push_back(CommandCode(c));
    return codes;
  }
  void ClearCommands() { commands_.clear(); }

  EFI_STATUS SubmitStatus = EFI_SUCCESS;

 private:
  static EFI_STATUS EFIAPI Submit(EFI_TCG2_PROTOCOL* This, UINT32 InputSize, UINT8* Input, UINT32 OutputSize,
                                  UINT8* Output) {
    EngineTcg2* self = reinterpret_cast<INSTANCE*>(This)->Owner;
    self->commands_.emplace_back(Input, Input + InputSize);
    if (EFI_ERROR(self->SubmitStatus)) return self->SubmitStatus;
    const std::vector<uint8_t> response = self->engine_->Execute(self->commands_.back());
    std::memcpy(Output, response.data(), std::min<size_t>(response.size(), OutputSize));
    return EFI_SUCCESS;
  }

  // The table handed out, and the way back from it.
  struct INSTANCE {
    EFI_TCG2_PROTOCOL Protocol;
    EngineTcg2* Owner;
  };

  INSTANCE instance_ = {};
  sim::TpmEngine* engine_;
  std::vector<std::vector<uint8_t>> commands_;
};

// A platform whose boot services the driver uses, with Tcg2 installed as EFI_TCG2_PROTOCOL
// unless told otherwise; the driver's static data is back at its load-time values around it.
class InstalledTcg2 {
 public:
  explicit InstalledTcg2(EngineTcg2& Tcg2, bool Install = true) {
    RestoreDriverLoadState();
    DriverState.BootServices = platform_.BootServices();
    if (Install) {
      EFI_HANDLE handle = nullptr;
      EXPECT_EQ(platform_.Protocols().Install(&handle, &EFI_TCG2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, Tcg2.Protocol()),
                EFI_SUCCESS);
    }
  }
  ~InstalledTcg2() { RestoreDriverLoadState(); }
  InstalledTcg2(const InstalledTcg2&) = delete;
  InstalledTcg2& operator=(const InstalledTcg2&) = delete;

  sim::Platform& Platform() { return platform_; }

 private:
  sim::Platform platform_;
};

}  // namespace tpm_test
