// swtpm for the runs that need one of their own: the TPM manufactured with swtpm_setup and the
// PCR banks asked for, and, for boot --tpm swtpm, an `swtpm socket` that serves one boot on a
// socket pair (its server channel) and a loopback port the kernel picks (its control channel),
// stopped at the end with the temporary directory of its state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/boot-sim/peers.h"

namespace bootsim {

struct SwtpmPrograms {
  std::string Swtpm;
  std::string Setup;  // swtpm_setup
};

// Both programs on the PATH; UsageError naming the Debian packages when one is missing.
SwtpmPrograms FindSwtpm();

// Manufactures a TPM 2.0 in StateDir (absolute) with the banks of Banks ("sha1,sha256,..."):
// no endorsement key or certificate, no configuration file of the machine's or the user's.
// std::runtime_error with swtpm_setup's last words when it fails; its output goes to LogPath.
void ManufactureTpm(const SwtpmPrograms& Programs, const std::string& StateDir, const std::string& Banks,
                    const std::string& LogPath);

// An swtpm socket process for one boot. The state lives in StateDir when one is given (made when
// missing; manufactured with Banks when it holds no TPM yet, used as it is otherwise), else in a
// temporary directory. UsageError naming the directory when it cannot be used, std::runtime_error
// when swtpm does not start.
class PrivateSwtpm {
 public:
  PrivateSwtpm(const std::string& StateDir, const std::string& Banks);
  ~PrivateSwtpm();
  PrivateSwtpm(const PrivateSwtpm&) = delete;
  PrivateSwtpm& operator=(const PrivateSwtpm&) = delete;

  // boot-sim's end of the server channel, handed over once to the engine that closes it.
  int TakeServerSocket();
  uint16_t ControlPort() const { return control_port_; }
  // The state directory given, or empty for a temporary one.
  const std::string& StateDir() const { return given_state_; }

 private:
  PrivateDirectory files_;
  std::string given_state_;
  int server_ = -1;
  uint16_t control_port_ = 0;
  std::unique_ptr<Child> swtpm_;
};

}  // namespace bootsim
