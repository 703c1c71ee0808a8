// What a small server for one local page needs of the operating system: TCP
// sockets bound to the loopback address, unpredictable bytes for a secret,
// and the desktop's opener of web addresses. Part of the OS layer: one
// implementation per platform (local_server_posix.cpp, local_server_windows.cpp;
// the opener in os_linux.cpp, os_macos.cpp and local_server_windows.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zolvane::os {

// A socket operation failed; the text names the operation and the system's
// reason.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One accepted connection. Not shared between threads at the same time; it
// may be handed from one thread to another.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(std::intptr_t handle) : handle_(handle) {}
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  std::intptr_t handle() const { return handle_; }
  // Reads what has arrived, at most `max` bytes, without waiting: an empty
  // text when the peer has closed its side, nullopt when nothing is there
  // yet. Throws SocketError.
  std::optional<std::string> read_available(std::size_t max);
  // Writes all of `data`, giving up once `timeout` has passed in all; false
  // when it could not (peer gone, time-out). Never throws.
  bool write_all(std::string_view data, std::chrono::milliseconds timeout) noexcept;

 private:
  std::intptr_t handle_;
};

// A listening socket on 127.0.0.1 at a port the system chooses.
class LoopbackListener {
 public:
  // Throws SocketError.
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::intptr_t handle() const { return handle_; }
  // A connection waiting to be accepted, or null when there is none now.
  // Throws SocketError.
  std::unique_ptr<LoopbackConnection> accept_waiting();

 private:
  std::intptr_t handle_;
  std::uint16_t port_ = 0;
};

// Waits up to `timeout` until one of `handles` (listeners or connections)
// has something to read (or a connection to accept, or its peer has gone),
// and gives the positions of those that have. An empty result: the time-out
// passed. Throws SocketError.
std::vector<std::size_t> wait_readable(const std::vector<std::intptr_t>& handles, std::chrono::milliseconds timeout);

// Fills `out` with `size` bytes from the system's cryptographic random
// source. Throws std::system_error when it cannot.
void random_bytes(void* out, std::size_t size);

// Hands `address` (http or https) to the desktop's default web browser and
// returns once the opener has been started, without waiting for the page:
// Linux xdg-open (looked for on PATH), macOS /usr/bin/open, Windows the
// shell's default verb. Throws std::runtime_error naming the opener when it
// cannot be started.
void open_in_default_browser(const std::string& address);

}  // namespace zolvane::os
