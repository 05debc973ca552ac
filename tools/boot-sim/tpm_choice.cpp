/*
 * Parses the --tpm text into a sim::TpmChoice and turns a choice back into report text. A
 * default-constructed choice stands for libtpms, and an swtpm choice with Port 0 marks the one
 * boot-sim starts itself, which PrivateSwtpmChoice tests and TpmChoiceText shows.
 */
#include "tools/boot-sim/tpm_choice.h"

#include <charconv>

#include "tools/boot-sim/cli.h"

namespace bootsim {

namespace {

uint16_t ParsePort(const std::string& Text, const std::string& Whole) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), port);
  // Port 0 is refused so that 0 keeps meaning the private swtpm; the end check rejects trailing
  // text such as "2321x".
  if (Text.empty() || error != std::errc() || end != Text.data() + Text.size() || port == 0 || port > 65535) {
    throw UsageError("--tpm " + Whole + ": '" + Text + "' is no TCP port");
  }
  return static_cast<uint16_t>(port);
}

}  // namespace

sim::TpmChoice ParseTpmChoice(const std::string& Text, bool Private) {
  sim::TpmChoice choice;
  if (Text == "libtpms") return choice;
  // Without Private, a bare "swtpm" matches nothing here nor the "swtpm:" prefix, so it reaches
  // the usage error.
  if (Text == "swtpm" && Private) {
    choice.Kind = sim::TpmKind::Swtpm;
    return choice;
  }
  if (Text == "model") {
    choice.Kind = sim::TpmKind::Model;
    return choice;
  }
  const std::string prefix = "swtpm:";
  if (Text.compare(0, prefix.size(), prefix) == 0) {
    const std::string ports = Text.substr(prefix.size());
    const size_t colon = ports.find(':');
    choice.Kind = sim::TpmKind::Swtpm;
    // With no colon, substr(0, npos) takes the whole rest as the port.
    choice.Port = ParsePort(ports.substr(0, colon), Text);
    if (colon != std::string::npos) {
      choice.ControlPort = ParsePort(ports.substr(colon + 1), Text);
    } else if (choice.Port == 65535) {
      throw UsageError("--tpm " + Text + ": the control channel would be on port 65536; name it: swtpm:PORT:CONTROLPORT");
    } else {
      choice.ControlPort = static_cast<uint16_t>(choice.Port + 1);
    }
    return choice;
  }
  throw UsageError(std::string("--tpm takes libtpms, model") + (Private ? ", swtpm" : "") + " or swtpm:PORT[:CONTROLPORT], not '" +
                   Text + "'");
}

bool PrivateSwtpmChoice(const sim::TpmChoice& Choice) { return Choice.Kind == sim::TpmKind::Swtpm && Choice.Port == 0; }

std::string TpmChoiceText(const sim::TpmChoice& Choice) {
  switch (Choice.Kind) {
    case sim::TpmKind::Libtpms: return "libtpms";
    case sim::TpmKind::Model: return "model (SM3-capable)";
    // None and Given fall through to the address text.
    case sim::TpmKind::None:
    case sim::TpmKind::Given:
    case sim::TpmKind::Swtpm: break;
  }
  if (PrivateSwtpmChoice(Choice)) return "swtpm started by boot-sim";
  return "swtpm at 127.0.0.1:" + std::to_string(Choice.Port) + " (control channel " + std::to_string(Choice.ControlPort) +
         ")";
}

}  // namespace bootsim
