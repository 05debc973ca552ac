// The static operation tables of the driver's four protocols, in slot order.
#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/digest/hash_service.h"
#include "tcg2-driver/measure/event_log.h"
#include "tcg2-driver/measure/image_measure.h"
#include "tcg2-driver/measure/tcg2_protocol.h"
#include "tcg2-driver/policy/pcr_bank_protocol.h"
#include "tcg2-driver/policy/pcr_banks.h"
#include "tcg2-driver/tpm/submit.h"

constinit EFI_TCG2_PROTOCOL Tcg2ProtocolInstance = {
    GetCapability,     GetEventLog,       HashLogExtendEvent,           SubmitCommand,
    GetActivePcrBanks, SetActivePcrBanks, GetResultOfSetActivePcrBanks,
};

constinit TCG2_LOG_EXTEND_PROTOCOL LogExtendProtocolInstance = {LogAndExtend, AllocatePcrBanks};

constinit TCG2_HASH_PROTOCOL HashProtocolInstance = {DigestAll, DigestBegin, DigestAppend, DigestEnd};

constinit TCG2_IMAGE_MEASURE_PROTOCOL ImageMeasureProtocolInstance = {
    MeasureLoadedImage, ImageMeasureNoOperation, ImageMeasureNoOperation};
