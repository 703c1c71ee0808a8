// local_server.h on Linux and macOS: BSD sockets and getentropy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "os/local_server.h"

namespace zolvane::os {

namespace {

// Takes the error number as an argument, so errno is read before building the text can change it.
[[noreturn]] void socket_failed(const char* what, int error) {
  throw SocketError(std::string(what) + ": " + std::strerror(error));
}

// Each flag is added to those already set, hence the read before each write. Non-blocking mode is
// what lets read_available, write_all and accept_waiting come back instead of waiting in the
// kernel.
void set_close_on_exec_and_nonblocking(int fd) {
  int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0) socket_failed("cannot set up the socket", errno);
  int fl_flags = ::fcntl(fd, F_GETFL);
  if (fl_flags < 0 || ::fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) < 0) socket_failed("cannot set up the socket", errno);
#if defined(SO_NOSIGPIPE)
  // A write to a peer that has gone then fails with an error instead of raising SIGPIPE, whose
  // default action ends the process.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

LoopbackConnection::~LoopbackConnection() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<std::string> LoopbackConnection::read_available(std::size_t max) {
  // Into a buffer of 0 bytes recv would return 0, the same as for a closed peer, so a max of 0
  // still reads up to 1 byte.
  std::string buffer(std::max<std::size_t>(max, 1), '\0');
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    // A peer that reset the connection has gone as surely as one that closed.
    if (errno == ECONNRESET) return std::string();
    socket_failed("cannot read from the connection", errno);
  }
}

bool LoopbackConnection::write_all(std::string_view data, std::chrono::milliseconds timeout) noexcept {
  // One deadline covers all of the data; partial sends do not extend it. It is checked only when
  // send takes nothing, so even a time-out of 0 writes what the socket has room for.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::send(static_cast<int>(handle_), data.data(), data.size(), kSendFlags);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{static_cast<int>(handle_), POLLOUT, 0};
    // Rounds of at most 1000 ms keep the value within poll's int: with 2500 ms left and a peer
    // that takes nothing, the waits are about 1000, 1000 and 500. Whether poll saw room, a hang-up
    // or a time-out, the next send finds out.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) return false;
  }
  return true;
}

LoopbackListener::LoopbackListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) socket_failed("cannot create a socket", errno);
  handle_ = fd;
  // The destructor does not run for an object whose constructor throws, so the descriptor has to
  // be closed here.
  try {
    set_close_on_exec_and_nonblocking(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname below reads back which.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
      socket_failed("cannot bind to 127.0.0.1", errno);
    }
    if (::listen(fd, 16) < 0) socket_failed("cannot listen on 127.0.0.1", errno);
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
      socket_failed("cannot read the socket's port", errno);
    }
    // The port is stored in network byte order: 8080 (0x1F90) would read as 36895 (0x901F) on a
    // little-endian machine without ntohs.
    port_ = ntohs(address.sin_port);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

LoopbackListener::~LoopbackListener() { ::close(static_cast<int>(handle_)); }

std::unique_ptr<LoopbackConnection> LoopbackListener::accept_waiting() {
  for (;;) {
    int fd = ::accept(static_cast<int>(handle_), nullptr, nullptr);
    if (fd >= 0) {
      // The connection owns the descriptor before the set-up that may throw, so a failure there
      // closes it. The flags are set anew because Linux does not pass the listener's on to
      // accepted sockets.
      auto connection = std::make_unique<LoopbackConnection>(fd);
      set_close_on_exec_and_nonblocking(fd);
      return connection;
    }
    if (errno == EINTR) continue;
    // Gone before it was accepted, or nothing waiting: nothing to take.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return nullptr;
    socket_failed("cannot accept a connection", errno);
  }
}

std::vector<std::size_t> wait_readable(const std::vector<std::intptr_t>& handles, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  polled.reserve(handles.size());
  for (std::intptr_t h : handles) polled.push_back({static_cast<int>(h), POLLIN, 0});
  // poll takes a negative time-out as waiting without end, so one is raised to 0, which only
  // looks.
  int rc = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(timeout.count(), 0)));
  std::vector<std::size_t> ready;
  if (rc < 0) {
    // A signal ends the wait early with an empty result, so the caller gets control back before
    // the time-out.
    if (errno == EINTR) return ready;
    socket_failed("cannot wait on the sockets", errno);
  }
  for (std::size_t i = 0; i < polled.size(); ++i) {
    // Hang-ups and errors are reported without being asked for and count as ready too; the read or
    // accept that follows meets the cause. The positions come out in ascending order.
    if (polled[i].revents != 0) ready.push_back(i);
  }
  return ready;
}

void random_bytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  // A request for 600 bytes takes calls of 256, 256 and 88. If a later call fails, the earlier
  // part of the buffer is already filled.
  while (size > 0) {
    // getentropy gives at most 256 bytes a call.
    std::size_t chunk = std::min<std::size_t>(size, 256);
    if (::getentropy(bytes, chunk) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot read the system's random source");
    }
    bytes += chunk;
    size -= chunk;
  }
}

}  // namespace zolvane::os
