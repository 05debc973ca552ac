/*
 * Runs one scenario on a fresh machine and turns everything the platform kept into lists of
 * strings, so that two runs compare with plain vector equality. RunScenario builds the machine
 * options from the scenario and turns bus tracing on before the body runs. It then hands the body
 * a Tcg2Session, whose Start, Run and Reboot each add a step line. Afterwards it reads protocols,
 * tables, variables, TPM traffic, resets, status codes and the pool balance off the platform.
 * ExpectSameObservation checks each list on its own, so a failure names the part that differs.
 */
#include "tests/image/tcg2_scenario.h"

#include "tests/image/platform_text.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tests {

namespace {

// Only MMIO accesses in [0xFED40000, 0xFED45000) count as TPM window accesses.
constexpr uint64_t kTpmWindow = 0xFED40000;
constexpr uint64_t kTpmWindowSize = 0x5000;
constexpr UINT32 kLibtpmsBanks = 0x0F;  // SHA-1, SHA-256, SHA-384, SHA-512

// "?" covers any value outside the three enumerators.
const char* EndName(sim::BootEnd End) {
  switch (End) {
    case sim::BootEnd::Returned: return "returned";
    case sim::BootEnd::Reset: return "reset";
    case sim::BootEnd::HardReset: return "hard reset";
  }
  return "?";
}

// Handles in the order they were made, each with its protocols in installation order.
std::vector<std::string> Protocols(sim::Platform& P) {
  std::vector<EFI_HANDLE> handles;
  // Searching AllHandles with no protocol or key lists every handle; each is numbered by its
  // position in that list.
  P.Protocols().Search(AllHandles, nullptr, nullptr, false, handles);
  std::vector<std::string> out;
  for (size_t i = 0; i < handles.size(); ++i) {
    std::string line = "handle " + std::to_string(i) + ":";
    for (const EFI_GUID& g : P.Protocols().ProtocolsOn(handles[i])) line += " " + Guid(g);
    out.push_back(line);
  }
  return out;
}


}  // namespace

// For example, a reset of type 1 with status 0 at start-up becomes "start: reset status 0x0 type
// 1".
void Tcg2Session::Note(const char* Step, const sim::BootOutcome& Outcome) {
  std::string line = std::string(Step) + ": " + EndName(Outcome.End) + " status " + Hex(Outcome.Status);
  if (Outcome.End == sim::BootEnd::Reset) line += " type " + std::to_string(Outcome.ResetType);
  if (Outcome.End == sim::BootEnd::HardReset) line += " control " + Hex(Outcome.ResetControl);
  steps_.push_back(line);
}

sim::BootOutcome Tcg2Session::Start() {
  const sim::BootOutcome out = machine_.Start();
  Note("start", out);
  return out;
}

sim::BootOutcome Tcg2Session::Run(const std::function<EFI_STATUS()>& Body) {
  const sim::BootOutcome out = machine_.Platform().Run(Body);
  Note("run", out);
  return out;
}

void Tcg2Session::Reboot() {
  machine_.Reboot();
  steps_.push_back("reboot");
}

void Tcg2Session::Record(const std::string& What, const void* Data, size_t Size) {
  records_.push_back(What + ": " + Bytes(Data, Size));
}

Tcg2Observation RunScenario(const Tcg2Scenario& Scenario, const std::string& ImagePath) {
  // Labels every failure in the body with the build it came from.
  SCOPED_TRACE(ImagePath.empty() ? "host build" : "image " + ImagePath);
  sim::Tcg2MachineOptions options;
  options.Registers = Scenario.Registers;
  // The platform asks for the banks libtpms has allocated, so start-up changes nothing.
  options.Tpm.RequestedPcrBanks = kLibtpmsBanks;
  // The HOB names the interface that serves the window (any value but FIFO's selects CRB); FIFO
  // when nothing does.
  if (Scenario.Registers == sim::TpmInterface::Crb) options.Tpm.InterfaceType = 2;
  // Configure runs after the defaults, so it can override them. ImagePath is set after it, so
  // Configure cannot change which build runs.
  if (Scenario.Configure != nullptr) Scenario.Configure(options);
  options.ImagePath = ImagePath;
  sim::Tcg2Machine machine(options);
  sim::Platform& p = machine.Platform();
  // Tracing starts before the driver's first step, so the window list covers the whole run.
  p.Bus().SetTracing(true);
  Tcg2Session session(machine);
  Scenario.Body(session);

  Tcg2Observation o{};
  o.Steps = session.Steps();
  o.Records = session.Records();
  o.Protocols = Protocols(p);
  for (const EFI_CONFIGURATION_TABLE& t : p.ConfigurationTables().Entries()) o.ConfigurationTables.push_back(Guid(t.VendorGuid));
  o.Variables = Variables(p.Variables());
  for (const sim::DeviceInfoUpdate& u : machine.Inputs().Updates()) {
    o.DeviceInfoUpdates.push_back(Bytes(&u.Record, sizeof(u.Record)) + " found " + std::to_string(u.TpmFound));
  }
  for (const sim::TpmExchange& x : machine.TpmExchanges()) o.TpmCommands.push_back(Bytes(x.Command.data(), x.Command.size()));
  for (const sim::BusAccess& a : p.Bus().Trace()) {
    // The lower bound is tested first, so the subtraction cannot wrap. For example, 0xFED44FFC is
    // kept (offset 0x4FFC) and 0xFED45000 is dropped.
    if (a.Space != HWIO_SPACE::Mmio || a.Address < kTpmWindow || a.Address - kTpmWindow >= kTpmWindowSize) continue;
    o.TpmWindowAccesses.push_back(std::string(a.IsWrite ? "write " : "read ") + Hex(a.Address) + "/" +
                                  std::to_string(a.Width) + " " + Hex(a.Value));
  }
  for (const sim::ResetRecord& r : p.Resets()) {
    o.Resets.push_back("boot " + std::to_string(r.Boot) + " type " + std::to_string(r.Type) + " status " +
                       Hex(r.Status) + " data " + Bytes(r.Data.data(), r.Data.size()) +
                       (r.Returned ? " returned" : ""));
  }
  for (const sim::StatusReport& r : machine.StatusCodes().Reports()) {
    o.StatusCodes.push_back(Hex(r.Type) + " " + Hex(r.Value) + " " + Bytes(r.Data.data(), r.Data.size()));
  }
  o.PoolBuffersLeft = p.Memory().PoolOutstanding();
  return o;
}

// EXPECT rather than ASSERT, so every differing part is reported in one run.
void ExpectSameObservation(const Tcg2Observation& Host, const Tcg2Observation& Image) {
  EXPECT_EQ(Host.Steps, Image.Steps);
  EXPECT_EQ(Host.Records, Image.Records);
  EXPECT_EQ(Host.Protocols, Image.Protocols);
  EXPECT_EQ(Host.ConfigurationTables, Image.ConfigurationTables);
  EXPECT_EQ(Host.Variables, Image.Variables);
  EXPECT_EQ(Host.DeviceInfoUpdates, Image.DeviceInfoUpdates);
  EXPECT_EQ(Host.TpmCommands, Image.TpmCommands);
  EXPECT_EQ(Host.TpmWindowAccesses, Image.TpmWindowAccesses);
  EXPECT_EQ(Host.Resets, Image.Resets);
  EXPECT_EQ(Host.StatusCodes, Image.StatusCodes);
  EXPECT_EQ(Host.PoolBuffersLeft, Image.PoolBuffersLeft);
}

}  // namespace tests
