/*
 * Checks the simulator's TPM model by feeding it raw TPM 2.0 command bytes and comparing the
 * response bytes with libtpms, with OpenSSL digests or with expected values. Command and the free
 * builders over it assemble big-endian commands: a header, optional handles and password session,
 * then parameters. Big32, SequenceResult and Hex read and print the responses. Each test sends
 * Startup before anything else, since the model answers other commands before it with
 * TPM_RC_INITIALIZE (as PowerCycleLosesVolatileState checks). Each test then covers one area:
 * agreement with libtpms, hash sequences, PCR banks and allocation, power cycles, configured
 * limits or scripted responses.
 */
#include "sim/tpm/tpm_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tpm_client.h"

namespace sim {
namespace {

// Header tags: kNoSessions for commands without an authorization area, kSessions for commands with
// one; Extend adds a password session only for kSessions.
constexpr uint16_t kNoSessions = 0x8001;
constexpr uint16_t kSessions = 0x8002;
constexpr uint32_t kCcPcrAllocate = 0x12B;
constexpr uint32_t kCcSequenceComplete = 0x13E;
constexpr uint32_t kCcShutdown = 0x145;
constexpr uint32_t kCcSequenceUpdate = 0x15C;
constexpr uint32_t kCcGetCapability = 0x17A;
constexpr uint32_t kCcPcrRead = 0x17E;
constexpr uint32_t kCcPcrExtend = 0x182;
constexpr uint32_t kCcHashSequenceStart = 0x186;
constexpr uint32_t kRhNull = 0x40000007;
constexpr uint32_t kRhPlatform = 0x4000000C;
// The tests address a hash sequence by this handle without reading it from the start response, so
// they rely on it being the handle of the first sequence opened; ScriptedResponsesReplaceExecution
// checks this.
constexpr uint32_t kFirstSequence = 0x80000000;

using Bytes = std::vector<uint8_t>;

// Raw bytes of the string with no terminator, used for passwords and auth values.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Deterministic bytes that are not all equal, wrapping modulo 256 through the cast; e.g.
// Pattern(3) is {3, 10, 17}.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// Builds one command; the size field is filled in by Build.
class Command {
 public:
  // The header is the tag, then a zero placeholder for commandSize at bytes 2..5, then the command
  // code at bytes 6..9.
  Command(uint16_t Tag, uint32_t Code) { U16(Tag).U32(0).U32(Code); }
  Command& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  // High byte first; e.g. U16(0x8001) appends 0x80 and then 0x01, and U32 chains two such halves.
  Command& U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
  Command& U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
  Command& Raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // A 16-bit length followed by the bytes; e.g. Sized(Text("pw")) appends 00 02 'p' 'w'.
  Command& Sized(const Bytes& b) { return U16(static_cast<uint16_t>(b.size())).Raw(b); }
  // One password session with the given password.
  Command& Password(const Bytes& Hmac = {}, uint32_t SessionHandle = 0x40000009) {
    // authorizationSize is 9 plus the HMAC length: the handle (4), an empty nonce size (2), the
    // attributes byte (1) and the HMAC size field (2). An empty password therefore gives 9.
    return U32(static_cast<uint32_t>(9 + Hmac.size())).U32(SessionHandle).U16(0).U8(0).Sized(Hmac);
  }
  // Patches a copy, so the Command keeps its placeholder and can still take more bytes; the
  // trailing-byte case relies on this by appending to an unbuilt Extend.
  Bytes Build() const {
    Bytes b = bytes_;
    const uint32_t size = static_cast<uint32_t>(b.size());
    // The length is written big-endian over bytes 2..5; e.g. a 10-byte header-only command gets 00
    // 00 00 0A.
    for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    return b;
  }

 private:
  Bytes bytes_;
};

Bytes Startup(uint16_t Type) { return BuildStartupCommand(Type); }
Bytes Shutdown(uint16_t Type) { return Command(kNoSessions, kCcShutdown).U16(Type).Build(); }
// The capability, the first property and the property count, each as a 32-bit parameter.
Bytes GetCapability(uint32_t Capability, uint32_t Property, uint32_t Count) {
  return Command(kNoSessions, kCcGetCapability).U32(Capability).U32(Property).U32(Count).Build();
}
// One selection per (algorithm, PCR bitmap).
Bytes PcrRead(const std::vector<std::pair<uint16_t, uint32_t>>& Selections) {
  Command c(kNoSessions, kCcPcrRead);
  c.U32(static_cast<uint32_t>(Selections.size()));
  // Each selection is the algorithm, sizeofSelect 3 and three bitmap bytes with PCR 0 in the
  // lowest bit of the first byte. Bits above 23 are dropped; e.g. 1u << 17 gives 0x02 in the third
  // byte.
  for (auto [alg, select] : Selections) {
    c.U16(alg).U8(3).U8(static_cast<uint8_t>(select)).U8(static_cast<uint8_t>(select >> 8)).U8(static_cast<uint8_t>(select >> 16));
  }
  return c.Build();
}
// Returns the unbuilt Command so that callers can append bytes before Build. The PCR handle comes
// first; with kSessions a password session follows it, and with any other tag the authorization
// area is left out.
Command Extend(uint32_t Pcr, const std::vector<BankDigest>& Digests, uint16_t Tag = kSessions, const Bytes& Hmac = {}) {
  Command c(Tag, kCcPcrExtend);
  c.U32(Pcr);
  if (Tag == kSessions) c.Password(Hmac);
  c.U32(static_cast<uint32_t>(Digests.size()));
  // Each digest is the algorithm followed by the digest bytes with no size prefix, so a digest of
  // the wrong length shifts every byte after it.
  for (const BankDigest& d : Digests) c.U16(d.Algorithm).Raw(d.Digest);
  return c;
}
// No sessions: the auth value as a sized buffer, then the hash algorithm.
Bytes Start(uint16_t Algorithm, const Bytes& Auth = {}) {
  return Command(kNoSessions, kCcHashSequenceStart).Sized(Auth).U16(Algorithm).Build();
}
// Session lets a case name a handle other than the password session, as "update, HMAC session"
// does.
Bytes Update(uint32_t Handle, const Bytes& Data, const Bytes& Hmac = {}, uint32_t Session = 0x40000009) {
  return Command(kSessions, kCcSequenceUpdate).U32(Handle).Password(Hmac, Session).Sized(Data).Build();
}
// After the last data comes the hierarchy handle, which defaults to kRhNull.
Bytes Complete(uint32_t Handle, const Bytes& Data, uint32_t Hierarchy = kRhNull, const Bytes& Hmac = {}) {
  return Command(kSessions, kCcSequenceComplete).U32(Handle).Password(Hmac).Sized(Data).U32(Hierarchy).Build();
}
// Addressed to the platform hierarchy with an empty password; the selections are coded as in
// PcrRead.
Bytes Allocate(const std::vector<std::pair<uint16_t, uint32_t>>& Selections) {
  Command c(kSessions, kCcPcrAllocate);
  c.U32(kRhPlatform).Password().U32(static_cast<uint32_t>(Selections.size()));
  for (auto [alg, select] : Selections) {
    c.U16(alg).U8(3).U8(static_cast<uint8_t>(select)).U8(static_cast<uint8_t>(select >> 8)).U8(static_cast<uint8_t>(select >> 16));
  }
  return c.Build();
}

// at() throws on a short response, so a truncated answer fails the test rather than reading past
// the end.
uint32_t Big32(const Bytes& b, size_t at) {
  return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}

// The digest a sequence completion returns (after header and parameterSize).
Bytes SequenceResult(const Bytes& Response) {
  // After the 10-byte header and the 4-byte parameterSize, the digest's size sits at bytes 14..15
  // and its bytes start at 16; e.g. a SHA-256 result spans bytes 16..47.
  const size_t size = static_cast<size_t>(Response.at(14) << 8 | Response.at(15));
  return Bytes(Response.begin() + 16, Response.begin() + 16 + static_cast<std::ptrdiff_t>(size));
}

// Two lower-case hex digits per byte, so that a failing EXPECT_EQ prints both answers readably;
// digits holds the two characters and the terminator.
std::string Hex(const Bytes& b) {
  std::string s;
  char digits[3];
  for (uint8_t v : b) {
    std::snprintf(digits, sizeof(digits), "%02x", v);
    s += digits;
  }
  return s;
}

// The model configured as libtpms comes: four SHA banks, all allocated.
TpmModelConfig LibtpmsLike() {
  TpmModelConfig c;
  c.Banks = {kTpmAlgSha1, kTpmAlgSha256, kTpmAlgSha384, kTpmAlgSha512};
  c.AllocatedBanks = c.Banks;
  return c;
}

// The same command stream, valid and faulty commands alike, gives the same bytes from the model
// as from libtpms wherever both implement what is asked: framing, sessions area, handles and
// response codes follow the same rules. The PCR update counter starts where each TPM chooses, so
// PCR_Read answers are compared with the counter taken relative to its first value.
TEST(TpmModel, AnswersAsLibtpmsDoes) {
  // Both engines get every command in the same order, so startup, PCR values and open sequences
  // build up alike in each.
  LibtpmsEngine libtpms;
  TpmModel model(LibtpmsLike());
  const BankDigest sha1{kTpmAlgSha1, Pattern(20)};
  const BankDigest sha256{kTpmAlgSha256, Pattern(32)};
  // Byte 5 is the low byte of commandSize; flipping its lowest bit makes the declared size differ
  // from the real length by one.
  Bytes noSize = Extend(0, {sha256}).Build();
  noSize[5] ^= 1;
  // Byte 1 is the low byte of the tag, so the tag becomes 0x8003, which is neither kNoSessions nor
  // kSessions.
  Bytes badTag = Shutdown(0);
  badTag[1] = 0x03;

  // The order matters. The first entry runs before startup, and the PCR reads see the extends made
  // before them. Update and complete steps address kFirstSequence. The last starts fill the
  // sequence slots up to the one refused.
  const std::vector<std::pair<std::string, Bytes>> stream = {
      {"before startup", GetCapability(5, 0, 32)},
      {"startup", Startup(0)},
      {"second startup", Startup(0)},
      {"PCR allocation", GetCapability(5, 0, 32)},
      {"unknown capability", GetCapability(0x99, 0, 1)},
      {"read PCR 0 and 17", PcrRead({{kTpmAlgSha256, 1u << 0 | 1u << 17}})},
      {"extend PCR 0", Extend(0, {sha1, sha256}).Build()},
      {"read two banks", PcrRead({{kTpmAlgSha1, 1}, {kTpmAlgSha256, 1}})},
      {"read ten PCRs", PcrRead({{kTpmAlgSha256, 0x3FF}})},
      {"extend PCR 17", Extend(17, {sha256}).Build()},
      {"extend PCR 24", Extend(24, {sha256}).Build()},
      {"extend TPM_RH_NULL", Extend(kRhNull, {sha256}).Build()},
      {"extend without sessions", Extend(0, {sha256}, kNoSessions).Build()},
      {"extend with a password", Extend(0, {sha256}, kSessions, Text("x")).Build()},
      {"extend unknown algorithm", Extend(0, {{0x0099, {}}}).Build()},
      {"extend trailing byte", Extend(0, {sha256}).U8(0).Build()},
      {"extend short digest", Extend(0, {{kTpmAlgSha256, Pattern(31)}}).Build()},
      {"password on a command without handles", Command(kSessions, kCcGetCapability).Password().U32(5).U32(0).U32(1).Build()},
      {"two passwords for one handle", Command(kSessions, kCcPcrExtend).U32(0).U32(18).U32(0x40000009).U16(0).U8(0).U16(0).U32(0x40000009).U16(0).U8(0).U16(0).U32(0).Build()},
      {"password with a nonce", Command(kSessions, kCcPcrExtend).U32(0).U32(11).U32(0x40000009).U16(2).U16(0x1234).U8(0).U16(0).U32(0).Build()},
      {"authorizationSize 8", Command(kSessions, kCcPcrExtend).U32(0).U32(8).U32(0x40000009).U16(0).U8(0).U16(0).Build()},
      {"authorizationSize past the end", Command(kSessions, kCcPcrExtend).U32(0).U32(100).U32(0x40000009).U16(0).U8(0).U16(0).Build()},
      {"byte left in the authorization area", Command(kSessions, kCcPcrExtend).U32(0).U32(10).U32(0x40000009).U16(0).U8(0).U16(0).U8(0).U32(0).Build()},
      {"session handle 0x12", Command(kSessions, kCcPcrExtend).U32(0).U32(9).U32(0x12).U16(0).U8(0).U16(0).U32(0).Build()},
      {"short header", Bytes{0x80, 0x01, 0, 0, 0, 8, 0, 0}},
      {"read six selections", PcrRead({{4,1},{4,1},{4,1},{4,1},{4,1},{4,1}})},
      {"read, sizeofSelect 4", Command(kNoSessions, kCcPcrRead).U32(1).U16(4).U8(4).U32(1).Build()},
      {"read, sizeofSelect 2", Command(kNoSessions, kCcPcrRead).U32(1).U16(4).U8(2).U16(1).Build()},
      {"read a bank libtpms lacks", PcrRead({{0x12,1}})},
      {"start, 65-byte auth", Start(4, Pattern(65))},
      {"startup to resume, started", Startup(1)},
      {"allocate, owner handle", Command(kSessions, kCcPcrAllocate).U32(0x40000001).Password().U32(0).Build()},
      {"wrong commandSize", noSize},
      {"unknown command", Command(kNoSessions, 0xFFFF).Build()},
      {"start SHA-256", Start(kTpmAlgSha256)},
      {"update", Update(kFirstSequence, Pattern(100))},
      {"update, wrong password", Update(kFirstSequence, Pattern(1), Text("x"))},
      {"update, HMAC session", Update(kFirstSequence, Pattern(1), {}, 0x02000000)},
      {"update, 1025 bytes", Update(kFirstSequence, Pattern(1025))},
      {"complete, bad hierarchy", Complete(kFirstSequence, {}, 0x12345678)},
      {"complete", Complete(kFirstSequence, Pattern(10))},
      {"update after completion", Update(kFirstSequence, Pattern(1))},
      {"start SHA-384 with password", Start(kTpmAlgSha384, Text("pw"))},
      {"update with password", Update(kFirstSequence, Pattern(1024), Text("pw"))},
      {"complete with password", Complete(kFirstSequence, Pattern(3), kRhNull, Text("pw"))},
      {"start unknown algorithm", Start(0x0099)},
      {"start, second", Start(kTpmAlgSha1)},
      {"start, third", Start(kTpmAlgSha512)},
      {"start, fourth", Start(kTpmAlgSha256)},
      {"start, one too many", Start(kTpmAlgSha256)},
      {"shutdown, bad type", Shutdown(7)},
      {"shutdown", Shutdown(0)},
  };
  std::optional<uint32_t> modelBase;
  std::optional<uint32_t> libtpmsBase;
  // PCR_Read responses have no sessions and so no parameterSize, and pcrUpdateCounter sits at
  // bytes 10..13. The first successful read fixes each engine's base, and later counters become
  // counter minus base. E.g. readings of 5 and 6 from one engine and 0 and 1 from the other both
  // become 0 and 1.
  auto relativeCounter = [](Bytes Response, std::optional<uint32_t>& Base) {
    if (!Base) Base = Big32(Response, 10);
    const uint32_t counter = Big32(Response, 10) - *Base;
    for (int i = 0; i < 4; ++i) Response[10 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    return Response;
  };
  for (const auto& [name, command] : stream) {
    Bytes fromModel = model.Execute(command);
    Bytes fromLibtpms = libtpms.Execute(command);
    // Only reads that libtpms accepted are adjusted; the size check keeps Big32 from throwing on
    // the 8-byte short-header command.
    if (command.size() >= 10 && Big32(command, 6) == kCcPcrRead && ResponseCode(fromLibtpms) == 0) {
      fromModel = relativeCounter(fromModel, modelBase);
      fromLibtpms = relativeCounter(fromLibtpms, libtpmsBase);
    }
    // The step name tags a mismatch so that it is clear which command diverged.
    EXPECT_EQ(Hex(fromModel), Hex(fromLibtpms)) << name;
  }
  // Where libtpms answers an unknown tag with TPM_RC_VALUE, the model gives TPM_RC_BAD_TAG as the
  // TPM 2.0 Library has it.
  EXPECT_EQ(ResponseCode(model.Execute(badTag)), 0x01Eu);
}

// Each of the five algorithms, SM3-256 among them, hashes like OpenSSL however the data is
// split between updates and completion.
TEST(TpmModel, HashSequencesMatchOpenSsl) {
  TpmModel tpm;
  ASSERT_EQ(ResponseCode(tpm.Execute(Startup(0))), 0u);
  for (uint16_t alg : {kTpmAlgSha1, kTpmAlgSha256, kTpmAlgSha384, kTpmAlgSha512, kTpmAlgSm3}) {
    // Empty data, one byte, data that fits in one completion, and data spread over updates.
    for (size_t length : {0, 1, 1024, 2500}) {
      const Bytes data = Pattern(length);
      const Bytes start = tpm.Execute(Start(alg));
      ASSERT_EQ(ResponseCode(start), 0u);
      // The new sequence handle is the first response parameter, right after the 10-byte header.
      const uint32_t handle = Big32(start, 10);
      size_t done = 0;
      // Sends 1000-byte updates while more than 1000 bytes remain and leaves the rest to the
      // completion. E.g. 2500 bytes gives two updates and a 500-byte completion, 1024 gives one
      // update and 24, and 0 gives a bare completion.
      for (; length - done > 1000; done += 1000) {
        ASSERT_EQ(ResponseCode(tpm.Execute(Update(handle, Bytes(data.begin() + done, data.begin() + done + 1000)))), 0u);
      }
      const Bytes complete = tpm.Execute(Complete(handle, Bytes(data.begin() + done, data.end())));
      ASSERT_EQ(ResponseCode(complete), 0u);
      EXPECT_EQ(Hex(SequenceResult(complete)), Hex(SoftwareDigest(alg, data))) << alg << ", " << length << " bytes";
    }
  }
}

// The SM3-256 bank extends like the SHA banks; a digest for a bank without PCRs is ignored.
TEST(TpmModel, Sm3BankExtendsAndReadsBack) {
  TpmModel tpm;  // SHA-256 and SM3-256 allocated
  ASSERT_EQ(ResponseCode(tpm.Execute(Startup(0))), 0u);
  TpmClient client(tpm);
  EXPECT_EQ(client.ActiveBanks(), (std::vector<uint16_t>{kTpmAlgSha256, kTpmAlgSm3}));

  const Bytes sm3 = Pattern(32);
  const Bytes sha256(32, 0x5A);
  // The default model has no SHA-1 PCRs, yet the extend still returns success.
  ASSERT_EQ(client.PcrExtend(3, {{kTpmAlgSha1, Pattern(20)}, {kTpmAlgSm3, sm3}, {kTpmAlgSha256, sha256}}), 0u);
  // A PCR that starts at zero becomes hash(32 zero bytes || digest), so each expected value hashes
  // zeros followed by the digest that was extended.
  Bytes zeros(32, 0);
  Bytes sm3Input = zeros;
  sm3Input.insert(sm3Input.end(), sm3.begin(), sm3.end());
  Bytes sha256Input = zeros;
  sha256Input.insert(sha256Input.end(), sha256.begin(), sha256.end());
  EXPECT_EQ(client.PcrRead(kTpmAlgSm3, 3), SoftwareDigest(kTpmAlgSm3, sm3Input));
  EXPECT_EQ(client.PcrRead(kTpmAlgSha256, 3), SoftwareDigest(kTpmAlgSha256, sha256Input));
  // A bank without PCRs reads back as an empty digest.
  EXPECT_TRUE(client.PcrRead(kTpmAlgSha1, 3).empty());
  // PCR 4 was never extended and reads as zeros; PCR 17 reads as all 0xFF bytes after Startup.
  EXPECT_EQ(client.PcrRead(kTpmAlgSm3, 4), zeros);
  EXPECT_EQ(client.PcrRead(kTpmAlgSm3, 17), Bytes(32, 0xFF));
}

// An allocation answers at once and takes effect at the next power cycle; banks it does not name
// keep their PCRs.
TEST(TpmModel, AllocationTakesEffectAfterPowerCycle) {
  TpmModel tpm;
  TpmClient client(tpm);
  ASSERT_EQ(ResponseCode(tpm.Execute(Startup(0))), 0u);
  // Names SHA-1 with all 24 PCRs and SM3 with none; SHA-256 is left out of the request.
  const Bytes response = tpm.Execute(Allocate({{kTpmAlgSha1, 0xFFFFFF}, {kTpmAlgSm3, 0}}));
  // allocationSuccess, maxPCR 24, sizeNeeded (SHA-1 and SHA-256), sizeAvailable (all banks).
  EXPECT_EQ(Hex(response), Hex({0x80, 0x02, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D,
                                0x01, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x04, 0xE0, 0x00, 0x00, 0x12, 0x60,
                                0x00, 0x00, 0x01, 0x00, 0x00}));
  // Until the power cycle, the old allocation stays active.
  EXPECT_EQ(client.ActiveBanks(), (std::vector<uint16_t>{kTpmAlgSha256, kTpmAlgSm3}));

  tpm.PowerCycle();
  ASSERT_EQ(ResponseCode(tpm.Execute(Startup(0))), 0u);
  EXPECT_EQ(client.ActiveBanks(), (std::vector<uint16_t>{kTpmAlgSha1, kTpmAlgSha256}));
  // A second cycle keeps the new allocation, so it is stored and not applied just once.
  tpm.PowerCycle();
  ASSERT_EQ(ResponseCode(tpm.Execute(Startup(0))), 0u);
  EXPECT_EQ(client.ActiveBanks(), (std::vector<uint16_t>{kTpmAlgSha1, kTpmAlgSha256}));
}

// A power cycle loses the startup, the PCR values and the open sequences.
TEST(TpmModel, PowerCycleLosesVolatileState) {
  TpmModel tpm;
  TpmClient client(tpm);
  ASSERT_EQ(ResponseCode(tpm.Execute(Startup(0))), 0u);
  ASSERT_EQ(client.PcrExtend(0, {{kTpmAlgSha256, Pattern(32)}}), 0u);
  // This sequence takes kFirstSequence, and the update after the cycle finds it gone.
  ASSERT_EQ(ResponseCode(tpm.Execute(Start(kTpmAlgSm3))), 0u);

  tpm.PowerCycle();
  EXPECT_EQ(ResponseCode(tpm.Execute(PcrRead({{kTpmAlgSha256, 1}}))), 0x100u) << "TPM_RC_INITIALIZE";
  EXPECT_EQ(ResponseCode(tpm.Execute(Startup(1))), 0x1C4u) << "nothing saved to resume";
  ASSERT_EQ(ResponseCode(tpm.Execute(Startup(0))), 0u);
  EXPECT_EQ(client.PcrRead(kTpmAlgSha256, 0), Bytes(32, 0));
  EXPECT_EQ(ResponseCode(tpm.Execute(Update(kFirstSequence, Pattern(1)))), 0x910u) << "TPM_RC_REFERENCE_H0";
}

// Manufacturer and buffer sizes are reported as configured and the command size is enforced;
// the number of open sequences is bounded.
TEST(TpmModel, ConfiguredLimits) {
  TpmModelConfig config;
  config.Manufacturer = 0x41424344;
  // An update carrying 64 data bytes is 93 bytes long: header 10, handle 4, authorizationSize 4,
  // session 9, then 2 plus 64 of data. That exceeds this limit.
  config.MaxCommandSize = 64;
  config.MaxResponseSize = 2048;
  // With one slot, the second start is refused until a completion frees the slot.
  config.MaxSequences = 1;
  TpmModel tpm(config);
  ASSERT_EQ(ResponseCode(tpm.Execute(Startup(0))), 0u);

  // moreData, TPM_CAP_TPM_PROPERTIES, count, (property, value)...
  const Bytes manufacturer = tpm.Execute(GetCapability(6, 0x105, 1));
  EXPECT_EQ(Hex(Bytes(manufacturer.begin() + 10, manufacturer.end())),
            "01" "00000006" "00000001" "00000105" "41424344");
  // Asks for up to 127 properties from 0x11E and gets two with moreData 0. 0x40 is MaxCommandSize
  // 64 and 0x800 is MaxResponseSize 2048.
  const Bytes sizes = tpm.Execute(GetCapability(6, 0x11E, 127));
  EXPECT_EQ(Hex(Bytes(sizes.begin() + 10, sizes.end())),
            "00" "00000006" "00000002" "0000011e" "00000040" "0000011f" "00000800");

  // No sequence is open yet, so the size check must run before the handle is looked up.
  EXPECT_EQ(ResponseCode(tpm.Execute(Update(kFirstSequence, Pattern(64)))), 0x142u) << "TPM_RC_COMMAND_SIZE";
  ASSERT_EQ(ResponseCode(tpm.Execute(Start(kTpmAlgSm3))), 0u);
  EXPECT_EQ(ResponseCode(tpm.Execute(Start(kTpmAlgSm3))), 0x902u) << "TPM_RC_OBJECT_MEMORY";
  ASSERT_EQ(ResponseCode(tpm.Execute(Complete(kFirstSequence, {}))), 0u);
  EXPECT_EQ(ResponseCode(tpm.Execute(Start(kTpmAlgSm3))), 0u);
}

// A scripted response answers the next command of its code, which is then not executed; other
// commands go on as before.
TEST(TpmModel, ScriptedResponsesReplaceExecution) {
  TpmModel tpm;
  ASSERT_EQ(ResponseCode(tpm.Execute(Startup(0))), 0u);
  // Scripted responses for one command code queue up and are used in the order given.
  const Bytes rejected = BuildResponse(0x2C3);
  const Bytes oversized = BuildResponse(0, {0, 0, 0, 0, 0});
  tpm.ScriptResponse(kCcHashSequenceStart, rejected);
  tpm.ScriptResponse(kCcHashSequenceStart, oversized);

  // A command with another code runs normally and leaves the queue untouched.
  EXPECT_EQ(ResponseCode(tpm.Execute(PcrRead({{kTpmAlgSm3, 1}}))), 0u);
  EXPECT_EQ(tpm.Execute(Start(kTpmAlgSm3)), rejected);
  EXPECT_EQ(tpm.Execute(Start(kTpmAlgSm3)), oversized);
  // Once the queue is empty, starts run for real, and this one gets the first handle.
  const Bytes start = tpm.Execute(Start(kTpmAlgSm3));
  ASSERT_EQ(ResponseCode(start), 0u);
  EXPECT_EQ(Big32(start, 10), kFirstSequence) << "the scripted starts opened nothing";
}

}  // namespace
}  // namespace sim
