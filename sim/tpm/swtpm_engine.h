// A TPM 2.0 served by swtpm in socket mode on loopback, as an engine: each command goes as raw
// bytes to its server port and the raw response comes back. PowerCycle resets the TPM through
// swtpm's control channel (CMD_INIT), after which it waits for TPM2_Startup like a TPM after a
// platform reset; the TPM's non-volatile state (a PCR allocation, ...) stays with swtpm.
//
// Execute and PowerCycle run while a driver is inside a boot, so they never throw: a failure of
// the connection answers the command with TPM_RC_FAILURE and is kept in Error().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/tpm/tpm_engine.h"

namespace sim {

class SwtpmEngine : public TpmEngine {
 public:
  // Connects to the server port of an swtpm on 127.0.0.1; null, with the reason in *Error, when
  // nothing answers there. ControlPort is the port of its TCP control channel.
  static std::unique_ptr<SwtpmEngine> Connect(uint16_t ServerPort, uint16_t ControlPort, std::string* Error);
  // Takes over ServerSocket, already connected to an swtpm's server channel (a socket pair with
  // an swtpm started for the run), and closes it at the end.
  static std::unique_ptr<SwtpmEngine> Adopt(int ServerSocket, uint16_t ControlPort);
  ~SwtpmEngine() override;
  SwtpmEngine(const SwtpmEngine&) = delete;
  SwtpmEngine& operator=(const SwtpmEngine&) = delete;

  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override;
  void PowerCycle() override;

  // The first failure of the server or the control channel; empty while there was none.
  const std::string& Error() const { return error_; }

 private:
  SwtpmEngine(int Socket, uint16_t ServerPort, uint16_t ControlPort)
      : socket_(Socket), server_port_(ServerPort), control_port_(ControlPort) {}
  void Fail(const std::string& What);
  std::string Server() const;  // the start of a message about the server channel

  int socket_;
  uint16_t server_port_;  // 0 when adopted
  uint16_t control_port_;
  std::string error_;
};

}  // namespace sim
