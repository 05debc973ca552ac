// The firmware's own TPM transports at locality 0 (TCG PC Client Platform TPM Profile): the FIFO
// interface (section 5.5.2) and the Command Response Buffer interface (section 5.5.3). Each sends
// one complete command and reads back one complete response; the locality is requested first and
// given up again at the end, so that the next user of the TPM finds it free.
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

// *RspSize holds Rsp's capacity on entry and the response's size on return. Results:
// EFI_SUCCESS; EFI_INVALID_PARAMETER for a command shorter than its header or, on CRB, longer
// than the TPM's command buffer (nothing is sent); EFI_NOT_FOUND when no TPM answers at the
// window (it reads all ones); EFI_NOT_READY when the locality or the ready state is not given in
// time; EFI_TIMEOUT when the TPM stops taking the command or the response does not come;
// EFI_BUFFER_TOO_SMALL when the response does not fit Rsp; EFI_DEVICE_ERROR when the TPM breaks
// the protocol (Expect in the wrong state, an impossible response size, a CRB fatal error).
using TPM_SUBMIT = EFI_STATUS (*)(const UINT8* Cmd, UINT32 Size, UINT8* Rsp, UINT32* RspSize);

EFI_STATUS FifoSubmit(const UINT8* Cmd, UINT32 Size, UINT8* Rsp, UINT32* RspSize);
EFI_STATUS CrbSubmit(const UINT8* Cmd, UINT32 Size, UINT8* Rsp, UINT32* RspSize);

// The transport of the interface the platform has.
inline TPM_SUBMIT TpmSubmitFor(BOOLEAN Crb) { return Crb ? CrbSubmit : FifoSubmit; }

// Bounds of the waits: locality and state changes, and the command's execution.
inline constexpr UINT32 TPM_STATE_TIMEOUT_MS = 2000;
inline constexpr UINT32 TPM_COMMAND_TIMEOUT_MS = 90000;

}  // namespace vm
