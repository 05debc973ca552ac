/*
 * Checks the driver's TPM2_GetCapability queries in two ways. The libtpms engine runs behind both
 * the FIFO and the CRB window and checks real answers. A scripted engine behind the FIFO window
 * checks the exact command bytes, the zero fill past short responses, how error codes map, and the
 * order in which the two buffer-size queries are sent.
 */
#include "tcg2-driver/tpm/capability.h"

#include <gtest/gtest.h>

#include <vector>

#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/tpm2_constants.h"
#include "tests/support/tpm_window_test.h"

namespace {

using tpm_test::FifoFaults;
using tpm_test::TpmWindowTest;

enum class WINDOW { Fifo, Crb };
// Lets gtest print the parameter by name in failure messages.
void PrintTo(WINDOW W, std::ostream* Out) { *Out << (W == WINDOW::Fifo ? "Fifo" : "Crb"); }

// TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES, Property, 1), as the test builds it.
std::vector<UINT8> GetPropertyCommand(UINT32 property) {
  // Laid out as QueryTpmCapability writes it: a 10-byte header with the size 22 at offset 2, the
  // capability at 10, the property at 14 (overwritten below) and the count of 1 at 18.
  std::vector<UINT8> c = {0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7A, 0x00,
                          0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  WriteBigEndian32(&c[14], property);
  return c;
}

// The answer to a TPM_CAP_TPM_PROPERTIES query for one property.
std::vector<UINT8> PropertyResponse(UINT32 property, UINT32 value) {
  // moreData (1), capability (4), count (4), then one property and its value (8): 17 bytes, so the
  // words sit at offsets 1, 5, 9 and 13.
  std::vector<UINT8> body(1 + 4 + 4 + 8);
  WriteBigEndian32(&body[1], TPM_CAP_TPM_PROPERTIES);
  WriteBigEndian32(&body[5], 1);
  WriteBigEndian32(&body[9], property);
  WriteBigEndian32(&body[13], value);
  return sim::BuildResponse(0, body);
}

class CapabilityTest : public TpmWindowTest, public ::testing::WithParamInterface<WINDOW> {
 public:
  // Puts the engine behind the register model that the test parameter names.
  void Map(sim::TpmEngine& engine) {
    if (GetParam() == WINDOW::Fifo) {
      MapFifo(engine);
    } else {
      MapCrb(engine);
    }
  }
  // A property straight from the engine, past every register model.
  UINT32 EngineProperty(sim::TpmEngine& engine, UINT32 property) {
    // Sends the command to the engine directly, so the driver's answer is compared with one that
    // passes through no register model.
    const std::vector<UINT8> response = engine.Execute(GetPropertyCommand(property));
    EXPECT_EQ(sim::ResponseCode(response), 0u);
    // 10-byte response header + moreData 1 + capability 4 + count 4 + property 4 = 23, where the
    // first value starts.
    return ReadBigEndian32(&response[23]);
  }
};

INSTANTIATE_TEST_SUITE_P(BothInterfaces, CapabilityTest, ::testing::Values(WINDOW::Fifo, WINDOW::Crb),
                         [](const auto& info) { return info.param == WINDOW::Fifo ? "Fifo" : "Crb"; });

TEST_P(CapabilityTest, LibtpmsAnswersItsManufacturerSizesAndBanks) {
  sim::LibtpmsEngine& tpm = Libtpms();
  Map(tpm);

  UINT32 manufacturer = 0;
  ASSERT_EQ(Tpm2GetManufacturerId(&manufacturer), EFI_SUCCESS);
  EXPECT_EQ(manufacturer, 0x49424D00u) << "libtpms' manufacturer identifier";

  UINT32 max_command = 0, max_response = 0;
  ASSERT_EQ(Tpm2GetMaxBufferSizes(&max_command, &max_response), EFI_SUCCESS);
  EXPECT_EQ(max_command, EngineProperty(tpm, TPM_PT_MAX_COMMAND_SIZE));
  EXPECT_EQ(max_response, EngineProperty(tpm, TPM_PT_MAX_RESPONSE_SIZE));
  // A TPM must accept commands of at least the capability data size that the driver asks for.
  EXPECT_GE(max_command, 1024u);

  // TPML_PCR_SELECTION: four banks, all 24 PCRs of each allocated.
  UINT8 more = 0xAA;
  UINT8 data[TPM_CAPABILITY_DATA_SIZE];
  ASSERT_EQ(QueryTpmCapability(TPM_CAP_PCRS, 0, 127, &more, data), EFI_SUCCESS);
  EXPECT_EQ(more, 0);
  // Capability word, count 4, then four entries, each a 16-bit algorithm, a select size of 3 and
  // three 0xFF bytes: 3 × 8 = 24 PCRs per bank.
  const std::vector<UINT8> banks = {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04,        //
                                    0x00, 0x04, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x0B, 0x03,  //
                                    0xFF, 0xFF, 0xFF, 0x00, 0x0C, 0x03, 0xFF, 0xFF, 0xFF,  //
                                    0x00, 0x0D, 0x03, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::vector<UINT8>(data, data + banks.size()), banks);
  EXPECT_TRUE(tpm_test::Reports().empty());
}

class CapabilityScriptTest : public TpmWindowTest {
 public:
  void SetUp() override {
    TpmWindowTest::SetUp();
    MapFifo(scripted);
  }
};

TEST_F(CapabilityScriptTest, QuerySendsTheCommandAndReturnsAllOfTheDataAfterMoreData) {
  std::vector<UINT8> body = {0x01};  // moreData
  // Bytes 1 to 40 give each position its own value, so a shifted copy fails the comparison.
  for (UINT32 i = 0; i < 40; ++i) body.push_back(static_cast<UINT8>(i + 1));
  scripted.QueueResponse(sim::BuildResponse(0, body));

  UINT8 more = 0;
  std::vector<UINT8> data(TPM_CAPABILITY_DATA_SIZE, 0xEE);
  // Each field gets distinct bytes, so the expected command below shows where each word was
  // placed.
  ASSERT_EQ(QueryTpmCapability(0x01020304, 0x05060708, 0x090A0B0C, &more, data.data()), EFI_SUCCESS);
  EXPECT_EQ(scripted.Commands().back(),
            (std::vector<UINT8>{0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7A, 0x01,
                                0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(more, 1);
  std::vector<UINT8> expected(body.begin() + 1, body.end());
  // data was filled with 0xEE, so zeros here show that all 1,024 bytes were written.
  expected.resize(TPM_CAPABILITY_DATA_SIZE, 0);  // past the response: zero
  EXPECT_EQ(data, expected);
}

TEST_F(CapabilityScriptTest, TpmErrorIsDeviceErrorAndTransportErrorsPassThrough) {
  // A nonzero response code makes QueryTpmCapability return before it writes either output, which
  // is why both keep their fill values.
  scripted.QueueResponse(sim::BuildResponse(0x101));
  UINT8 more = 0xAA;
  std::vector<UINT8> data(TPM_CAPABILITY_DATA_SIZE, 0xEE);
  EXPECT_EQ(QueryTpmCapability(TPM_CAP_PCRS, 0, 127, &more, data.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(more, 0xAA);
  EXPECT_EQ(data, std::vector<UINT8>(TPM_CAPABILITY_DATA_SIZE, 0xEE));

  Fifo().SetFaults(FifoFaults([](auto& f) { f.ExpectDroppedEarly = true; }));
  // The transport's own status comes back unchanged rather than as EFI_DEVICE_ERROR.
  EXPECT_EQ(QueryTpmCapability(TPM_CAP_PCRS, 0, 127, &more, data.data()), EFI_ABORTED);
}

TEST_F(CapabilityScriptTest, PropertiesAreTakenFromTheFirstEntryInHostOrder) {
  // Four distinct bytes, so any byte swap in reading the value changes the result.
  scripted.QueueResponse(PropertyResponse(TPM_PT_MANUFACTURER, 0x41424344));
  UINT32 manufacturer = 0;
  ASSERT_EQ(Tpm2GetManufacturerId(&manufacturer), EFI_SUCCESS);
  EXPECT_EQ(manufacturer, 0x41424344u);
  EXPECT_EQ(scripted.Commands().back(), GetPropertyCommand(TPM_PT_MANUFACTURER));
}

TEST_F(CapabilityScriptTest, MaxBufferSizesWriteEachSizeOnceItsQuerySucceeds) {
  struct Case {
    const char* what;
    std::vector<std::vector<UINT8>> responses;
    EFI_STATUS status;
    UINT32 command;
    UINT32 response;
  };
  // In the failing cases, an output keeps 0xEEEEEEEE unless its own query succeeded.
  const Case cases[] = {
      {"both succeed",
       {PropertyResponse(TPM_PT_MAX_COMMAND_SIZE, 0x1000), PropertyResponse(TPM_PT_MAX_RESPONSE_SIZE, 0x800)},
       EFI_SUCCESS,
       0x1000,
       0x800},
      {"second fails",
       {PropertyResponse(TPM_PT_MAX_COMMAND_SIZE, 0x1000), sim::BuildResponse(0x101)},
       EFI_DEVICE_ERROR,
       0x1000,
       0xEEEEEEEE},
      {"first fails", {sim::BuildResponse(0x101)}, EFI_DEVICE_ERROR, 0xEEEEEEEE, 0xEEEEEEEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the responses a case lists are queued. In "first fails" a second query would find no
    // response, and the check below would see the extra command.
    for (const auto& r : c.responses) scripted.QueueResponse(r);
    const size_t before = scripted.Commands().size();
    UINT32 command = 0xEEEEEEEE, response = 0xEEEEEEEE;
    EXPECT_EQ(Tpm2GetMaxBufferSizes(&command, &response), c.status);
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(response, c.response);
    // One query per response, the command size first.
    const std::vector<std::vector<UINT8>> queries = {GetPropertyCommand(TPM_PT_MAX_COMMAND_SIZE),
                                                     GetPropertyCommand(TPM_PT_MAX_RESPONSE_SIZE)};
    // The commands sent during this case must be exactly the first N queries, where N is the
    // number of responses.
    EXPECT_EQ(std::vector<std::vector<UINT8>>(scripted.Commands().begin() + before, scripted.Commands().end()),
              std::vector<std::vector<UINT8>>(queries.begin(), queries.begin() + c.responses.size()));
  }
}

}  // namespace
