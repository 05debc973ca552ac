// The TPM's register window at locality 0, as the TCG PC Client Platform TPM Profile lays it out
// (section 6.3 for the FIFO interface, section 6.4 for the CRB interface). Offsets are from the
// window's base; both interfaces share the base and the first bytes of the window.
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

inline constexpr UINT64 TPM_LOCALITY0_BASE = 0xFED40000;

// FIFO interface.
inline constexpr UINT64 TIS_ACCESS = 0x00;                 // 8 bits
inline constexpr UINT64 TIS_STS = 0x18;                    // status byte, burstCount (bytes 1-2), family (byte 3)
inline constexpr UINT64 TIS_DATA_FIFO = 0x24;              // byte-wide data port
inline constexpr UINT8 TIS_ACCESS_VALID = 0x80;            // tpmRegValidSts
inline constexpr UINT8 TIS_ACCESS_ACTIVE_LOCALITY = 0x20;  // read: granted; write: relinquish
inline constexpr UINT8 TIS_ACCESS_REQUEST_USE = 0x02;
inline constexpr UINT32 TIS_STS_VALID = 0x80;
inline constexpr UINT32 TIS_STS_COMMAND_READY = 0x40;
inline constexpr UINT32 TIS_STS_GO = 0x20;
inline constexpr UINT32 TIS_STS_DATA_AVAIL = 0x10;
inline constexpr UINT32 TIS_STS_EXPECT = 0x08;
inline constexpr UINT32 TIS_STS_BURST_SHIFT = 8;
inline constexpr UINT32 TIS_STS_BURST_MASK = 0xFFFF;

// CRB interface.
inline constexpr UINT64 CRB_LOC_STATE = 0x00;
inline constexpr UINT64 CRB_LOC_CTRL = 0x08;
inline constexpr UINT64 CRB_LOC_STS = 0x0C;
inline constexpr UINT64 CRB_CTRL_REQ = 0x40;
inline constexpr UINT64 CRB_CTRL_STS = 0x44;
inline constexpr UINT64 CRB_CTRL_START = 0x4C;
inline constexpr UINT64 CRB_CTRL_CMD_SIZE = 0x58;
inline constexpr UINT64 CRB_CTRL_CMD_LADDR = 0x5C;
inline constexpr UINT64 CRB_CTRL_CMD_HADDR = 0x60;
inline constexpr UINT64 CRB_CTRL_RSP_SIZE = 0x64;
inline constexpr UINT64 CRB_CTRL_RSP_ADDR = 0x68;       // 64 bits
inline constexpr UINT32 CRB_LOC_STATE_VALID = 0x80;     // tpmRegValidSts
inline constexpr UINT32 CRB_LOC_STATE_ACTIVE = 0x1C;    // activeLocality field
inline constexpr UINT32 CRB_LOC_STATE_ASSIGNED = 0x02;  // locAssigned
inline constexpr UINT32 CRB_LOC_CTRL_REQUEST = 0x01;
inline constexpr UINT32 CRB_LOC_CTRL_RELINQUISH = 0x02;
inline constexpr UINT32 CRB_LOC_STS_GRANTED = 0x01;
inline constexpr UINT32 CRB_CTRL_REQ_CMD_READY = 0x01;
inline constexpr UINT32 CRB_CTRL_REQ_GO_IDLE = 0x02;
inline constexpr UINT32 CRB_CTRL_STS_FATAL = 0x01;
inline constexpr UINT32 CRB_CTRL_STS_IDLE = 0x02;
inline constexpr UINT32 CRB_CTRL_START_COMMAND = 0x01;

}  // namespace vm
