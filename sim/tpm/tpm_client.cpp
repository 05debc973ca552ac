/*
 * Builds TPM 2.0 commands by hand, sends them through a TpmEngine and parses the response fields
 * the caller needs. Header starts each command with a zero size that Send patches with the final
 * length, so every command must go through Send. Parsing uses bounds-checked readers that throw
 * std::out_of_range on truncated responses, while a non-zero response code gives an empty result.
 * TpmDigestSize and SoftwareDigest cover the same five algorithm ids; SoftwareDigest hashes with
 * OpenSSL contexts cached per thread.
 */
#include "sim/tpm/tpm_client.h"

#include <openssl/evp.h>

#include "sim/tpm/tpm_wire.h"

#include <stdexcept>

namespace sim {

namespace {

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  // Rejects any read that would pass the end, including at == size - 1.
  if (at + 2 > b.size()) throw std::out_of_range("short TPM response");
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  // Built from two checked halves, so a read that straddles the end throws too.
  return (static_cast<uint32_t>(Get16(b, at)) << 16) | Get16(b, at + 2);
}

std::vector<uint8_t> Header(uint16_t tag, uint32_t code) {
  std::vector<uint8_t> c;
  c.reserve(256);  // room for the commands built here, which then grow without reallocating
  PutBigEndian16(c, tag);
  PutBigEndian32(c, 0);  // size, patched by Send
  PutBigEndian32(c, code);
  return c;
}

// Empty password authorization for the platform hierarchy / PCR handle.
void PutPasswordSession(std::vector<uint8_t>& c) {
  PutBigEndian32(c, 9);           // authorizationSize
  PutBigEndian32(c, 0x40000009);  // TPM_RS_PW
  PutBigEndian16(c, 0);           // nonce
  c.push_back(0);        // session attributes
  PutBigEndian16(c, 0);           // hmac
}

}  // namespace

std::vector<uint8_t> TpmClient::Send(std::vector<uint8_t> Command) {
  const uint32_t size = static_cast<uint32_t>(Command.size());
  // Command must start with a Header, because bytes 2..5 are overwritten with the total length,
  // big-endian.
  Command[2] = static_cast<uint8_t>(size >> 24);
  Command[3] = static_cast<uint8_t>(size >> 16);
  Command[4] = static_cast<uint8_t>(size >> 8);
  Command[5] = static_cast<uint8_t>(size);
  return engine_.Execute(Command);
}

uint32_t TpmClient::PcrExtend(uint32_t Pcr, const std::vector<BankDigest>& Digests) {
  std::vector<uint8_t> c = Header(0x8002, 0x182);
  PutBigEndian32(c, Pcr);
  PutPasswordSession(c);
  // Each Digest is appended unchanged after its algorithm id, with no length prefix, so the caller
  // must supply exactly the bank's digest size.
  PutBigEndian32(c, static_cast<uint32_t>(Digests.size()));
  for (const BankDigest& d : Digests) {
    PutBigEndian16(c, d.Algorithm);
    c.insert(c.end(), d.Digest.begin(), d.Digest.end());
  }
  return ResponseCode(Send(c));
}

std::vector<uint8_t> TpmClient::PcrRead(uint16_t Algorithm, uint32_t Pcr) {
  std::vector<uint8_t> c = Header(0x8001, 0x17E);
  PutBigEndian32(c, 1);  // one selection
  PutBigEndian16(c, Algorithm);
  c.push_back(3);
  uint8_t select[3] = {0, 0, 0};
  // Three select bytes cover PCRs 0..23, low bit first: PCR 10 sets bit 2 of byte 1. A PCR of 24
  // or more leaves every bit clear.
  if (Pcr < 24) select[Pcr / 8] = static_cast<uint8_t>(1u << (Pcr % 8));
  c.insert(c.end(), select, select + 3);
  const std::vector<uint8_t> r = Send(c);
  // Any non-zero code, including the one for a short response, yields an empty digest.
  if (ResponseCode(r) != 0) return {};
  // updateCounter(4) pcrSelectionOut(count 4 + per selection 2+1+3) digests(count 4, size 2, bytes)
  size_t at = 10 + 4;
  const uint32_t selections = Get32(r, at);
  at += 4;
  // Skips each returned selection: a 2-byte algorithm, a 1-byte size, then that many select bytes.
  for (uint32_t i = 0; i < selections; ++i) at += 3 + r.at(at + 2);
  // No digest returned gives an empty result.
  if (Get32(r, at) == 0) return {};
  at += 4;
  const uint16_t size = Get16(r, at);
  at += 2;
  // A stated size past the end gives an empty result instead of throwing.
  if (at + size > r.size()) return {};
  return {r.begin() + static_cast<std::ptrdiff_t>(at), r.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

// Loops because one answer may cover only part of the selection. Each answered PCR's bit is
// cleared from left, and the loop ends when nothing is left, a read fails, or an answer adds
// nothing.
PcrValues TpmClient::PcrRead(const std::map<uint16_t, uint32_t>& Selection) {
  PcrValues values;
  std::map<uint16_t, uint32_t> left = Selection;
  while (true) {
    // Only the low 24 bits count; a bank with none of them still set is finished.
    std::erase_if(left, [](const auto& bank) { return (bank.second & 0xFFFFFF) == 0; });
    if (left.empty()) return values;
    std::vector<uint8_t> c = Header(0x8001, 0x17E);
    PutBigEndian32(c, static_cast<uint32_t>(left.size()));
    for (const auto& [algorithm, select] : left) {
      PutBigEndian16(c, algorithm);
      c.push_back(3);
      // The mask goes out least-significant byte first: 0x000401 gives bytes 01 04 00, which is
      // PCRs 0 and 10.
      for (int i = 0; i < 3; ++i) c.push_back(static_cast<uint8_t>(select >> (8 * i)));
    }
    const std::vector<uint8_t> r = Send(c);
    // A failed round returns what earlier rounds gathered.
    if (ResponseCode(r) != 0) return values;
    // updateCounter(4) pcrSelectionOut(count 4 + per selection 2+1+select) digests(count 4, sized)
    size_t at = 10 + 4;
    const uint32_t selections = Get32(r, at);
    at += 4;
    std::vector<std::pair<uint16_t, uint32_t>> returned;
    for (uint32_t i = 0; i < selections; ++i) {
      const uint16_t algorithm = Get16(r, at);
      const uint8_t size = r.at(at + 2);
      uint32_t select = 0;
      // Select bytes beyond the third are skipped by at but not decoded.
      for (uint8_t j = 0; j < size && j < 3; ++j) select |= uint32_t{r.at(at + 3 + j)} << (8 * j);
      returned.emplace_back(algorithm, select);
      at += 3 + size;
    }
    uint32_t digests = Get32(r, at);
    at += 4;
    bool progress = false;
    for (const auto& [algorithm, select] : returned) {
      for (uint32_t pcr = 0; pcr < 24; ++pcr) {
        // Digests are consumed one per set bit, in the order the banks came back and by ascending
        // PCR; once the count runs out, the remaining bits are skipped.
        if ((select >> pcr & 1) == 0 || digests == 0) continue;
        const uint16_t size = Get16(r, at);
        if (at + 2 + size > r.size()) return values;
        values[algorithm][pcr].assign(r.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                      r.begin() + static_cast<std::ptrdiff_t>(at + 2 + size));
        at += 2 + size;
        --digests;
        // Clearing answered bits makes the next round ask only for the rest; a returned bank that
        // is not in left is still stored.
        if (auto bank = left.find(algorithm); bank != left.end()) bank->second &= ~(1u << pcr);
        progress = true;
      }
    }
    // What the TPM returned nothing of in a whole answer it will not return: not allocated.
    if (!progress) return values;
  }
}

// Lists each bank whose returned selection has any bit set, in the order returned; a non-zero code
// gives an empty list.
std::vector<uint16_t> TpmClient::ActiveBanks() {
  std::vector<uint8_t> c = Header(0x8001, 0x17A);
  PutBigEndian32(c, 5);  // TPM_CAP_PCRS
  PutBigEndian32(c, 0);
  PutBigEndian32(c, 32);
  const std::vector<uint8_t> r = Send(c);
  std::vector<uint16_t> banks;
  if (ResponseCode(r) != 0) return banks;
  // moreData(1) capability(4) count(4) then TPMS_PCR_SELECTION entries
  size_t at = 10 + 1 + 4;
  const uint32_t count = Get32(r, at);
  at += 4;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t alg = Get16(r, at);
    const uint8_t sizeOfSelect = r.at(at + 2);
    bool any = false;
    for (uint8_t j = 0; j < sizeOfSelect; ++j) any = any || r.at(at + 3 + j) != 0;
    if (any) banks.push_back(alg);
    at += 3 + sizeOfSelect;
  }
  return banks;
}

// Digest length in bytes for the ids that Begin below maps to names; any other id gives 0 here,
// while Begin throws for it.
size_t TpmDigestSize(uint16_t Algorithm) {
  switch (Algorithm) {
    case 0x0004: return 20;
    case 0x000B: return 32;
    case 0x000C: return 48;
    case 0x000D: return 64;
    case 0x0012: return 32;
    default: return 0;
  }
}

namespace {

// The digests fetched once and a context kept for each, per thread: OpenSSL 3 looks the
// algorithm up and builds its state at every initialisation of a context for another algorithm,
// which costs more than hashing a PCR's worth of data, and the simulator hashes at every extend
// it models.
class DigestContexts {
 public:
  DigestContexts() = default;
  ~DigestContexts() {
    for (EVP_MD_CTX* context : contexts_) EVP_MD_CTX_free(context);
    for (EVP_MD* md : fetched_) EVP_MD_free(md);
  }
  DigestContexts(const DigestContexts&) = delete;
  DigestContexts& operator=(const DigestContexts&) = delete;

  // A context initialised for Algorithm, or nullptr when OpenSSL cannot provide it.
  EVP_MD_CTX* Begin(uint16_t Algorithm) {
    size_t index = 0;
    const char* name = nullptr;
    switch (Algorithm) {
      case 0x0004: index = 0, name = "SHA1"; break;
      case 0x000B: index = 1, name = "SHA256"; break;
      case 0x000C: index = 2, name = "SHA384"; break;
      case 0x000D: index = 3, name = "SHA512"; break;
      case 0x0012: index = 4, name = "SM3"; break;
      default: throw std::invalid_argument("unknown TPM hash algorithm");
    }
    // A null fetch or context is tried again on the next call for that algorithm.
    if (fetched_[index] == nullptr) fetched_[index] = EVP_MD_fetch(nullptr, name, nullptr);
    if (contexts_[index] == nullptr) contexts_[index] = EVP_MD_CTX_new();
    EVP_MD_CTX* context = contexts_[index];
    // Re-initialising an existing context resets it, so one context serves every digest of its
    // algorithm on this thread.
    if (context == nullptr || fetched_[index] == nullptr || EVP_DigestInit_ex(context, fetched_[index], nullptr) != 1) {
      return nullptr;
    }
    return context;
  }

 private:
  EVP_MD_CTX* contexts_[5] = {};
  EVP_MD* fetched_[5] = {};
};

}  // namespace

size_t SoftwareDigest(uint16_t Algorithm, std::span<const uint8_t> Data, uint8_t* Out) {
  // Out must hold EVP_MAX_MD_SIZE bytes; the assert pins that at 64 so callers can size their
  // buffers to it.
  static_assert(EVP_MAX_MD_SIZE == 64);
  // One set of contexts per thread, so concurrent callers never share a context; they are freed at
  // thread exit.
  thread_local DigestContexts digests;
  EVP_MD_CTX* context = digests.Begin(Algorithm);
  unsigned int size = 0;
  if (context == nullptr || EVP_DigestUpdate(context, Data.data(), Data.size()) != 1 ||
      EVP_DigestFinal_ex(context, Out, &size) != 1) {
    // An unknown algorithm throws invalid_argument from Begin before this point; every OpenSSL
    // failure ends here.
    throw std::runtime_error("digest failed");
  }
  return size;
}

std::vector<uint8_t> SoftwareDigest(uint16_t Algorithm, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  // Shrinks the 64-byte buffer to the real length, such as 32 for id 0x000B.
  out.resize(SoftwareDigest(Algorithm, std::span<const uint8_t>(Data), out.data()));
  return out;
}

}  // namespace sim
