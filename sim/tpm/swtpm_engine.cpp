#include "sim/tpm/swtpm_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr size_t kResponseHeader = 10;
// Larger than any TPM 2.0 response; a bigger stated size means the stream is not a TPM's.
constexpr uint32_t kMaxResponse = 64 * 1024;
// How long a command or a control request may take before the peer counts as gone: far above
// what any command of a boot takes on swtpm, short enough that a stopped swtpm is told soon.
constexpr time_t kTimeoutSeconds = 10;
constexpr uint32_t kCmdInit = 0x00000002;  // control channel: reset the TPM, keep its NV state

const std::vector<uint8_t> kFailureResponse = {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x01};  // TPM_RC_FAILURE

// A TCP connection to 127.0.0.1:Port with send and receive timeouts; -1 with errno set.
int ConnectLoopback(uint16_t Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{kTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool SendAll(int Fd, const uint8_t* Data, size_t Size) {
  while (Size != 0) {
    const ssize_t n = send(Fd, Data, Size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data += n;
    Size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int Fd, uint8_t* Data, size_t Size) {
  while (Size != 0) {
    const ssize_t n = recv(Fd, Data, Size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data += n;
    Size -= static_cast<size_t>(n);
  }
  return true;
}

// What happened to a connection, from errno after a failed call.
std::string Reason() {
  switch (errno) {
    case 0: return "swtpm closed the connection";
    case ECONNREFUSED: return "connection refused (is swtpm listening there?)";
    case EAGAIN:
    case EINPROGRESS: return "timed out after " + std::to_string(kTimeoutSeconds) + " s (is swtpm stopped?)";
    case ECONNRESET:
    case EPIPE: return "swtpm reset the connection";
  }
  return std::strerror(errno);
}

std::string Channel(const char* Name, uint16_t Port) {
  return "swtpm at 127.0.0.1:" + std::to_string(Port) + " (" + Name + " channel): ";
}

}  // namespace

std::unique_ptr<SwtpmEngine> SwtpmEngine::Connect(uint16_t ServerPort, uint16_t ControlPort, std::string* Error) {
  errno = 0;
  const int fd = ConnectLoopback(ServerPort);
  if (fd < 0) {
    *Error = "cannot reach " + Channel("server", ServerPort) + Reason();
    return nullptr;
  }
  return std::unique_ptr<SwtpmEngine>(new SwtpmEngine(fd, ServerPort, ControlPort));
}

std::unique_ptr<SwtpmEngine> SwtpmEngine::Adopt(int ServerSocket, uint16_t ControlPort) {
  timeval timeout{kTimeoutSeconds, 0};
  setsockopt(ServerSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(ServerSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return std::unique_ptr<SwtpmEngine>(new SwtpmEngine(ServerSocket, 0, ControlPort));
}

SwtpmEngine::~SwtpmEngine() {
  if (socket_ >= 0) close(socket_);
}

void SwtpmEngine::Fail(const std::string& What) {
  if (error_.empty()) error_ = What;
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

std::vector<uint8_t> SwtpmEngine::Execute(const std::vector<uint8_t>& Command) {
  if (socket_ < 0) return kFailureResponse;
  errno = 0;
  if (!SendAll(socket_, Command.data(), Command.size())) {
    Fail(Server() + "sending a command failed: " + Reason());
    return kFailureResponse;
  }
  std::vector<uint8_t> response(kResponseHeader);
  if (!ReceiveAll(socket_, response.data(), response.size())) {
    Fail(Server() + "no response: " + Reason());
    return kFailureResponse;
  }
  const uint32_t size = (uint32_t{response[2]} << 24) | (uint32_t{response[3]} << 16) | (uint32_t{response[4]} << 8) |
                        uint32_t{response[5]};
  if (size < kResponseHeader || size > kMaxResponse) {
    Fail(Server() + "a response states " + std::to_string(size) + " bytes");
    return kFailureResponse;
  }
  response.resize(size);
  if (!ReceiveAll(socket_, response.data() + kResponseHeader, size - kResponseHeader)) {
    Fail(Server() + "response cut short: " + Reason());
    return kFailureResponse;
  }
  return response;
}

std::string SwtpmEngine::Server() const {
  return server_port_ != 0 ? Channel("server", server_port_) : std::string("swtpm (server channel): ");
}

void SwtpmEngine::PowerCycle() {
  // After a failure the TPM's state is unknown: the run is over, and nothing waits again.
  if (socket_ < 0) return;
  errno = 0;
  const int fd = ConnectLoopback(control_port_);
  if (fd < 0) {
    Fail("cannot reach " + Channel("control", control_port_) + Reason());
    return;
  }
  // CMD_INIT with no flags; the answer is a 32-bit result, 0 on success. All big-endian.
  const uint8_t request[8] = {0, 0, 0, static_cast<uint8_t>(kCmdInit), 0, 0, 0, 0};
  uint8_t result[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const bool answered = SendAll(fd, request, sizeof(request)) && ReceiveAll(fd, result, sizeof(result));
  const std::string reason = answered ? "" : Reason();
  close(fd);
  if (!answered) {
    Fail(Channel("control", control_port_) + "CMD_INIT got no answer: " + reason);
  } else if (result[0] != 0 || result[1] != 0 || result[2] != 0 || result[3] != 0) {
    Fail(Channel("control", control_port_) + "CMD_INIT failed");
  }
}

}  // namespace sim
