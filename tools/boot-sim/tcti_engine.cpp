#include "tools/boot-sim/tcti_engine.h"

#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstdlib>
#include <vector>

namespace bootsim {

namespace {

class TctiEngine : public sim::TpmEngine {
 public:
  explicit TctiEngine(TSS2_TCTI_CONTEXT* Context) : context_(Context) {}
  ~TctiEngine() override { Tss2_TctiLdr_Finalize(&context_); }
  TctiEngine(const TctiEngine&) = delete;
  TctiEngine& operator=(const TctiEngine&) = delete;

  std::vector<uint8_t> Execute(const std::vector<uint8_t>& Command) override {
    constexpr int32_t kTimeoutMs = 10000;
    std::vector<uint8_t> response(4096);
    size_t size = response.size();
    if (Tss2_Tcti_Transmit(context_, Command.size(), Command.data()) != TSS2_RC_SUCCESS ||
        Tss2_Tcti_Receive(context_, &size, response.data(), kTimeoutMs) != TSS2_RC_SUCCESS) {
      return {};
    }
    response.resize(size);
    return response;
  }
  // Only reads go through a TCTI here: a platform reset is not the tool's to make.
  void PowerCycle() override {}

 private:
  TSS2_TCTI_CONTEXT* context_;
};

}  // namespace

std::unique_ptr<sim::TpmEngine> OpenTcti(const std::string& Config, std::string* Error) {
  // The reason is ours to give: the libraries' own log lines stay off unless the user asks for them.
  setenv("TSS2_LOG", "all+none", 0);
  TSS2_TCTI_CONTEXT* context = nullptr;
  const TSS2_RC rc = Tss2_TctiLdr_Initialize(Config.c_str(), &context);
  if (rc != TSS2_RC_SUCCESS) {
    *Error = std::string("the TCTI cannot be loaded or opened: ") + Tss2_RC_Decode(rc);
    return nullptr;
  }
  return std::make_unique<TctiEngine>(context);
}

}  // namespace bootsim
