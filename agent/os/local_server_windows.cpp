// local_server.h on Windows: Winsock 2, BCryptGenRandom and the shell's
// default verb.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include "os/local_server.h"

namespace zolvane::os {

namespace {

std::string error_text(int code) {
  return std::system_category().message(code) + " (" + std::to_string(code) + ")";
}

[[noreturn]] void socket_failed(const char* what, int code) { throw SocketError(std::string(what) + ": " + error_text(code)); }

// Winsock calls fail until WSAStartup has succeeded in the process. It is tried once, whichever
// thread comes first; a failure is kept, so each later call throws the same error without trying
// again.
void start_winsock() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    WSADATA data;
    failure = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (failure != 0) socket_failed("cannot start Winsock", failure);
}

// SOCKET is an unsigned type, so validity is tested against INVALID_SOCKET, not by sign as with a
// POSIX descriptor.
SOCKET as_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

void make_nonblocking(SOCKET s) {
  u_long one = 1;
  if (ioctlsocket(s, FIONBIO, &one) != 0) socket_failed("cannot set up the socket", WSAGetLastError());
}

// The first conversion call only measures, the second fills the string. The length is passed
// explicitly, so n counts no terminator: "a" followed by "é" is 3 bytes and gives n = 2. Empty
// text returns early because MultiByteToWideChar refuses a length of 0.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // MB_ERR_INVALID_CHARS makes malformed input fail here instead of being replaced with other
  // characters, which would open a different address.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("the address is not UTF-8");
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace

LoopbackConnection::~LoopbackConnection() {
  if (as_socket(handle_) != INVALID_SOCKET) closesocket(as_socket(handle_));
}

std::optional<std::string> LoopbackConnection::read_available(std::size_t max) {
  // At least 1 byte, since recv into an empty buffer could not be told from a closed peer; at most
  // 1 MiB, so that the size fits recv's int. A larger max just gets less per call.
  std::string buffer(std::clamp<std::size_t>(max, 1, 1 << 20), '\0');
  int n = recv(as_socket(handle_), buffer.data(), static_cast<int>(buffer.size()), 0);
  if (n >= 0) {
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return std::nullopt;
  // A peer that reset or aborted the connection has gone as surely as one
  // that closed it.
  if (code == WSAECONNRESET || code == WSAECONNABORTED) return std::string();
  socket_failed("cannot read from the connection", code);
}

bool LoopbackConnection::write_all(std::string_view data, std::chrono::milliseconds timeout) noexcept {
  // The deadline is for the whole text, however many sends it takes, and is looked at only after a
  // send that took nothing.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    // send takes an int length, so a long text goes in pieces: 2.5 MiB is offered as 1 MiB, 1 MiB
    // and 0.5 MiB when each piece is taken whole.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    int n = send(as_socket(handle_), data.data(), chunk, 0);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    WSAPOLLFD p{as_socket(handle_), POLLWRNORM, 0};
    // Waits until there is room again, at most 1000 ms a round, then goes back to send, which also
    // finds out whether the peer has gone.
    if (WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left.count(), 1000))) == SOCKET_ERROR) return false;
  }
  return true;
}

LoopbackListener::LoopbackListener() {
  // Has to come before the first socket call. accept_waiting can rely on it, since it needs a
  // constructed listener.
  start_winsock();
  // Not inherited by the processes this one starts (the --register process,
  // the browser's opener).
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) socket_failed("cannot create a socket", WSAGetLastError());
  handle_ = static_cast<std::intptr_t>(s);
  try {
    // No other program may bind the same port while this one listens.
    BOOL exclusive = TRUE;
    // Takes effect only when set before bind.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    make_nonblocking(s);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the system picks a free port, which getsockname reports below in network byte
    // order.
    address.sin_port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      socket_failed("cannot bind to 127.0.0.1", WSAGetLastError());
    }
    if (listen(s, 16) != 0) socket_failed("cannot listen on 127.0.0.1", WSAGetLastError());
    int length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      socket_failed("cannot read the socket's port", WSAGetLastError());
    }
    port_ = ntohs(address.sin_port);
  } catch (...) {
    // The destructor does not run when the constructor throws. The error text was already built
    // from WSAGetLastError, so closesocket cannot change what is reported.
    closesocket(s);
    throw;
  }
}

LoopbackListener::~LoopbackListener() { closesocket(as_socket(handle_)); }

std::unique_ptr<LoopbackConnection> LoopbackListener::accept_waiting() {
  SOCKET s = accept(as_socket(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int code = WSAGetLastError();
    // A reset here means that the waiting peer left before it was accepted. That is no fault of
    // the listener, so it counts as nothing to take.
    if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) return nullptr;
    socket_failed("cannot accept a connection", code);
  }
  // Ownership comes first: if make_nonblocking throws, the connection's destructor closes the
  // socket.
  auto connection = std::make_unique<LoopbackConnection>(static_cast<std::intptr_t>(s));
  // An accepted socket takes its listener's non-blocking mode, but say so.
  make_nonblocking(s);
  return connection;
}

// Results are positions in `handles`, not the handles themselves. At least one handle is needed,
// since WSAPoll fails on an empty array and that throws.
std::vector<std::size_t> wait_readable(const std::vector<std::intptr_t>& handles, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> polled;
  polled.reserve(handles.size());
  for (std::intptr_t h : handles) polled.push_back({as_socket(h), POLLRDNORM, 0});
  // A negative time-out would make WSAPoll wait without end, so it is raised to 0.
  int rc = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), static_cast<INT>(std::max<long long>(timeout.count(), 0)));
  if (rc == SOCKET_ERROR) socket_failed("cannot wait on the sockets", WSAGetLastError());
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    // Hang-up and error flags count as well, so a caller learns of a lost peer by reading.
    if (polled[i].revents != 0) ready.push_back(i);
  }
  return ready;
}

void random_bytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // The size given to BCryptGenRandom is a 32-bit ULONG, so larger requests are split: 3000000
    // bytes take calls of 1048576, 1048576 and 902848.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1 << 20));
    NTSTATUS status = BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // An NTSTATUS is a failure when negative; other non-zero values are not errors.
    if (status < 0) {
      throw std::system_error(static_cast<int>(status), std::system_category(), "cannot read the system's random source");
    }
    bytes += chunk;
    size -= chunk;
  }
}

void open_in_default_browser(const std::string& address) {
  // Converted before COM is initialised, so that a throw here leaves nothing to undo.
  std::wstring wide = widen(address);
  // The shell may hand the work to COM objects, which want an apartment.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No error dialog: the failure goes back to the caller, which logs it.
  // NOASYNC: the launch is complete when this returns.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL opened = ShellExecuteExW(&info);
  // Read at once, because CoUninitialize may overwrite the thread's last error.
  DWORD code = GetLastError();
  // Each successful CoInitializeEx needs its own CoUninitialize, also when it reports that COM was
  // already initialised. When the thread already has the other threading mode the call fails; the
  // launch is still tried, and there is nothing to balance.
  if (SUCCEEDED(com)) CoUninitialize();
  if (!opened) throw std::runtime_error("cannot open the default browser: " + error_text(static_cast<int>(code)));
}

}  // namespace zolvane::os
