// The registration page in the member's own browser, for where no window
// can be opened (no web view module, or on Windows no WebView2 runtime): the
// agent serves the page's folder on 127.0.0.1, at a port the system picks,
// for one registration, and the desktop's opener shows it.
//
// What keeps other pages away from it:
// - every address carries a one-time secret of 32 random bytes (its first
//   path segment), compared in constant time; the page's own relative links
//   carry it along;
// - the Host header must name 127.0.0.1 at the server's port, so a page that
//   rebinds a name of its own to 127.0.0.1 is refused;
// - an Origin header, when present, must be the server's own, and calls must
//   carry it with a JSON content type (which no cross-site form can send
//   without a preflight this server never answers);
// - after the page's close everything is refused, and the server stops.
// The page calls the bridge's three methods as POSTs of the same JSON
// arguments (ui/bridge-http.js); what they send reaches only the
// RegistrationApi, whose requests go to the endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/json_text.h"

namespace zolvane::browser_page {

inline constexpr std::size_t MAX_HEAD_BYTES = 8 * 1024;
// A registration form is a few hundred bytes.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
// A file of the page's folder larger than this is not served.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 4 * 1024 * 1024;
// How long a connection may take to send its whole request.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
// How long an answer may take to be written.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{10};
// Connections waiting for their request; the oldest goes beyond this.
inline constexpr std::size_t MAX_WAITING_CONNECTIONS = 16;
// Calls being served at once; more are answered 503.
inline constexpr int MAX_CALLS_AT_ONCE = 4;
// The page, while open, says it is alive every 15 seconds (less often in a
// tab the browser throttles, at most once a minute); without any request
// for this long, and with no call under way, the page is taken as closed.
inline constexpr std::chrono::minutes IDLE_TIMEOUT{10};

// One HTTP/1.x request.
struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of header `name` (any letter case); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// Reads one request from what a connection delivers, piece by piece, within
// MAX_HEAD_BYTES of head and MAX_BODY_BYTES of body. A repeated Host,
// Origin, Content-Length or Content-Type, or a Transfer-Encoding (only
// Content-Length bodies are taken), makes the request invalid.
class RequestReader {
 public:
  enum class State { Incomplete, Complete, Invalid, TooLarge };

  State feed(std::string_view bytes);
  State state() const { return state_; }
  const Request& request() const { return request_; }

 private:
  State parse_head(std::size_t head_end);

  State state_ = State::Incomplete;
  std::string buffer_;
  bool head_done_ = false;
  std::size_t body_length_ = 0;
  Request request_;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;

  // The answer's bytes: status line, the fixed headers (no caching, no
  // sniffing, no framing, no referrer, Connection: close), the body.
  std::string text() const;
};

// What a request comes to.
struct Route {
  enum class Kind {
    Answer,       // send `response`
    Call,         // run `method` with `args_json` and send its outcome
    Close,        // the page's close: stop, answer with null
    Alive,        // the page is still open: answer 204
  } kind = Kind::Answer;
  Response response;
  std::string method;
  std::string args_json;
};

// The site's rules, without sockets: which request is answered and how.
class PageSite {
 public:
  // `ui_dir` holds registration.html and what it loads; `secret` is the
  // address's first path segment.
  PageSite(std::filesystem::path ui_dir, std::uint16_t port, std::string secret);

  // http://127.0.0.1:PORT/SECRET/registration.html
  std::string address() const;
  Route route(const Request& request) const;
  // Everything after this is refused (410).
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  Response file(std::string_view relative) const;

  std::filesystem::path ui_dir_;
  std::uint16_t port_;
  std::string secret_;
  std::atomic<bool> closed_{false};
};

// 64 lower-case hex digits from the system's random source.
std::string new_secret();
// Whether `given` equals `secret`, in a time that depends on their lengths
// only.
bool same_secret(std::string_view given, std::string_view secret);

struct ServeOptions {
  // Shows the address; throws when it cannot (the page is then not served).
  std::function<void(const std::string& address)> open;
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
};

// Serves `ui_dir` on the calling thread until the page closes itself, goes
// quiet for `idle_timeout`, stop_open_page is called or an interrupt is
// requested, and gives the window result of the RegistrationApi behind it.
// Calls run on worker threads, as the window's do. Throws when no socket can
// be had or `open` fails.
Json serve_registration_page(const std::filesystem::path& ui_dir, const ServeOptions& options);

// While a page is served in this process: opens its address again (gives
// true), or stops serving it.
bool present_open_page();
void stop_open_page();

}  // namespace zolvane::browser_page
