/*
 * Wraps the process-wide libtpms library as a TPM 2.0 engine whose non-volatile blobs live in the
 * engine's nv_ map. A single global pointer routes libtpms's static callbacks to the one live
 * engine; the constructor sets it before registering them, and the destructor clears it after
 * TPMLIB_Terminate. PowerCycle terminates and reinitialises the library but keeps nv_. Manufacture
 * also empties nv_ between those two steps, so the next TPMLIB_MainInit starts from fresh state.
 * Execute hands a copy of the command to TPMLIB_Process and turns any library failure into a fixed
 * failure response, while BuildStartupCommand and ResponseCode build and read header fields for
 * callers.
 */
#include "sim/tpm/libtpms_engine.h"

#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
// Non-null only while an engine exists; every callback dereferences it directly, so callbacks must
// run only between construction and destruction.
LibtpmsEngine* gEngine = nullptr;
}

// libtpms keeps its NV blobs through these callbacks; we keep them in the engine's map.
struct LibtpmsCallbacks {
  static TPM_RESULT NvramInit() { return TPM_SUCCESS; }
  static TPM_RESULT LoadData(unsigned char** data, uint32_t* length, uint32_t, const char* name) {
    auto it = gEngine->nv_.find(name);
    if (it == gEngine->nv_.end()) return TPM_RETRY;  // "no such state": libtpms starts fresh
    *data = static_cast<unsigned char*>(std::malloc(it->second.size()));
    std::memcpy(*data, it->second.data(), it->second.size());
    *length = static_cast<uint32_t>(it->second.size());
    return TPM_SUCCESS;
  }
  static TPM_RESULT StoreData(const unsigned char* data, uint32_t length, uint32_t, const char* name) {
    // Replaces any earlier blob of the same name.
    gEngine->nv_[name].assign(data, data + length);
    return TPM_SUCCESS;
  }
  static TPM_RESULT DeleteName(uint32_t, const char* name, TPM_BOOL mustExist) {
    const bool erased = gEngine->nv_.erase(name) > 0;
    // A missing name is an error only when libtpms says it must exist.
    return (mustExist && !erased) ? TPM_FAIL : TPM_SUCCESS;
  }
  static TPM_RESULT IoInit() { return TPM_SUCCESS; }
  static TPM_RESULT GetLocality(TPM_MODIFIER_INDICATOR* locality, uint32_t) {
    *locality = 0;
    return TPM_SUCCESS;
  }
  static TPM_RESULT GetPhysicalPresence(TPM_BOOL* present, uint32_t) {
    *present = FALSE;
    return TPM_SUCCESS;
  }
};

LibtpmsEngine::LibtpmsEngine() {
  // Checked first, so a second engine never takes over the callbacks of the first.
  if (gEngine != nullptr) throw std::logic_error("only one libtpms engine may exist at a time");
  gEngine = this;
  // Static, so the table outlives this call and is reused by every later engine.
  static libtpms_callbacks callbacks = {
      sizeof(libtpms_callbacks),       LibtpmsCallbacks::NvramInit, LibtpmsCallbacks::LoadData,
      LibtpmsCallbacks::StoreData,     LibtpmsCallbacks::DeleteName, LibtpmsCallbacks::IoInit,
      LibtpmsCallbacks::GetLocality,   LibtpmsCallbacks::GetPhysicalPresence,
  };
  if (TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_2) != TPM_SUCCESS ||
      TPMLIB_RegisterCallbacks(&callbacks) != TPM_SUCCESS) {
    // Cleared before throwing, so a later engine can still be constructed.
    gEngine = nullptr;
    throw std::runtime_error("libtpms: cannot select TPM 2.0");
  }
  PowerOn();
}

LibtpmsEngine::~LibtpmsEngine() {
  TPMLIB_Terminate();
  gEngine = nullptr;
}

void LibtpmsEngine::PowerOn() {
  if (TPMLIB_MainInit() != TPM_SUCCESS) throw std::runtime_error("libtpms: TPMLIB_MainInit failed");
}

void LibtpmsEngine::PowerCycle() {
  TPMLIB_Terminate();
  PowerOn();
}

void LibtpmsEngine::Manufacture() {
  TPMLIB_Terminate();
  // Emptied while the library is terminated, so MainInit's LoadData calls find nothing and the TPM
  // starts fresh.
  nv_.clear();
  PowerOn();
}

std::vector<uint8_t> LibtpmsEngine::Execute(const std::vector<uint8_t>& Command) {
  unsigned char* response = nullptr;
  uint32_t responseSize = 0;
  uint32_t bufferSize = 0;
  std::vector<uint8_t> copy = Command;  // libtpms takes a non-const buffer
  const TPM_RESULT rc = TPMLIB_Process(&response, &responseSize, &bufferSize, copy.data(),
                                       static_cast<uint32_t>(copy.size()));
  std::vector<uint8_t> out;
  // A failing result or a null buffer leaves out empty, and the fallback below replaces it.
  if (rc == TPM_SUCCESS && response != nullptr) out.assign(response, response + responseSize);
  std::free(response);
  if (out.empty()) {
    // The library itself failed: answer as a TPM in failure mode would.
    out = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x01};  // TPM_RC_FAILURE
  }
  return out;
}

std::vector<uint8_t> BuildStartupCommand(uint16_t StartupType) {
  return {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44,
          static_cast<uint8_t>(StartupType >> 8), static_cast<uint8_t>(StartupType)};
}

uint32_t ResponseCode(const std::vector<uint8_t>& Response) {
  // Shorter than a header gives 0xFFFFFFFF, which callers comparing against 0 treat as failure.
  if (Response.size() < 10) return 0xFFFFFFFF;
  // Bytes 6..9 hold the code big-endian; for example, 00 00 01 00 gives 0x100.
  return (uint32_t{Response[6]} << 24) | (uint32_t{Response[7]} << 16) | (uint32_t{Response[8]} << 8) | Response[9];
}

}  // namespace sim
