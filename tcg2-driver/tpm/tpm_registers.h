// The TPM's locality-0 register window (TCG PC Client Platform TPM Profile, FIFO and CRB
// interfaces): the fixed base, register offsets from it and the bits the driver uses. Both
// interfaces share the window; which layout answers depends on the TPM. Only tcg2-driver/tpm/
// touches the window; the rest of the driver asks through the reads declared at the end.
#pragma once

#include "uefi/uefi_types.h"

inline constexpr UINT64 TPM_BASE_ADDRESS = 0xFED40000;
// Locality 0's part of the window: its registers and, on the CRB interface, its data buffer.
inline constexpr UINT64 TPM_LOCALITY0_WINDOW_SIZE = 0x1000;

// FIFO interface.
inline constexpr UINT64 TPM_ACCESS = 0x00;
inline constexpr UINT8 TPM_ACCESS_REQUEST_USE = 0x02;
inline constexpr UINT8 TPM_ACCESS_ACTIVE_LOCALITY = 0x20;
inline constexpr UINT8 TPM_ACCESS_VALID = 0x80;

inline constexpr UINT64 TPM_STS = 0x18;
inline constexpr UINT64 TPM_STS_BURST_COUNT = 0x19;  // bits 8-23 of TPM_STS, read as one 16-bit access
inline constexpr UINT8 TPM_STS_EXPECT = 0x08;
inline constexpr UINT8 TPM_STS_DATA_AVAIL = 0x10;
inline constexpr UINT8 TPM_STS_GO = 0x20;
inline constexpr UINT8 TPM_STS_COMMAND_READY = 0x40;
inline constexpr UINT8 TPM_STS_VALID = 0x80;

inline constexpr UINT64 TPM_DATA_FIFO = 0x24;

// Vendor identifier in the low half, device identifier in the high.
inline constexpr UINT64 TPM_DID_VID = 0xF00;

// Interface identifier, present on both interfaces of a TPM that follows the profile.
inline constexpr UINT64 TPM_INTERFACE_ID = 0x30;
inline constexpr UINT32 TPM_INTERFACE_ID_TYPE_MASK = 0x0000000F;
inline constexpr UINT16 TPM_INTERFACE_ID_CAP_CRB = 0x4000;
inline constexpr UINT8 TPM_INTERFACE_TYPE_CRB = 1;
// High half of the CRB's 64-bit identifier: vendor identifier in the low half, device in the high.
inline constexpr UINT64 TPM_INTERFACE_ID_VID_DID = 0x34;

// CRB interface.
inline constexpr UINT64 TPM_LOC_STATE = 0x00;
inline constexpr UINT32 TPM_LOC_STATE_LOC_ASSIGNED = 0x02;
inline constexpr UINT32 TPM_LOC_STATE_ACTIVE_LOCALITY_MASK = 0x1C;  // bits 2-4
inline constexpr UINT32 TPM_LOC_STATE_VALID = 0x80;

inline constexpr UINT64 TPM_LOC_CTRL = 0x08;
inline constexpr UINT32 TPM_LOC_CTRL_REQUEST_ACCESS = 0x01;

inline constexpr UINT64 TPM_CRB_CTRL_REQ = 0x40;
inline constexpr UINT32 TPM_CRB_CTRL_REQ_CMD_READY = 0x01;
inline constexpr UINT32 TPM_CRB_CTRL_REQ_GO_IDLE = 0x02;

inline constexpr UINT64 TPM_CRB_CTRL_STS = 0x44;
inline constexpr UINT32 TPM_CRB_CTRL_STS_TPM_STS = 0x01;  // fatal error
inline constexpr UINT32 TPM_CRB_CTRL_STS_TPM_IDLE = 0x02;

inline constexpr UINT64 TPM_CRB_CTRL_START = 0x4C;
inline constexpr UINT32 TPM_CRB_CTRL_START_GO = 0x01;

inline constexpr UINT64 TPM_CRB_CTRL_CMD_SIZE = 0x58;
// The buffer addresses are 64 bits wide, each read and written as two 32-bit halves.
inline constexpr UINT64 TPM_CRB_CTRL_CMD_LADDR = 0x5C;
inline constexpr UINT64 TPM_CRB_CTRL_CMD_HADDR = 0x60;
inline constexpr UINT64 TPM_CRB_CTRL_RSP_SIZE = 0x64;
inline constexpr UINT64 TPM_CRB_CTRL_RSP_ADDR = 0x68;       // low half
inline constexpr UINT64 TPM_CRB_CTRL_RSP_ADDR_HIGH = 0x6C;  // high half
inline constexpr UINT64 TPM_CRB_DATA_BUFFER = 0x80;

// Registers the rest of the driver reads; each function is one access of the register's width.
// FALSE when the window's first 32 bits read all ones: nothing decodes the window.
BOOLEAN TpmWindowDecoded();
// The halves of TPM_DID_VID, each read on its own (16 bits).
UINT16 TpmVendorId();
UINT16 TpmDeviceId();
// TPM_INTERFACE_ID_VID_DID as one 32-bit value.
UINT32 TpmInterfaceVendorDeviceId();
// The sizes of the CRB command and response buffers.
UINT32 TpmCrbCommandSize();
UINT32 TpmCrbResponseSize();
